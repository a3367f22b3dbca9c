"""Forwarding to upstream resolvers, against fake resolvers on loopback that the tests steer.
The server runs in non-authoritative mode, so every name it cannot answer goes upstream."""

import socket
import time

import dns.flags
import dns.message
import dns.rcode
import pytest

from conftest import (
    BOGUS_ADDRESS,
    FORWARD_TIMEOUT,
    TRANSPORTS,
    FakeUpstream,
    assert_header,
    exchange_raw,
    ipv6_loopback_available,
    make_query,
    rrsets,
    running_server,
)

A_IP = "198.51.100.1"
B_IP = "198.51.100.2"
FORWARDING = "INFO  orvik_dns_server::dns] Forwarding query to resolver: "
RECEIVED = "INFO  orvik_dns_server::dns] Received response from resolver: "


@pytest.fixture(scope="module")
def upstreams():
    a = FakeUpstream(answer_ip=A_IP)
    b = FakeUpstream(answer_ip=B_IP)
    yield a, b
    a.close()
    b.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory, upstreams):
    a, b = upstreams
    workdir = tmp_path_factory.mktemp("forwarding")
    with running_server(workdir, env={"DNS_FORWARDERS": f"{a.address} , {b.address}"}) as srv:
        yield srv


@pytest.fixture(autouse=True)
def fresh_upstreams(upstreams):
    for fake in upstreams:
        fake.reset()


def addresses(reply):
    return sorted(rd.to_text() for rrset in reply.answer for rd in rrset)


def ask(server, name, transport, rtype="A", **kw):
    q = make_query(name, rtype, **kw)
    return q, server.query(q, transport, timeout=FORWARD_TIMEOUT)


def test_each_upstream_query_has_its_own_port_and_id(server, upstreams):
    # RFC 5452 10: a source port and an ID that an off-path attacker cannot guess, each new.
    a, _ = upstreams
    for i in range(16):
        _, reply = ask(server, f"port-{i}.example.org", "udp")
        assert reply.rcode() == dns.rcode.NOERROR
    with a.lock:
        ports = [port for _, port in a.udp_sources]
        ids = [int.from_bytes(wire[:2], "big") for _, wire in a.received]
    assert len(ports) == 16
    # Two random draws may meet now and then; a reused socket or a fixed ID gives one value.
    assert len(set(ports)) >= 15
    assert len(set(ids)) >= 15
    steps = {later - earlier for earlier, later in zip(ports, ports[1:])}
    assert steps != {1}, "ports taken in sequence are guessable"


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_first_resolver_answers_and_reply_is_relayed(server, upstreams, transport):
    a, b = upstreams
    mark = server.mark()
    q = make_query("fwd.example.org", "A", qid=0x1234, payload=1232)
    wire = q.to_wire()
    reply = exchange_raw(wire, transport, server.host, server.port, timeout=FORWARD_TIMEOUT)
    # The query goes upstream unchanged but for its ID ...
    assert len(a.received) == 1
    sent_transport, upstream_query = a.received[0]
    assert sent_transport == "udp"
    assert upstream_query[2:] == wire[2:]
    # ... and the reply comes back byte for byte with the client's ID.
    assert reply[:2] == wire[:2]
    assert reply[2:] == a.sent[0][1][2:]
    assert b.received == []
    server.wait_for(RECEIVED + a.address, since=mark)
    assert server.find(FORWARDING, since=mark) == [server.find(FORWARDING + a.address, since=mark)[0]]
    assert len(server.find(RECEIVED, since=mark)) == 1


def test_upstream_query_carries_a_fresh_id(server, upstreams):
    a, _ = upstreams
    client_ids = [0x1234, 0xBEEF, 0x0001]
    for qid in client_ids:
        q = make_query(f"id{qid}.example.org", "A", qid=qid)
        reply = server.query(q, "udp", timeout=FORWARD_TIMEOUT)
        assert reply.id == qid
        assert addresses(reply) == [A_IP]
    upstream_ids = [int.from_bytes(w[:2], "big") for _, w in a.received]
    assert len(upstream_ids) == 3
    assert upstream_ids != client_ids


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_silent_first_resolver_then_second(server, upstreams, transport):
    a, b = upstreams
    a.reset(udp_mode="silent")
    mark = server.mark()
    _, reply = ask(server, "silent.example.org", transport)
    assert addresses(reply) == [B_IP]
    assert a.transports_seen() == ["udp"]
    assert b.transports_seen() == ["udp"]
    server.wait_for(RECEIVED + b.address, since=mark)
    assert server.find(FORWARDING, since=mark) == [
        server.find(FORWARDING + a.address, since=mark)[0],
        server.find(FORWARDING + b.address, since=mark)[0],
    ]
    assert server.find(RECEIVED, since=mark) == [server.find(RECEIVED + b.address, since=mark)[0]]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("kind", ["wrong_id", "wrong_source", "wrong_name", "wrong_type", "not_response"])
def test_unmatched_reply_is_dropped_and_wait_goes_on(server, upstreams, transport, kind):
    a, b = upstreams
    a.reset(udp_mode=kind)
    q, reply = ask(server, "bogus-target.example.org", transport)
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
    assert addresses(reply) == [A_IP], f"the {kind} reply ({BOGUS_ADDRESS}) was taken"
    assert a.transports_seen() == ["udp"]
    assert b.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_only_the_name_is_compared_without_case(server, upstreams, transport):
    a, b = upstreams
    a.reset(udp_mode="type_case")
    q, reply = ask(server, "https-target.example.org", transport, rtype="HTTPS")
    assert reply.question[0].rdtype == 65
    assert addresses(reply) == [], f"the reply for type 97 ({BOGUS_ADDRESS}) was taken"
    assert b.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_question_name_compared_without_case(server, upstreams, transport):
    a, b = upstreams
    a.reset(udp_mode="case_changed")
    _, reply = ask(server, "mixed.example.org", transport)
    assert addresses(reply) == [A_IP]
    assert b.received == []


def test_truncated_udp_reply_reasked_over_tcp_for_tcp_client(server, upstreams):
    a, b = upstreams
    a.reset(udp_mode="tc")
    q, reply = ask(server, "big.example.org", "tcp")
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
    assert addresses(reply) == [A_IP]
    assert a.transports_seen() == ["udp", "tcp"]
    assert b.received == []


def test_truncated_udp_reply_relayed_to_udp_client(server, upstreams):
    a, b = upstreams
    a.reset(udp_mode="tc")
    q, reply = ask(server, "big.example.org", "udp")
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA", "TC"})
    assert reply.answer == []
    assert b.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("first_tcp", ["one_byte", "wrong_id"])
def test_failed_tcp_attempt_moves_to_next_resolver(server, upstreams, transport, first_tcp):
    a, b = upstreams
    a.reset(udp_mode="silent", tcp_mode=first_tcp)
    b.reset(udp_mode="silent")
    mark = server.mark()
    _, reply = ask(server, "tcp-only.example.org", transport)
    assert addresses(reply) == [B_IP]
    assert a.transports_seen() == ["udp", "tcp"]
    assert b.transports_seen() == ["udp", "tcp"]
    assert len(server.find(FORWARDING, since=mark)) == 2
    assert server.find(RECEIVED, since=mark) == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_every_attempt_failing_gives_servfail(server, upstreams, transport):
    a, b = upstreams
    for fake in (a, b):
        fake.reset(udp_mode="silent", tcp_mode="close")
    q, reply = ask(server, "unreachable.example.org", transport, payload=1232)
    assert_header(reply, q, "SERVFAIL", {"QR", "RD", "RA"})
    assert reply.answer == [] and reply.authority == []
    assert (reply.edns, reply.payload) == (0, 1232)
    assert a.transports_seen() == ["udp", "tcp"]
    assert b.transports_seen() == ["udp", "tcp"]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("payload, whole", [(None, False), (4096, True)], ids=["no-opt", "opt-4096"])
def test_large_relayed_reply_fits_the_client(server, upstreams, transport, payload, whole):
    a, _ = upstreams
    a.reset(records=40)
    q, reply = ask(server, "many.example.org", transport, payload=payload)
    if transport == "udp" and not whole:
        assert_header(reply, q, "NOERROR", {"QR", "RD", "RA", "TC"})
        assert reply.answer == []
    else:
        assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
        assert len(addresses(reply)) == 40


# The seeded SOA row: TTL 3600, below its MINIMUM (RFC 2308 5).
ZONE_AUTHORITY = [
    ("server.example.", 3600, "SOA",
     ["ns1.server.example. hostmaster.server.example. 1 10800 3600 604800 86400"]),
    ("server.example.", 600, "NS", ["ns1.server.example.", "ns2.server.example."]),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, flags, answer, authority",
    [
        # The authority for its zones in either mode: AA on answers and NODATA alike.
        ("www.server.example", "AAAA", "NOERROR", {"QR", "AA", "RD", "RA"}, [], ZONE_AUTHORITY),
        ("server.example", "SRV", "NOERROR", {"QR", "AA", "RD", "RA"}, [], ZONE_AUTHORITY),
        ("www.server.example", "DS", "NOERROR", {"QR", "AA", "RD", "RA"}, [], ZONE_AUTHORITY),
        ("www.server.example", "A", "NOERROR", {"QR", "AA", "RD", "RA"},
         [("www.server.example.", 3600, "A", ["192.0.2.1"])], []),
    ],
    ids=["nodata-aaaa", "nodata-srv", "nodata-ds", "stored-a"],
)
def test_existing_names_are_never_forwarded(server, upstreams, transport, name, rtype, rcode, flags,
                                            answer, authority):
    q = make_query(name, rtype)
    reply = server.query(q, transport)
    assert_header(reply, q, rcode, flags)
    assert rrsets(reply.answer) == answer
    assert rrsets(reply.authority) == authority
    assert all(fake.received == [] for fake in upstreams)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_missing_name_in_held_zone_is_forwarded(server, upstreams, transport):
    a, _ = upstreams
    _, reply = ask(server, "nothere.server.example", transport)
    assert addresses(reply) == [A_IP]
    assert a.transports_seen() == ["udp"]


def test_slow_forward_does_not_hold_up_other_queries(server, upstreams):
    a, _ = upstreams
    a.reset(udp_mode="silent")
    slow = make_query("slow.example.org", "A")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(FORWARD_TIMEOUT)
        s.sendto(slow.to_wire(), (server.host, server.port))
        # The first resolver stays silent for its whole time limit; meanwhile the store answers.
        local = server.query(make_query("www.server.example", "A"), "udp")
        assert addresses(local) == ["192.0.2.1"]
        s.setblocking(False)
        with pytest.raises(BlockingIOError):
            s.recv(65535)
        s.setblocking(True)
        s.settimeout(FORWARD_TIMEOUT)
        reply = dns.message.from_wire(s.recv(65535))
    assert reply.id == slow.id
    assert addresses(reply) == [B_IP]



def test_each_wait_on_a_silent_resolver_ends_at_its_own_deadline(server, upstreams):
    """Two waits started half a second apart (from one socket, so on one loop) each end about 2 s
    after their own query: the later one is neither ended with the first nor left to a deadline
    set later."""
    a, _ = upstreams
    a.reset(udp_mode="silent")
    queries = [make_query(f"deadline-{i}.example.org", "A") for i in range(2)]
    for i, q in enumerate(queries):
        q.id = 0x5100 + i
    sent = {}
    waited = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(FORWARD_TIMEOUT)
        for i, q in enumerate(queries):
            if i:
                time.sleep(0.5)
            s.sendto(q.to_wire(), (server.host, server.port))
            sent[q.id] = time.monotonic()
        for _ in queries:
            reply = dns.message.from_wire(s.recv(65535))
            waited[reply.id] = time.monotonic() - sent[reply.id]
            assert addresses(reply) == [B_IP]
    assert sorted(waited) == sorted(sent)
    # The UDP attempt's limit is 2 s; the margins leave room for a loaded machine.
    assert all(1.8 < w < 3.0 for w in waited.values()), waited

# -- other forwarder lists ------------------------------------------------------------------


@pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_ipv6_resolver(start_server, fake_upstream, transport):
    fake = fake_upstream(host="::1", answer_ip="198.51.100.6")
    server = start_server(env={"DNS_FORWARDERS": fake.address})
    mark = server.mark()
    q = make_query("six.example.org", "A")
    reply = server.query(q, transport, timeout=FORWARD_TIMEOUT)
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
    assert addresses(reply) == ["198.51.100.6"]
    assert fake.transports_seen() == ["udp"]
    server.wait_for(RECEIVED + f"[::1]:{fake.port}", since=mark)
    assert server.find(FORWARDING + f"[::1]:{fake.port}", since=mark)


@pytest.fixture(scope="module")
def no_forwarders(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("no-forwarders")
    with running_server(workdir, env={"DNS_FORWARDERS": ""}) as srv:
        yield srv


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [True, False], ids=["rd", "no-rd"])
@pytest.mark.parametrize("payload", [None, 1232], ids=["no-opt", "opt"])
def test_no_forwarders_gives_refused(no_forwarders, transport, rd, payload):
    mark = no_forwarders.mark()
    q = make_query("nowhere.example.org", "A", rd=rd, payload=payload)
    reply = no_forwarders.query(q, transport)
    # Nothing failed: the server will not recurse (RFC 1035 4.1.1). No recursion offered: RA clear.
    assert_header(reply, q, "REFUSED", {"QR"} | ({"RD"} if rd else set()))
    assert reply.answer == [] and reply.authority == [] and reply.additional == []
    assert reply.edns == (-1 if payload is None else 0)
    assert no_forwarders.find("Forwarding query to resolver", since=mark) == []


# -- a bound on waiting forwards ------------------------------------------------------------


def test_forwards_beyond_the_limit_get_servfail_at_once(start_server, fake_upstream):
    fake = fake_upstream()
    fake.reset(udp_mode="silent", tcp_mode="silent")
    server = start_server(env={"DNS_FORWARDERS": fake.address, "DNS_MAX_FORWARDS": "2"})
    names = [f"wait{i}.example.org." for i in range(10)]
    queries = [make_query(name, "A") for name in names]
    sockets = []
    try:
        for q in queries:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(s)
            s.sendto(q.to_wire(), (server.host, server.port))
        # Two wait on the silent upstream; the store still answers meanwhile.
        local = server.query(make_query("www.server.example", "A"), "udp")
        assert addresses(local) == ["192.0.2.1"]
        replies = []
        for s in sockets:
            s.settimeout(FORWARD_TIMEOUT)
            replies.append(dns.message.from_wire(s.recv(65535)))
    finally:
        for s in sockets:
            s.close()
    assert [r.id for r in replies] == [q.id for q in queries]
    assert all(r.rcode() == dns.rcode.SERVFAIL for r in replies)
    # Those over the limit never reached the upstream: they were answered without waiting.
    reached = {name for _, name, _ in fake.questions_seen()}
    assert len(reached) <= 2, reached
    assert len(set(names) - reached) >= 8
