"""What a hostile client or upstream can send, and the bounds an unlucky operator meets: question
bytes (reserved label types, any byte inside a label, misplaced OPT records), upstream replies
no client may be given, and the TCP and forwarding bounds under a low descriptor limit."""

import socket
import struct
import threading
import time

import dns.message
import dns.name
import dns.rcode
import pytest

from conftest import (
    FORWARD_TIMEOUT,
    QUERY_TIMEOUT,
    TRANSPORTS,
    exchange_raw,
    make_query,
    recv_exact,
    rrsets,
    tcp_frame,
)

SOA = "ns1.server.example hostmaster.server.example 1 10800 3600 604800 86400"
ZONE = [
    ("server.example", "NS", "ns1.server.example", 3600),
    ("server.example", "SOA", SOA, 3600),
    ("www.server.example", "A", "192.0.2.1", 3600),
    # Presentation-form escapes: one label holding a dot, one holding a backslash.
    ("a\\.b.server.example", "TXT", '"dot inside"', 300),
    ("back\\\\slash.server.example", "TXT", '"backslash inside"', 300),
]
A_IP = "198.51.100.1"
B_IP = "198.51.100.2"


def header(qid=0x4242, flags=0x0100, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", qid, flags, qd, an, ns, ar)


def labels(*parts):
    return b"".join(bytes([len(p)]) + p for p in parts) + b"\x00"


def question(name_wire, qtype=1):
    return name_wire + struct.pack("!HH", qtype, 1)


OPT = b"\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"


def rcode_of(reply):
    return reply[3] & 0x0F


@pytest.fixture
def guarded(start_server, fake_upstream):
    """A server in authoritative mode over the zone above, forwarding to a fake upstream that
    records what reaches it."""
    up = fake_upstream()
    server = start_server(
        env={"DNS_AUTHORITATIVE": "1", "DNS_FORWARDERS": up.address}, rows=ZONE
    )
    return server, up


# -- the question ------------------------------------------------------------------------


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("length_byte", [64, 65, 127, 128, 150, 191])
def test_reserved_label_type_gets_formerr_and_is_never_forwarded(guarded, transport, length_byte):
    server, up = guarded
    # RFC 1035 4.1.4: label types 01 and 10 (length bytes 64-191) are reserved. The bytes that
    # follow would make a whole question if the byte were read as a length.
    body = bytes([length_byte]) + b"x" * length_byte + labels(b"example", b"net")
    wire = header() + question(body)
    reply = exchange_raw(wire, transport, server.host, server.port)
    assert reply[:2] == wire[:2]
    assert rcode_of(reply) == dns.rcode.FORMERR
    assert len(reply) == 12, "FORMERR as a bare header"
    assert struct.unpack("!HHHH", reply[4:12]) == (0, 0, 0, 0)
    assert up.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_label_not_utf8_is_a_name_like_any_other(guarded, transport):
    server, up = guarded
    mark = server.mark()
    name = dns.name.Name([b"\xff", b"server", b"example", b""])
    q = make_query(name, "A")
    r = server.query(q, transport)
    # RFC 2181 11: any byte is a label byte. A name inside the held zone that is not there.
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert r.question[0].name == name
    assert rrsets(r.authority)[0][2] == "SOA"
    text = "TCP query for domain" if transport == "tcp" else "query for domain"
    server.wait_for(f"Processing {text}: \\255.server.example", since=mark)
    assert up.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "why, parts, found",
    [
        ("a label holding a dot matches the stored \\.", [b"a.b"], '"dot inside"'),
        ("two labels never match one label holding a dot", [b"a", b"b"], None),
        ("a label holding a backslash matches the stored \\\\", [b"back\\slash"],
         '"backslash inside"'),
        ("the backslash is no escape in the question", [b"back\\\\slash"], None),
    ],
)
def test_names_compare_label_by_label(guarded, transport, why, parts, found):
    server, _ = guarded
    name = dns.name.Name(parts + [b"server", b"example", b""])
    r = server.query(make_query(name, "TXT"), transport)
    if found is None:
        assert r.rcode() == dns.rcode.NXDOMAIN, why
        assert r.answer == []
    else:
        assert r.rcode() == dns.rcode.NOERROR, why
        assert [rr.to_text() for rrset in r.answer for rr in rrset] == [found]
        assert r.answer[0].name == name


@pytest.mark.parametrize(
    "label, shown",
    [
        (b"\x1b[2J", "\\027[2J"),
        (b"nul\x00byte", "nul\\000byte"),
        (b"two words", "two\\032words"),
        (b"line\nbreak", "line\\010break"),
        (b"dot.inside", "dot\\.inside"),
        (b"caf\xc3\xa9", "caf\xe9"),
        (b"\xc3", "\\195"),
    ],
)
def test_logged_names_escape_bytes_that_would_not_read_back(guarded, label, shown):
    server, _ = guarded
    mark = server.mark()
    wire = header() + question(labels(label, b"server", b"example"))
    reply = exchange_raw(wire, "udp", server.host, server.port)
    assert rcode_of(reply) == dns.rcode.NXDOMAIN
    line = server.wait_for("Processing query for domain: ", since=mark)
    # The name as shown, then its type, the transport and the client.
    head, _, client = line.rpartition(" udp 127.0.0.1:")
    assert head.endswith(f"Processing query for domain: {shown}.server.example A"), line
    assert client.isdigit(), line


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "why, counts, records",
    [
        ("two OPT records", (0, 0, 2), OPT + OPT),
        ("an OPT record in the answer section", (1, 0, 0), OPT),
        ("an OPT record in the authority section", (0, 1, 0), OPT),
    ],
)
def test_misplaced_opt_records_get_formerr(guarded, transport, why, counts, records):
    server, up = guarded
    an, ns, ar = counts
    wire = header(an=an, ns=ns, ar=ar) + question(labels(b"www", b"server", b"example")) + records
    reply = exchange_raw(wire, transport, server.host, server.port)
    assert rcode_of(reply) == dns.rcode.FORMERR, why
    assert len(reply) == 12, why
    assert up.received == []


# -- upstream replies --------------------------------------------------------------------


@pytest.fixture
def two_upstreams(start_server, fake_upstream):
    a = fake_upstream(answer_ip=A_IP)
    b = fake_upstream(answer_ip=B_IP)
    server = start_server(env={"DNS_FORWARDERS": f"{a.address},{b.address}"})
    return server, a, b


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "mode, cause",
    [
        ("opcode_update", "an opcode other than QUERY"),
        ("opt_in_answer", "a misplaced OPT record"),
        ("two_opts", "a misplaced OPT record"),
    ],
)
def test_unfit_upstream_reply_fails_the_attempt(two_upstreams, transport, mode, cause):
    server, a, b = two_upstreams
    a.reset(udp_mode=mode)
    mark = server.mark()
    q = make_query(f"{mode}.example.org", "A")
    r = server.query(q, transport, timeout=FORWARD_TIMEOUT)
    assert r.rcode() == dns.rcode.NOERROR
    assert [rr.to_text() for rrset in r.answer for rr in rrset] == [B_IP]
    assert a.transports_seen() == ["udp"]
    line = server.wait_for(f"Resolver {a.address}: 1 failed attempts", since=mark)
    assert f"Upstream reply has {cause}" in line
    assert "WARN  orvik_dns_server::dns]" in line


def test_upstream_faults_logged_once_per_resolver_every_ten_seconds(two_upstreams):
    server, a, b = two_upstreams
    a.reset(udp_mode="opcode_update")
    mark = server.mark()
    for i in range(5):
        r = server.query(make_query(f"many{i}.example.org", "A"), "udp", timeout=FORWARD_TIMEOUT)
        assert [rr.to_text() for rrset in r.answer for rr in rrset] == [B_IP]
    server.mark()
    assert len(server.find(f"Resolver {a.address}: ", since=mark)) == 1
    assert server.find(f"Resolver {b.address}: ", since=mark) == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_relayed_reply_carries_the_question_as_the_client_sent_it(two_upstreams, transport):
    server, a, b = two_upstreams
    # The upstream answers with the name in upper case; resolvers that randomise letter case
    # (DNS 0x20) compare the question byte for byte.
    a.reset(udp_mode="case_changed")
    q = make_query("MiXeD.Example.ORG", "A")
    wire = q.to_wire()
    reply = exchange_raw(wire, transport, server.host, server.port, timeout=FORWARD_TIMEOUT)
    qlen = len(q.question[0].name.to_wire()) + 4
    assert reply[12 : 12 + qlen] == wire[12 : 12 + qlen]
    assert a.sent and a.sent[0][1][12 : 12 + qlen] != wire[12 : 12 + qlen]
    r = dns.message.from_wire(reply)
    assert [rr.to_text() for rrset in r.answer for rr in rrset] == [A_IP]
    assert b.received == []


# -- bounds under a low descriptor limit -------------------------------------------------

# With 256 descriptors: 192 left after the reserve of 64, half of them for TCP connections
# (96), 64 per client, and the rest for forwards (96).
LOW_LIMIT = 256


def idle_connection(server, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(QUERY_TIMEOUT)
    s.bind((source, 0))
    s.connect((server.host, server.port))
    return s


def answered(sock, name="www.server.example"):
    """One query on the connection; whether its answer came."""
    try:
        sock.sendall(tcp_frame(make_query(name, "A").to_wire()))
        head = recv_exact(sock, 2)
        if len(head) < 2:
            return False
        return len(recv_exact(sock, struct.unpack("!H", head)[0])) > 0
    except OSError:
        return False


def closed_by_server(sock, within=2.0):
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_client_over_its_bound_has_the_new_connection_closed(start_server):
    server = start_server(
        env={"DNS_AUTHORITATIVE": "1", "DNS_TCP_MAX_PER_CLIENT": "4"}, rows=ZONE, nofile=LOW_LIMIT
    )
    conns = [idle_connection(server, "127.0.0.2") for _ in range(4)]
    try:
        # Answered, so admitted: the loops accept in no set order across them.
        for c in conns:
            assert answered(c)
        extra = idle_connection(server, "127.0.0.2")
        conns.append(extra)
        assert closed_by_server(extra)
        # The client's own connections and other clients go on.
        assert answered(conns[0])
        other = idle_connection(server, "127.0.0.3")
        conns.append(other)
        assert answered(other)
    finally:
        for c in conns:
            c.close()


def test_held_open_connections_cannot_lock_new_clients_out(start_server):
    server = start_server(env={"DNS_AUTHORITATIVE": "1"}, rows=ZONE, nofile=LOW_LIMIT)
    mark = server.mark()
    conns = []
    try:
        # 96 connections from two addresses (64 is the bound per client), each asks once and
        # then holds the connection; the first of them has been idle longest.
        for i in range(96):
            c = idle_connection(server, "127.0.0.2" if i < 64 else "127.0.0.3")
            conns.append(c)
            assert answered(c), f"connection {i}"
        newcomer = idle_connection(server, "127.0.0.4")
        conns.append(newcomer)
        assert answered(newcomer)
        assert closed_by_server(conns[0])
        # The one that asked most recently is still there.
        assert answered(conns[95])
        server.wait_for("TCP connections at their limit (96 in all, 64 per client)", since=mark)
        assert server.find("TCP connection error", since=mark) == []
        # UDP never depended on any of it.
        assert server.query(make_query("www.server.example", "A"), "udp").answer
    finally:
        for c in conns:
            c.close()


def test_forward_bound_follows_the_descriptor_limit(start_server, fake_upstream):
    up = fake_upstream()
    up.reset(udp_mode="silent", tcp_mode="silent")
    server = start_server(env={"DNS_FORWARDERS": up.address}, nofile=LOW_LIMIT)
    mark = server.mark()
    socks = []
    try:
        for i in range(120):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.sendto(make_query(f"silent{i}.example.org", "A").to_wire(), (server.host, server.port))
            socks.append(s)
        line = server.wait_for("Forwarding limit of ", since=mark, timeout=5)
        assert "Forwarding limit of 96 reached" in line
    finally:
        for s in socks:
            s.close()


def test_forward_bound_set_above_the_limit_is_lowered(start_server):
    server = start_server(env={"DNS_MAX_FORWARDS": "1000"}, nofile=LOW_LIMIT)
    server.wait_for(
        "WARN  orvik_dns_server::config] DNS_MAX_FORWARDS of 1000 lowered to 96: the descriptor "
        "limit of 256 leaves no more"
    )
