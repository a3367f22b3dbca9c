"""Real secondaries of this server: Knot DNS and NSD, each on loopback with a configuration of its
own, take every held zone by transfer over TSIG, answer as this server does, and follow an edit
made with sqlite3 through NOTIFY within 2 s."""

import base64
import os
import shutil
import signal
import subprocess
import time

import contextlib
import sqlite3

import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.tsigkeyring
import pytest

from conftest import SCHEMA, SQL_DIR, create_db, free_port
from test_transfer import SECRET, SOA, WRONG_SECRET, ZONE, allow_env, keys_file, zone_rows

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
  - id: to_tests
    address: 127.0.0.1
    action: transfer
template:
  - id: default
    storage: "{workdir}"
    master: primary
    acl: [from_primary, to_tests]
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
    provide-xfr: 127.0.0.1 NOKEY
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


def start_pair(start_server, tmp_path, kind, secret=SECRET, **extra):
    if not os.path.exists(BINARIES[kind]):
        pytest.skip(f"{kind} is not installed")
    # Each side must know the other's port before it starts.
    secondary_port = free_port()
    path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\n")
    env = allow_env(DNS_TSIG_KEYS=path, DNS_NOTIFY=f"127.0.0.1:{secondary_port} key=xfr-key", **extra)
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
        server.wait_for(f"NOTIFY to 1 secondaries: {ZONE} (serial 100 -> 101)", since=mark)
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


KEYRING = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})


def axfr_content(port, zone=ZONE, keyring=None):
    """Every record of the zone's AXFR, as a set: the content, whatever the order."""
    out = set()
    for m in dns.query.xfr("127.0.0.1", zone, port=port, keyring=keyring, keyname="xfr-key." if keyring else None,
                           relativize=False, lifetime=10):
        for rrset in m.answer:
            for rd in rrset:
                out.add((rrset.name.to_text().lower(), rrset.ttl, dns.rdatatype.to_text(rrset.rdtype), rd.to_text()))
    return out


def commit(server, *statements):
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=5)) as db:
        for sql, args in statements:
            db.execute(sql, args)
        db.commit()


def edit(server, sql, args=()):
    """One commit that changes the zone but not its serial, seen by the server before it returns."""
    mark = server.mark()
    commit(server, (sql, args))
    server.wait_for(f"Zone {ZONE} changed but its SOA serial", since=mark, timeout=5)


def raise_serial(server, serial):
    mark = server.mark()
    commit(server, ("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(serial), ZONE)))
    server.wait_for(f" -> {serial})", since=mark, timeout=5)


def same_content(server, secondary, serial):
    secondary.wait_serial(ZONE, serial, timeout=5)
    primary = axfr_content(server.port, keyring=KEYRING)
    assert {r for r in primary if r[2] == "SOA"} and f" {serial} " in next(r for r in primary if r[2] == "SOA")[3]
    assert axfr_content(secondary.port) == primary, secondary.kind


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_gets_edits_committed_before_the_raise(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind)
    insert = "INSERT INTO dns_records VALUES (?, ?, ?, ?)"
    try:
        secondary.wait_serial(ZONE, 100, timeout=15)
        # An edit, then the raise, in two commits.
        edit(server, insert, ("one.xfr.test", "A", "192.0.2.1", 60))
        raise_serial(server, 101)
        same_content(server, secondary, 101)
        # Two edits, then the raise.
        edit(server, insert, ("two.xfr.test", "A", "192.0.2.2", 60))
        edit(server, "UPDATE dns_records SET value = '192.0.2.81' WHERE domain = 'www.xfr.test' AND record_type = 'A'")
        raise_serial(server, 102)
        same_content(server, secondary, 102)
        # An edit, a raise the secondary follows, an edit under that serial, a raise.
        edit(server, insert, ("three.xfr.test", "TXT", '"3"', 60))
        raise_serial(server, 103)
        secondary.wait_serial(ZONE, 103, timeout=5)
        edit(server, "DELETE FROM dns_records WHERE domain = 'one.xfr.test'")
        raise_serial(server, 104)
        same_content(server, secondary, 104)
        # A name deleted and added again, with other data, between raises.
        edit(server, "DELETE FROM dns_records WHERE domain = 'two.xfr.test'")
        edit(server, insert, ("two.xfr.test", "A", "192.0.2.22", 120))
        raise_serial(server, 105)
        same_content(server, secondary, 105)
    finally:
        secondary.stop()


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_follows_edits_whose_serial_the_server_raises(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind, DNS_SERIAL_POLICY="increment")
    edits = [
        ("INSERT INTO dns_records VALUES (?, ?, ?, ?)", ("one.xfr.test", "A", "192.0.2.1", 60)),
        ("UPDATE dns_records SET value = '192.0.2.81' WHERE domain = 'www.xfr.test' AND record_type = 'A'", ()),
        ("DELETE FROM dns_records WHERE domain = 'one.xfr.test'", ()),
    ]
    try:
        secondary.wait_serial(ZONE, 100, timeout=15)
        for serial, statement in enumerate(edits, start=101):
            mark = server.mark()
            commit(server, statement)
            server.wait_for(f"serial {serial - 1} -> {serial} written", since=mark, timeout=5)
            same_content(server, secondary, serial)
        assert not server.find("was not raised")
    finally:
        secondary.stop()


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_keeps_its_version_while_a_record_cannot_be_sent(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind)
    try:
        secondary.wait_serial(ZONE, 100, timeout=15)
        before = axfr_content(secondary.port)
        # A TXT of 65,534 bytes, with a raise: no transfer of the zone can hold it.
        mark = server.mark()
        commit(
            server,
            ("INSERT INTO dns_records VALUES (?, ?, ?, ?)", ("big.xfr.test", "TXT", '"' + "x" * 65278 + '"', 60)),
            ("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(101), ZONE)),
        )
        server.wait_for(f"of zone {ZONE} to 127.0.0.1 failed: 1 records too long for a message", since=mark, timeout=5)
        assert secondary.serial(ZONE) == 100 and axfr_content(secondary.port) == before
        # Gone again with the next raise: the secondary follows.
        mark = server.mark()
        commit(
            server,
            ("DELETE FROM dns_records WHERE domain = 'big.xfr.test'", ()),
            ("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(102), ZONE)),
        )
        same_content(server, secondary, 102)
        assert secondary.proc.poll() is None
    finally:
        secondary.stop()


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_follows_edits_after_the_table_is_rebuilt(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind)
    try:
        secondary.wait_serial(ZONE, 100, timeout=15)
        sqlite3_cli(
            server.db_path,
            "BEGIN; ALTER TABLE dns_records RENAME TO old_records; " + SCHEMA + "; "
            "INSERT INTO dns_records SELECT * FROM old_records; COMMIT;",
        )
        assert server.query(dns.message.make_query(ZONE, "SOA"), "udp").answer[0][0].serial == 100
        commit(server, ("INSERT INTO dns_records VALUES (?, ?, ?, ?)", ("edit.xfr.test", "A", "192.0.2.5", 60)),
               ("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(101), ZONE)))
        r = server.query(dns.message.make_query("edit.xfr.test", "A"), "udp")
        assert [rd.to_text() for rd in r.answer[0]] == ["192.0.2.5"]
        same_content(server, secondary, 101)
    finally:
        secondary.stop()


@pytest.mark.parametrize("kind", ["knot", "nsd"])
def test_secondary_follows_a_file_copied_over_the_store_in_place(start_server, tmp_path, kind):
    server, secondary = start_pair(start_server, tmp_path, kind)
    try:
        secondary.wait_serial(ZONE, 100, timeout=15)
        # Another file with its own journal, made the way the server makes one; no TXT at the apex.
        other = str(tmp_path / "other.db")
        create_db(other, [r for r in zone_rows(serial=100) if r[:2] != (ZONE, "TXT")])
        with open(os.path.join(SQL_DIR, "journal.sql")) as f, contextlib.closing(sqlite3.connect(other)) as db:
            db.executescript(f.read())
            for i in range(5):
                db.execute("INSERT INTO dns_records VALUES (?, 'A', '192.0.2.9', 60)", (f"n{i}.xfr.test",))
                db.commit()
        inode = os.stat(server.db_path).st_ino
        with open(other, "rb") as src, open(server.db_path, "r+b") as dst:
            dst.truncate(0)
            dst.write(src.read())
        assert os.stat(server.db_path).st_ino == inode
        commit(server, ("INSERT INTO dns_records VALUES (?, ?, ?, ?)", ("edit.xfr.test", "A", "192.0.2.5", 60)),
               ("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(101), ZONE)))
        assert not server.query(dns.message.make_query(ZONE, "TXT"), "udp").answer
        r = server.query(dns.message.make_query("edit.xfr.test", "A"), "udp")
        assert [rd.to_text() for rd in r.answer[0]] == ["192.0.2.5"]
        same_content(server, secondary, 101)
    finally:
        secondary.stop()
