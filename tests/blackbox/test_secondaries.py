"""Real secondaries of this server: Knot DNS and NSD, each on loopback with a configuration of its
own, take every held zone by transfer over TSIG, answer as this server does, and follow an edit
made with sqlite3 through NOTIFY within 2 s."""

import base64
import os
import shutil
import signal
import subprocess
import time

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from conftest import free_port
from test_transfer import SECRET, WRONG_SECRET, ZONE, allow_env, keys_file, zone_rows

KNOTD = shutil.which("knotd") or "/usr/sbin/knotd"
NSD = shutil.which("nsd") or "/usr/sbin/nsd"
BINARIES = {"knot": KNOTD, "nsd": NSD}
ZONES = (ZONE, "sub.xfr.test")
# Every name and type of the data, and names that do not exist; below the delegation only in
# the zone held there.
QUESTIONS = [
    (ZONE, t) for t in ("SOA", "NS", "MX", "TXT", "CAA", "A", "AAAA")
] + [
    ("ns1.xfr.test", "A"),
    ("www.xfr.test", "A"),
    ("www.xfr.test", "AAAA"),
    ("www.xfr.test", "MX"),
    ("alias.xfr.test", "CNAME"),
    ("alias.xfr.test", "A"),
    ("a.b.xfr.test", "TXT"),
    ("b.xfr.test", "A"),
    ("_sip._tcp.xfr.test", "SRV"),
    ("missing.xfr.test", "A"),
    ("sub.xfr.test", "SOA"),
    ("sub.xfr.test", "NS"),
    ("sub.xfr.test", "A"),
    ("ns.sub.xfr.test", "A"),
    ("host.sub.xfr.test", "A"),
    ("nothing.sub.xfr.test", "TXT"),
]


def knot_server_conf(workdir, port):
    """What Debian's knot.conf holds, with a lab's folder and port."""
    return f"""
server:
    rundir: "{workdir}"
    listen: 127.0.0.1@{port}
database:
    storage: "{workdir}"
log:
  - target: stderr
    any: info
"""


def knot_conf(workdir, port, primary_port, secret):
    return knot_server_conf(workdir, port) + f"""
key:
  - id: xfr-key
    algorithm: hmac-sha256
    secret: {secret}
remote:
  - id: primary
    address: 127.0.0.1@{primary_port}
    key: xfr-key
acl:
  - id: from_primary
    address: 127.0.0.1
    key: xfr-key
    action: notify
template:
  - id: default
    storage: "{workdir}"
    master: primary
    acl: from_primary
zone:
""" + "".join(f"  - domain: {z}\n" for z in ZONES)


def nsd_server_conf(workdir, port):
    return f"""
server:
    ip-address: 127.0.0.1
    port: {port}
    do-ip6: no
    username: ""
    chroot: ""
    zonesdir: "{workdir}"
    pidfile: "{workdir}/nsd.pid"
    database: ""
    xfrdfile: "{workdir}/xfrd.state"
    xfrdir: "{workdir}"
    zonelistfile: "{workdir}/zone.list"
    server-count: 1
    verbosity: 2
remote-control:
    control-enable: no
"""


def nsd_conf(workdir, port, primary_port, secret):
    zones = "".join(
        f"""
zone:
    name: "{z}"
    zonefile: "{z}.zone"
    request-xfr: 127.0.0.1@{primary_port} xfr-key
    allow-notify: 127.0.0.1 xfr-key
"""
        for z in ZONES
    )
    return nsd_server_conf(workdir, port) + f"""
key:
    name: "xfr-key"
    algorithm: hmac-sha256
    secret: "{secret}"
""" + zones


class Secondary:
    """Knot or NSD on 127.0.0.1:port; `text` is its whole configuration, by default one for
    every zone of the test data from the primary on primary_port."""

    def __init__(self, kind, workdir, port, primary_port=None, secret=SECRET, text=None):
        self.kind = kind
        self.workdir = str(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.port = port
        conf = os.path.join(self.workdir, f"{kind}.conf")
        if text is None:
            make = knot_conf if kind == "knot" else nsd_conf
            text = make(self.workdir, self.port, primary_port, secret)
        cmd = [KNOTD, "-c", conf] if kind == "knot" else [NSD, "-d", "-c", conf]
        with open(conf, "w") as f:
            f.write(text)
        self.log = open(os.path.join(self.workdir, "stderr.log"), "w+")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def query(self, name, rdtype):
        q = dns.message.make_query(name, rdtype)
        q.flags = 0
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=1)

    def serial(self, zone):
        try:
            r = self.query(zone, "SOA")
        except Exception:
            return None
        if r.rcode() != dns.rcode.NOERROR or not r.answer:
            return None
        return r.answer[0][0].serial

    def wait_serial(self, zone, serial, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"{self.kind} exited:\n{self.text()}"
            if self.serial(zone) == serial:
                return time.monotonic()
            time.sleep(0.05)
        pytest.fail(f"{self.kind} never served {zone} serial {serial}:\n{self.text()}")

    def text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.log.close()


def answer_of(response):
    return (
        dns.rcode.to_text(response.rcode()),
        sorted(
            (rrset.name.to_text().lower(), rrset.ttl, dns.rdatatype.to_text(rrset.rdtype), sorted(rd.to_text() for rd in rrset))
            for rrset in response.answer
        ),
    )


def start_pair(start_server, tmp_path, kind, secret=SECRET):
    if not os.path.exists(BINARIES[kind]):
        pytest.skip(f"{kind} is not installed")
    # Each side must know the other's port before it starts.
    secondary_port = free_port()
    path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\n")
    env = allow_env(DNS_TSIG_KEYS=path, DNS_NOTIFY=f"127.0.0.1:{secondary_port} key=xfr-key")
    server = start_server(env=env, rows=zone_rows(serial=100))
    return server, Secondary(kind, tmp_path / kind, secondary_port, server.port, secret)


def sqlite3_cli(db_path, sql):
    subprocess.run(["sqlite3", db_path, sql], check=True, timeout=10)


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_takes_every_zone_and_follows_edits(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind)
    try:
        for zone in ZONES:
            secondary.wait_serial(zone, 100 if zone == ZONE else 7, timeout=15)
        # Question by question, the same RCODE and records (flags may differ).
        for name, rdtype in QUESTIONS:
            zone = "sub.xfr.test" if name.endswith("sub.xfr.test") else ZONE
            ours = dns.message.make_query(name, rdtype)
            ours.flags = 0
            mine = answer_of(server.query(ours, "udp"))
            theirs = answer_of(secondary.query(name, rdtype))
            assert theirs == mine, (kind, zone, name, rdtype)
        mark = server.mark()
        committed = time.monotonic()
        sqlite3_cli(
            server.db_path,
            "BEGIN; UPDATE dns_records SET value = 'ns1.xfr.test hostmaster.xfr.test 101 3600 600 "
            "86400 300' WHERE domain = 'xfr.test' AND record_type = 'SOA'; "
            "INSERT INTO dns_records VALUES ('edit.xfr.test', 'A', '192.0.2.101', 60); COMMIT;",
        )
        served = secondary.wait_serial(ZONE, 101, timeout=5)
        assert served - committed < 2.0, f"{kind} took {served - committed:.2f} s"
        r = secondary.query("edit.xfr.test", "A")
        assert [rd.to_text() for rd in r.answer[0]] == ["192.0.2.101"]
        server.wait_for(f"Zone {ZONE} changed (serial 100 -> 101): notifying 1 secondaries", since=mark)
    finally:
        secondary.stop()


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_with_a_wrong_key_is_refused(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind, secret=WRONG_SECRET)
    try:
        server.wait_for("TSIG BADSIG (key xfr-key)", timeout=15)
        assert secondary.serial(ZONE) is None
        assert SECRET not in server.text() and WRONG_SECRET not in server.text()
    finally:
        secondary.stop()
