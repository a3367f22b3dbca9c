"""Start-up, shutdown, start-up failures and the log output."""

import signal
import socket
import time

import dns.flags
import dns.message
import pytest

from conftest import (
    DNSKEY_TEXT,
    LOG_LINE,
    STOP_TIMEOUT,
    TRANSPORTS,
    Server,
    exchange_raw,
    free_port,
    ipv6_loopback_available,
    make_query,
)


# SIGTERM is what systemd, Docker and kill send: it stops the server exactly as SIGINT does.
STOP_SIGNALS = [signal.SIGINT, signal.SIGTERM]


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_shuts_down_cleanly(start_server, sig):
    server = start_server()
    mark = server.mark()
    server.proc.send_signal(sig)
    assert server.wait_exit() == 0
    lines = server.lines_since(mark)
    received = [i for i, l in enumerate(lines) if l.endswith("INFO  orvik_dns_server::lifecycle] Shutdown signal received")]
    initiating = [
        i for i, l in enumerate(lines) if l.endswith("INFO  orvik_dns_server::lifecycle] Initiating graceful shutdown...")
    ]
    assert len(received) == 1 and len(initiating) == 1, "\n".join(lines)
    assert received[0] < initiating[0]


def test_listening_lines_name_the_bind_address(start_server):
    server = start_server()
    addr = f"127.0.0.1:{server.port}"
    for proto in ("UDP", "TCP"):
        assert server.find(f"INFO  orvik_dns_server::lifecycle] {proto} DNS server listening on {addr}")


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_ipv6_bind_address_serves(start_server, transport):
    server = start_server(host="::1")
    assert server.find(f"UDP DNS server listening on [::1]:{server.port}")
    assert server.find(f"TCP DNS server listening on [::1]:{server.port}")
    reply = server.query(make_query("www.server.example", "A"), transport)
    assert [rd.to_text() for rrset in reply.answer for rd in rrset] == ["192.0.2.1"]


@pytest.mark.parametrize("bind", ["127.0.0.1", " 0.0.0.0:53", "localhost:5353", "127.0.0.1:", "::1:5353"])
def test_invalid_bind_address_fails_with_config_error(tmp_path, bind):
    server = Server(tmp_path, env={"DNS_BIND": bind})
    server.start(ready=None)
    assert server.wait_exit() == 1
    lines = server.lines_since()
    # The version line comes first, before the configuration is read; DNS_BIND is read first of
    # the settings: its own line is the only other one before the final one.
    assert len(lines) == 3, lines
    assert lines[0].endswith(" starting"), lines
    assert lines[1].endswith(
        f'ERROR orvik_dns_server::config] DNS_BIND="{bind}": expected a.b.c.d:port or [v6]:port'
    ), lines
    assert lines[2] == 'Error: Config("Invalid DNS_BIND address")'
    server.assert_no_sanitizer_report()


def test_db_in_missing_directory_fails_before_listening(tmp_path):
    server = Server(tmp_path, env={"DNS_DB_PATH": str(tmp_path / "missing" / "dns.db")})
    server.start(ready=None)
    assert server.wait_exit() == 1
    lines = server.lines_since()
    assert any(l.startswith("Error: Db(") for l in lines), "\n".join(lines)
    assert not any("listening on" in l for l in lines), "\n".join(lines)
    assert not (tmp_path / "missing").exists()
    server.assert_no_sanitizer_report()


@pytest.mark.parametrize("taken", ["udp", "tcp"])
def test_bind_address_in_use_fails_with_io_error(tmp_path, taken):
    port = free_port()
    kind = socket.SOCK_DGRAM if taken == "udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET, kind) as holder:
        holder.bind(("127.0.0.1", port))
        if taken == "tcp":
            holder.listen(1)
        server = Server(tmp_path, env={"DNS_BIND": f"127.0.0.1:{port}"}, port=port)
        server.start(ready=None)
        assert server.wait_exit() == 1
    lines = server.lines_since()
    assert any(l.startswith("Error: Io(") for l in lines), "\n".join(lines)
    server.assert_no_sanitizer_report()


def test_every_log_line_has_the_record_format(start_server):
    server = start_server(env={"DNS_LOG": "debug"})
    for transport in TRANSPORTS:
        server.query(make_query("www.server.example", "A"), transport)
    server.wait_for("TCP query for www.server.example")
    assert server.interrupt() == 0
    lines = server.lines_since()
    assert lines
    for line in lines:
        if line.startswith("    "):
            continue  # continuation of a message of several lines
        assert LOG_LINE.match(line), f"malformed log line: {line!r}"
    targets = {LOG_LINE.match(l).group(3) for l in lines if LOG_LINE.match(l)}
    assert {"orvik_dns_server::lifecycle", "orvik_dns_server::handlers", "orvik_dns_server::config"} <= targets


def test_key_file_loaded_and_missing(start_server, tmp_path):
    key = tmp_path / "K.key"
    key.write_text("\n\n" + DNSKEY_TEXT + "\n\n")
    loaded = start_server(env={"DNSSEC_KEY_FILE": str(key)})
    assert loaded.find(f"INFO  orvik_dns_server::config] Loaded DNSSEC key from {key}")

    # A file named explicitly that is not there is a fault.
    missing = tmp_path / "nope.key"
    failed = start_server(env={"DNSSEC_KEY_FILE": str(missing)})
    assert failed.find(f"ERROR orvik_dns_server::config] Failed to load DNSSEC key from {missing}: ")


def _query_both(server):
    for transport in TRANSPORTS:
        reply = server.query(make_query("www.server.example", "A"), transport)
        assert [rd.to_text() for rrset in reply.answer for rd in rrset] == ["192.0.2.1"]


def test_default_filter_writes_info_but_not_debug(start_server):
    server = start_server(env={"DNS_LOG": None})
    _query_both(server)
    server.wait_for("INFO  orvik_dns_server::handlers] Processing query for domain: www.server.example")
    server.wait_for("INFO  orvik_dns_server::handlers] Processing TCP query for domain: www.server.example")
    assert server.interrupt() == 0
    assert not server.find(" DEBUG ")
    assert not server.find("UDP query for ")
    assert not server.find("Cache cleanup completed")


def test_debug_filter_writes_debug_lines(start_server):
    server = start_server(env={"DNS_LOG": "debug"})
    _query_both(server)
    server.wait_for("DEBUG orvik_dns_server::handlers] UDP query for www.server.example from 127.0.0.1:")
    server.wait_for("DEBUG orvik_dns_server::handlers] TCP query for www.server.example from 127.0.0.1:")
    # The first clean-up runs at once.
    server.wait_for("DEBUG orvik_dns_server::cache] Cache cleanup completed")


def test_target_directive_limits_debug_to_that_target(start_server):
    server = start_server(env={"DNS_LOG": "info,orvik_dns_server::handlers=debug"})
    _query_both(server)
    server.wait_for("DEBUG orvik_dns_server::handlers] UDP query for www.server.example")
    assert server.interrupt() == 0
    assert not server.find("Cache cleanup completed")
    assert server.find("INFO  orvik_dns_server::lifecycle] Shutdown signal received")


@pytest.mark.parametrize(
    "directives, shown, hidden",
    [
        (
            "orvik_dns_server=warn,orvik_dns_server::handlers=info",
            ["Processing query for domain: www.server.example"],
            ["Loaded DNSSEC key from", "Shutdown signal received", "listening on"],
        ),
        (
            "orvik_dns_server=info,orvik_dns_server::handlers=warn",
            ["Loaded DNSSEC key from", "listening on", "Shutdown signal received", "Server stopped"],
            ["Processing "],
        ),
        (
            # The advice for a service's journal: start, stop and reload without a line a query.
            "warn,orvik_dns_server::lifecycle=info",
            ["UDP DNS server listening on", "TCP DNS server listening on", "Shutdown signal received",
             "Initiating graceful shutdown...", "Server stopped"],
            ["Processing ", "Loaded DNSSEC key from", " INFO  orvik_dns_server::handlers]"],
        ),
    ],
    ids=["handlers-more-verbose", "handlers-less-verbose", "lifecycle-only"],
)
def test_longest_target_prefix_wins(start_server, tmp_path, directives, shown, hidden):
    key = tmp_path / "K.key"
    key.write_text(DNSKEY_TEXT + "\n")
    server = start_server(env={"DNS_LOG": directives, "DNSSEC_KEY_FILE": str(key)}, ready="poll")
    _query_both(server)
    assert server.interrupt() == 0
    text = server.text()
    for s in shown:
        assert s in text, text
    for s in hidden:
        assert s not in text, text


def test_regex_directive_filters_messages(start_server):
    server = start_server(env={"DNS_LOG": "info/Processing"}, ready="poll")
    _query_both(server)
    server.wait_for("Processing TCP query for domain: www.server.example")
    assert server.interrupt() == 0
    lines = server.lines_since()
    assert lines
    assert all("Processing" in l for l in lines), "\n".join(lines)
    assert server.find("INFO  orvik_dns_server::handlers] Processing query for domain: www.server.example")


# -- limits from the environment --------------------------------------------------------------

BAD_LIMITS = [("DNS_UDP_PAYLOAD_SIZE", v) for v in
              ["511", "4097", "0", "65536", "+1232", " 1232", "1232 ", "0x4d0", "1e3", "abc", ""]] + [
    ("DNS_MAX_FORWARDS", v) for v in ["0", "65536", "-1", "+5", " 5", "5 ", "1e3", "abc", ""]]


@pytest.mark.parametrize("var, value", BAD_LIMITS, ids=[f"{k}={v!r}" for k, v in BAD_LIMITS])
def test_invalid_limit_fails_with_config_error(tmp_path, var, value):
    server = Server(tmp_path, env={var: value})
    server.start(ready=None)
    # A server that took the value starts listening; stop it at once rather than wait.
    deadline = time.monotonic() + STOP_TIMEOUT
    while server.running() and not server.find("listening on") and time.monotonic() < deadline:
        time.sleep(0.05)
    if server.running():
        server.kill()
        pytest.fail(f"{var}={value!r} was taken:\n{server.text()}")
    assert server.wait_exit() == 1
    lines = server.lines_since()
    assert any(l.startswith("Error: Config(") for l in lines), "\n".join(lines)
    assert not any("listening on" in l for l in lines), "\n".join(lines)
    # No socket was opened: the address is still free for both transports.
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", server.port))
    server.assert_no_sanitizer_report()


LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(600))


@pytest.mark.parametrize("size", [512, 4096])
def test_udp_payload_size_edges_are_advertised_and_kept(start_server, size):
    server = start_server(env={"DNS_UDP_PAYLOAD_SIZE": str(size), "DNS_AUTHORITATIVE": "1"})
    server.add_rows([("long.server.example", "TXT", '"' + LONG_TEXT + '"', 60)])
    for transport in TRANSPORTS:
        reply = server.query(make_query("www.server.example", "A", payload=1232), transport)
        assert [rd.to_text() for rrset in reply.answer for rd in rrset] == ["192.0.2.1"]
        assert (reply.edns, reply.payload) == (0, size)
    # The client offers 4096; a 600-byte answer fits 4096 but not 512.
    q = make_query("long.server.example", "TXT", payload=4096)
    wire = exchange_raw(q.to_wire(), "udp", server.host, server.port)
    reply = dns.message.from_wire(wire)
    assert len(wire) <= size
    assert bool(reply.flags & dns.flags.TC) == (size == 512)
    assert (reply.edns, reply.payload) == (0, size)


@pytest.mark.parametrize("limit", ["1", "65535"])
def test_max_forwards_edges_start(start_server, limit):
    server = start_server(env={"DNS_MAX_FORWARDS": limit})
    _query_both(server)


def test_second_instance_on_the_same_address_fails(start_server, tmp_path):
    # The loops share the UDP port among themselves; another server must not join them.
    first = start_server()
    second = Server(tmp_path / "second", port=first.port)
    second.start(ready=None)
    assert second.wait_exit() == 1
    assert any(l.startswith("Error: Io(") for l in second.lines_since()), second.text()
    reply = first.query(make_query("www.server.example", "A"), "udp")
    assert [rr.to_text() for rr in reply.answer] == ["www.server.example. 3600 IN A 192.0.2.1"]


@pytest.mark.parametrize("sig", STOP_SIGNALS, ids=lambda s: s.name)
def test_stop_signal_with_queries_in_flight_writes_every_line(start_server, sig):
    server = start_server()
    answered = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.002)
        for i in range(400):
            s.sendto(make_query(f"h{i}.server.example", "A").to_wire(), (server.host, server.port))
            try:
                while True:
                    s.recv(4096)
                    answered += 1
            except OSError:
                pass
            if i == 200:
                server.proc.send_signal(sig)
    assert server.wait_exit() == 0
    lines = server.lines_since()
    processing = [l for l in lines if "] Processing query for domain: h" in l]
    # Each answer's line was logged before the answer was sent; none may be lost at exit.
    assert answered > 0 and len(processing) >= answered
    assert any(l.endswith("] Initiating graceful shutdown...") for l in lines)
    for line in lines:
        assert LOG_LINE.match(line), line
