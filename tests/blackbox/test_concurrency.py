"""Many clients at once, over UDP and TCP (persistent and pipelined connections), against the
cache, the zone store and the forwarder, while another connection commits changes that the next
query must see. Every answer is checked. CI also runs this file against a ThreadSanitizer build:
any report in the server's stderr fails it."""

import random
import selectors
import socket
import sqlite3
import struct
import threading
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

from conftest import (
    FORWARD_TIMEOUT,
    SANITIZER_MARKS,
    Server,
    free_port,
    make_query,
    read_frames,
    recv_exact,
    tcp_frame,
)

SANITIZER_REPORTS = (*SANITIZER_MARKS, "WARNING: ThreadSanitizer", "ThreadSanitizer:")
UPSTREAM_IP = "198.51.100.1"
NAMES = 300
# Bounds only: a sanitizer build answers many times more slowly.
RUN_LIMIT = 90.0
QUERY_TIMEOUT = 10.0


def name_address(i):
    return f"10.1.{i // 256}.{i % 256}"


def rows():
    soa = "ns1.server.example hostmaster.server.example 1 10800 3600 604800 86400"
    out = [
        ("server.example", "NS", "ns1.server.example", 3600),
        ("server.example", "SOA", soa, 3600),
        ("server.example", "MX", "10 mail.server.example", 3600),
        ("live.server.example", "TXT", '"v0"', 60),
    ]
    out += [(f"n{i}.server.example", "A", name_address(i), 300) for i in range(NAMES)]
    return out


@pytest.fixture
def upstream():
    """A forwarder on loopback that answers every question with one A record; its address."""
    port = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", port))
    tcp.listen(64)
    stopping = threading.Event()

    def reply(wire):
        q = dns.message.from_wire(wire)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        r.answer.append(dns.rrset.from_text(q.question[0].name, 300, "IN", "A", UPSTREAM_IP))
        return r.to_wire(max_size=65535)

    def tcp_conn(conn):
        with conn:
            conn.settimeout(5)
            head = recv_exact(conn, 2)
            if len(head) == 2:
                conn.sendall(tcp_frame(reply(recv_exact(conn, struct.unpack("!H", head)[0]))))

    def serve():
        sel = selectors.DefaultSelector()
        sel.register(udp, selectors.EVENT_READ)
        sel.register(tcp, selectors.EVENT_READ)
        while not stopping.is_set():
            for key, _ in sel.select(timeout=0.1):
                if key.fileobj is udp:
                    data, addr = udp.recvfrom(65535)
                    udp.sendto(reply(data), addr)
                else:
                    conn, _ = tcp.accept()
                    threading.Thread(target=tcp_conn, args=(conn,), daemon=True).start()
        sel.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"127.0.0.1:{port}"
    stopping.set()
    thread.join(timeout=5)
    udp.close()
    tcp.close()


@pytest.fixture
def server(tmp_path, upstream):
    """The server, which must stop cleanly with no sanitizer report (ThreadSanitizer's too)."""
    s = Server(
        tmp_path / "server", env={"DNS_AUTHORITATIVE": "1", "DNS_FORWARDERS": upstream}, rows=rows()
    )
    try:
        s.start()
        yield s
    except BaseException:
        s.kill()
        raise
    died = not s.running()
    if died:
        s.wait_exit()
    else:
        s.finish()
    text = s.text()
    for mark in SANITIZER_REPORTS:
        assert mark not in text, f"sanitizer report in stderr:\n{text}"
    assert not died, f"server exited with {s.proc.returncode}:\n{text}"


def stop_now(server, deadline):
    # A sanitizer build halts on its first report: no point asking a server that is gone.
    return time.monotonic() > deadline or not server.running()


# -- questions and their right answers ---------------------------------------------------


def question(rng, worker):
    """One question and a check of its reply: an address (cache get or set), the store, a
    name that does not exist, or one for the forwarder."""
    pick = rng.random()
    if pick < 0.55:
        i = rng.randrange(NAMES)
        return f"n{i}.server.example", "A", ("NOERROR", True, [name_address(i)])
    if pick < 0.7:
        return "server.example", "MX", ("NOERROR", True, ["10 mail.server.example."])
    if pick < 0.85:
        return f"absent{rng.randrange(10**6)}.server.example", "A", ("NXDOMAIN", True, [])
    return f"w{worker}-{rng.randrange(10**6)}.example.net", "A", ("NOERROR", False, [UPSTREAM_IP])


def verdict(reply):
    answers = sorted(rd.to_text() for rrset in reply.answer for rd in rrset)
    return dns.rcode.to_text(reply.rcode()), bool(reply.flags & dns.flags.AA), answers


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.checked = 0

    def check(self, what, q, reply, expected):
        with self.lock:
            self.checked += 1
            if reply is None:
                self.items.append((what, q.question[0].to_text(), "no reply"))
            elif reply.id != q.id or verdict(reply) != expected:
                self.items.append((what, q.question[0].to_text(), reply.to_text()))

    def error(self, what, e):
        with self.lock:
            self.items.append((what, repr(e)))


# -- clients -----------------------------------------------------------------------------


def udp_client(server, worker, count, failures, deadline):
    rng = random.Random(worker)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(QUERY_TIMEOUT)
        for _ in range(count):
            if stop_now(server, deadline):
                return
            name, rdtype, expected = question(rng, worker)
            q = make_query(name, rdtype)
            s.sendto(q.to_wire(), (server.host, server.port))
            reply = None
            try:
                while reply is None or reply.id != q.id:
                    reply = dns.message.from_wire(s.recv(65535))
            except socket.timeout:
                reply = None
            failures.check("udp", q, reply, expected)


def question_batch(rng, worker, n):
    """`n` questions and their queries, to be sent before any reply is read. Replies are matched
    by ID, so the IDs of one batch must differ: random ones collide now and then."""
    batch = [question(rng, worker) for _ in range(n)]
    first = rng.randrange(0x10000)
    queries = [
        make_query(name, rdtype, qid=(first + j) & 0xFFFF)
        for j, (name, rdtype, _) in enumerate(batch)
    ]
    return batch, queries


def udp_burst_client(server, worker, count, burst, failures, deadline):
    """`burst` queries sent from one socket before their replies are read, so that the server's
    batches hold several replies to one client among other clients' (and send them grouped)."""
    rng = random.Random(2000 + worker)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(QUERY_TIMEOUT)
        sent = 0
        while sent < count and not stop_now(server, deadline):
            batch, queries = question_batch(rng, worker, min(burst, count - sent))
            for q in queries:
                s.sendto(q.to_wire(), (server.host, server.port))
            replies = {}
            try:
                while len(replies) < len(queries):
                    msg = dns.message.from_wire(s.recv(65535))
                    replies[msg.id] = msg
            except socket.timeout:
                pass
            for q, (_, _, expected) in zip(queries, batch):
                failures.check("udp burst", q, replies.get(q.id), expected)
            sent += len(queries)


def tcp_client(server, worker, count, pipeline, failures, deadline):
    """One connection for every query; `pipeline` queries written before their replies are read
    (RFC 7766 6.2.1.1)."""
    rng = random.Random(1000 + worker)
    with socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT) as s:
        sent = 0
        while sent < count and not stop_now(server, deadline):
            batch, queries = question_batch(rng, worker, min(pipeline, count - sent))
            s.sendall(b"".join(tcp_frame(q.to_wire()) for q in queries))
            frames = read_frames(s, len(queries))
            replies = {}
            for frame in frames:
                msg = dns.message.from_wire(frame)
                replies[msg.id] = msg
            for q, (_, _, expected) in zip(queries, batch):
                failures.check("tcp", q, replies.get(q.id), expected)
            sent += len(queries)


def committer(server, commits, failures, deadline):
    """Outside commits every 50 ms, each checked by the query right after it."""
    db = sqlite3.connect(server.db_path, timeout=10)
    try:
        for k in range(commits):
            if stop_now(server, deadline):
                return
            if k % 2 == 0:
                name, rdtype, value = f"new{k}.server.example", "A", f"10.2.0.{k % 256}"
                db.execute(
                    "INSERT INTO dns_records (domain, record_type, value, ttl) "
                    "VALUES (?, ?, ?, 300)",
                    (name, rdtype, value),
                )
                expected = ("NOERROR", True, [value])
            else:
                name, rdtype, value = "live.server.example", "TXT", f'"v{k}"'
                db.execute(
                    "UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'TXT'",
                    (value, name),
                )
                expected = ("NOERROR", True, [value])
            db.commit()
            q = make_query(name, rdtype)
            try:
                reply = server.query(q, "udp" if k % 4 < 2 else "tcp", timeout=QUERY_TIMEOUT)
            except Exception as e:  # reported with the rest
                failures.error(f"commit {k}", e)
                reply = None
            failures.check(f"commit {k}", q, reply, expected)
            time.sleep(0.05)
    finally:
        db.close()


def run_all(jobs):
    threads = []
    failures = Failures()
    deadline = time.monotonic() + RUN_LIMIT
    for fn, args in jobs:

        def body(fn=fn, args=args):
            try:
                fn(*args, failures, deadline)
            except Exception as e:  # reported with the rest
                failures.error(fn.__name__, e)

        threads.append(threading.Thread(target=body, daemon=True))
    for t in threads:
        t.start()
    for t in threads:
        t.join(RUN_LIMIT + 30)
    assert not any(t.is_alive() for t in threads), "clients still running"
    return failures


def test_many_clients_and_outside_commits(server):
    jobs = [(udp_client, (server, w, 150)) for w in range(8)]
    jobs += [(udp_burst_client, (server, 20 + w, 120, 30)) for w in range(3)]
    jobs += [(tcp_client, (server, w, 100, 1)) for w in range(4)]
    jobs += [(tcp_client, (server, 10 + w, 120, 20)) for w in range(2)]
    jobs += [(committer, (server, 40))]
    failures = run_all(jobs)
    assert failures.items == [], f"{len(failures.items)} wrong of {failures.checked}: " + "\n".join(
        map(str, failures.items[:10])
    )
    assert failures.checked == 8 * 150 + 3 * 120 + 4 * 100 + 2 * 120 + 40
    # The server still answers from each part afterwards.
    after = make_query("n7.server.example", "A")
    assert verdict(server.query(after, "udp", timeout=QUERY_TIMEOUT)) == (
        "NOERROR",
        True,
        [name_address(7)],
    )
    forwarded = make_query("after.example.net", "A")
    assert verdict(server.query(forwarded, "tcp", timeout=FORWARD_TIMEOUT)) == (
        "NOERROR",
        False,
        [UPSTREAM_IP],
    )
