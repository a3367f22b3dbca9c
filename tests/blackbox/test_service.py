"""Running as a service: stop and reload signals, readiness for systemd, the unit file, key files
as the key tools write them, and a Warn line for every setting that is not used as written."""

import concurrent.futures
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import dns.rcode
import dns.rdata
import dns.rdatatype
import dns.zone
import pytest

from conftest import (
    BINARY,
    DNSKEY_TEXT,
    TRANSPORTS,
    Server,
    free_port,
    make_query,
    sanitizer_build,
)

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# -- stop signals at any moment --------------------------------------------------------------

RACE_RUNS = 300
RACE_PARALLEL = 12


def _start_and_stop(workdir, seed):
    rng = random.Random(seed)
    sig = rng.choice([signal.SIGINT, signal.SIGTERM])
    # Ports picked by parallel runs may collide: another port then, a few times at most.
    for attempt in range(5):
        server = Server(workdir / str(attempt))
        server.start(ready=None)
        first = server.wait_for(re.compile("UDP DNS server listening on |^Error: "))
        if not first.startswith("Error: ") or "Address already in use" not in server.text():
            break
        # The final Error line comes just before the exit: wait for it, not for a poll.
        server.wait_exit()
    try:
        server.wait_for("UDP DNS server listening on ")
        time.sleep(rng.uniform(0.0, 0.3))
        started = time.monotonic()
        server.proc.send_signal(sig)
        # A sanitizer build stops more slowly; the bound is for the normal build.
        rc = server.wait_exit(timeout=10.0 if sanitizer_build() else 2.0)
        took = time.monotonic() - started
    except BaseException:
        server.kill()
        raise
    lines = server.lines_since()
    done = any(l.endswith("INFO  orvik_dns_server::lifecycle] Initiating graceful shutdown...") for l in lines)
    return sig.name, rc, took, done, server.text()


def test_stop_signal_at_a_random_moment_after_start_always_stops(tmp_path):
    """Start, wait for the listening lines, wait 0-300 ms, SIGINT or SIGTERM: exit 0 every time,
    the shutdown lines written. Run in parallel batches to keep it short."""
    with concurrent.futures.ThreadPoolExecutor(RACE_PARALLEL) as pool:
        futures = [pool.submit(_start_and_stop, tmp_path / f"run{i}", i) for i in range(RACE_RUNS)]
        results = [f.result() for f in futures]
    bad = [r for r in results if r[1] != 0 or not r[3]]
    assert not bad, f"{len(bad)} of {RACE_RUNS} runs failed; first: {bad[0][:3]}\n{bad[0][4]}"


# -- SIGHUP ---------------------------------------------------------------------------------

OTHER_KEY = "server.example. IN DNSKEY 256 3 13 " + "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="


def _dnskey_rdata(server, transport="udp"):
    reply = server.query(make_query("server.example", "DNSKEY"), transport)
    return dns.rcode.to_text(reply.rcode()), [rd for rrset in reply.answer for rd in rrset]


def _rdata(record_text):
    return dns.rdata.from_text("IN", "DNSKEY", " ".join(record_text.split()[3:]))


def test_sighup_rereads_the_key_file_and_never_stops(start_server, tmp_path):
    key = tmp_path / "K.key"
    key.write_text(DNSKEY_TEXT + "\n")
    server = start_server(env={"DNSSEC_KEY_FILE": str(key)})
    loaded = f"INFO  orvik_dns_server::config] Loaded DNSSEC key from {key}"
    assert len(server.find(loaded)) == 1
    assert _dnskey_rdata(server) == ("NOERROR", [_rdata(DNSKEY_TEXT)])

    key.write_text(OTHER_KEY + "\n")
    server.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while len(server.find(loaded)) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(server.find(loaded)) == 2, server.text()
    for transport in TRANSPORTS:
        assert _dnskey_rdata(server, transport) == ("NOERROR", [_rdata(OTHER_KEY)])

    # A key that cannot be used is refused as at start-up: the Error line, SERVFAIL.
    key.write_text("server.example. IN DNSKEY 256 3 x AQID\n")
    mark = len(server.lines_since())
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(f"ERROR orvik_dns_server::config] Failed to load DNSSEC key from {key}: "
                    "Invalid algorithm: x", since=mark)
    assert _dnskey_rdata(server) == ("SERVFAIL", [])

    # Several at once are all taken; the server still runs and stops cleanly on SIGTERM.
    for _ in range(5):
        server.proc.send_signal(signal.SIGHUP)
    time.sleep(0.3)
    assert server.running()
    assert server.query(make_query("www.server.example", "A"), "udp").answer
    server.proc.send_signal(signal.SIGTERM)
    assert server.wait_exit() == 0


# -- key files from the real tools ----------------------------------------------------------


def _generated_keys(workdir):
    """Key files made now by dnssec-keygen and ldns-keygen, as (why, path)."""
    out = []
    if shutil.which("dnssec-keygen"):
        for why, args in [
            ("dnssec-keygen ECDSA KSK with TTL", ["-a", "ECDSAP256SHA256", "-f", "KSK", "-L", "3600"]),
            ("dnssec-keygen RSA ZSK", ["-a", "RSASHA256", "-b", "1024"]),
        ]:
            name = subprocess.run(
                ["dnssec-keygen", "-q", "-K", str(workdir), *args, "server.example"],
                check=True, capture_output=True, text=True, timeout=60,
            ).stdout.strip()
            out.append((why, workdir / f"{name}.key"))
    if shutil.which("ldns-keygen"):
        for why, alg in [("ldns-keygen ED25519 KSK", "ED25519"), ("ldns-keygen RSA", "RSASHA256")]:
            extra = ["-b", "1024"] if alg == "RSASHA256" else []
            sub = workdir / alg
            sub.mkdir()
            name = subprocess.run(
                ["ldns-keygen", "-a", alg, *extra, "-k", "server.example"],
                cwd=sub, check=True, capture_output=True, text=True, timeout=60,
            ).stdout.strip()
            out.append((why, sub / f"{name}.key"))
    return out


def _key_in(path):
    """The DNSKEY rdata of a key file as dnspython reads zone text."""
    text = "$TTL 3600\n" + path.read_text()
    zone = dns.zone.from_text(text, origin="server.example.", relativize=False, check_origin=False)
    return list(zone.find_rdataset("server.example.", dns.rdatatype.DNSKEY))


def test_key_files_written_by_the_key_tools_are_served(start_server, tmp_path):
    keys = _generated_keys(tmp_path)
    if not keys:
        pytest.skip("neither dnssec-keygen nor ldns-keygen is installed")
    # The same record over several lines in parentheses, with comments, as zone files allow.
    first = keys[0][1]
    words = " ".join(l.split(";")[0] for l in first.read_text().splitlines() if not l.startswith(";")).split()
    at = [w.upper() for w in words].index("DNSKEY")
    wrapped = tmp_path / "wrapped.key"
    wrapped.write_text(
        "; hand-wrapped\n" + " ".join(words[: at + 1]) + " ( ; flags protocol algorithm\n"
        + " ".join(words[at + 1 : at + 4]) + "\n\t" + "\n\t".join(words[at + 4 :]) + " ) ; end\n"
    )
    keys.append(("parentheses over several lines", wrapped))
    for why, path in keys:
        server = start_server(env={"DNSSEC_KEY_FILE": str(path)}, name=path.stem)
        assert server.find(f"INFO  orvik_dns_server::config] Loaded DNSSEC key from {path}"), why
        for transport in TRANSPORTS:
            assert _dnskey_rdata(server, transport) == ("NOERROR", _key_in(path)), why
        server.finish()


@pytest.mark.parametrize(
    "why,contents,reason,rcode",
    [
        ("a directory", None, "Is a directory (os error 21)", "NOERROR"),
        ("comments only", "; no key here\n", "no DNSKEY record", "NOERROR"),
        ("a bad field", "server.example. IN DNSKEY 257 x 8 AwEAAQ==\n", "Invalid protocol: x", "SERVFAIL"),
        ("unbalanced parentheses", "server.example. IN DNSKEY ( 257 3 8 AwEAAQ==\n", "unbalanced parentheses",
         "SERVFAIL"),
    ],
)
def test_unusable_key_files_log_the_reason_and_never_abort(start_server, tmp_path, why, contents, reason, rcode):
    path = tmp_path / "keydir"
    if contents is None:
        path.mkdir()
    else:
        path.write_text(contents)
    server = start_server(env={"DNSSEC_KEY_FILE": str(path)})
    assert server.find(f"ERROR orvik_dns_server::config] Failed to load DNSSEC key from {path}: {reason}"), (
        server.text()
    )
    assert not server.find("Loaded DNSSEC key")
    # No DNSKEY is served: a record that cannot be read gets SERVFAIL, as a bad key text always
    # did; without one the question is answered from the store (NODATA at the apex).
    got_rcode, answer = _dnskey_rdata(server)
    assert (got_rcode, answer) == (rcode, [])


# -- feedback for settings ------------------------------------------------------------------


@pytest.mark.parametrize(
    "env,line",
    [
        ({"DNS_LOG": "dbug"}, 'DNS_LOG="dbug": "dbug" is neither a level nor a target of this server'),
        ({"DNS_LOG": "info,orvik_dns_server::nope=debug"},
         'DNS_LOG="info,orvik_dns_server::nope=debug": "orvik_dns_server::nope=debug" names no target'),
        ({"DNS_LOG": "info,orvik_dns_server::dns=loud"},
         'DNS_LOG="info,orvik_dns_server::dns=loud": "orvik_dns_server::dns=loud" names no level'),
        ({"DNS_LOG": "info/(unclosed"}, 'DNS_LOG="info/(unclosed": the regex "(unclosed" does not compile'),
        ({"DNS_FORWARDERS": "127.0.0.1, 127.0.0.1:5399"},
         'DNS_FORWARDERS="127.0.0.1, 127.0.0.1:5399": "127.0.0.1" is not an address with a port'),
        ({"DNS_AUTHORITATIVE": "yes"}, 'DNS_AUTHORITATIVE="yes": not 1, true, 0 or false; read as false'),
        ({"DNS_MAX_PACKET_SIZE": "abc"}, 'DNS_MAX_PACKET_SIZE="abc": not an unsigned decimal; 4096 used'),
    ],
)
def test_each_value_not_used_as_written_gets_a_warn_line(start_server, env, line):
    # "dbug" silences every line, the listening ones too: readiness is polled.
    server = start_server(env=env, ready="poll" if env.get("DNS_LOG") == "dbug" else "log")
    server.finish()
    warns = [l for l in server.lines_since() if " WARN  orvik_dns_server::config] " in l]
    assert len(warns) == 1 and line in warns[0], server.text()


@pytest.mark.parametrize(
    "env",
    [
        {"DNS_FORWARDERS": ""},
        {"DNS_AUTHORITATIVE": "0"},
        {"DNS_AUTHORITATIVE": "FALSE"},
        {"DNS_AUTHORITATIVE": ""},
        {"DNS_AUTHORITATIVE": "True", "DNS_MAX_PACKET_SIZE": "+512"},
        {"DNS_LOG": "warn,orvik_dns_server::handlers=info,orvik_dns_server=info/DNS server"},
    ],
    ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()),
)
def test_values_used_as_written_get_no_warn_line(start_server, env):
    server = start_server(env=env)
    server.finish()
    assert not [l for l in server.lines_since() if " WARN " in l], server.text()


def test_start_up_failures_name_what_failed(tmp_path):
    # A database path in a directory that does not exist.
    missing = tmp_path / "none" / "dns.db"
    server = Server(tmp_path / "db", env={"DNS_DB_PATH": str(missing)})
    server.start(ready=None)
    assert server.wait_exit() == 1
    lines = server.lines_since()
    assert f"ERROR orvik_dns_server::db] Zone database {missing} could not be opened: " in lines[-2], lines
    assert lines[-1].startswith("Error: Db("), lines

    # An address whose TCP port another socket holds.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = Server(tmp_path / "bind", port=port)
        server.start(ready=None)
        assert server.wait_exit() == 1
    lines = server.lines_since()
    assert f"ERROR orvik_dns_server::handlers] Could not bind TCP socket on 127.0.0.1:{port}: " in lines[-2], lines
    assert lines[-1].startswith("Error: Io("), lines


# -- systemd --------------------------------------------------------------------------------


def test_unit_file_passes_systemd_analyze_verify(tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = open(os.path.join(REPO, "dist", "orvik-dns-server.service")).read()
    assert "ExecStart=/usr/local/bin/orvik_dns_server\n" in unit
    # verify checks that the command exists: point it at the binary under test.
    local = tmp_path / "orvik-dns-server.service"
    local.write_text(unit.replace("/usr/local/bin/orvik_dns_server", os.path.abspath(BINARY)))
    result = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr


def _notify_socket():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"orvik-test-{os.getpid()}-{random.randrange(1 << 30)}"
    s.bind("\0" + name)
    return s, "@" + name


def test_readiness_and_stopping_are_notified(tmp_path):
    sock, address = _notify_socket()
    with sock:
        server = Server(tmp_path, env={"NOTIFY_SOCKET": address})
        server.start(ready=None)
        try:
            sock.settimeout(20)
            assert sock.recv(4096) == b"READY=1"
            # Ready means both sockets answer at once.
            for transport in TRANSPORTS:
                reply = server.query(make_query("www.server.example", "A"), transport, timeout=1.0)
                assert [rd.to_text() for rrset in reply.answer for rd in rrset] == ["192.0.2.1"]
            server.proc.send_signal(signal.SIGTERM)
            assert sock.recv(4096) == b"STOPPING=1"
            assert server.wait_exit() == 0
        except BaseException:
            server.kill()
            raise


# -- metrics and health ---------------------------------------------------------------------


def _get(port, path):
    """(status, body) of one HTTP GET on loopback."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def _samples(port):
    """Every sample of a scrape: {'name{labels}': value}."""
    status, body = _get(port, "/metrics")
    assert status == 200
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def _metrics_server(start_server, **kw):
    port = free_port()
    server = start_server(env={"DNS_METRICS_BIND": f"127.0.0.1:{port}", **kw.pop("env", {})}, **kw)
    server.wait_for(f"INFO  orvik_dns_server::lifecycle] Metrics listening on 127.0.0.1:{port}")
    return server, port


def test_scrape_counters_move_with_the_queries_sent(start_server):
    server, port = _metrics_server(start_server)
    before = _samples(port)
    for _ in range(3):
        server.query(make_query("www.server.example", "A"), "udp")
    server.query(make_query("server.example", "MX"), "tcp")
    server.query(make_query("www.server.example", "TXT"), "udp")
    server.query(make_query("server.example", "DS"), "udp")
    after = _samples(port)

    def moved(key):
        return after.get(key, 0) - before.get(key, 0)

    assert moved('orvik_dns_queries_total{transport="udp",type="A",rcode="NOERROR"}') == 3
    assert moved('orvik_dns_queries_total{transport="tcp",type="MX",rcode="NOERROR"}') == 1
    assert moved('orvik_dns_queries_total{transport="udp",type="TXT",rcode="NOERROR"}') == 1
    assert moved('orvik_dns_queries_total{transport="udp",type="DS",rcode="NOERROR"}') == 1
    # The first address question reads the store and fills the cache; the next two hit it.
    assert moved('orvik_dns_answers_total{source="store"}') == 2
    assert moved('orvik_dns_answers_total{source="cache"}') == 2
    assert moved('orvik_dns_answers_total{source="negative"}') == 1
    assert moved('orvik_dns_answers_total{source="configuration"}') == 1
    assert moved("orvik_dns_cache_hits_total") == 2
    assert moved("orvik_dns_cache_misses_total") == 1
    assert moved("orvik_dns_answer_duration_seconds_count") == 6
    assert moved('orvik_dns_answer_duration_seconds_bucket{le="+Inf"}') == 6
    assert after["orvik_dns_tcp_connections_open"] == 0
    assert after["orvik_dns_forwards_in_flight"] == 0
    assert after["orvik_dns_store_readable"] == 1


def test_forward_failures_and_refusals_are_counted(start_server, fake_upstream):
    fake = fake_upstream()
    fake.reset(udp_mode="silent", tcp_mode="close")
    server, port = _metrics_server(start_server, env={"DNS_FORWARDERS": fake.address})
    reply = server.query(make_query("elsewhere.example", "A"), "udp", timeout=15)
    assert dns.rcode.to_text(reply.rcode()) == "SERVFAIL"
    after = _samples(port)
    assert after[f'orvik_dns_forward_failures_total{{resolver="{fake.address}",cause="timeout"}}'] == 1
    assert after['orvik_dns_queries_total{transport="udp",type="A",rcode="SERVFAIL"}'] == 1


@pytest.mark.parametrize("kind", ["wrong_id", "wrong_source", "wrong_name"])
def test_upstream_datagrams_that_answer_nothing_are_counted(start_server, fake_upstream, kind):
    fake = fake_upstream()
    fake.reset(udp_mode=kind)
    server, port = _metrics_server(start_server, env={"DNS_FORWARDERS": fake.address})
    before = _samples(port).get("orvik_dns_upstream_replies_dropped_total", 0)
    reply = server.query(make_query("bogus-first.example", "A"), "udp", timeout=15)
    assert [rd.address for rrset in reply.answer for rd in rrset] == [fake.answer_ip]
    after = _samples(port)
    assert after["orvik_dns_upstream_replies_dropped_total"] - before == 1
    assert after.get(f'orvik_dns_forward_failures_total{{resolver="{fake.address}",cause="timeout"}}', 0) == 0


def test_health_is_503_while_the_store_cannot_be_read(start_server):
    server, port = _metrics_server(start_server)
    assert _get(port, "/health") == (200, "ok\n")
    with open(server.db_path, "rb") as f:
        good = f.read()
    with open(server.db_path, "r+b") as f:
        f.write(b"this is not a database file " * 200)
    status, _ = _get(port, "/health")
    assert status == 503
    assert _samples(port)["orvik_dns_store_readable"] == 0
    server.wait_for("WARN  orvik_dns_server::db] Zone store read failed: ")
    with open(server.db_path, "r+b") as f:
        f.write(good)
    assert _get(port, "/health") == (200, "ok\n")
    assert server.query(make_query("www.server.example", "A"), "udp").answer


@pytest.mark.parametrize("value", ["", "127.0.0.1", "localhost:9100", " 127.0.0.1:9100"])
def test_invalid_metrics_bind_fails_with_config_error(tmp_path, value):
    server = Server(tmp_path, env={"DNS_METRICS_BIND": value})
    server.start(ready=None)
    assert server.wait_exit() == 1
    assert server.lines_since()[-1] == 'Error: Config("Invalid DNS_METRICS_BIND")', server.text()


def test_metrics_address_in_use_names_it_and_fails(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = Server(tmp_path, env={"DNS_METRICS_BIND": f"127.0.0.1:{port}"})
        server.start(ready=None)
        assert server.wait_exit() == 1
    lines = server.lines_since()
    assert f"ERROR orvik_dns_server] Could not listen for metrics on 127.0.0.1:{port}: " in lines[-2], lines
    assert lines[-1].startswith("Error: Io("), lines
