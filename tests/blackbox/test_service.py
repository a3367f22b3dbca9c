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

import dns.query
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
    http_get,
    make_query,
    metric_samples,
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

    # A file that gives no usable key leaves the key served in place, with an Error line.
    for why, write, reason in [
        ("a bad field", lambda: key.write_text("server.example. IN DNSKEY 256 3 x AQID\n"),
         "Invalid algorithm: x"),
        ("no record", lambda: key.write_text("; nothing here\n"), "no DNSKEY record"),
        ("no file", key.unlink, "No such file or directory (os error 2)"),
    ]:
        write()
        mark = len(server.lines_since())
        server.proc.send_signal(signal.SIGHUP)
        server.wait_for(f"ERROR orvik_dns_server::config] Failed to load DNSSEC key from {key}: "
                        f"{reason}; keeping the key loaded before", since=mark)
        for transport in TRANSPORTS:
            assert _dnskey_rdata(server, transport) == ("NOERROR", [_rdata(OTHER_KEY)]), why
    # A usable file replaces it again.
    key.write_text(DNSKEY_TEXT + "\n")
    mark = len(server.lines_since())
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for(loaded, since=mark)
    assert _dnskey_rdata(server) == ("NOERROR", [_rdata(DNSKEY_TEXT)])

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
         'DNS_FORWARDERS="127.0.0.1, 127.0.0.1:5399": "127.0.0.1" has no port; dropped (write 127.0.0.1:53)'),
        ({"DNS_FORWARDERS": "localhost:53, 127.0.0.1:5399"},
         'DNS_FORWARDERS="localhost:53, 127.0.0.1:5399": "localhost:53" is not an address with a port '
         '(a.b.c.d:port or [v6]:port); dropped'),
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


def test_forwarders_all_dropped_say_forwarding_is_off(start_server):
    server = start_server(env={"DNS_FORWARDERS": "127.0.0.1, ::1"})
    server.finish()
    warns = [l.split("] ", 1)[1] for l in server.lines_since() if " WARN  orvik_dns_server::config] " in l]
    assert warns == [
        'DNS_FORWARDERS="127.0.0.1, ::1": "127.0.0.1" has no port; dropped (write 127.0.0.1:53)',
        'DNS_FORWARDERS="127.0.0.1, ::1": "::1" has no port; dropped (write [::1]:53)',
        'DNS_FORWARDERS="127.0.0.1, ::1": no resolver left; forwarding is off',
    ], server.text()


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
    assert lines[-2].endswith(
        f"ERROR orvik_dns_server::db] Zone database {missing} could not be opened: unable to open database "
        f"file (SQLite code 14): directory {missing.parent} does not exist"
    ), lines
    assert lines[-1] == 'Error: Db(SqliteFailure { code: 14, message: "unable to open database file" })', lines

    # A path that is a directory, and a file that is not a database.
    (tmp_path / "dir.db").mkdir()
    (tmp_path / "junk.db").write_bytes(b"this is not a database file " * 200)
    for path, reason in [
        (tmp_path / "dir.db", f"unable to open database file (SQLite code 14): {tmp_path / 'dir.db'} is a directory"),
        (tmp_path / "junk.db", "file is not a database (SQLite code 26)"),
    ]:
        server = Server(tmp_path / f"db-{path.name}", env={"DNS_DB_PATH": str(path)})
        server.start(ready=None)
        assert server.wait_exit() == 1
        lines = server.lines_since()
        assert lines[-2].endswith(f"ERROR orvik_dns_server::db] Zone database {path} could not be opened: {reason}"), lines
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


UNIT = os.path.join(REPO, "dist", "orvik-dns-server.service")
MAN_PAGE = os.path.join(REPO, "dist", "orvik_dns_server.8")
EXAMPLES = os.path.join(REPO, "dist", "examples")


def test_unit_file_passes_systemd_analyze_verify(tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = open(UNIT).read()
    assert "ExecStart=/usr/local/bin/orvik_dns_server\n" in unit
    # verify checks that the command exists: point it at the binary under test.
    local = tmp_path / "orvik-dns-server.service"
    local.write_text(unit.replace("/usr/local/bin/orvik_dns_server", os.path.abspath(BINARY)))
    # It also asks man for the page that Documentation= names, found here in the tree.
    env = dict(os.environ)
    args = ["systemd-analyze", "verify"]
    if os.path.exists(MAN_PAGE) and shutil.which("man"):
        (tmp_path / "man" / "man8").mkdir(parents=True)
        shutil.copy(MAN_PAGE, tmp_path / "man" / "man8")
        env["MANPATH"] = str(tmp_path / "man")
    else:
        args.append("--man=no")
    result = subprocess.run([*args, str(local)], capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr


def _unit_lines():
    """Every key=value line of the unit as (key, value), in order."""
    out = []
    for line in open(UNIT).read().splitlines():
        if line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            out.append((key, value))
    return out


def test_unit_orders_itself_and_passes_the_key_file_as_a_credential():
    lines = _unit_lines()
    for line in [
        ("Documentation", "man:orvik_dns_server(8)"),
        ("Wants", "network-online.target"),
        ("After", "network-online.target"),
        ("Wants", "nss-lookup.target"),
        ("Before", "nss-lookup.target"),
        ("DynamicUser", "yes"),
        # An environment file does not expand %d: the unit itself names the credential.
        ("LoadCredential", "tsig.keys:/etc/orvik-dns-server/tsig.keys"),
        ("Environment", "DNS_TSIG_KEYS=%d/tsig.keys"),
    ]:
        assert line in lines, line
    # SetCredential= for the same name stands in when the file is missing.
    assert [v for k, v in lines if k == "SetCredential" and v.startswith("tsig.keys:")]


def test_the_units_stand_in_key_file_holds_no_keys(tmp_path):
    ((_, value),) = [(k, v) for k, v in _unit_lines() if k == "SetCredential"]
    path = tmp_path / "tsig.keys"
    path.write_text(value.split(":", 1)[1])
    env = {"DNS_TSIG_KEYS": str(path), "DNS_TRANSFER_ALLOW": "127.0.0.1"}
    server = Server(tmp_path / "no-keys", env=env)
    server.start()
    try:
        # Transfers go unsigned.
        messages = list(dns.query.xfr(server.host, "server.example", port=server.port, lifetime=10))
        assert messages[0].answer[0].rdtype == dns.rdatatype.SOA
    except BaseException:
        server.kill()
        raise
    server.finish()
    # A NOTIFY to be signed with a key the file does not hold stops the start-up.
    env["DNS_NOTIFY"] = f"127.0.0.1:{free_port()} key=xfr-key"
    server = Server(tmp_path / "notify-key", env=env)
    server.start(ready=None)
    assert server.wait_exit() == 1, server.text()


def test_install_strips_the_binary_and_installs_the_unit_and_examples(tmp_path):
    build = os.path.dirname(os.path.abspath(BINARY))
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")) or shutil.which("readelf") is None:
        pytest.skip("no CMake build folder beside the binary, or no readelf")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--strip"],
                   check=True, capture_output=True, timeout=120)
    sections = subprocess.run(["readelf", "-S", "-W", str(prefix / "bin" / "orvik_dns_server")],
                              check=True, capture_output=True, text=True, timeout=30).stdout
    assert ".text" in sections and ".debug_info" not in sections and ".symtab" not in sections
    installed = prefix / "lib" / "systemd" / "system" / "orvik-dns-server.service"
    assert installed.read_bytes() == open(UNIT, "rb").read()
    docs = prefix / "share" / "doc" / "orvik_dns_server" / "examples"
    for name in os.listdir(EXAMPLES):
        assert (docs / name).read_bytes() == open(os.path.join(EXAMPLES, name), "rb").read(), name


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




def _metrics_server(start_server, **kw):
    port = free_port()
    server = start_server(env={"DNS_METRICS_BIND": f"127.0.0.1:{port}", **kw.pop("env", {})}, **kw)
    server.wait_for(f"INFO  orvik_dns_server::lifecycle] Metrics listening on 127.0.0.1:{port}")
    return server, port


def test_scrape_counters_move_with_the_queries_sent(start_server):
    server, port = _metrics_server(start_server)
    before = metric_samples(port)
    for _ in range(3):
        server.query(make_query("www.server.example", "A"), "udp")
    server.query(make_query("server.example", "MX"), "tcp")
    server.query(make_query("www.server.example", "TXT"), "udp")
    server.query(make_query("server.example", "DS"), "udp")
    # No forwarders: a name outside the zones is refused.
    server.query(make_query("example.org", "A"), "udp")
    after = metric_samples(port)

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
    assert moved('orvik_dns_answers_total{source="refused"}') == 1
    assert moved('orvik_dns_queries_total{transport="udp",type="A",rcode="REFUSED"}') == 1
    assert moved("orvik_dns_cache_hits_total") == 2
    assert moved("orvik_dns_cache_misses_total") == 2
    assert moved("orvik_dns_answer_duration_seconds_count") == 7
    assert moved('orvik_dns_answer_duration_seconds_bucket{le="+Inf"}') == 7
    assert after["orvik_dns_tcp_connections_open"] == 0
    assert after["orvik_dns_forwards_in_flight"] == 0
    assert after["orvik_dns_store_readable"] == 1


def test_forward_failures_and_refusals_are_counted(start_server, fake_upstream):
    fake = fake_upstream()
    fake.reset(udp_mode="silent", tcp_mode="close")
    server, port = _metrics_server(start_server, env={"DNS_FORWARDERS": fake.address})
    reply = server.query(make_query("elsewhere.example", "A"), "udp", timeout=15)
    assert dns.rcode.to_text(reply.rcode()) == "SERVFAIL"
    after = metric_samples(port)
    assert after[f'orvik_dns_forward_failures_total{{resolver="{fake.address}",cause="timeout"}}'] == 1
    assert after['orvik_dns_queries_total{transport="udp",type="A",rcode="SERVFAIL"}'] == 1


@pytest.mark.parametrize("kind", ["wrong_id", "wrong_source", "wrong_name"])
def test_upstream_datagrams_that_answer_nothing_are_counted(start_server, fake_upstream, kind):
    fake = fake_upstream()
    fake.reset(udp_mode=kind)
    server, port = _metrics_server(start_server, env={"DNS_FORWARDERS": fake.address})
    before = metric_samples(port).get("orvik_dns_upstream_replies_dropped_total", 0)
    reply = server.query(make_query("bogus-first.example", "A"), "udp", timeout=15)
    assert [rd.address for rrset in reply.answer for rd in rrset] == [fake.answer_ip]
    after = metric_samples(port)
    assert after["orvik_dns_upstream_replies_dropped_total"] - before == 1
    assert after.get(f'orvik_dns_forward_failures_total{{resolver="{fake.address}",cause="timeout"}}', 0) == 0


def test_health_is_503_while_the_store_cannot_be_read(start_server):
    server, port = _metrics_server(start_server)
    assert http_get(port, "/health") == (200, "ok\n")
    with open(server.db_path, "rb") as f:
        good = f.read()
    with open(server.db_path, "r+b") as f:
        f.write(b"this is not a database file " * 200)
    status, _ = http_get(port, "/health")
    assert status == 503
    assert metric_samples(port)["orvik_dns_store_readable"] == 0
    server.wait_for("WARN  orvik_dns_server::db] Zone store read failed: ")
    with open(server.db_path, "r+b") as f:
        f.write(good)
    assert http_get(port, "/health") == (200, "ok\n")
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
    # Every listener is bound before any is announced or served: DNS never said it listened.
    assert not any("DNS server listening" in l for l in lines), lines


def test_metrics_address_in_use_sends_no_readiness(tmp_path):
    sock, address = _notify_socket()
    with sock, socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = Server(tmp_path, env={"DNS_METRICS_BIND": f"127.0.0.1:{port}", "NOTIFY_SOCKET": address})
        server.start(ready=None)
        assert server.wait_exit() == 1
        sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            sock.recv(4096)
    assert server.lines_since()[-1].startswith("Error: Io("), server.text()
