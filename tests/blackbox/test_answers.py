"""What the server answers from its configuration, its cache and its zone store, in
authoritative mode, with no forwarder (so anything it would forward is REFUSED)."""

import contextlib
import re
import sqlite3
import subprocess

import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from conftest import (
    DNSKEY_KEY,
    DNSKEY_TEXT,
    TRANSPORTS,
    assert_header,
    make_query,
    rrsets,
    running_server,
)

ZONE = "server.example."
SOA_TEXT = "ns1.server.example. hostmaster.server.example. 1 10800 3600 604800 86400"
# Negative answers carry the zone's stored SOA, its TTL the lower of the row's (3600) and its
# MINIMUM (86400) (RFC 2308 5), then the zone's NS records with TTL 600.
NEGATIVE_AUTHORITY = [
    (ZONE, 3600, "SOA", [SOA_TEXT]),
    (ZONE, 600, "NS", ["ns1.server.example.", "ns2.server.example."]),
]

# One flags policy: AA for every answer about a zone held here, whatever the type; RA only with
# forwarders configured, and this server has none.
ADDRESS_FLAGS = {"QR", "AA", "RD"}
STORED_FLAGS = {"QR", "AA", "RD"}
NEGATIVE_FLAGS = {"QR", "AA", "RD"}
SERVFAIL_FLAGS = {"QR", "RD"}
# A name it would forward, with nobody to forward to: refused, never AA (RFC 1035 4.1.1).
REFUSED_FLAGS = {"QR", "RD"}
# Rows of a name under no zone's NS rows: served, but not as the authority.
NOT_HELD_FLAGS = {"QR", "RD"}

LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(600))

EXTRA_ROWS = [
    ("cache-udp.server.example", "A", "192.0.2.10", 300),
    ("cache-tcp.server.example", "A", "192.0.2.10", 300),
    ("v6.server.example", "AAAA", "2001:db8::1", 600),
    ("v6c-udp.server.example", "AAAA", "2001:db8::c", 600),
    ("v6c-tcp.server.example", "AAAA", "2001:db8::c", 600),
    ("dual.server.example", "A", "192.0.2.20", 700),
    ("dual.server.example", "AAAA", "2001:db8::20", 800),
    ("alias.server.example", "CNAME", "www.server.example", 120),
    ("mx2.server.example", "MX", "20 mail.server.example", 900),
    ("mx2.server.example", "A", "192.0.2.40", 900),
    ("10.2.0.192.in-addr.arpa", "PTR", "a.server.example", 500),
    # y.server.example owns nothing but has a name below it.
    ("x.y.server.example", "A", "192.0.2.30", 3600),
    ("bad.server.example", "A", "not-an-address", 60),
    ("bad6.server.example", "AAAA", "192.0.2.300", 60),
    ("long.server.example", "TXT", '"' + LONG_TEXT + '"', 60),
]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("answers")
    key = workdir / "Kserver.example.+008+24550.key"
    key.write_text(DNSKEY_TEXT + "\n")
    env = {"DNS_AUTHORITATIVE": "1", "DNSSEC_KEY_FILE": str(key)}
    with running_server(workdir, env=env) as srv:
        srv.add_rows(EXTRA_ROWS)
        # Rows the table's CHECK would refuse, as an operator's own tool might still write them.
        srv.add_rows([("lower.server.example", "mx", "10 mail.server.example", 60)], ignore_checks=True)
        with contextlib.closing(sqlite3.connect(srv.db_path)) as db:
            db.execute("PRAGMA ignore_check_constraints = ON")
            db.execute(
                "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, ?)",
                # A BLOB keeps its storage class in a TEXT column, so the type reads as empty.
                ("odd.server.example", sqlite3.Binary(b"A"), "192.0.2.99", 60),
            )
            db.commit()
        yield srv


@pytest.fixture(scope="module")
def keyless(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("answers-keyless")
    with running_server(workdir, env={"DNS_AUTHORITATIVE": "1"}) as srv:
        yield srv


def a(name, ttl, rtype, *rdata):
    return (name, ttl, rtype, sorted(rdata))


# (id, name, type, rcode, flags, answer, authority)
CASES = [
    ("a-seeded", "www.server.example", "A", "NOERROR", ADDRESS_FLAGS,
     [a("www.server.example.", 3600, "A", "192.0.2.1")], []),
    ("a-apex", "server.example", "A", "NOERROR", ADDRESS_FLAGS,
     [a(ZONE, 3600, "A", "192.0.2.1")], []),
    ("a-ns1", "ns1.server.example", "A", "NOERROR", ADDRESS_FLAGS,
     [a("ns1.server.example.", 3600, "A", "192.0.2.1")], []),
    ("aaaa-row", "v6.server.example", "AAAA", "NOERROR", ADDRESS_FLAGS,
     [a("v6.server.example.", 600, "AAAA", "2001:db8::1")], []),
    ("a-dual", "dual.server.example", "A", "NOERROR", ADDRESS_FLAGS,
     [a("dual.server.example.", 700, "A", "192.0.2.20")], []),
    ("aaaa-dual", "dual.server.example", "AAAA", "NOERROR", ADDRESS_FLAGS,
     [a("dual.server.example.", 800, "AAAA", "2001:db8::20")], []),
    ("mx", "server.example", "MX", "NOERROR", STORED_FLAGS,
     [a(ZONE, 3600, "MX", "10 mail.server.example.")], []),
    ("mx-before-a", "mx2.server.example", "MX", "NOERROR", STORED_FLAGS,
     [a("mx2.server.example.", 900, "MX", "20 mail.server.example.")], []),
    ("txt", "server.example", "TXT", "NOERROR", STORED_FLAGS,
     [a(ZONE, 3600, "TXT", '"v=spf1 a mx ~all"')], []),
    ("soa", "server.example", "SOA", "NOERROR", STORED_FLAGS,
     [a(ZONE, 3600, "SOA", SOA_TEXT)], []),
    ("ns", "server.example", "NS", "NOERROR", STORED_FLAGS,
     [a(ZONE, 3600, "NS", "ns1.server.example.", "ns2.server.example.")], []),
    ("ptr", "10.2.0.192.in-addr.arpa", "PTR", "NOERROR", NOT_HELD_FLAGS,
     [a("10.2.0.192.in-addr.arpa.", 500, "PTR", "a.server.example.")], []),
    ("cname-for-cname", "alias.server.example", "CNAME", "NOERROR", STORED_FLAGS,
     [a("alias.server.example.", 120, "CNAME", "www.server.example.")], []),
    ("cname-for-a", "alias.server.example", "A", "NOERROR", STORED_FLAGS,
     [a("alias.server.example.", 120, "CNAME", "www.server.example."),
      a("www.server.example.", 3600, "A", "192.0.2.1")], []),
    # RFC 2308 2.2: NODATA at the end of the chain carries the zone's SOA, so it can be cached.
    ("cname-for-mx", "alias.server.example", "MX", "NOERROR", STORED_FLAGS,
     [a("alias.server.example.", 120, "CNAME", "www.server.example.")], NEGATIVE_AUTHORITY),
    ("nodata-aaaa-on-a-only", "www.server.example", "AAAA", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-a-on-aaaa-only", "v6.server.example", "A", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-txt-on-host", "www.server.example", "TXT", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-apex-aaaa", "server.example", "AAAA", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-empty-non-terminal", "y.server.example", "A", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-lower-case-type-row", "lower.server.example", "MX", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-blob-type-row", "odd.server.example", "A", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-ds-other-name", "www.server.example", "DS", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nodata-dnskey-other-name", "www.server.example", "DNSKEY", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nxdomain-a", "nothere.server.example", "A", "NXDOMAIN", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nxdomain-mx", "nothere.server.example", "MX", "NXDOMAIN", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nxdomain-any", "nothere.server.example", "ANY", "NXDOMAIN", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nxdomain-ds", "nothere.server.example", "DS", "NXDOMAIN", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("nxdomain-below-host", "deeper.www.server.example", "A", "NXDOMAIN", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
    ("refused-suffix-sibling", "xserver.example", "A", "REFUSED", REFUSED_FLAGS, [], []),
    ("refused-outside-zones", "example.org", "A", "REFUSED", REFUSED_FLAGS, [], []),
    ("servfail-bad-ipv4-value", "bad.server.example", "A", "SERVFAIL", SERVFAIL_FLAGS, [], []),
    ("servfail-bad-ipv6-value", "bad6.server.example", "AAAA", "SERVFAIL", SERVFAIL_FLAGS, [], []),
    # The name exists, but its one row has no type that is served.
    ("nodata-any-non-text-type-row", "odd.server.example", "ANY", "NOERROR", NEGATIVE_FLAGS,
     [], NEGATIVE_AUTHORITY),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, flags, answer, authority", [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_answer(server, transport, name, rtype, rcode, flags, answer, authority):
    q = make_query(name, rtype)
    reply = server.query(q, transport)
    assert_header(reply, q, rcode, flags)
    assert rrsets(reply.answer) == answer
    assert rrsets(reply.authority) == authority
    assert reply.additional == []
    assert reply.edns == -1


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name", ["server.example", "SERVER.Example"])
def test_ds_for_configured_owner(server, transport, name):
    q = make_query(name, "DS")
    reply = server.query(q, transport)
    assert_header(reply, q, "NOERROR", STORED_FLAGS)
    assert len(reply.answer) == 1
    rrset = reply.answer[0]
    assert (rrset.name, rrset.ttl, rrset.rdtype) == (q.question[0].name, 3600, dns.rdatatype.DS)
    (ds,) = list(rrset)
    assert (ds.key_tag, ds.algorithm, ds.digest_type, len(ds.digest)) == (24550, 8, 2, 32)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_dnskey_for_configured_owner(server, transport):
    q = make_query("server.example", "DNSKEY")
    reply = server.query(q, transport)
    assert_header(reply, q, "NOERROR", STORED_FLAGS)
    assert len(reply.answer) == 1
    rrset = reply.answer[0]
    assert (rrset.name.to_text(), rrset.ttl, rrset.rdtype) == (ZONE, 3600, dns.rdatatype.DNSKEY)
    (key,) = list(rrset)
    assert (key.flags, key.protocol, key.algorithm, key.key) == (257, 3, 8, DNSKEY_KEY)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_dnskey_without_key_file_is_nodata(keyless, transport):
    q = make_query("server.example", "DNSKEY")
    reply = keyless.query(q, transport)
    assert_header(reply, q, "NOERROR", NEGATIVE_FLAGS)
    assert reply.answer == []
    assert rrsets(reply.authority) == NEGATIVE_AUTHORITY


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_cached_address_answer_keeps_its_ttl_and_goes_with_its_rows(server, transport):
    name = f"cache-{transport}.server.example"
    expected = [a(name + ".", 300, "A", "192.0.2.10")]
    first = server.query(make_query(name, "A"), transport)
    assert rrsets(first.answer) == expected
    for again in TRANSPORTS:
        reply = server.query(make_query(name, "A"), again)
        assert rrsets(reply.answer) == expected, f"over {again}"
    # Deleted: the next question of either type learns it, cached or not.
    server.delete_rows(name)
    for rdtype in ("A", "AAAA"):
        for again in TRANSPORTS:
            q = make_query(name, rdtype)
            reply = server.query(q, again)
            assert_header(reply, q, "NXDOMAIN", NEGATIVE_FLAGS)
            assert reply.answer == [], (rdtype, again)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_cached_aaaa_never_answers_a(server, transport):
    name = f"v6c-{transport}.server.example"
    reply = server.query(make_query(name, "AAAA"), transport)
    assert rrsets(reply.answer) == [a(name + ".", 600, "AAAA", "2001:db8::c")]
    q = make_query(name, "A")
    reply = server.query(q, transport)
    assert_header(reply, q, "NOERROR", NEGATIVE_FLAGS)
    assert reply.answer == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_rows_changed_while_running_are_seen(server, transport):
    name = f"late-{transport}.server.example"
    q = make_query(name, "TXT")
    assert server.query(q, transport).rcode() == dns.rcode.NXDOMAIN
    server.add_rows([(name, "TXT", '"first"', 30)])
    assert rrsets(server.query(q, transport).answer) == [a(name + ".", 30, "TXT", '"first"')]
    server.delete_rows(name)
    server.add_rows([(name, "TXT", '"second"', 40)])
    assert rrsets(server.query(q, transport).answer) == [a(name + ".", 40, "TXT", '"second"')]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_long_txt_is_split_into_strings(server, transport):
    q = make_query("long.server.example", "TXT", payload=4096)
    reply = server.query(q, transport)
    assert_header(reply, q, "NOERROR", STORED_FLAGS)
    (txt,) = list(reply.answer[0])
    assert txt.strings == (LONG_TEXT[:255].encode(), LONG_TEXT[255:510].encode(), LONG_TEXT[510:].encode())


# (id, name, type, rcode)
EDNS_CASES = [
    ("address", "www.server.example", "A", "NOERROR"),
    ("stored", "server.example", "MX", "NOERROR"),
    ("dnssec", "server.example", "DS", "NOERROR"),
    ("nodata", "www.server.example", "AAAA", "NOERROR"),
    ("nxdomain", "nothere.server.example", "A", "NXDOMAIN"),
    ("refused", "example.org", "A", "REFUSED"),
    ("servfail", "bad.server.example", "A", "SERVFAIL"),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("do", [False, True], ids=["no-do", "do"])
@pytest.mark.parametrize("name, rtype, rcode", [c[1:] for c in EDNS_CASES], ids=[c[0] for c in EDNS_CASES])
def test_opt_record_carries_the_server_size(server, transport, do, name, rtype, rcode):
    plain = server.query(make_query(name, rtype), transport)
    q = make_query(name, rtype, payload=4000, do=do)
    reply = server.query(q, transport)
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert reply.edns == 0
    # The server's own UDP size (the default), not the client's.
    assert reply.payload == 1232
    assert bool(reply.ednsflags & dns.flags.DO) == do
    assert list(reply.options) == []
    assert rrsets(reply.answer) == rrsets(plain.answer)
    assert rrsets(reply.authority) == rrsets(plain.authority)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [True, False], ids=["rd", "no-rd"])
@pytest.mark.parametrize(
    "name, rtype, base",
    [
        # No forwarders: no RA on anything.
        ("www.server.example", "A", {"QR", "AA"}),
        ("nothere.server.example", "A", {"QR", "AA"}),
        ("example.org", "A", {"QR"}),
        ("server.example", "MX", {"QR", "AA"}),
    ],
    ids=["address", "nxdomain", "refused", "stored"],
)
def test_recursion_desired_bit(server, transport, rd, name, rtype, base):
    q = make_query(name, rtype, rd=rd)
    reply = server.query(q, transport)
    expected = base | ({"RD"} if rd else set())
    assert set(dns.flags.to_text(reply.flags).split()) == expected


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_dig_reads_answers(server, transport):
    args = ["dig", "@127.0.0.1", "-p", str(server.port), "+tries=1", "+time=3", "+nocookie"]
    if transport == "tcp":
        args.append("+tcp")
    out = subprocess.run(
        args + ["www.server.example", "A"], capture_output=True, text=True, timeout=20
    ).stdout
    assert "status: NOERROR" in out, out
    assert re.search(r"flags: qr aa rd;", out), out
    assert re.search(r"^www\.server\.example\.\s+3600\s+IN\s+A\s+192\.0\.2\.1$", out, re.M), out

    out = subprocess.run(
        args + ["nothere.server.example", "MX"], capture_output=True, text=True, timeout=20
    ).stdout
    assert "status: NXDOMAIN" in out, out
    assert re.search(
        r"^server\.example\.\s+3600\s+IN\s+SOA\s+ns1\.server\.example\. hostmaster\.server\.example\. "
        r"1 10800 3600 604800 86400$",
        out,
        re.M,
    ), out
