"""Faults the server must ride out without lying to clients: another connection's lock on the
zone store, a store file that is broken, replaced or removed, descriptors running out, upstream
replies too long or malformed, a flood against a silent upstream, and a large table under load.
A store that cannot be read is SERVFAIL, never a denial (RFC 2308 7.1)."""

import contextlib
import mmap
import os
import re
import selectors
import socket
import sqlite3
import struct
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import (
    BINARY,
    DNSKEY_TEXT,
    FORWARD_TIMEOUT,
    QUERY_TIMEOUT,
    Server,
    create_db,
    free_port,
    make_query,
    recv_exact,
    rrsets,
    tcp_frame,
)

TSAN_MARK = "WARNING: ThreadSanitizer"
UPSTREAM_IP = "198.51.100.1"
SOA = "ns1.server.example hostmaster.server.example 1 10800 3600 604800 86400"

# What the server seeds into an empty table for server.example with DNS_DEFAULT_IP=192.0.2.1.
MX = ("server.example.", 3600, "MX", ["10 mail.server.example."])
WWW = ("www.server.example.", 3600, "A", ["192.0.2.1"])
ZONE_ROWS = [
    ("server.example", "NS", "ns1.server.example", 3600),
    ("server.example", "SOA", SOA, 3600),
    ("www.server.example", "A", "192.0.2.1", 3600),
]

FAILED_LINE = re.compile(r"WARN  orvik_dns_server::db\] Zone store read failed: ")
READABLE_LINE = re.compile(r"WARN  orvik_dns_server::db\] Zone store readable again$")


def any_sanitizer():
    with open(BINARY, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return any(m.find(s) != -1 for s in (b"__asan_init", b"__ubsan_handle", b"__tsan_init"))


# -- fixtures ----------------------------------------------------------------------------


@pytest.fixture
def launch(tmp_path):
    """Factory for servers in authoritative mode with a DNSKEY loaded; each must stop cleanly
    and leave no sanitizer report behind."""
    servers = []

    def factory(env=None, rows=None, nofile=None):
        workdir = tmp_path / f"server{len(servers)}"
        workdir.mkdir()
        key = workdir / "server.key"
        key.write_text(DNSKEY_TEXT + "\n")
        full = {"DNS_AUTHORITATIVE": "1", "DNSSEC_KEY_FILE": str(key)}
        full.update(env or {})
        server = Server(workdir, env=full, rows=rows, nofile=nofile)
        servers.append(server)
        return server.start()

    yield factory
    failures = []
    for server in servers:
        try:
            assert server.running(), f"server died:\n{server.text()}"
            server.finish()
            assert TSAN_MARK not in server.text(), f"sanitizer report:\n{server.text()}"
        except BaseException as e:  # stop the others before reporting
            server.kill()
            failures.append(e)
    if failures:
        raise failures[0]


class Upstream:
    """A resolver on loopback, UDP and TCP on one port. `udp` and `tcp` map a query's wire to
    the reply's wire, or to None: silence over UDP; over TCP the connection is held open until
    release()."""

    def __init__(self, udp=None, tcp=None):
        self.port = free_port()
        self.lock = threading.Lock()
        self.udp_reply = udp or answer
        self.tcp_reply = tcp or answer
        self.queries = []  # (transport, lower-case name)
        self.released = threading.Event()
        self.stopping = threading.Event()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.bind(("127.0.0.1", self.port))
        self.tcp.listen(64)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def set(self, udp=None, tcp=None):
        with self.lock:
            self.udp_reply = udp or self.udp_reply
            self.tcp_reply = tcp or self.tcp_reply

    def seen(self):
        with self.lock:
            return list(self.queries)

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.stopping.set()
        self.thread.join(timeout=5)
        self.udp.close()
        self.tcp.close()

    def _note(self, transport, wire):
        name = dns.message.from_wire(wire).question[0].name.to_text().lower()
        with self.lock:
            self.queries.append((transport, name))
            return self.udp_reply if transport == "udp" else self.tcp_reply

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.udp, selectors.EVENT_READ, "udp")
        sel.register(self.tcp, selectors.EVENT_READ, "tcp")
        while not self.stopping.is_set():
            for key, _ in sel.select(timeout=0.1):
                if key.data == "udp":
                    data, addr = self.udp.recvfrom(65535)
                    reply = self._note("udp", data)(data)
                    if reply is not None:
                        self.udp.sendto(reply, addr)
                else:
                    conn, _ = self.tcp.accept()
                    threading.Thread(target=self._tcp_conn, args=(conn,), daemon=True).start()
        sel.close()

    def _tcp_conn(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                head = recv_exact(conn, 2)
                if len(head) < 2:
                    return
                data = recv_exact(conn, struct.unpack("!H", head)[0])
                reply = self._note("tcp", data)(data)
                if reply is None:
                    self.released.wait(20)
                else:
                    conn.sendall(tcp_frame(reply))
            except OSError:
                pass


@pytest.fixture
def upstream():
    made = []

    def factory(udp=None, tcp=None):
        u = Upstream(udp, tcp)
        made.append(u)
        return u

    yield factory
    for u in made:
        u.close()


# -- upstream replies --------------------------------------------------------------------


def reply_with(query_wire, addresses, edns=True):
    q = dns.message.from_wire(query_wire)
    r = dns.message.make_response(q)
    r.flags |= dns.flags.RA
    if not edns:
        r.use_edns(False)
    if q.question[0].rdtype == dns.rdatatype.A and addresses:
        r.answer.append(dns.rrset.from_text_list(q.question[0].name, 300, "IN", "A", addresses))
    # The size the query offered is the server's business, not the fake's.
    return r.to_wire(max_size=65535)


def answer(query_wire):
    return reply_with(query_wire, [UPSTREAM_IP])


def silent(_query_wire):
    return None


OVERSIZE_RECORDS = 375


def oversize(query_wire):
    """About 6,000 bytes of A records, without TC: a UDP reply that must be cut for clients."""
    addresses = [f"10.77.{i // 256}.{i % 256}" for i in range(OVERSIZE_RECORDS)]
    return reply_with(query_wire, addresses)


def malformed(kind):
    """A reply with the query's ID and question whose records cannot be parsed."""

    def make(query_wire):
        wire = bytearray(reply_with(query_wire, [UPSTREAM_IP], edns=False))
        # The only record is the answer, last: owner pointer, type, class, TTL, RDLENGTH, 4 bytes.
        owner = len(wire) - 16
        if kind == "rdlength past the end":
            wire[-6:-4] = struct.pack("!H", 40)
        elif kind == "answer count past the records":
            wire[6:8] = struct.pack("!H", 2)
        elif kind == "owner name pointing at itself":
            wire[owner : owner + 2] = struct.pack("!H", 0xC000 | owner)
        return bytes(wire)

    return make


# -- queries -----------------------------------------------------------------------------


def ask(server, name, rdtype, transport="udp", timeout=QUERY_TIMEOUT, **kw):
    q = make_query(name, rdtype, **kw)
    r = server.query(q, transport, timeout=timeout)
    assert r.id == q.id
    return r


def rcode(msg):
    return dns.rcode.to_text(msg.rcode())


def aa(msg):
    return bool(msg.flags & dns.flags.AA)


class InThread:
    """Runs fn() in a thread; result() gives its value or raises what it raised."""

    def __init__(self, fn):
        self.value = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(fn,), daemon=True)
        self.thread.start()

    def _run(self, fn):
        try:
            self.value = fn()
        except BaseException as e:  # handed to the test thread
            self.error = e

    def result(self, timeout):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "no result in time"
        if self.error is not None:
            raise self.error
        return self.value


class UdpStream:
    """Queries sent on one socket without waiting for replies, which are matched by ID."""

    def __init__(self, server, window=None):
        self.addr = (server.host, server.port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.window = window
        self.cond = threading.Condition()
        self.next_id = 1
        self.sent = {}  # id -> (query, time sent)
        self.replies = {}  # id -> (message, time received)
        self.stopping = False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def send(self, name, rdtype, **kw):
        with self.cond:
            if self.window is not None:
                self.cond.wait_for(lambda: self.outstanding() < self.window, timeout=5)
            qid = self.next_id
            self.next_id += 1
            q = make_query(name, rdtype, qid=qid, **kw)
            self.sent[qid] = (q, time.monotonic())
        self.sock.sendto(q.to_wire(), self.addr)
        return qid

    def outstanding(self):
        return len(self.sent) - len(self.replies)

    def wait(self, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: self.outstanding() == 0, timeout=timeout)

    def results(self):
        """[(query, reply or None, seconds to the reply or None)] in the order sent."""
        with self.cond:
            out = []
            for qid, (q, t) in sorted(self.sent.items()):
                r, at = self.replies.get(qid, (None, None))
                out.append((q, r, None if at is None else at - t))
            return out

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()

    def _receive(self):
        while not self.stopping:
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                continue
            at = time.monotonic()
            msg = dns.message.from_wire(data)
            with self.cond:
                if msg.id in self.sent:
                    self.replies.setdefault(msg.id, (msg, at))
                self.cond.notify_all()


class Prober:
    """Asks for one cached address every 20 ms until stopped; every answer must be right."""

    def __init__(self, server, name, expected):
        self.server = server
        self.name = name
        self.expected = expected
        self.count = 0
        self.failures = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                r = ask(self.server, self.name, "A", timeout=2.0)
                if rcode(r) != "NOERROR" or rrsets(r.answer) != [self.expected]:
                    self.failures.append(r.to_text())
            except (OSError, dns.exception.DNSException, EOFError) as e:
                self.failures.append(repr(e))
            self.count += 1
            self.stopping.wait(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        assert self.count > 0
        assert self.failures == [], f"{len(self.failures)} of {self.count} probes failed"


@contextlib.contextmanager
def exclusive_lock(path, unseen_commit=False):
    """Another connection's write transaction, held until the block ends and then committed.
    With `unseen_commit`, a commit the server has not read yet comes right before it: the
    server's snapshot is then out of date, and reads must wait for the lock."""
    db = sqlite3.connect(path, timeout=5, isolation_level=None)
    try:
        if unseen_commit:
            db.execute(
                "INSERT OR REPLACE INTO dns_records VALUES "
                "('lock-marker.server.example', 'TXT', '\"x\"', 60)"
            )
        db.execute("BEGIN EXCLUSIVE")
        yield db
        db.execute("COMMIT")
    finally:
        db.close()


def read_store_everywhere(server, count=200):
    """Enough store reads that every worker has made one (datagrams go to a random one)."""
    stream = UdpStream(server)
    try:
        for _ in range(count):
            stream.send("server.example", "MX")
        assert stream.wait(QUERY_TIMEOUT)
    finally:
        stream.close()


def warn_pair(server, since):
    """Waits for the line that the store is readable again; both lines exactly once."""
    server.wait_for(READABLE_LINE, since=since, timeout=5)
    end = server.mark()
    failed = [line for line in server.lines_since(since)[: end - since] if FAILED_LINE.search(line)]
    readable = [
        line for line in server.lines_since(since)[: end - since] if READABLE_LINE.search(line)
    ]
    assert len(failed) == 1 and len(readable) == 1, "\n".join(failed + readable)


def assert_store_answers(server, mx=MX):
    """The answers that need the store: data, NODATA and NXDOMAIN, all with AA, and the
    configured DS, which is served for a zone held here only."""
    r = ask(server, "server.example", "MX")
    assert (rcode(r), aa(r), rrsets(r.answer)) == ("NOERROR", True, [mx])
    r = ask(server, "server.example", "DS")
    assert (rcode(r), aa(r), [rs[2] for rs in rrsets(r.answer)]) == ("NOERROR", True, ["DS"])
    r = ask(server, "www.server.example", "AAAA")
    assert (rcode(r), aa(r), r.answer) == ("NOERROR", True, [])
    r = ask(server, "nothere.server.example", "A")
    assert (rcode(r), aa(r)) == ("NXDOMAIN", True)


def assert_unstored_answers(server, cached=True):
    """The configured DNSKEY needs no store; nor, with `cached`, does a cached address while the
    store holds no commit that the server has not read."""
    if cached:
        r = ask(server, "www.server.example", "A", timeout=1.0)
        assert (rcode(r), rrsets(r.answer)) == ("NOERROR", [WWW])
    r = ask(server, "server.example", "DNSKEY", timeout=1.0)
    assert rcode(r) == "NOERROR"
    assert [rs[2] for rs in rrsets(r.answer)] == ["DNSKEY"]


# -- another connection's lock -----------------------------------------------------------


def test_brief_outside_lock_delays_store_answers_only(launch, upstream):
    up = upstream()
    server = launch(env={"DNS_FORWARDERS": up.address})
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    mark = server.mark()
    with exclusive_lock(server.db_path) as db:
        db.execute(
            "UPDATE dns_records SET value = '20 mx2.server.example' "
            "WHERE domain = 'server.example' AND record_type = 'MX'"
        )
        locked_at = time.monotonic()
        stored = InThread(lambda: ask(server, "server.example", "MX", timeout=10))
        forwarded = InThread(
            lambda: ask(server, "elsewhere.example.net", "A", timeout=FORWARD_TIMEOUT)
        )
        assert_unstored_answers(server)
        time.sleep(max(0.0, locked_at + 1.5 - time.monotonic()))
    # The change committed by the lock's holder is seen by the next query.
    new_mx = ("server.example.", 3600, "MX", ["20 mx2.server.example."])
    r = ask(server, "server.example", "MX")
    assert (rcode(r), rrsets(r.answer)) == ("NOERROR", [new_mx])

    # Queries made during the lock were answered once it was gone: the store's answer from one
    # side of the commit or the other, and the upstream's.
    r = stored.result(timeout=10)
    assert rcode(r) == "NOERROR" and rrsets(r.answer) in ([MX], [new_mx])
    r = forwarded.result(timeout=FORWARD_TIMEOUT)
    assert rcode(r) == "NOERROR"
    assert rrsets(r.answer) == [("elsewhere.example.net.", 300, "A", [UPSTREAM_IP])]
    assert ("udp", "elsewhere.example.net.") in up.seen()
    assert server.find(FAILED_LINE, since=mark) == []


def test_long_outside_lock_is_servfail_never_a_denial(launch):
    server = launch()
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    mark = server.mark()
    # Each would be an answer, NODATA or NXDOMAIN from a store that could be read. The cached
    # address too: the commit the lock hides may have changed it.
    questions = [
        ("www.server.example", "A", "udp"),
        ("www.server.example", "A", "tcp"),
        ("server.example", "MX", "udp"),
        ("server.example", "TXT", "udp"),
        ("www.server.example", "AAAA", "udp"),
        ("nothere.server.example", "A", "udp"),
        ("server.example", "MX", "tcp"),
        # The configured DS answers for a held zone only: the zones are in the store.
        ("server.example", "DS", "udp"),
    ]
    with exclusive_lock(server.db_path, unseen_commit=True):
        locked_at = time.monotonic()
        waiting = [
            InThread(lambda n=n, t=t, tr=tr: ask(server, n, t, tr, timeout=10))
            for n, t, tr in questions
        ]
        assert_unstored_answers(server, cached=False)
        time.sleep(max(0.0, locked_at + 6.5 - time.monotonic()))
    for (name, rdtype, transport), pending in zip(questions, waiting):
        r = pending.result(timeout=10)
        assert (rcode(r), r.answer) == ("SERVFAIL", []), (name, rdtype, transport)
    assert_store_answers(server)
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    warn_pair(server, mark)


def test_lock_after_no_new_commit_keeps_store_answers_flowing(launch):
    # Nothing was committed since the server's snapshot was read (the header's change counter
    # says so), so that snapshot is the store's content: no read has to wait for the lock.
    server = launch()
    assert_store_answers(server)
    mark = server.mark()
    with exclusive_lock(server.db_path):
        assert_store_answers(server)
        assert_unstored_answers(server)
    assert server.find(FAILED_LINE, since=mark) == []


# -- the store file broken, replaced or removed ------------------------------------------

NOT_A_DATABASE = b"This file holds no database, only words.\n" * 200


def overwrite(path, data):
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate()


def rename_over(path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


@pytest.mark.parametrize("put", [overwrite, rename_over], ids=["overwritten", "renamed over"])
def test_file_that_is_no_database(launch, put):
    server = launch()
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    assert_store_answers(server)
    mark = server.mark()
    put(server.db_path, NOT_A_DATABASE)
    # The cached address as well: the store no longer vouches for it.
    for name, rdtype in [
        ("www.server.example", "A"),
        ("server.example", "MX"),
        ("www.server.example", "AAAA"),
        ("nothere.server.example", "A"),
        ("server.example", "DS"),
    ]:
        for transport in ("udp", "tcp"):
            r = ask(server, name, rdtype, transport)
            assert (rcode(r), r.answer) == ("SERVFAIL", []), (name, rdtype, transport)
    assert_unstored_answers(server, cached=False)

    # A good store renamed into place is read by the next query.
    good = os.path.join(server.workdir, "good.db")
    mx = ("server.example", "MX", "30 mx3.server.example", 3600)
    create_db(good, ZONE_ROWS + [mx])
    os.replace(good, server.db_path)
    assert_store_answers(server, mx=("server.example.", 3600, "MX", ["30 mx3.server.example."]))
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    warn_pair(server, mark)


def test_removed_file_reads_as_an_empty_store(launch):
    server = launch()
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    mark = server.mark()
    os.remove(server.db_path)
    # The fallback zone still holds server.example, and an empty store has no names in it: the
    # cached address went with the rest.
    for name, rdtype in [("server.example", "MX"), ("www.server.example", "A")]:
        for transport in ("udp", "tcp"):
            r = ask(server, name, rdtype, transport)
            assert (rcode(r), aa(r), r.answer) == ("NXDOMAIN", True, []), (name, transport)
    assert_unstored_answers(server, cached=False)
    assert os.path.exists(server.db_path), "the store file was not created anew"

    # An operator fills the new file; the next query sees it.
    create_db(server.db_path, [("blog.server.example", "TXT", '"back"', 300)])
    r = ask(server, "blog.server.example", "TXT")
    assert (rcode(r), rrsets(r.answer)) == (
        "NOERROR",
        [("blog.server.example.", 300, "TXT", ['"back"'])],
    )
    assert server.find(FAILED_LINE, since=mark) == []


# -- descriptors -------------------------------------------------------------------------


@pytest.mark.skipif(
    any_sanitizer(),
    reason="with no descriptor left a sanitizer runtime cannot open the files it needs",
)
def test_descriptors_used_up_by_idle_connections(launch):
    # Connection bounds set above what the descriptors allow, so that connections use them up.
    server = launch(
        env={"DNS_TCP_MAX_CLIENTS": "65535", "DNS_TCP_MAX_PER_CLIENT": "65535"}, nofile=64
    )
    # One address cached; the workers that have not read the store yet must still be able to.
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    mark = server.mark()
    conns = []
    try:
        for _ in range(200):
            conns.append(
                socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT)
            )
            if server.find("TCP accept error: ", since=mark):
                break
        server.wait_for("TCP accept error: ", since=mark, timeout=5)
        # Datagrams are spread over the workers at random: 128 of them reach every one.
        streams = [UdpStream(server) for _ in range(32)]
        try:
            for s in streams:
                s.send("www.server.example", "A")
                s.send("server.example", "MX")
                s.send("nothere.server.example", "A")
                s.send("server.example", "DS")
            for s in streams:
                s.wait(QUERY_TIMEOUT)
            got = [(q, r) for s in streams for q, r, _ in s.results()]
        finally:
            for s in streams:
                s.close()
        wrong = []
        for q, r in got:
            question = q.question[0]
            seen = "no reply" if r is None else (rcode(r), rrsets(r.answer))
            if question.rdtype == dns.rdatatype.DS:
                ok = r is not None and rcode(r) == "NOERROR" and len(r.answer) == 1
            else:
                ok = seen == {
                    "www.server.example.": ("NOERROR", [WWW]),
                    "server.example.": ("NOERROR", [MX]),
                    "nothere.server.example.": ("NXDOMAIN", []),
                }[question.name.to_text()]
            if not ok:
                wrong.append((question.to_text(), seen))
        assert wrong == [], f"{len(wrong)} of {len(got)} wrong: {wrong[:8]}\n" + "\n".join(
            server.find(FAILED_LINE, since=mark)
        )
        # Should some read fail, the log says so once, not once for each reader that fails.
        assert len(server.find(FAILED_LINE, since=mark)) <= 1
    finally:
        for c in conns:
            c.close()
    answered = None
    for _ in range(50):
        try:
            answered = ask(server, "server.example", "MX", "tcp", timeout=1)
            break
        except (OSError, dns.exception.Timeout, EOFError):
            time.sleep(0.2)
    assert answered is not None and rrsets(answered.answer) == [MX]


# -- upstream replies that do not fit or do not parse ------------------------------------


@pytest.mark.parametrize(
    "payload_setting, client_payload, limit",
    [
        (None, 4096, 1232),
        ("4096", 4096, 4096),
        (None, None, 512),
        ("4096", 1400, 1400),
    ],
    ids=["default size", "4096 both", "no EDNS", "client smaller"],
)
def test_oversize_upstream_reply_is_truncated_for_udp(
    launch, upstream, payload_setting, client_payload, limit
):
    up = upstream(udp=oversize)
    server = launch(env={"DNS_FORWARDERS": up.address, "DNS_UDP_PAYLOAD_SIZE": payload_setting})
    q = make_query("big.example.net", "A", payload=client_payload)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(FORWARD_TIMEOUT)
        s.sendto(q.to_wire(), (server.host, server.port))
        wire, _ = s.recvfrom(65535)
    assert len(wire) <= limit
    r = dns.message.from_wire(wire)
    assert r.id == q.id and rcode(r) == "NOERROR"
    assert r.flags & dns.flags.TC
    assert r.question[0].name.to_text() == "big.example.net."
    # The whole reply came in over UDP; nothing needed TCP.
    assert [t for t, _ in up.seen()] == ["udp"]


def test_oversize_upstream_reply_is_relayed_whole_over_tcp(launch, upstream):
    up = upstream(udp=oversize)
    server = launch(env={"DNS_FORWARDERS": up.address})
    q = make_query("big.example.net", "A", payload=4096)
    expected = oversize(q.to_wire())
    assert 5900 < len(expected) < 6500
    r = server.query(q, "tcp", timeout=FORWARD_TIMEOUT)
    assert r.id == q.id and rcode(r) == "NOERROR" and not r.flags & dns.flags.TC
    assert len(r.answer) == 1 and len(r.answer[0]) == OVERSIZE_RECORDS
    assert len(r.to_wire(max_size=65535)) > 5900
    assert [t for t, _ in up.seen()] == ["udp"]


MALFORMED = [
    "rdlength past the end",
    "answer count past the records",
    "owner name pointing at itself",
]


@pytest.mark.parametrize("kind", MALFORMED)
def test_malformed_upstream_reply_is_not_relayed(launch, upstream, kind):
    bad = upstream(udp=malformed(kind), tcp=malformed(kind))
    good = upstream()
    server = launch(env={"DNS_FORWARDERS": f"{bad.address},{good.address}"})
    alone = launch(env={"DNS_FORWARDERS": bad.address})
    # The next resolver answers; with no other one the client gets SERVFAIL, over either
    # transport. Each waits out a UDP attempt, so they go together.
    twice = InThread(lambda: ask(server, "twice.example.net", "A", timeout=FORWARD_TIMEOUT))
    once = [
        InThread(lambda t=t: ask(alone, f"once-{t}.example.net", "A", t, timeout=FORWARD_TIMEOUT))
        for t in ("udp", "tcp")
    ]
    r = twice.result(FORWARD_TIMEOUT)
    assert (rcode(r), rrsets(r.answer)) == (
        "NOERROR",
        [("twice.example.net.", 300, "A", [UPSTREAM_IP])],
    )
    assert ("udp", "twice.example.net.") in bad.seen()
    assert ("udp", "twice.example.net.") in good.seen()
    for transport, pending in zip(("udp", "tcp"), once):
        r = pending.result(FORWARD_TIMEOUT)
        assert (rcode(r), r.answer) == ("SERVFAIL", []), transport
    assert rrsets(ask(alone, "www.server.example", "A").answer) == [WWW]


# -- a flood against a silent upstream ---------------------------------------------------


def descriptors(pid):
    with contextlib.suppress(FileNotFoundError):
        return len(os.listdir(f"/proc/{pid}/fd"))
    return 0


def test_flood_against_silent_upstream_is_bounded(launch, upstream):
    up = upstream(udp=silent, tcp=silent)
    server = launch(env={"DNS_FORWARDERS": up.address, "DNS_MAX_FORWARDS": "8"})
    assert rrsets(ask(server, "www.server.example", "A").answer) == [WWW]
    read_store_everywhere(server)
    pid = server.proc.pid
    baseline = descriptors(pid)
    mark = server.mark()

    peak = [baseline]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], descriptors(pid))
            sampling.wait(0.02)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    prober = Prober(server, "www.server.example", WWW)
    flood = UdpStream(server)
    try:
        start = time.monotonic()
        for i in range(300):
            flood.send(f"flood{i}.example.net", "A")
            time.sleep(max(0.0, start + (i + 1) / 300 - time.monotonic()))
        time.sleep(1.0)
        prober.stop()
    finally:
        sampling.set()
        sampler.join(timeout=5)
        flood.close()
    flood_end = server.mark()

    results = flood.results()
    quick = [r for _, r, took in results if r is not None and took < 1.0]
    assert all(rcode(r) == "SERVFAIL" for r in quick)
    assert len(quick) >= 250, f"only {len(quick)} of 300 refused at once"
    # Eight upstream sockets at most; without the bound this would be 300 more.
    assert peak[0] <= baseline + 8 + 8, f"descriptors {baseline} -> {peak[0]}"
    limit_lines = [
        line
        for line in server.lines_since(mark)[: flood_end - mark]
        if "WARN  orvik_dns_server::dns] Forwarding limit of 8 reached: " in line
    ]
    assert 1 <= len(limit_lines) <= 4, "\n".join(limit_lines)

    # Once the upstream answers again, so does forwarding.
    up.set(udp=answer, tcp=answer)
    up.release()
    deadline = time.monotonic() + FORWARD_TIMEOUT
    r = None
    while time.monotonic() < deadline:
        r = ask(server, "after.example.net", "A", timeout=FORWARD_TIMEOUT)
        if rcode(r) == "NOERROR":
            break
        time.sleep(0.3)
    assert r is not None and rrsets(r.answer) == [("after.example.net.", 300, "A", [UPSTREAM_IP])]


# -- a large table under load ------------------------------------------------------------

BIG_ROWS = 60_000


def big_address(i):
    return f"10.{i // 65536}.{(i // 256) % 256}.{i % 256}"


def big_rows():
    rows = [
        ("big.example", "NS", "ns1.big.example", 3600),
        ("big.example", "SOA", SOA.replace("server.example", "big.example"), 3600),
    ]
    rows += [(f"h{i}.big.example", "A", big_address(i), 3600) for i in range(BIG_ROWS)]
    return rows


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def addresses(r):
    """The addresses of a NOERROR reply with one RRset; None for anything else."""
    if rcode(r) != "NOERROR" or len(r.answer) != 1:
        return None
    return sorted(rd.to_text() for rd in r.answer[0])


def wrong_replies(results, check):
    return [
        (q.question[0].to_text(), None if r is None else r.to_text())
        for q, r, _ in results
        if r is None or not check(q, r)
    ]


def test_large_table_under_misses_and_cached_probes(launch, upstream):
    up = upstream()
    server = launch(env={"DNS_FORWARDERS": up.address}, rows=big_rows())
    probe_name = "h0.big.example"
    probe_set = (probe_name + ".", 3600, "A", [big_address(0)])
    r = ask(server, probe_name, "A", timeout=10)
    assert rrsets(r.answer) == [probe_set]

    prober = Prober(server, probe_name, probe_set)
    misses = UdpStream(server)
    forwarded = UdpStream(server)
    try:
        start = time.monotonic()
        for i in range(300):
            misses.send(f"miss{i}.big.example", "A")
            forwarded.send(f"f{i}.example.net", "A")
            time.sleep(max(0.0, start + (i + 1) / 100 - time.monotonic()))
        misses.wait(5)
        forwarded.wait(FORWARD_TIMEOUT)
        prober.stop()
        got_misses, got_forwarded = misses.results(), forwarded.results()
    finally:
        misses.close()
        forwarded.close()
    assert wrong_replies(got_misses, lambda q, r: rcode(r) == "NXDOMAIN" and aa(r)) == []
    assert wrong_replies(got_forwarded, lambda q, r: addresses(r) == [UPSTREAM_IP]) == []

    # 30,000 names cached, a few sockets with a bounded number of queries in flight.
    streams = [UdpStream(server, window=64) for _ in range(4)]
    try:
        deadline = time.monotonic() + 60
        for i in range(30_000):
            streams[i % 4].send(f"h{i}.big.example", "A")
            assert time.monotonic() < deadline, "caching 30,000 names took too long"
        for s in streams:
            s.wait(10)
        results = [x for s in streams for x in s.results()]
    finally:
        for s in streams:
            s.close()

    def right(q, r):
        return addresses(r) == [big_address(int(q.question[0].name.labels[0][1:]))]

    # A datagram lost on the way is asked for again, once.
    lost = [q for q, r, _ in results if r is None]
    assert len(lost) < 300, f"{len(lost)} replies lost"
    for q in lost:
        r = server.query(q, "udp", timeout=QUERY_TIMEOUT)
        assert right(q, r), r.to_text()
    assert wrong_replies([x for x in results if x[1] is not None], right) == []
    # A sanitizer's shadow memory and quarantine make the figure meaningless.
    if not any_sanitizer():
        rss = vm_rss_kib(server.proc.pid)
        assert rss < 100 * 1024, f"VmRSS {rss} KiB"
