"""The address cache after outside commits: an edit, a removal and a fixed value are seen by the
very next A or AAAA query on every loop, over UDP and TCP, also while a bulk edit is read live;
a zone made or gone changes the authority of cached names; names no commit touched stay
cached."""

import contextlib
import os
import socket
import sqlite3
import urllib.request

import dns.flags
import dns.message
import dns.rcode
import pytest

from conftest import QUERY_TIMEOUT, Server, free_port, make_query, rrsets

ZONE = "server.example"
SOA = f"ns1.{ZONE} hostmaster.{ZONE} 1 10800 3600 604800 86400"
ROWS = [
    (ZONE, "NS", f"ns1.{ZONE}", 3600),
    (ZONE, "SOA", SOA, 3600),
    (f"www.{ZONE}", "A", "192.0.2.10", 3600),
    (f"v6.{ZONE}", "AAAA", "2001:db8::10", 3600),
    (f"keep.{ZONE}", "A", "192.0.2.20", 3600),
    # In no held zone: answered without AA until a zone holds it.
    ("host.other.test", "A", "192.0.2.30", 3600),
]
# Few loops, so that the questions of one round reach each of them with near certainty (the
# server runs one loop per CPU it may use).
LOOPS = 4
# Per round: UDP from this many sockets (distinct source ports: the kernel spreads them over the
# loops' sockets), TCP over this many connections.
UDP_ASKS = 64
TCP_ASKS = 24


@contextlib.contextmanager
def on_few_cpus(count):
    """The server started inside inherits an affinity of at most `count` CPUs."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:count])
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


@pytest.fixture
def server(tmp_path):
    metrics = free_port()
    s = Server(tmp_path, rows=ROWS, env={
        "DNS_AUTHORITATIVE": "1",
        "DNS_METRICS_BIND": f"127.0.0.1:{metrics}",
    })
    s.metrics_port = metrics
    with on_few_cpus(LOOPS):
        s.start()
    try:
        s.wait_for(f"Metrics listening on 127.0.0.1:{metrics}")
        yield s
    except BaseException:
        s.kill()
        raise
    s.finish()


def commit(server, sql, params=()):
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
        db.execute(sql, params)
        db.commit()


def ask_everywhere(server, name, rdtype):
    """The same question from UDP_ASKS sockets bound at once and over TCP_ASKS connections; every
    reply."""
    replies = []
    socks = []
    try:
        queries = []
        for _ in range(UDP_ASKS):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(QUERY_TIMEOUT)
            socks.append(s)
            q = make_query(name, rdtype)
            queries.append(q)
            s.sendto(q.to_wire(), (server.host, server.port))
        for s, q in zip(socks, queries):
            r = dns.message.from_wire(s.recv(65535))
            assert r.id == q.id
            replies.append(("udp", r))
    finally:
        for s in socks:
            s.close()
    for _ in range(TCP_ASKS):
        replies.append(("tcp", server.query(make_query(name, rdtype), "tcp")))
    return replies


def answer_of(r):
    return (dns.rcode.to_text(r.rcode()), bool(r.flags & dns.flags.AA), rrsets(r.answer))


def assert_everywhere(server, name, rdtype, expected):
    for transport, r in ask_everywhere(server, name, rdtype):
        assert answer_of(r) == expected, (transport, r.to_text())


def cache_hits(server):
    with urllib.request.urlopen(f"http://127.0.0.1:{server.metrics_port}/metrics",
                                timeout=QUERY_TIMEOUT) as resp:
        for line in resp.read().decode().splitlines():
            if line.startswith("orvik_dns_cache_hits_total "):
                return float(line.split()[1])
    raise AssertionError("no orvik_dns_cache_hits_total")


def www(value):
    return ("NOERROR", True, [(f"www.{ZONE}.", 3600, "A", [value])])


def test_update_and_delete_are_seen_by_the_next_query_on_every_loop(server):
    assert_everywhere(server, f"www.{ZONE}", "A", www("192.0.2.10"))
    for value in ("192.0.2.11", "192.0.2.12"):
        commit(server, "UPDATE dns_records SET value = ? WHERE domain = ?", (value, f"www.{ZONE}"))
        assert_everywhere(server, f"www.{ZONE}", "A", www(value))
    commit(server, "DELETE FROM dns_records WHERE domain = ?", (f"www.{ZONE}",))
    for transport, r in ask_everywhere(server, f"www.{ZONE}", "A"):
        assert (dns.rcode.to_text(r.rcode()), r.answer) == ("NXDOMAIN", []), transport
    # Back again: the denial was never cached here.
    commit(server, "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.13', 3600)", (f"www.{ZONE}",))
    assert_everywhere(server, f"www.{ZONE}", "A", www("192.0.2.13"))


def test_aaaa_follows_its_rows(server):
    name = f"v6.{ZONE}"

    def v6(ttl, *addresses):
        return ("NOERROR", True, [(name + ".", ttl, "AAAA", list(addresses))])

    assert_everywhere(server, name, "AAAA", v6(3600, "2001:db8::10"))
    commit(server, "UPDATE dns_records SET value = '2001:db8::11', ttl = 60 WHERE domain = ?",
           (name,))
    assert_everywhere(server, name, "AAAA", v6(60, "2001:db8::11"))
    # A second row joins the set.
    commit(server, "INSERT INTO dns_records VALUES (?, 'AAAA', '2001:db8::12', 60)", (name,))
    assert_everywhere(server, name, "AAAA", v6(60, "2001:db8::11", "2001:db8::12"))
    commit(server, "DELETE FROM dns_records WHERE domain = ? AND record_type = 'AAAA'", (name,))
    for transport, r in ask_everywhere(server, name, "AAAA"):
        assert (dns.rcode.to_text(r.rcode()), r.answer) == ("NXDOMAIN", []), transport


def test_value_fixed_after_a_servfail_is_served_at_once(server):
    name = f"typo.{ZONE}"
    commit(server, "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.300', 3600)", (name,))
    for transport, r in ask_everywhere(server, name, "A"):
        assert dns.rcode.to_text(r.rcode()) == "SERVFAIL", transport
    commit(server, "UPDATE dns_records SET value = '192.0.2.30' WHERE domain = ?", (name,))
    fixed = ("NOERROR", True, [(name + ".", 3600, "A", ["192.0.2.30"])])
    assert_everywhere(server, name, "A", fixed)


def test_zone_made_or_gone_changes_the_authority_of_cached_names(server):
    name = "host.other.test"
    outside = ("NOERROR", False, [(name + ".", 3600, "A", ["192.0.2.30"])])
    inside = ("NOERROR", True, [(name + ".", 3600, "A", ["192.0.2.30"])])
    assert_everywhere(server, name, "A", outside)
    commit(server, "INSERT INTO dns_records VALUES ('other.test', 'NS', 'ns1.other.test', 3600)")
    assert_everywhere(server, name, "A", inside)
    commit(server, "DELETE FROM dns_records WHERE domain = 'other.test'")
    assert_everywhere(server, name, "A", outside)


def test_names_no_commit_touched_stay_cached(server):
    keep = f"keep.{ZONE}"
    expected = ("NOERROR", True, [(keep + ".", 3600, "A", ["192.0.2.20"])])
    assert answer_of(server.query(make_query(keep, "A"), "udp")) == expected
    commit(server, "UPDATE dns_records SET value = '192.0.2.14' WHERE domain = ?",
           (f"www.{ZONE}",))
    assert answer_of(server.query(make_query(f"www.{ZONE}", "A"), "udp")) == www("192.0.2.14")
    before = cache_hits(server)
    for transport in ("udp", "tcp"):
        assert answer_of(server.query(make_query(keep, "A"), transport)) == expected
    assert cache_hits(server) - before == 2


def test_bulk_edit_read_live_is_seen_at_once(tmp_path):
    # Enough changed rows that the next snapshot is built off the loops, which meanwhile answer
    # from the table itself: the cached sets of those names must not answer either.
    hosts = [(f"h{i}.{ZONE}", "A", f"10.0.{i >> 8}.{i & 255}", 3600) for i in range(5000)]
    s = Server(tmp_path, rows=ROWS + hosts, env={"DNS_AUTHORITATIVE": "1"})
    with on_few_cpus(LOOPS):
        s.start()
    try:
        for i in range(0, 5000, 997):
            name = f"h{i}.{ZONE}"
            stored = f"10.0.{i >> 8}.{i & 255}"
            assert_everywhere(s, name, "A", ("NOERROR", True, [(name + ".", 3600, "A", [stored])]))
        commit(s, "UPDATE dns_records SET value = '192.0.2.99' WHERE record_type = 'A' "
               "AND domain LIKE 'h%'")
        for i in range(0, 5000, 997):
            name = f"h{i}.{ZONE}"
            edited = ("NOERROR", True, [(name + ".", 3600, "A", ["192.0.2.99"])])
            assert_everywhere(s, name, "A", edited)
    except BaseException:
        s.kill()
        raise
    s.finish()
