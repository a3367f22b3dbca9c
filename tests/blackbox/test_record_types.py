"""Every record type the table accepts that is answered from it, in the form zone files write
it, over UDP and TCP; stored values that cannot be served exactly; TTL bounds; answers too big
for their transport."""

import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from conftest import TRANSPORTS, make_query, rrsets, running_server

TLSA_DATA = "ab" * 32
SSHFP_DATA = "cd" * 32
LONG = "k" * 300

ROWS = [
    ("_sip._udp.server.example", "SRV", "10 60 5060 sip.server.example.", 300),
    ("_sip._udp.server.example", "SRV", "20 0 5061 sip2.server.example", 300),
    ("server.example", "CAA", '0 issue "letsencrypt.org"', 300),
    ("server.example", "CAA", "128 iodef mailto:security@server.example", 300),
    ("naptr.server.example", "NAPTR", '100 10 "U" "E2U+sip" "!^.*$!sip:info@server.example!" .', 300),
    ("naptr.server.example", "NAPTR", "102 10 s SIP+D2U \"\" _sip._udp.server.example.", 300),
    ("_443._tcp.www.server.example", "TLSA", f"3 1 1 {TLSA_DATA}", 300),
    ("www.server.example", "SSHFP", f"4 2 {SSHFP_DATA}", 300),
    ("multi.server.example", "TXT", '"part one" "part two"', 300),
    ("escaped.server.example", "TXT", r'"say \"hi\"" "back\\slash" "\065BC"', 300),
    ("long.server.example", "TXT", f'"{LONG}"', 300),
    ("plain.server.example", "TXT", 'part one" "part two', 300),
    ("dot.server.example.", "A", "192.0.2.5", 300),
    ("huge-ttl.server.example", "A", "192.0.2.6", 4294967297),
    ("big-ttl.server.example", "TXT", '"t"', 2147483648),
    ("neg-ttl.server.example", "A", "192.0.2.7", -5),
]

# (id, name, type, [(owner, ttl, type, sorted rdata)])
ANSWERS = [
    ("srv", "_sip._udp.server.example", "SRV",
     [("_sip._udp.server.example.", 300, "SRV",
       ["10 60 5060 sip.server.example.", "20 0 5061 sip2.server.example."])]),
    ("caa", "server.example", "CAA",
     [("server.example.", 300, "CAA",
       ['0 issue "letsencrypt.org"', '128 iodef "mailto:security@server.example"'])]),
    ("naptr", "naptr.server.example", "NAPTR",
     [("naptr.server.example.", 300, "NAPTR",
       ['100 10 "U" "E2U+sip" "!^.*$!sip:info@server.example!" .',
        '102 10 "s" "SIP+D2U" "" _sip._udp.server.example.'])]),
    ("tlsa", "_443._tcp.www.server.example", "TLSA",
     [("_443._tcp.www.server.example.", 300, "TLSA", [f"3 1 1 {TLSA_DATA}"])]),
    ("sshfp", "www.server.example", "SSHFP",
     [("www.server.example.", 300, "SSHFP", [f"4 2 {SSHFP_DATA}"])]),
    ("txt-zone-file-form", "multi.server.example", "TXT",
     [("multi.server.example.", 300, "TXT", ['"part one" "part two"'])]),
    ("txt-escapes", "escaped.server.example", "TXT",
     [("escaped.server.example.", 300, "TXT", [r'"say \"hi\"" "back\\slash" "ABC"'])]),
    ("txt-unquoted-as-before", "plain.server.example", "TXT",
     [("plain.server.example.", 300, "TXT", [r'"part one\" \"part two"'])]),
    ("owner-with-final-dot", "dot.server.example", "A",
     [("dot.server.example.", 300, "A", ["192.0.2.5"])]),
    # RFC 2181 8: nothing above 2^31 - 1, nothing below 0.
    ("ttl-above-32-bits", "huge-ttl.server.example", "A",
     [("huge-ttl.server.example.", 2147483647, "A", ["192.0.2.6"])]),
    ("ttl-2-to-31", "big-ttl.server.example", "TXT",
     [("big-ttl.server.example.", 2147483647, "TXT", ['"t"'])]),
    ("negative-ttl", "neg-ttl.server.example", "A",
     [("neg-ttl.server.example.", 0, "A", ["192.0.2.7"])]),
]

# (name, type, value, reason): each must be refused, never changed into something else.
BAD_ROWS = [
    ("bad-label.server.example", "CNAME", "x" * 64 + ".evil.test",
     "Label longer than 63 bytes in name: " + "x" * 64 + ".evil.test"),
    ("bad-dots.server.example", "CNAME", "a..b.test", "Empty label in name: a..b.test"),
    ("bad-empty.server.example", "PTR", "", "Empty name"),
    ("bad-word.server.example", "A", "one.1.2.3.4", "Invalid IPv4 address: one.1.2.3.4"),
    ("bad-piece.server.example", "A", "1.2.x.3.4", "Invalid IPv4 address: 1.2.x.3.4"),
    ("bad-range.server.example", "A", "300.1.1.1", "Invalid IPv4 address: 300.1.1.1"),
    ("bad-v6.server.example", "AAAA", "2001:db8::g", "Invalid IPv6 address: 2001:db8::g"),
    ("bad-mx.server.example", "MX", "10 " + "y" * 64 + ".mail.test",
     "Label longer than 63 bytes in name: " + "y" * 64 + ".mail.test"),
    ("bad-srv.server.example", "SRV", "10 60 70000 sip.server.example", "Invalid SRV port: 70000"),
    ("bad-caa.server.example", "CAA", "0 is-sue x", "Invalid CAA tag: is-sue"),
    ("bad-txt.server.example", "TXT", '"unterminated', "Quoted string without its closing quote"),
    ("bad-tlsa.server.example", "TLSA", "3 1 1 0g", "Invalid TLSA certificate data: 0g"),
    ("bad-naptr.server.example", "NAPTR", "1 1 a b c", "Invalid NAPTR record format: 1 1 a b c"),
]

BIG_ROWS = [("big.server.example", "A", f"10.0.{i // 256}.{i % 256}", 60) for i in range(5000)]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("record-types")
    with running_server(workdir, env={"DNS_AUTHORITATIVE": "1"}) as srv:
        srv.add_rows(ROWS + [(n, t, v, 60) for n, t, v, _ in BAD_ROWS] + BIG_ROWS
                     + [("bad-ctl.server.example", "A", "1.2.3.\x1b[2J", 60)])
        yield srv


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype, answer", [c[1:] for c in ANSWERS], ids=[c[0] for c in ANSWERS])
def test_served_type(server, transport, name, rtype, answer):
    reply = server.query(make_query(name, rtype, payload=4096), transport)
    assert reply.rcode() == dns.rcode.NOERROR
    assert reply.flags & dns.flags.AA
    assert rrsets(reply.answer) == answer


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_long_quoted_text_split_into_strings(server, transport):
    reply = server.query(make_query("long.server.example", "TXT", payload=4096), transport)
    ((rd,),) = [list(rrset) for rrset in reply.answer]
    assert rd.strings == (LONG[:255].encode(), LONG[255:].encode())


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_any_holds_the_new_types(server, transport):
    reply = server.query(make_query("www.server.example", "ANY", payload=4096), transport)
    types = {rtype for _, _, rtype, _ in rrsets(reply.answer)}
    # RFC 8482: one RRset over UDP, every one over TCP.
    assert types == ({"A"} if transport == "udp" else {"A", "SSHFP"})


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_stored_values_are_served_exactly_or_not_at_all(server, transport):
    mark = server.mark()
    for name, rtype, value, reason in BAD_ROWS:
        for _ in range(3):
            reply = server.query(make_query(name, rtype), transport)
            assert reply.rcode() == dns.rcode.SERVFAIL, (name, rtype)
            assert not reply.flags & dns.flags.AA
    # The rest of the zone is served as before.
    reply = server.query(make_query("www.server.example", "A"), transport)
    assert rrsets(reply.answer) == [("www.server.example.", 3600, "A", ["192.0.2.1"])]
    # Logged when the store was read, never per query.
    assert server.find("Stored record cannot be served", since=mark) == []


def test_each_bad_row_logged_once(server):
    # Any query reads the store; a bad row is logged then, once, whatever is asked later.
    for _ in range(3):
        server.query(make_query("bad-word.server.example", "A"), "udp")
    for name, rtype, value, reason in BAD_ROWS:
        line = f'Stored record cannot be served: {name} {rtype} "{value}": {reason}'
        assert len(server.find(line)) == 1, line


def test_control_bytes_of_a_bad_value_are_escaped_in_the_log(server):
    reply = server.query(make_query("bad-ctl.server.example", "A"), "udp")
    assert reply.rcode() == dns.rcode.SERVFAIL
    server.wait_for(r'Stored record cannot be served: bad-ctl.server.example A "1.2.3.\027[2J"')
    assert not any("\x1b" in line for line in server.lines_since(0))


def test_huge_ttl_cached_as_served(server):
    for _ in range(2):
        reply = server.query(make_query("huge-ttl.server.example", "A"), "udp")
        assert [ttl for _, ttl, _, _ in rrsets(reply.answer)] == [2147483647]


def test_oversize_set_truncated_over_udp(server):
    reply = server.query(make_query("big.server.example", "A", payload=1232), "udp")
    assert reply.flags & dns.flags.TC
    assert reply.answer == []


def test_oversize_set_gets_servfail_over_tcp(server):
    mark = server.mark()
    reply = server.query(make_query("big.server.example", "A"), "tcp")
    assert reply.rcode() == dns.rcode.SERVFAIL
    server.wait_for("Answer too long for a TCP frame: big.server.example A", since=mark)
    # The connection stays usable: a normal answer follows.
    reply = server.query(make_query("www.server.example", "A"), "tcp")
    assert reply.rcode() == dns.rcode.NOERROR
