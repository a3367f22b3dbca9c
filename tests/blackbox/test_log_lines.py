"""What the log tells an operator: journald priorities, the per-query lines, the lifecycle lines
and how the server stops."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import dns.message
import dns.rcode
import pytest

from conftest import (
    BINARY,
    DNSKEY_TEXT,
    FORWARD_TIMEOUT,
    QUERY_TIMEOUT,
    TRANSPORTS,
    Server,
    free_port,
    ipv6_loopback_available,
    make_query,
    read_frames,
    sanitizer_build,
    tcp_frame,
)

PRIORITIES = {"ERROR": "<3>", "WARN ": "<4>", "INFO ": "<6>", "DEBUG": "<7>", "TRACE": "<7>"}
JOURNAL_LINE = re.compile(r"^(<\d>)\[\S+ (ERROR|WARN |INFO |DEBUG|TRACE) orvik_dns_server[a-z_:]*\] ")


def ask(server, q, transport, timeout=QUERY_TIMEOUT):
    """One query from a socket of our own; returns the reply and the client's address text as
    the server logs it."""
    family = socket.AF_INET6 if ":" in server.host else socket.AF_INET
    kind = socket.SOCK_DGRAM if transport == "udp" else socket.SOCK_STREAM
    with socket.socket(family, kind) as s:
        s.settimeout(timeout)
        s.connect((server.host, server.port))
        if transport == "udp":
            s.send(q.to_wire())
            data = s.recv(65535)
        else:
            s.sendall(tcp_frame(q.to_wire()))
            data = read_frames(s, 1)[0]
        port = s.getsockname()[1]
    client = f"[{server.host}]:{port}" if family == socket.AF_INET6 else f"{server.host}:{port}"
    return dns.message.from_wire(data), client


def check_priorities(lines):
    """Every line, continuations too, starts with its level's priority."""
    seen = set()
    priority = None
    for line in lines:
        m = JOURNAL_LINE.match(line)
        if m:
            assert m.group(1) == PRIORITIES[m.group(2)], line
            priority = m.group(1)
            seen.add(m.group(2))
        else:
            # A following line of a message keeps its first line's priority.
            assert priority is not None and line.startswith(priority + "    "), line
    return seen


def test_journal_style_prefixes_each_line_with_its_priority(start_server):
    # The missing key file is an Error line, the bad packet size a Warn line.
    server = start_server(env={"DNS_LOG_STYLE": "journal", "DNS_LOG": "debug", "DNS_MAX_PACKET_SIZE": "abc"})
    for transport in TRANSPORTS:
        ask(server, make_query("www.server.example", "A"), transport)
    server.wait_for("TCP query for www.server.example")
    assert server.interrupt() == 0
    lines = server.lines_since()
    assert {"ERROR", "WARN ", "INFO ", "DEBUG"} <= check_priorities(lines), "\n".join(lines)
    assert lines[-1].startswith("<6>[") and lines[-1].endswith("INFO  orvik_dns_server::lifecycle] Server stopped")
    assert not any("\x1b[" in l for l in lines)


def _run_with_stderr(tmp_path, env_extra, pipe_env):
    """The server with its standard error on a pipe we made, so that JOURNAL_STREAM can name it
    (or not). Returns its lines after a stop."""
    port = free_port()
    r, w = os.pipe()
    st = os.fstat(w)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_", "JOURNAL_"))}
    env.update(
        DNS_BIND=f"127.0.0.1:{port}",
        DNS_FORWARDERS="",
        DNS_DB_PATH=str(tmp_path / "dns.db"),
        DNSSEC_KEY_FILE="",
        DNS_DEFAULT_IP="192.0.2.1",
        DNS_LOG_STYLE="always",
    )
    env.update(env_extra)
    if pipe_env is not None:
        env["JOURNAL_STREAM"] = pipe_env(st)
    proc = subprocess.Popen([BINARY], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    out = []
    reader = threading.Thread(target=_drain, args=(r, out))
    reader.start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and b"UDP DNS server listening" not in b"".join(out):
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    try:
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    reader.join(timeout=5)
    os.close(r)
    return b"".join(out).decode("utf-8", "replace").splitlines()


def _drain(fd, out):
    while True:
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        out.append(chunk)


@pytest.mark.parametrize(
    "stream, journal",
    [
        (lambda st: f"{st.st_dev}:{st.st_ino}", True),
        (lambda st: f"{st.st_dev}:{st.st_ino + 1}", False),
        (None, False),
    ],
    ids=["names-stderr", "names-another-file", "unset"],
)
def test_journal_stream_naming_stderr_selects_the_journal_form(tmp_path, stream, journal):
    # DNS_LOG_STYLE=always asks for colour: the journal takes neither colour nor that request.
    lines = _run_with_stderr(tmp_path, {}, stream)
    assert lines and any("Server stopped" in l for l in lines), lines
    if journal:
        check_priorities(lines)
        assert not any("\x1b[" in l for l in lines), lines
    else:
        assert not any(l.startswith("<") for l in lines), lines
        assert all("\x1b[" in l for l in lines), lines


# -- the per-query lines ----------------------------------------------------------------------

QUERY_LINE_CASES = [
    ("www.server.example", "A", "A"),
    ("server.example", "MX", "MX"),
    ("server.example", "TYPE65280", "TYPE65280"),
    ("server.example", "ANY", "ANY"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_processing_line_gives_type_transport_and_client(start_server, transport):
    hosts = ["127.0.0.1"] + (["::1"] if ipv6_loopback_available() else [])
    for host in hosts:
        server = start_server(host=host)
        mark = server.mark()
        text = "Processing TCP query for domain: " if transport == "tcp" else "Processing query for domain: "
        for name, qtype, shown in QUERY_LINE_CASES:
            _, client = ask(server, make_query(name, qtype), transport)
            server.wait_for(f"INFO  orvik_dns_server::handlers] {text}{name} {shown} {transport} {client}", since=mark)
        # One Info line a query, no more.
        infos = [l for l in server.lines_since(mark) if " INFO  orvik_dns_server::handlers] " in l]
        assert [l for l in infos if "Processing" in l] == infos, "\n".join(infos)
        assert len(infos) == len(QUERY_LINE_CASES), "\n".join(infos)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_debug_line_gives_rcode_and_source(start_server, fake_upstream, tmp_path, transport):
    key = tmp_path / "K.key"
    key.write_text(DNSKEY_TEXT + "\n")
    fake = fake_upstream()
    server = start_server(env={"DNS_LOG": "debug", "DNS_AUTHORITATIVE": "1", "DNSSEC_KEY_FILE": str(key),
                               "DNS_FORWARDERS": fake.address})
    cases = [
        # name, type, class, expected end of the Debug line
        ("www.server.example", "A", "IN", "rcode=NOERROR source=store"),
        ("www.server.example", "A", "IN", "rcode=NOERROR source=cache"),
        ("server.example", "DNSKEY", "IN", "rcode=NOERROR source=configuration"),
        ("missing.server.example", "A", "IN", "rcode=NXDOMAIN source=negative"),
        ("outside.example.org", "A", "IN", "rcode=NOERROR source=forwarded"),
        ("www.server.example", "A", "CH", "rcode=REFUSED source=none"),
    ]
    for name, qtype, rdclass, expected in cases:
        mark = server.mark()
        reply, client = ask(server, make_query(name, qtype, rdclass=rdclass), transport, timeout=FORWARD_TIMEOUT)
        line = server.wait_for(f"DEBUG orvik_dns_server::handlers] Answered {name} {qtype} {transport} {client}: ",
                               since=mark, timeout=FORWARD_TIMEOUT)
        assert line.endswith(f"{client}: {expected}"), line
        assert f"rcode={dns.rcode.to_text(reply.rcode())} " in line, line


def test_debug_line_is_not_written_at_info(start_server):
    server = start_server()
    mark = server.mark()
    for transport in TRANSPORTS:
        ask(server, make_query("www.server.example", "A"), transport)
    server.wait_for("Processing TCP query for domain: www.server.example", since=mark)
    assert server.interrupt() == 0
    assert not server.find("Answered ")


# -- stopping ---------------------------------------------------------------------------------

# What a stop may take on an idle server; the goal is 0.5 s. A sanitizer build is slower.
STOP_BOUND = 5.0 if sanitizer_build() else 1.0


@pytest.mark.parametrize("metrics", [False, True], ids=["plain", "with-metrics"])
def test_sigterm_stops_an_idle_server_at_once_and_says_so(tmp_path, metrics):
    for attempt in range(5):
        env = {"DNS_METRICS_BIND": f"127.0.0.1:{free_port()}"} if metrics else {}
        server = Server(tmp_path / str(attempt), env=env)
        server.start()
        if metrics:
            server.wait_for("Metrics listening on ")
        # Idle: the first read and the first clean-up are long done.
        time.sleep(0.2)
        started = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        rc = server.wait_exit()
        took = time.monotonic() - started
        lines = server.lines_since()
        assert rc == 0, "\n".join(lines)
        assert took < STOP_BOUND, f"try {attempt}: {took:.2f} s\n" + "\n".join(lines)
        assert lines[-1].endswith("INFO  orvik_dns_server::lifecycle] Server stopped"), "\n".join(lines)
        server.assert_no_sanitizer_report()
