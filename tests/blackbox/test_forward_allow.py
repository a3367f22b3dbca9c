"""Who may have queries forwarded (DNS_FORWARD_ALLOW). The server listens on 127.0.0.1 and
forwards for that address alone; a second loopback address, 127.0.0.2, stands for a client
outside the list. What the server answers itself is answered to every client."""

import socket

import dns.flags
import dns.query
import dns.rcode
import pytest

from conftest import (
    FORWARD_TIMEOUT,
    QUERY_TIMEOUT,
    STOP_TIMEOUT,
    TRANSPORTS,
    FakeUpstream,
    Server,
    assert_header,
    make_query,
    rrsets,
    running_server,
)

ALLOWED = "127.0.0.1"
OUTSIDE = "127.0.0.2"
UPSTREAM_IP = "198.51.100.7"

SOA = "ns1.allow.test. hostmaster.allow.test. 1 3600 600 86400 300"
ROWS = [
    ("allow.test", "SOA", SOA, 3600),
    ("allow.test", "NS", "ns1.allow.test.", 3600),
    ("www.allow.test", "A", "192.0.2.20", 300),
    ("alias.allow.test", "CNAME", "www.allow.test", 300),
    ("away.allow.test", "CNAME", "www.elsewhere.example", 300),
]


def query_from(source, q, transport, port, timeout=QUERY_TIMEOUT):
    if transport == "udp":
        return dns.query.udp(q, ALLOWED, port=port, timeout=timeout, source=source)
    return dns.query.tcp(q, ALLOWED, port=port, timeout=timeout, source=source)


@pytest.fixture(scope="module")
def upstream():
    fake = FakeUpstream(answer_ip=UPSTREAM_IP)
    yield fake
    fake.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory, upstream):
    workdir = tmp_path_factory.mktemp("forward-allow")
    env = {
        "DNS_AUTHORITATIVE": "1",
        "DNS_FORWARDERS": upstream.address,
        "DNS_FORWARD_ALLOW": ALLOWED,
    }
    with running_server(workdir, env=env, rows=ROWS) as srv:
        yield srv


@pytest.fixture(autouse=True)
def fresh_upstream(upstream):
    upstream.reset()


def ask(server, source, name, rtype, transport, **kw):
    q = make_query(name, rtype, **kw)
    return q, query_from(source, q, transport, server.port, timeout=FORWARD_TIMEOUT)


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("payload", [None, 1232], ids=["no-opt", "opt"])
def test_outside_client_is_refused_and_nothing_goes_upstream(server, upstream, transport, payload):
    mark = server.mark()
    q, reply = ask(server, OUTSIDE, "www.example.org", "A", transport, payload=payload)
    # RFC 1035 4.1.1: refused for policy; no recursion is offered to this client.
    assert_header(reply, q, "REFUSED", {"QR", "RD"})
    assert reply.answer == [] and reply.authority == []
    assert reply.edns == (-1 if payload is None else 0)
    assert upstream.received == []
    assert server.find("Forwarding query to resolver", since=mark) == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_listed_client_is_forwarded_with_ra(server, upstream, transport):
    q, reply = ask(server, ALLOWED, "www.example.org", "A", transport)
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
    assert rrsets(reply.answer) == [("www.example.org.", 300, "A", [UPSTREAM_IP])]
    assert upstream.transports_seen() == ["udp"]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, answer",
    [
        ("www.allow.test", "A", "NOERROR", [("www.allow.test.", 300, "A", ["192.0.2.20"])]),
        ("www.allow.test", "MX", "NOERROR", []),
        ("nothere.allow.test", "A", "NXDOMAIN", []),
        ("alias.allow.test", "A", "NOERROR",
         [("alias.allow.test.", 300, "CNAME", ["www.allow.test."]),
          ("www.allow.test.", 300, "A", ["192.0.2.20"])]),
    ],
    ids=["stored", "nodata", "nxdomain", "chain-inside"],
)
def test_stored_names_are_answered_to_every_client(server, upstream, transport, name, rtype, rcode,
                                                   answer):
    for source, ra in ((OUTSIDE, set()), (ALLOWED, {"RA"})):
        q, reply = ask(server, source, name, rtype, transport)
        assert_header(reply, q, rcode, {"QR", "AA", "RD"} | ra)
        assert rrsets(reply.answer) == answer
    assert upstream.received == []


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_chain_leaving_the_zones_stops_at_the_store_for_an_outside_client(server, upstream,
                                                                          transport):
    chain = [("away.allow.test.", 300, "CNAME", ["www.elsewhere.example."])]
    q, reply = ask(server, OUTSIDE, "away.allow.test", "A", transport)
    # As a chain that leaves the held zones without recursion desired is answered.
    assert_header(reply, q, "NOERROR", {"QR", "AA", "RD"})
    assert rrsets(reply.answer) == chain
    assert reply.authority == []
    assert upstream.received == []

    q, reply = ask(server, ALLOWED, "away.allow.test", "A", transport)
    assert_header(reply, q, "NOERROR", {"QR", "AA", "RD", "RA"})
    assert rrsets(reply.answer) == chain + [("www.elsewhere.example.", 300, "A", [UPSTREAM_IP])]
    assert [(n, t) for _, n, t in upstream.questions_seen()] == [("www.elsewhere.example.", "A")]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_ds_of_a_zone_not_held_is_never_answered_from_the_configuration(server, upstream,
                                                                        transport):
    # The built-in DS names server.example, which this store does not hold.
    q, reply = ask(server, OUTSIDE, "server.example", "DS", transport)
    assert_header(reply, q, "REFUSED", {"QR", "RD"})
    assert upstream.received == []
    q, reply = ask(server, ALLOWED, "server.example", "DS", transport)
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})
    assert reply.answer == []
    assert [(n, t) for _, n, t in upstream.questions_seen()] == [("server.example.", "DS")]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_configured_ds_of_a_held_zone_is_answered_to_every_client(start_server, transport):
    # The seeded zone is server.example, the zone the built-in DS names.
    server = start_server(env={"DNS_FORWARDERS": "127.0.0.1:9", "DNS_FORWARD_ALLOW": ALLOWED})
    for source, ra in ((OUTSIDE, set()), (ALLOWED, {"RA"})):
        q = make_query("server.example", "DS")
        reply = query_from(source, q, transport, server.port)
        assert_header(reply, q, "NOERROR", {"QR", "AA", "RD"} | ra)
        assert [rs[2] for rs in rrsets(reply.answer)] == ["DS"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_no_forwarders_refuses_listed_clients_too(start_server, transport):
    server = start_server(env={"DNS_FORWARDERS": "", "DNS_FORWARD_ALLOW": ALLOWED})
    q = make_query("www.example.org", "A")
    reply = query_from(ALLOWED, q, transport, server.port)
    assert_header(reply, q, "REFUSED", {"QR", "RD"})


def test_any_forwards_for_every_client_and_warns(start_server, fake_upstream):
    fake = fake_upstream(answer_ip=UPSTREAM_IP)
    server = start_server(env={"DNS_FORWARDERS": fake.address, "DNS_FORWARD_ALLOW": "any"})
    warns = server.find("WARN  orvik_dns_server::config] DNS_FORWARD_ALLOW=any: ")
    assert len(warns) == 1 and "open resolver" in warns[0], server.text()
    for transport in TRANSPORTS:
        q = make_query("www.example.org", "A")
        reply = query_from(OUTSIDE, q, transport, server.port, timeout=FORWARD_TIMEOUT)
        assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})


def test_empty_list_forwards_for_nobody(start_server, fake_upstream):
    fake = fake_upstream()
    server = start_server(env={"DNS_FORWARDERS": fake.address, "DNS_FORWARD_ALLOW": ""})
    for transport in TRANSPORTS:
        q = make_query("www.example.org", "A")
        reply = query_from(ALLOWED, q, transport, server.port)
        assert_header(reply, q, "REFUSED", {"QR", "RD"})
    assert fake.received == []


def test_default_list_holds_loopback(start_server, fake_upstream):
    fake = fake_upstream(answer_ip=UPSTREAM_IP)
    server = start_server(env={"DNS_FORWARDERS": fake.address, "DNS_FORWARD_ALLOW": None})
    assert server.find("open resolver") == []
    q = make_query("www.example.org", "A")
    reply = query_from(OUTSIDE, q, "udp", server.port, timeout=FORWARD_TIMEOUT)
    assert_header(reply, q, "NOERROR", {"QR", "RD", "RA"})


BAD_LISTS = [
    ("10.0.0.0/8, localhost", "localhost"),
    ("10.0.0.0/33", "10.0.0.0/33"),
    ("192.0.2.1,,192.0.2.2", ""),
    ("anybody", "anybody"),
]


@pytest.mark.parametrize("value, piece", BAD_LISTS, ids=[v for v, _ in BAD_LISTS])
def test_unusable_piece_stops_start_up_naming_it(tmp_path, value, piece):
    server = Server(tmp_path, env={"DNS_FORWARD_ALLOW": value})
    server.start(ready=None)
    assert server.wait_exit(timeout=STOP_TIMEOUT) == 1
    lines = server.lines_since()
    expected = (
        f'ERROR orvik_dns_server::config] DNS_FORWARD_ALLOW="{value}": "{piece}" is not an '
        "address, addr/len, any or empty"
    )
    assert any(expected in line for line in lines), "\n".join(lines)
    assert lines[-1] == 'Error: Config("Invalid DNS_FORWARD_ALLOW")', "\n".join(lines)
    assert not any("listening on" in line for line in lines), "\n".join(lines)
    # No socket was opened.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", server.port))
    server.assert_no_sanitizer_report()
