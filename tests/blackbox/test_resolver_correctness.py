"""What a resolver relies on from an authoritative server: names compared without case, whole
RRsets, existence bounded by the held zones, the zone's own SOA in negative answers, classes,
header and EDNS checks, ANY, CNAME chains and persistent TCP. One authoritative server over a
small store; names outside its zones go to a fake upstream."""

import base64
import re
import socket
import struct
import subprocess
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import (
    DNSKEY_KEY,
    FORWARD_TIMEOUT,
    PROBE,
    QUERY_TIMEOUT,
    TRANSPORTS,
    FakeUpstream,
    exchange_raw,
    flag_names,
    make_query,
    read_frames,
    rrsets,
    running_server,
    split_frames,
    tcp_frame,
    tcp_frames,
    tcp_send_raw,
    wire_records,
)

OUT_IP = "198.51.100.1"
OUT_V6 = "2001:db8::53"
BIG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(1300))
MID_TEXT = "m" * 350
CHAIN = [f"chain{i}.corr.test" for i in range(10)]

ROWS = [
    # corr.test: its own SOA, whose MINIMUM (300) is below the row's TTL (1800).
    ("corr.test", "NS", "ns1.corr.test", 3600),
    ("corr.test", "NS", "ns2.corr.test", 7200),
    ("corr.test", "SOA", "ns1.corr.test hostmaster.corr.test 2024070101 7200 1800 1209600 300", 1800),
    # Store order is by value bytes: "10 ..." before "5 ...", '"alpha"' before '"beta"'.
    ("corr.test", "MX", "5 mx-a.corr.test", 600),
    ("corr.test", "MX", "10 mx-b.corr.test", 900),
    ("corr.test", "TXT", '"beta"', 700),
    ("corr.test", "TXT", '"alpha"', 500),
    ("ns1.corr.test", "A", "192.0.2.53", 3600),
    ("ns2.corr.test", "A", "192.0.2.54", 3600),
    ("www.corr.test", "A", "192.0.2.80", 3600),
    ("Mixed.Corr.Test", "A", "192.0.2.50", 3600),
    ("Mixed.Corr.Test", "TXT", '"Kept Case"', 60),
    ("two.corr.test", "A", "192.0.2.3", 300),
    ("two.corr.test", "A", "192.0.2.20", 200),
    ("two.corr.test", "AAAA", "2001:db8::2", 500),
    ("two.corr.test", "AAAA", "2001:db8::10", 400),
    ("cached-udp.corr.test", "A", "192.0.2.31", 300),
    ("cached-udp.corr.test", "A", "192.0.2.32", 300),
    ("cached-tcp.corr.test", "A", "192.0.2.31", 300),
    ("cached-tcp.corr.test", "A", "192.0.2.32", 300),
    ("any.corr.test", "TXT", '"any"', 60),
    ("any.corr.test", "MX", "10 mx-a.corr.test", 60),
    ("any.corr.test", "A", "192.0.2.8", 60),
    ("any.corr.test", "A", "192.0.2.7", 60),
    # ent.corr.test owns nothing but has a name below it.
    ("x.ent.corr.test", "A", "192.0.2.90", 3600),
    ("big.corr.test", "TXT", '"' + BIG_TEXT + '"', 60),
    ("mid.corr.test", "TXT", '"' + MID_TEXT + '"', 60),
    ("alias.corr.test", "CNAME", "WWW.Corr.Test", 120),
    ("alias-two.corr.test", "CNAME", "two.corr.test", 120),
    ("multi.corr.test", "CNAME", "www.corr.test", 60),
    ("multi.corr.test", "CNAME", "two.corr.test", 60),
    ("alias-out.corr.test", "CNAME", "target.elsewhere.example", 120),
    ("alias-hop.corr.test", "CNAME", "alias-out.corr.test", 120),
    ("loop1.corr.test", "CNAME", "loop2.corr.test", 60),
    ("loop2.corr.test", "CNAME", "loop1.corr.test", 60),
    *[(CHAIN[i], "CNAME", CHAIN[i + 1], 60) for i in range(9)],
    (CHAIN[9], "A", "192.0.2.99", 60),
    # low.test: its SOA row's TTL (120) is below the MINIMUM (7200).
    ("low.test", "NS", "ns.low.test", 3600),
    ("low.test", "SOA", "ns.low.test admin.low.test 42 1000 200 30000 7200", 120),
    ("host.low.test", "A", "192.0.2.70", 60),
    # nosoa.test has no SOA row; its first NS in store order is ns-a.
    ("nosoa.test", "NS", "ns-b.nosoa.test", 3600),
    ("nosoa.test", "NS", "ns-a.nosoa.test", 3600),
    ("host.nosoa.test", "A", "192.0.2.71", 60),
    # badsoa.test has an SOA row whose serial does not parse.
    ("badsoa.test", "NS", "ns.badsoa.test", 3600),
    ("badsoa.test", "SOA", "ns.badsoa.test admin.badsoa.test serial 2 3 4 5", 100),
    ("host.badsoa.test", "A", "192.0.2.72", 60),
    # A zone stored in mixed case.
    ("Case.Test", "NS", "ns.case.test", 3600),
    ("Case.Test", "SOA", "ns.case.test hostmaster.case.test 7 1 1 1 60", 3600),
    ("WWW.CASE.TEST", "A", "192.0.2.60", 300),
]

KEY_TEXT = "Corr.Test. IN DNSKEY 257 3 8 " + base64.b64encode(DNSKEY_KEY).decode()


def soa(owner, ttl, text):
    return (owner, ttl, "SOA", [text])


def ns(owner, *names):
    return (owner, 600, "NS", sorted(names))


CORR_NEGATIVE = [
    soa("corr.test.", 300, "ns1.corr.test. hostmaster.corr.test. 2024070101 7200 1800 1209600 300"),
    ns("corr.test.", "ns1.corr.test.", "ns2.corr.test."),
]
LOW_NEGATIVE = [
    soa("low.test.", 120, "ns.low.test. admin.low.test. 42 1000 200 30000 7200"),
    ns("low.test.", "ns.low.test."),
]
NOSOA_NEGATIVE = [
    soa("nosoa.test.", 600, "ns-a.nosoa.test. hostmaster.nosoa.test. 1 10800 3600 604800 86400"),
    ns("nosoa.test.", "ns-a.nosoa.test.", "ns-b.nosoa.test."),
]
BADSOA_NEGATIVE = [
    soa("badsoa.test.", 600, "ns.badsoa.test. hostmaster.badsoa.test. 1 10800 3600 604800 86400"),
    ns("badsoa.test.", "ns.badsoa.test."),
]
CASE_NEGATIVE = [
    soa("case.test.", 60, "ns.case.test. hostmaster.case.test. 7 1 1 1 60"),
    ns("case.test.", "ns.case.test."),
]


@pytest.fixture(scope="module")
def upstream():
    fake = FakeUpstream(answer_ip=OUT_IP)
    yield fake
    fake.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory, upstream):
    workdir = tmp_path_factory.mktemp("correctness")
    key = workdir / "Kcorr.test.+008+24550.key"
    key.write_text(KEY_TEXT + "\n")
    env = {
        "DNS_AUTHORITATIVE": "1",
        "DNS_FORWARDERS": upstream.address,
        "DNSSEC_KEY_FILE": str(key),
        "DNS_LOG": "debug",
    }
    with running_server(workdir, env=env, rows=ROWS) as srv:
        yield srv


@pytest.fixture(autouse=True)
def fresh_upstream(upstream):
    upstream.reset()


def ask(server, name, rtype, transport, timeout=QUERY_TIMEOUT, **kw):
    """(query, raw reply, parsed reply)."""
    q = make_query(name, rtype, **kw)
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port, timeout)
    return q, wire, dns.message.from_wire(wire)


def lowered(records):
    return [(owner.lower(), ttl, rtype, rdata) for owner, ttl, rtype, rdata in records]


def assert_records(got, expected):
    """Owners without case; an address answer may come from the cache, whose TTLs count down."""
    got = lowered(got)
    expected = lowered(expected)
    assert [(o, t, r) for o, _, t, r in got] == [(o, t, r) for o, _, t, r in expected], got
    for (_, ttl, rtype, _), (_, want, _, _) in zip(got, expected):
        if rtype in ("A", "AAAA"):
            assert want - 60 <= ttl <= want, got
        else:
            assert ttl == want, got


def question_bytes(wire):
    end = wire.index(0, 12) + 5
    return wire[12:end]


def rd_bit(wire):
    return bool(wire[2] & 0x01)


# -- names without case -------------------------------------------------------------------


# (id, name as asked, type, [(ttl, type, rdata)]); every answer is owned by the name as asked.
CASE_CASES = [
    ("lower-query-mixed-row", "mixed.corr.test", "A", [(3600, "A", "192.0.2.50")]),
    ("upper-query-lower-row", "WWW.Corr.TEST", "A", [(3600, "A", "192.0.2.80")]),
    ("row-text-keeps-case", "MIXED.corr.test", "TXT", [(60, "TXT", '"Kept Case"')]),
    ("cname-data-keeps-case", "ALIAS.corr.test", "CNAME", [(120, "CNAME", "WWW.Corr.Test.")]),
    ("mixed-case-zone", "www.case.test", "A", [(300, "A", "192.0.2.60")]),
    # One RRset, served with its least TTL (RFC 2181 5.2).
    ("rrset-mixed-query", "TwO.cOrR.tEsT", "A", [(200, "A", "192.0.2.20"), (200, "A", "192.0.2.3")]),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype, answer", [c[1:] for c in CASE_CASES], ids=[c[0] for c in CASE_CASES])
def test_names_match_without_case(server, transport, name, rtype, answer):
    q, wire, reply = ask(server, name, rtype, transport)
    assert reply.rcode() == dns.rcode.NOERROR
    assert question_bytes(wire) == question_bytes(q.to_wire())
    # Exact case: 0x20-randomising resolvers compare the owner too.
    got = wire_records(wire)
    assert [owner for owner, *_ in got] == [name + "."] * len(answer)
    assert_records(got, [(name + ".", ttl, t, rdata) for ttl, t, rdata in answer])


# (id, name, type, class); one of each kind of reply.
QUESTION_CASES = [
    ("address", "WwW.CoRr.TeSt", "A", "IN"),
    ("stored", "CoRr.TeSt", "MX", "IN"),
    ("nodata", "wWw.cOrR.tEsT", "AAAA", "IN"),
    ("nxdomain", "NoThErE.cOrR.tEsT", "A", "IN"),
    ("refused", "WwW.CoRr.TeSt", "A", "CH"),
    ("forwarded", "OuT.ElsewherE.Example", "A", "IN"),
    ("dnssec", "cOrR.TeSt", "DNSKEY", "IN"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rdclass", [c[1:] for c in QUESTION_CASES], ids=[c[0] for c in QUESTION_CASES]
)
def test_question_is_copied_as_asked(server, transport, name, rtype, rdclass):
    q = make_query(name, rtype, rdclass=rdclass)
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port, FORWARD_TIMEOUT)
    # Bytes are the point: the name's case, type and class unchanged.
    assert question_bytes(wire) == question_bytes(q.to_wire())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_cache_is_keyed_without_case_and_holds_the_rrset(server, transport):
    name = f"cached-{transport}.corr.test"
    expected = [(name + ".", 300, "A", "192.0.2.31"), (name + ".", 300, "A", "192.0.2.32")]
    _, wire, _ = ask(server, name, "A", transport)
    assert_records(wire_records(wire), expected)
    upper = name.upper()
    for again in TRANSPORTS:
        _, wire, _ = ask(server, upper, "A", again)
        got = wire_records(wire)
        assert_records(sorted(got, key=lambda r: r[3]), expected)
        assert {owner for owner, *_ in got} == {upper + "."}
    # The rows' removal reaches the set whatever spelling asked for it.
    server.delete_rows(name)
    for again in TRANSPORTS:
        _, wire, _ = ask(server, upper, "A", again)
        assert wire_records(wire) == [], again


# The DNSKEY comes from the key file (owner Corr.Test.).
DNSSEC_CASES = [
    ("DNSKEY", "corr.test"),
    ("DNSKEY", "CORR.test"),
    ("DNSKEY", "Corr.Test"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rtype, name", DNSSEC_CASES, ids=[f"{t}-{n}" for t, n in DNSSEC_CASES])
def test_dnssec_owner_compared_without_case(server, transport, rtype, name):
    q, wire, reply = ask(server, name, rtype, transport)
    assert reply.rcode() == dns.rcode.NOERROR
    got = wire_records(wire)
    assert [(owner, t) for owner, _, t, _ in got] == [(name + ".", rtype)]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name", ["server.example", "SERVER.Example"])
def test_builtin_ds_of_a_zone_not_held_is_asked_upstream(server, upstream, transport, name):
    # The built-in DS names server.example, which this store does not hold: the server is no
    # authority for it (RFC 1035 4.1.1), so the question goes on as any other such name.
    _, _, reply = ask(server, name, "DS", transport)
    assert reply.rcode() == dns.rcode.NOERROR
    assert not reply.flags & dns.flags.AA
    assert reply.answer == []
    assert ("udp", "server.example.", "DS") in upstream.questions_seen()


# -- whole RRsets ------------------------------------------------------------------------


# (id, name, type, records in the order they must come); the rows of one RRset that disagree on
# the TTL are served with the least (RFC 2181 5.2).
RRSET_CASES = [
    ("two-a", "two.corr.test", "A",
     [("two.corr.test.", 200, "A", "192.0.2.20"), ("two.corr.test.", 200, "A", "192.0.2.3")]),
    ("two-aaaa", "two.corr.test", "AAAA",
     [("two.corr.test.", 400, "AAAA", "2001:db8::10"), ("two.corr.test.", 400, "AAAA", "2001:db8::2")]),
    ("two-mx", "corr.test", "MX",
     [("corr.test.", 600, "MX", "10 mx-b.corr.test."), ("corr.test.", 600, "MX", "5 mx-a.corr.test.")]),
    ("two-txt", "corr.test", "TXT",
     [("corr.test.", 500, "TXT", '"alpha"'), ("corr.test.", 500, "TXT", '"beta"')]),
    ("two-ns", "corr.test", "NS",
     [("corr.test.", 3600, "NS", "ns1.corr.test."), ("corr.test.", 3600, "NS", "ns2.corr.test.")]),
    ("several-cnames-first", "multi.corr.test", "CNAME", [("multi.corr.test.", 60, "CNAME", "two.corr.test.")]),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype, records", [c[1:] for c in RRSET_CASES], ids=[c[0] for c in RRSET_CASES])
def test_whole_rrset_in_store_order(server, transport, name, rtype, records):
    # Asked twice: an address answer comes from the store, then from the cache.
    for _ in range(2):
        _, wire, reply = ask(server, name, rtype, transport)
        assert reply.rcode() == dns.rcode.NOERROR
        assert_records(wire_records(wire), records)
        assert "AA" in flag_names(reply)


# -- existence and negative answers -------------------------------------------------------


# (id, name, type, rcode, authority)
NEGATIVE_CASES = [
    ("nodata-apex", "corr.test", "AAAA", "NOERROR", CORR_NEGATIVE),
    ("nodata-host", "www.corr.test", "MX", "NOERROR", CORR_NEGATIVE),
    ("nodata-empty-non-terminal", "ent.corr.test", "A", "NOERROR", CORR_NEGATIVE),
    ("nodata-dnskey-other-owner", "www.corr.test", "DNSKEY", "NOERROR", CORR_NEGATIVE),
    ("nodata-any-empty-non-terminal", "ent.corr.test", "ANY", "NOERROR", CORR_NEGATIVE),
    ("nxdomain", "nothere.corr.test", "A", "NXDOMAIN", CORR_NEGATIVE),
    ("nxdomain-below-host", "deep.www.corr.test", "TXT", "NXDOMAIN", CORR_NEGATIVE),
    ("nxdomain-beside-empty-non-terminal", "z.ent.corr.test", "A", "NXDOMAIN", CORR_NEGATIVE),
    ("nxdomain-any", "nothere.corr.test", "ANY", "NXDOMAIN", CORR_NEGATIVE),
    ("soa-ttl-below-minimum-nodata", "host.low.test", "AAAA", "NOERROR", LOW_NEGATIVE),
    ("soa-ttl-below-minimum-nxdomain", "nothere.low.test", "A", "NXDOMAIN", LOW_NEGATIVE),
    ("zone-without-soa-nodata", "host.nosoa.test", "TXT", "NOERROR", NOSOA_NEGATIVE),
    ("zone-without-soa-nxdomain", "nothere.nosoa.test", "A", "NXDOMAIN", NOSOA_NEGATIVE),
    ("unparsable-soa-nodata", "host.badsoa.test", "MX", "NOERROR", BADSOA_NEGATIVE),
    ("unparsable-soa-nxdomain", "nothere.badsoa.test", "A", "NXDOMAIN", BADSOA_NEGATIVE),
    ("mixed-case-zone-nxdomain", "nothere.CASE.test", "A", "NXDOMAIN", CASE_NEGATIVE),
    ("mixed-case-zone-nodata", "WWW.case.TEST", "TXT", "NOERROR", CASE_NEGATIVE),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, authority", [c[1:] for c in NEGATIVE_CASES], ids=[c[0] for c in NEGATIVE_CASES]
)
def test_negative_answer_carries_the_zone_soa(server, upstream, transport, name, rtype, rcode, authority):
    _, _, reply = ask(server, name, rtype, transport)
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert {"QR", "AA", "RD"} <= flag_names(reply)
    assert reply.answer == []
    assert rrsets(reply.authority) == authority
    assert upstream.received == []


# (id, name, type); none lies at or below a held zone, so none exists here.
ABOVE_ZONES = [
    ("root-ns", ".", "NS"),
    ("tld-ns", "com", "NS"),
    ("parent-of-zones-ns", "test", "NS"),
    ("parent-of-zones-a", "test", "A"),
    ("outside", "elsewhere.example", "A"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype", [c[1:] for c in ABOVE_ZONES], ids=[c[0] for c in ABOVE_ZONES])
def test_names_above_the_zones_are_forwarded(server, upstream, transport, name, rtype):
    _, _, reply = ask(server, name, rtype, transport, timeout=FORWARD_TIMEOUT)
    asked = (name if name.endswith(".") else name + ".").lower()
    assert ("udp", asked, rtype) in upstream.questions_seen()
    assert reply.rcode() == dns.rcode.NOERROR
    # The fake upstream's reply, not one of this server's SOA answers.
    assert [r for r in rrsets(reply.authority) if r[2] == "SOA"] == []
    assert [a for _, _, _, rdata in rrsets(reply.answer) for a in rdata] == ([OUT_IP] if rtype == "A" else [])


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode", [("nothere.fall.test", "A", "NXDOMAIN"), ("host.fall.test", "TXT", "NOERROR")],
    ids=["nxdomain", "nodata"],
)
def test_fallback_zone_gets_a_made_soa(start_server, transport, name, rtype, rcode):
    server = start_server(
        env={
            "DNS_AUTHORITATIVE": "1",
            "DNS_DEFAULT_DOMAIN": "fall.test",
            "DNS_NS_RECORDS": "nsb.fall.test,nsa.fall.test",
        },
        rows=[("host.fall.test", "A", "192.0.2.5", 60)],
    )
    _, _, reply = ask(server, name, rtype, transport)
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert reply.answer == []
    assert rrsets(reply.authority) == [
        soa("fall.test.", 600, "nsb.fall.test. hostmaster.fall.test. 1 10800 3600 604800 86400"),
        ns("fall.test.", "nsa.fall.test.", "nsb.fall.test."),
    ]


# -- classes ------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rdclass", ["CH", "HS", "NONE"])
@pytest.mark.parametrize(
    "name, rtype",
    [("www.corr.test", "A"), ("nothere.corr.test", "A"), ("version.bind", "TXT"), ("out.elsewhere.example", "A")],
    ids=["stored", "missing", "version-bind", "outside"],
)
def test_other_classes_are_refused(server, upstream, transport, rdclass, name, rtype):
    q = make_query(name, rtype, rdclass=rdclass)
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port)
    reply = dns.message.from_wire(wire)
    assert reply.id == q.id
    assert reply.rcode() == dns.rcode.REFUSED
    assert flag_names(reply) - {"RA"} == {"QR", "RD"}
    assert question_bytes(wire) == question_bytes(q.to_wire())
    assert struct.unpack("!HHH", wire[6:12]) == (0, 0, 0)
    assert upstream.received == []


# (id, name, type, rcode, answer, authority)
CLASS_ANY_CASES = [
    ("address", "www.corr.test", "A", "NOERROR", [("www.corr.test.", 3600, "A", "192.0.2.80")], []),
    ("stored", "corr.test", "MX", "NOERROR",
     [("corr.test.", 600, "MX", "10 mx-b.corr.test."), ("corr.test.", 600, "MX", "5 mx-a.corr.test.")], []),
    ("nodata", "www.corr.test", "AAAA", "NOERROR", [], CORR_NEGATIVE),
    ("nxdomain", "nothere.corr.test", "A", "NXDOMAIN", [], CORR_NEGATIVE),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, answer, authority", [c[1:] for c in CLASS_ANY_CASES], ids=[c[0] for c in CLASS_ANY_CASES]
)
def test_class_any_answered_like_in_without_aa(server, transport, name, rtype, rcode, answer, authority):
    q = make_query(name, rtype, rdclass="ANY")
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port)
    reply = dns.message.from_wire(wire)
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert "AA" not in flag_names(reply)
    assert question_bytes(wire) == question_bytes(q.to_wire())
    assert_records(wire_records(wire), answer)
    assert rrsets(reply.authority) == authority


# -- header checks ------------------------------------------------------------------------

OPT_RR = b"\x00" + struct.pack("!HHIH", 41, 1232, 0, 0)


def header(qid, byte2, qdcount, arcount=0):
    return struct.pack("!HBBHHHH", qid, byte2, 0, qdcount, 0, 0, arcount)


def question(name, rtype=1):
    return make_query(name, "A").to_wire()[12:-4] + struct.pack("!HH", rtype, 1)


FORMERR_QUERIES = {
    "qdcount-0": lambda rd: header(0x6001, rd, 0),
    "qdcount-0-opt": lambda rd: header(0x6002, rd, 0, 1) + OPT_RR,
    "qdcount-2": lambda rd: header(0x6003, rd, 2) + question("www.corr.test") + question("two.corr.test"),
    "qdcount-2-opt": lambda rd: header(0x6004, rd, 2, 1)
    + question("www.corr.test")
    + question("two.corr.test")
    + OPT_RR,
}


def exchange_bare(server, wire, transport):
    if transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(QUERY_TIMEOUT)
            s.sendto(wire, (server.host, server.port))
            return s.recv(65535)
    frames = tcp_frames(server.host, server.port, tcp_frame(wire), 1)
    assert len(frames) == 1, "no TCP reply"
    return frames[0]


def assert_bare_header(reply, query, rcode):
    # Bytes are the point: nothing but the header, ID, opcode and RD copied, QR set.
    assert len(reply) == 12, reply.hex()
    assert reply[:2] == query[:2]
    assert reply[2] & ~0x04 == 0x80 | (query[2] & 0x79)  # AA aside
    assert reply[3] & 0x7F == rcode  # RA aside; Z, AD and CD clear
    assert struct.unpack("!HHHH", reply[4:12]) == (0, 0, 0, 0)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [0x01, 0x00], ids=["rd", "no-rd"])
@pytest.mark.parametrize("kind", list(FORMERR_QUERIES))
def test_query_without_one_question_gets_formerr(server, upstream, transport, rd, kind):
    wire = FORMERR_QUERIES[kind](rd)
    assert_bare_header(exchange_bare(server, wire, transport), wire, dns.rcode.FORMERR)
    assert upstream.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [0x01, 0x00], ids=["rd", "no-rd"])
@pytest.mark.parametrize("qdcount", [0, 1])
@pytest.mark.parametrize("opcode", [1, 2, 4, 5, 15], ids=["iquery", "status", "notify", "update", "15"])
def test_header_only_other_opcode_gets_notimp(server, transport, rd, qdcount, opcode):
    wire = header(0x6100 + opcode, (opcode << 3) | rd, qdcount)
    assert_bare_header(exchange_bare(server, wire, transport), wire, dns.rcode.NOTIMP)


# -- EDNS ---------------------------------------------------------------------------------


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("do", [False, True], ids=["no-do", "do"])
@pytest.mark.parametrize("version", [1, 255])
@pytest.mark.parametrize(
    "name, rtype", [("www.corr.test", "A"), ("corr.test", "SOA"), ("out.elsewhere.example", "A")],
    ids=["address", "stored", "outside"],
)
def test_edns_version_above_zero_gets_badvers(server, upstream, transport, do, version, name, rtype):
    q = make_query(name, rtype)
    q.use_edns(version, dns.flags.DO if do else 0, 1232)
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port)
    reply = dns.message.from_wire(wire)
    assert wire[3] & 0x0F == 0  # the low bits; BADVERS lives in the OPT's extended RCODE
    assert reply.rcode() == dns.rcode.BADVERS
    assert (reply.edns, reply.payload) == (0, 1232)
    assert bool(reply.ednsflags & dns.flags.DO) == do
    assert struct.unpack("!HH", wire[6:10]) == (0, 0)
    assert question_bytes(wire) == question_bytes(q.to_wire())
    assert upstream.received == []


# (id, name, type, class)
PAYLOAD_CASES = [
    ("address", "www.corr.test", "A", "IN"),
    ("stored", "corr.test", "MX", "IN"),
    ("nxdomain", "nothere.corr.test", "A", "IN"),
    ("dnssec", "corr.test", "DNSKEY", "IN"),
    ("refused", "www.corr.test", "A", "CH"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("client", [512, 1232, 1400, 4096, 65535])
@pytest.mark.parametrize("name, rtype, rdclass", [c[1:] for c in PAYLOAD_CASES], ids=[c[0] for c in PAYLOAD_CASES])
def test_opt_advertises_the_server_payload_size(server, transport, client, name, rtype, rdclass):
    q = make_query(name, rtype, payload=client, rdclass=rdclass)
    reply = dns.message.from_wire(exchange_raw(q.to_wire(), transport, server.host, server.port))
    assert (reply.edns, reply.payload) == (0, 1232)


def test_notimp_advertises_the_server_payload_size(server):
    q = make_query("corr.test", "SOA", payload=4000)
    wire = bytearray(q.to_wire())
    wire[2] |= 2 << 3
    reply = dns.message.from_wire(exchange_bare(server, bytes(wire), "udp"))
    assert reply.rcode() == dns.rcode.NOTIMP
    assert (reply.edns, reply.payload) == (0, 1232)


# (id, name, type, client payload or None, truncated over UDP, records upstream sends)
SIZE_CASES = [
    ("stored-1300-client-4096", "big.corr.test", "TXT", 4096, True, 1),
    ("stored-1300-client-1400", "big.corr.test", "TXT", 1400, True, 1),
    ("stored-400-client-300", "mid.corr.test", "TXT", 300, False, 1),
    ("stored-400-client-512", "mid.corr.test", "TXT", 512, False, 1),
    ("relayed-1700-client-4096", "many.elsewhere.example", "A", 4096, True, 100),
    ("relayed-700-client-4096", "some.elsewhere.example", "A", 4096, False, 40),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, client, truncated, records", [c[1:] for c in SIZE_CASES], ids=[c[0] for c in SIZE_CASES]
)
def test_udp_reply_fits_server_and_client_sizes(server, upstream, transport, name, rtype, client, truncated,
                                                records):
    upstream.reset(records=records)
    q = make_query(name, rtype, payload=client)
    wire = exchange_raw(q.to_wire(), transport, server.host, server.port, FORWARD_TIMEOUT)
    reply = dns.message.from_wire(wire)
    assert reply.rcode() == dns.rcode.NOERROR
    assert question_bytes(wire) == question_bytes(q.to_wire())
    if transport == "udp":
        assert len(wire) <= min(1232, max(512, client))
    if transport == "udp" and truncated:
        assert reply.flags & dns.flags.TC
        assert struct.unpack("!HH", wire[6:10]) == (0, 0)
        assert reply.edns == 0
        if not name.endswith("elsewhere.example"):
            assert reply.payload == 1232
    else:
        assert not reply.flags & dns.flags.TC
        assert len(wire_records(wire)) == records


# -- RD -----------------------------------------------------------------------------------


def with_version(q, version):
    q.use_edns(version, 0, 1232)
    return q


# (id, query wire builder taking rd)
RD_CASES = [
    ("address", lambda rd: make_query("www.corr.test", "A", rd=rd).to_wire()),
    ("stored", lambda rd: make_query("corr.test", "MX", rd=rd).to_wire()),
    ("cname", lambda rd: make_query("alias.corr.test", "A", rd=rd).to_wire()),
    ("ds", lambda rd: make_query("server.example", "DS", rd=rd).to_wire()),
    ("dnskey", lambda rd: make_query("corr.test", "DNSKEY", rd=rd).to_wire()),
    ("nodata", lambda rd: make_query("www.corr.test", "AAAA", rd=rd).to_wire()),
    ("nxdomain", lambda rd: make_query("nothere.corr.test", "A", rd=rd).to_wire()),
    ("refused", lambda rd: make_query("www.corr.test", "A", rd=rd, rdclass="CH").to_wire()),
    ("badvers", lambda rd: with_version(make_query("www.corr.test", "A", rd=rd), 1).to_wire()),
    ("formerr", lambda rd: FORMERR_QUERIES["qdcount-2"](0x01 if rd else 0)),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [True, False], ids=["rd", "no-rd"])
@pytest.mark.parametrize("build", [c[1] for c in RD_CASES], ids=[c[0] for c in RD_CASES])
def test_rd_is_copied(server, transport, rd, build):
    reply = exchange_bare(server, build(rd), transport)
    assert reply[2] & 0x80
    assert rd_bit(reply) == rd


# -- ANY ----------------------------------------------------------------------------------

ANY_A = [("any.corr.test.", 60, "A", "192.0.2.7"), ("any.corr.test.", 60, "A", "192.0.2.8")]
ANY_ALL = ANY_A + [("any.corr.test.", 60, "MX", "10 mx-a.corr.test."), ("any.corr.test.", 60, "TXT", '"any"')]
APEX_MX = [("corr.test.", 600, "MX", "10 mx-b.corr.test."), ("corr.test.", 600, "MX", "5 mx-a.corr.test.")]
APEX_ALL = APEX_MX + [
    ("corr.test.", 3600, "NS", "ns1.corr.test."),
    ("corr.test.", 3600, "NS", "ns2.corr.test."),
    ("corr.test.", 1800, "SOA", "ns1.corr.test. hostmaster.corr.test. 2024070101 7200 1800 1209600 300"),
    ("corr.test.", 500, "TXT", '"alpha"'),
    ("corr.test.", 500, "TXT", '"beta"'),
]
MIXED_ALL = [("mixed.corr.test.", 3600, "A", "192.0.2.50"), ("mixed.corr.test.", 60, "TXT", '"Kept Case"')]


def by_type(records):
    order = {}
    for r in records:
        order.setdefault(r[2], []).append(r)
    return order


# (id, name, the one RRset over UDP, every RRset over TCP)
ANY_CASES = [
    ("host", "any.corr.test", ANY_A, ANY_ALL),
    ("apex", "corr.test", APEX_MX, APEX_ALL),
    ("mixed-case-row", "MIXED.corr.test", MIXED_ALL[:1], MIXED_ALL),
]


@pytest.mark.parametrize("name, udp, tcp", [c[1:] for c in ANY_CASES], ids=[c[0] for c in ANY_CASES])
def test_any_over_udp_gives_one_rrset(server, upstream, name, udp, tcp):
    _, wire, reply = ask(server, name, "ANY", "udp")
    assert reply.rcode() == dns.rcode.NOERROR
    # RFC 8482 4.1: one RRset, the name's first in store order.
    assert_records(wire_records(wire), udp)
    assert upstream.received == []


@pytest.mark.parametrize("name, udp, tcp", [c[1:] for c in ANY_CASES], ids=[c[0] for c in ANY_CASES])
def test_any_over_tcp_gives_every_rrset(server, upstream, name, udp, tcp):
    _, wire, reply = ask(server, name, "ANY", "tcp")
    assert reply.rcode() == dns.rcode.NOERROR
    got = by_type(wire_records(wire))
    assert sorted(got) == sorted(by_type(tcp))
    for rtype, records in by_type(tcp).items():
        assert_records(got[rtype], records)
    assert upstream.received == []


# -- CNAME chains -------------------------------------------------------------------------


def cname(owner, target):
    return (owner + ".", "CNAME", target + ".")


# (id, name, type, rd, [(owner, type, rdata)] in order, [(name, type)] the upstream must see)
CHAIN_CASES = [
    ("in-zone", "alias.corr.test", "A", True,
     [cname("alias.corr.test", "WWW.Corr.Test"), ("www.corr.test.", "A", "192.0.2.80")], []),
    ("in-zone-rrset", "alias-two.corr.test", "A", True,
     [cname("alias-two.corr.test", "two.corr.test"), ("two.corr.test.", "A", "192.0.2.20"),
      ("two.corr.test.", "A", "192.0.2.3")], []),
    ("in-zone-no-rd", "alias-two.corr.test", "AAAA", False,
     [cname("alias-two.corr.test", "two.corr.test"), ("two.corr.test.", "AAAA", "2001:db8::10"),
      ("two.corr.test.", "AAAA", "2001:db8::2")], []),
    ("target-lacks-type", "alias.corr.test", "MX", True, [cname("alias.corr.test", "WWW.Corr.Test")], []),
    ("first-of-several", "multi.corr.test", "A", True,
     [cname("multi.corr.test", "two.corr.test"), ("two.corr.test.", "A", "192.0.2.20"),
      ("two.corr.test.", "A", "192.0.2.3")], []),
    ("out-of-zone", "alias-out.corr.test", "A", True,
     [cname("alias-out.corr.test", "target.elsewhere.example"), ("target.elsewhere.example.", "A", OUT_IP)],
     [("target.elsewhere.example.", "A")]),
    ("out-of-zone-aaaa", "alias-out.corr.test", "AAAA", True,
     [cname("alias-out.corr.test", "target.elsewhere.example"), ("target.elsewhere.example.", "AAAA", OUT_V6)],
     [("target.elsewhere.example.", "AAAA")]),
    ("in-then-out-of-zone", "alias-hop.corr.test", "A", True,
     [cname("alias-hop.corr.test", "alias-out.corr.test"), cname("alias-out.corr.test", "target.elsewhere.example"),
      ("target.elsewhere.example.", "A", OUT_IP)],
     [("target.elsewhere.example.", "A")]),
    ("out-of-zone-no-rd", "alias-out.corr.test", "A", False,
     [cname("alias-out.corr.test", "target.elsewhere.example")], []),
    ("loop", "loop1.corr.test", "A", True,
     [cname("loop1.corr.test", "loop2.corr.test"), cname("loop2.corr.test", "loop1.corr.test")], []),
    ("eight-links", CHAIN[1], "A", True,
     [cname(CHAIN[i], CHAIN[i + 1]) for i in range(1, 9)] + [(CHAIN[9] + ".", "A", "192.0.2.99")], []),
    ("nine-links-cut-at-eight", CHAIN[0], "A", True, [cname(CHAIN[i], CHAIN[i + 1]) for i in range(8)], []),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rd, records, forwarded", [c[1:] for c in CHAIN_CASES], ids=[c[0] for c in CHAIN_CASES]
)
def test_cname_chain_is_followed(server, upstream, transport, name, rtype, rd, records, forwarded):
    q, wire, reply = ask(server, name, rtype, transport, timeout=FORWARD_TIMEOUT, rd=rd)
    assert reply.rcode() == dns.rcode.NOERROR
    assert rd_bit(wire) == rd
    got = wire_records(wire)
    # Each record is owned by its own name; the first by the question's name as asked.
    assert [(owner.lower(), t, rdata) for owner, _, t, rdata in got] == records
    assert got[0][0] == name + "."
    assert [(n, t) for _, n, t in upstream.questions_seen()] == forwarded


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_cname_out_of_zone_without_upstream_reply_ends_the_chain(server, upstream, transport):
    upstream.reset(udp_mode="silent", tcp_mode="close")
    _, wire, reply = ask(server, "alias-out.corr.test", "A", transport, timeout=FORWARD_TIMEOUT)
    assert reply.rcode() == dns.rcode.NOERROR
    assert [(o.lower(), t, r) for o, _, t, r in wire_records(wire)] == [
        cname("alias-out.corr.test", "target.elsewhere.example")
    ]
    assert ("udp", "target.elsewhere.example.", "A") in upstream.questions_seen()


# -- persistent TCP -----------------------------------------------------------------------

PERSISTENT = [
    ("www.corr.test", "A", ["192.0.2.80"]),
    ("two.corr.test", "A", ["192.0.2.20", "192.0.2.3"]),
    ("corr.test", "MX", ["10 mx-b.corr.test.", "5 mx-a.corr.test."]),
]


def persistent_queries():
    return [make_query(name, rtype, qid=0x7000 + i) for i, (name, rtype, _) in enumerate(PERSISTENT)]


def assert_persistent_replies(queries, frames):
    assert [dns.message.from_wire(f).id for f in frames] == [q.id for q in queries]
    for frame, (_, _, rdata) in zip(frames, PERSISTENT):
        assert [r for _, _, _, r in wire_records(frame)] == rdata


@pytest.mark.parametrize("half_close", [False, True], ids=["open", "half-closed"])
def test_tcp_queries_in_one_write_are_answered_in_order(server, half_close):
    queries = persistent_queries()
    data = b"".join(tcp_frame(q.to_wire()) for q in queries)
    if half_close:
        # Every answer comes before the server closes.
        frames = split_frames(tcp_send_raw(server.host, server.port, data, half_close=True))
    else:
        frames = tcp_frames(server.host, server.port, data, len(queries))
    assert_persistent_replies(queries, frames)


@pytest.mark.parametrize("half_close", [False, True], ids=["open", "half-closed"])
def test_tcp_forwarded_query_between_stored_ones_keeps_the_order(server, upstream, half_close):
    # The forwarded one waits on the upstream while the one after it is already read.
    names = [("www.corr.test", "A"), ("target.elsewhere.example", "A"), ("two.corr.test", "A")]
    queries = [make_query(name, rtype, qid=0x7100 + i) for i, (name, rtype) in enumerate(names)]
    data = b"".join(tcp_frame(q.to_wire()) for q in queries)
    if half_close:
        raw = tcp_send_raw(server.host, server.port, data, timeout=FORWARD_TIMEOUT, half_close=True)
        frames = split_frames(raw)
    else:
        frames = tcp_frames(server.host, server.port, data, len(queries), timeout=FORWARD_TIMEOUT)
    assert [dns.message.from_wire(f).id for f in frames] == [q.id for q in queries]
    assert [[r for _, _, _, r in wire_records(f)] for f in frames] == [
        ["192.0.2.80"],
        [OUT_IP],
        ["192.0.2.20", "192.0.2.3"],
    ]
    assert ("udp", "target.elsewhere.example.", "A") in upstream.questions_seen()


def test_tcp_queries_one_after_another_on_one_connection(server):
    queries = persistent_queries()
    frames = []
    with socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT) as s:
        for q in queries:
            s.sendall(tcp_frame(q.to_wire()))
            frames += read_frames(s, 1)
            time.sleep(1)  # well inside the idle limit
    assert_persistent_replies(queries, frames)


def test_dnspython_three_queries_on_one_socket(server):
    queries = persistent_queries()
    replies = []
    with socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT) as s:
        for q in queries:
            dns.query.send_tcp(s, q, time.time() + QUERY_TIMEOUT)
        for _ in queries:
            reply, _ = dns.query.receive_tcp(s, time.time() + QUERY_TIMEOUT)
            replies.append(reply)
    assert [r.id for r in replies] == [q.id for q in queries]
    assert [sorted(rd.to_text() for rrset in r.answer for rd in rrset) for r in replies] == [
        sorted(rdata) for _, _, rdata in PERSISTENT
    ]


def test_idle_tcp_connection_is_closed(server):
    q = make_query("www.corr.test", "A")
    with socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT) as s:
        s.sendall(tcp_frame(q.to_wire()))
        assert len(read_frames(s, 1)) == 1
        # The idle limit is 10 s; the bound only keeps the test from hanging.
        s.settimeout(25)
        try:
            assert s.recv(1) == b""
        except ConnectionResetError:
            pass
        except socket.timeout:
            pytest.fail("the server kept an idle TCP connection open")


BAD_FRAMES = {
    "length-zero": b"\x00\x00",
    "eleven-bytes": tcp_frame(bytes(11)),
    "no-question": tcp_frame(PROBE),
    "response": tcp_frame(bytes([0x70, 0x01, 0x80, 0x00]) + make_query("www.corr.test", "A").to_wire()[4:]),
}


@pytest.mark.parametrize("bad", list(BAD_FRAMES))
def test_frame_without_reply_closes_the_connection(server, bad):
    first = make_query("www.corr.test", "A", qid=0x7101)
    after = make_query("two.corr.test", "A", qid=0x7102)
    data = tcp_frame(first.to_wire()) + BAD_FRAMES[bad] + tcp_frame(after.to_wire())
    # The server must close well before its idle limit: the read bound is QUERY_TIMEOUT.
    frames = split_frames(tcp_send_raw(server.host, server.port, data))
    assert [dns.message.from_wire(f).id for f in frames] == [first.id]


TCP_QUERY_LINE = re.compile(r"TCP query for (\S+) from 127\.0\.0\.1:(\d+)")


@pytest.mark.parametrize("tool", ["kdig", "dig"])
def test_keepopen_client_gets_three_answers_on_one_connection(server, tool):
    mark = server.mark()
    tries = "+retry=0" if tool == "kdig" else "+tries=1"
    args = [tool, "@127.0.0.1", "-p", str(server.port), "+tcp", "+keepopen", tries, "+time=3"]
    for name, rtype, _ in PERSISTENT:
        args += [name, rtype]
    out = subprocess.run(args, capture_output=True, text=True, timeout=30).stdout
    end = server.mark()
    for name, rtype, rdata in PERSISTENT:
        for value in rdata:
            assert re.search(rf"^{re.escape(name)}\.\s+\d+\s+IN\s+{rtype}\s+{re.escape(value)}$", out, re.M), out
    seen = {}
    for line in server.lines_since(mark)[: end - mark]:
        m = TCP_QUERY_LINE.search(line)
        if m:
            seen.setdefault(m.group(2), []).append(m.group(1).rstrip(".").lower())
    # One client port: one connection carried all three.
    assert list(seen.values()) == [[name for name, _, _ in PERSISTENT]], seen
