"""The files of dist/examples as an operator copies them: Knot and NSD take the seeded zone from
this server configured as the example environment file shows, and follow an edit by NOTIFY and
IXFR; dnsdist puts two instances behind one address. Only the values that each file lists as
the ones to change are replaced, as plain text."""

import glob
import os
import re
import subprocess
import time

import dns.rcode
import pytest

from conftest import free_port, make_query, rrsets, send_query
from test_peers import peer_process
from test_secondaries import (
    BINARIES,
    Secondary,
    answer_of,
    knot_server_conf,
    nsd_server_conf,
    sqlite3_cli,
)
from test_transfer import SECRET, keys_file

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLES = os.path.join(REPO, "dist", "examples")
ENV_EXAMPLE = os.path.join(EXAMPLES, "orvik-dns-server.env")
DNSDIST = "/usr/bin/dnsdist"
ZONE = "server.example"
SEEDED_SOA = "ns1.server.example hostmaster.server.example {} 10800 3600 604800 86400"
SECONDARIES_BLOCK = "# -- This server as the primary of two secondaries"


def example(name, replacements):
    """dist/examples/NAME with each (value, replacement) applied; every value must be in the
    file, so that a file changed without this test fails here."""
    with open(os.path.join(EXAMPLES, name)) as f:
        text = f.read()
    for value, replacement in replacements:
        assert value in text, f"{value!r} is not in {name}"
        text = text.replace(value, replacement)
    return text


def env_lines(text):
    """The commented VAR=value lines of an environment file as (name, value), a value in double
    quotes taken without them, as systemd's EnvironmentFile= reads it once uncommented."""
    out = []
    for line in text.splitlines():
        m = re.fullmatch(r"#((?:DNS|DNSSEC)_[A-Z0-9_]+)=(.*)", line)
        if m:
            value = m.group(2)
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            out.append((m.group(1), value))
    return out


def secondaries_settings():
    with open(ENV_EXAMPLE) as f:
        text = f.read()
    assert SECONDARIES_BLOCK in text
    return env_lines(text.split(SECONDARIES_BLOCK, 1)[1].split("\n# --", 1)[0])


def distinct_ports(count):
    while True:
        ports = {free_port() for _ in range(count)}
        if len(ports) == count:
            return sorted(ports)


def test_the_environment_file_shows_every_setting():
    with open(ENV_EXAMPLE) as f:
        shown = {name for name, _ in env_lines(f.read())}
    read = set()
    for path in glob.glob(os.path.join(REPO, "src", "**", "*.cpp"), recursive=True):
        with open(path) as f:
            read |= set(re.findall(r'"((?:DNS|DNSSEC)_[A-Z0-9_]+)"', f.read()))
    assert read and read <= shown, sorted(read - shown)


def _substituted(kind, name, workdir, primary, extra=()):
    path = os.path.join(workdir, f"orvik-secondary-{kind}.conf")
    text = example(name, [("192.0.2.1@53", f"127.0.0.1@{primary}"), ("192.0.2.1", "127.0.0.1"),
                          ("@TSIG_SECRET@", SECRET), *extra])
    with open(path, "w") as f:
        f.write(text)
    return path


def knot_from_example(workdir, port, primary):
    os.makedirs(workdir, exist_ok=True)
    workdir = str(workdir)
    include = _substituted("knot", "knot.conf", workdir, primary)
    # Debian's knot.conf with the lab's folder and port, and the example's include line.
    text = knot_server_conf(workdir, port) + f"""
template:
  - id: default
    storage: "{workdir}"
    file: "%s.zone"
include: "{include}"
"""
    if os.path.exists("/etc/knot/knot.conf"):
        # Appended to the package's own file, as the example says, it is valid too.
        with open("/etc/knot/knot.conf") as f:
            debian = f.read() + f'\ninclude: "{include}"\n'
        with open(os.path.join(workdir, "debian-knot.conf"), "w") as f:
            f.write(debian)
        check = subprocess.run(["knotc", "-c", os.path.join(workdir, "debian-knot.conf"), "conf-check"],
                               capture_output=True, text=True, timeout=30)
        assert check.returncode == 0, check.stdout + check.stderr
    return Secondary("knot", workdir, port, text=text)


def nsd_from_example(workdir, port, primary):
    os.makedirs(workdir, exist_ok=True)
    workdir = str(workdir)
    include = _substituted("nsd", "nsd.conf", workdir, primary, [("/var/lib/nsd/", workdir + "/")])
    # Debian's nsd.conf includes /etc/nsd/nsd.conf.d/*.conf, where the example goes.
    text = nsd_server_conf(workdir, port) + f'include: "{include}"\n'
    return Secondary("nsd", workdir, port, text=text)


def test_knot_and_nsd_from_the_examples_take_and_follow_the_seeded_zone(start_server, tmp_path):
    for kind, binary in BINARIES.items():
        if not os.path.exists(binary):
            pytest.skip(f"{kind} is not installed")
    primary, knot_port, nsd_port = distinct_ports(3)
    replacements = [("192.0.2.1:53", f"127.0.0.1:{primary}"), ("192.0.2.2:53", f"127.0.0.1:{knot_port}"),
                    ("192.0.2.3:53", f"127.0.0.1:{nsd_port}"), ("192.0.2.2", "127.0.0.1"),
                    ("192.0.2.3", "127.0.0.1")]
    env = {}
    for name, value in secondaries_settings():
        for old, new in replacements:
            value = value.replace(old, new)
        env[name] = value
    assert env["DNS_BIND"] == f"127.0.0.1:{primary}", env
    # What the unit's LoadCredential= hands the service, as DNS_TSIG_KEYS.
    env["DNS_TSIG_KEYS"] = keys_file(tmp_path, f"xfr-key hmac-sha256 {SECRET}\n")
    # An empty folder: the server seeds server.example (serial 1) with DNS_DEFAULT_IP.
    server = start_server(env=env, port=primary, name="primary")
    secondaries = []
    try:
        secondaries.append(knot_from_example(tmp_path / "knot", knot_port, primary))
        secondaries.append(nsd_from_example(tmp_path / "nsd", nsd_port, primary))
        for secondary in secondaries:
            secondary.wait_serial(ZONE, 1, timeout=15)
            for name, rdtype in [(ZONE, "SOA"), (ZONE, "NS"), (ZONE, "MX"), ("www.server.example", "A")]:
                ours = make_query(name, rdtype)
                ours.flags = 0
                assert answer_of(secondary.query(name, rdtype)) == answer_of(server.query(ours, "udp")), (
                    secondary.kind, name, rdtype)
        mark = server.mark()
        sqlite3_cli(
            server.db_path,
            f"BEGIN; UPDATE dns_records SET value = '{SEEDED_SOA.format(2)}' WHERE domain = '{ZONE}' "
            "AND record_type = 'SOA'; INSERT INTO dns_records VALUES ('new.server.example', 'A', "
            "'192.0.2.44', 300); COMMIT;",
        )
        for secondary in secondaries:
            secondary.wait_serial(ZONE, 2, timeout=10)
            r = secondary.query("new.server.example", "A")
            assert [rd.to_text() for rd in r.answer[0]] == ["192.0.2.44"], secondary.kind
        server.wait_for(f"NOTIFY to 2 secondaries: {ZONE} (serial 1 -> 2)", since=mark)
        # Each took the change as differences, not as the whole zone again.
        deadline = time.monotonic() + 5
        while len(transfers := server.find(f"of zone {ZONE} (serial 2) to 127.0.0.1", since=mark)) < 2:
            assert time.monotonic() < deadline, server.text()
            time.sleep(0.05)
        assert all(": IXFR form, " in line for line in transfers), transfers
        assert "IXFR, incoming" in secondaries[0].text(), secondaries[0].text()
    finally:
        for secondary in secondaries:
            secondary.stop()


def _marked(log_path, state):
    with open(log_path, errors="replace") as f:
        return re.findall(rf"Marking downstream (\S+) \(127\.0\.0\.1:\d+\) as '{state}'", f.read())


def test_dnsdist_from_the_example_serves_through_both_instances(start_server, tmp_path):
    if not os.path.exists(DNSDIST):
        pytest.skip("dnsdist is not installed")
    front, one, two = distinct_ports(3)
    db = str(tmp_path / "dns.db")
    # The first seeds the shared table; the second finds it full.
    instances = [start_server(env={"DNS_DB_PATH": db}, port=port) for port in (one, two)]
    conf = tmp_path / "dnsdist.conf"
    conf.write_text(example("dnsdist.conf", [("192.0.2.1:53", f"127.0.0.1:{front}"),
                                             ("127.0.0.1:8053", f"127.0.0.1:{one}"),
                                             ("127.0.0.1:8054", f"127.0.0.1:{two}")]))
    log = tmp_path / "dnsdist.out"
    args = [DNSDIST, "--supervised", "--disable-syslog", "-C", str(conf)]
    with peer_process(args, front, "www.server.example", log):
        deadline = time.monotonic() + 10
        while set(_marked(log, "up")) != {"orvik1", "orvik2"}:
            assert time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        for transport in ("udp", "tcp"):
            reply = send_query(make_query("www.server.example", "A"), transport, "127.0.0.1", front)
            assert reply.rcode() == dns.rcode.NOERROR
            assert rrsets(reply.answer) == [("www.server.example.", 3600, "A", ["192.0.2.1"])]
        # With the first instance stopped, its health check fails and the second answers.
        instances[0].finish()
        deadline = time.monotonic() + 10
        while "orvik1" not in _marked(log, "down"):
            assert time.monotonic() < deadline, log.read_text()
            time.sleep(0.1)
        mark = instances[1].mark()
        reply = send_query(make_query("mail.server.example", "A"), "udp", "127.0.0.1", front)
        assert rrsets(reply.answer) == [("mail.server.example.", 3600, "A", ["192.0.2.1"])]
        instances[1].wait_for(re.compile(r"Processing .*mail\.server\.example"), since=mark)
        assert "orvik2" not in _marked(log, "down")
        # No security status poll, which fails without Internet access.
        assert "security update" not in log.read_text(), log.read_text()
