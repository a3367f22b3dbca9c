"""The UDP and TCP front ends: which messages are answered at all, framing, time limits and
truncation of UDP replies."""

import re
import socket
import struct
import time

import dns.edns
import dns.exception
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import pytest

from conftest import (
    QUERY_TIMEOUT,
    TRANSPORTS,
    make_query,
    rrsets,
    running_server,
    sanitizer_build,
    split_frames,
    tcp_frame,
    tcp_send_raw,
)

LONG_TEXT = "".join(chr(ord("a") + i % 26) for i in range(600))
MID_TEXT = "m" * 350


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("frontends")
    env = {"DNS_AUTHORITATIVE": "1", "DNS_LOG": "debug"}
    with running_server(workdir, env=env) as srv:
        srv.add_rows(
            [
                ("long.server.example", "TXT", '"' + LONG_TEXT + '"', 60),
                ("mid.server.example", "TXT", MID_TEXT, 60),
            ]
        )
        yield srv


@pytest.fixture(scope="module")
def small_buffer(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("frontends-small")
    env = {"DNS_MAX_PACKET_SIZE": "20", "DNS_DEFAULT_DOMAIN": "ab", "DNS_LOG": "debug"}
    with running_server(workdir, env=env) as srv:
        yield srv


def query_wire(name="www.server.example", rtype="A", qid=0x4242, byte2=None, **kw):
    q = make_query(name, rtype, qid=qid, **kw)
    wire = bytearray(q.to_wire())
    if byte2 is not None:
        wire[2] = byte2(wire[2])
    return bytes(wire)


def udp_no_reply(server, data, log=None, probe_name="www.server.example"):
    """Sends `data`, then a good query from the same socket; only the good query may be
    answered. `log(client_port)` names a line the bad datagram must produce."""
    probe = make_query(probe_name, "A", qid=0x7171)
    assert data[:2] != probe.id.to_bytes(2, "big")
    mark = server.mark()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(QUERY_TIMEOUT)
        s.sendto(data, (server.host, server.port))
        if log:
            server.wait_for(log(s.getsockname()[1]), since=mark)
        s.sendto(probe.to_wire(), (server.host, server.port))
        got = []
        for _ in range(10):
            reply = s.recv(65535)
            got.append(reply)
            if reply[:2] == probe.id.to_bytes(2, "big"):
                break
        # Anything straggling in just after the probe's reply counts too.
        s.settimeout(0.3)
        try:
            got.append(s.recv(65535))
        except socket.timeout:
            pass
    assert any(g[:2] == probe.id.to_bytes(2, "big") for g in got), "probe not answered"
    unexpected = [g for g in got if g[:2] != probe.id.to_bytes(2, "big")]
    assert unexpected == [], f"unexpected UDP replies: {unexpected!r}"


def tcp_exchange(server, data, **kw):
    ports = []
    out = tcp_send_raw(server.host, server.port, data, on_connect=ports.append, **kw)
    return out, ports[0]


# -- messages that get no reply -------------------------------------------------------------


def test_udp_eleven_bytes_no_reply(server):
    udp_no_reply(
        server,
        query_wire()[:11],
        log=lambda port: f"DEBUG orvik_dns_server::handlers] Received malformed query from 127.0.0.1:{port}",
    )


def test_udp_header_only_no_reply(server):
    udp_no_reply(
        server,
        query_wire()[:12],
        log=lambda port: "INFO  orvik_dns_server::handlers] Failed to extract domain from query",
    )


def dropped_line(port):
    # Only the level, target and client are fixed for this line.
    return re.compile(rf"DEBUG orvik_dns_server::handlers\] .*127\.0\.0\.1:{port}$")


@pytest.mark.parametrize("opcode", [0, 1, 4], ids=["query", "iquery", "notify"])
def test_udp_qr_set_no_reply(server, opcode):
    mark = server.mark()
    udp_no_reply(server, query_wire(byte2=lambda b: (b & 0x87) | 0x80 | (opcode << 3)), log=dropped_line)
    assert len(server.find("Processing", since=mark)) == 1  # the probe only


def test_tcp_length_zero_no_reply(server):
    mark = server.mark()
    out, port = tcp_exchange(server, b"\x00\x00")
    assert out == b""
    server.wait_for(
        f"DEBUG orvik_dns_server::handlers] Received malformed TCP query from 127.0.0.1:{port}", since=mark
    )


def test_tcp_short_message_no_reply(server):
    mark = server.mark()
    out, port = tcp_exchange(server, tcp_frame(query_wire()[:11]))
    assert out == b""
    server.wait_for(f"Received malformed TCP query from 127.0.0.1:{port}", since=mark)


def test_tcp_header_only_no_reply(server):
    mark = server.mark()
    out, _ = tcp_exchange(server, tcp_frame(query_wire()[:12]))
    assert out == b""
    server.wait_for("INFO  orvik_dns_server::handlers] Failed to extract domain from TCP query", since=mark)


@pytest.mark.parametrize("opcode", [0, 4], ids=["query", "notify"])
def test_tcp_qr_set_no_reply(server, opcode):
    mark = server.mark()
    out, port = tcp_exchange(server, tcp_frame(query_wire(byte2=lambda b: (b & 0x87) | 0x80 | (opcode << 3))))
    assert out == b""
    server.wait_for(dropped_line(port), since=mark)
    assert server.find("Processing", since=mark) == []


@pytest.mark.parametrize(
    "data",
    [
        b"",
        struct.pack("!H", 300) + query_wire().ljust(100, b"\0")[:100],
        b"\x00",
    ],
    ids=["nothing", "short-frame", "one-length-byte"],
)
def test_tcp_early_end_of_stream(server, data):
    mark = server.mark()
    out, _ = tcp_exchange(server, data, half_close=True)
    assert out == b""
    server.wait_for(
        "WARN  orvik_dns_server::handlers] TCP connection error: I/O error: early eof", since=mark
    )


@pytest.mark.parametrize("data", [b"", struct.pack("!H", 40)], ids=["silent", "length-only"])
def test_tcp_silent_client_is_disconnected(server, data):
    mark = server.mark()
    # The server's read limit is 5 s; the socket bound only keeps the test from hanging.
    out, _ = tcp_exchange(server, data, timeout=15)
    assert out == b""
    server.wait_for("WARN  orvik_dns_server::handlers] TCP connection error: I/O error: ", since=mark)


def test_tcp_two_frames_both_answered_in_order(server):
    first = query_wire(qid=0x1111)
    second = query_wire("mail.server.example", qid=0x2222)
    data = tcp_frame(first) + tcp_frame(second)
    frames = split_frames(tcp_exchange(server, data, half_close=True)[0])
    replies = [dns.message.from_wire(f) for f in frames]
    assert [r.id for r in replies] == [0x1111, 0x2222]
    assert [rrsets(r.answer) for r in replies] == [
        [("www.server.example.", 3600, "A", ["192.0.2.1"])],
        [("mail.server.example.", 3600, "A", ["192.0.2.1"])],
    ]


def test_tcp_length_prefix_matches_reply(server):
    out, _ = tcp_exchange(server, tcp_frame(query_wire(payload=1232)), half_close=True)
    (length,) = struct.unpack("!H", out[:2])
    assert length == len(out) - 2
    dns.message.from_wire(out[2:])


# -- NOTIMP ---------------------------------------------------------------------------------


def send(server, wire, transport):
    if transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(QUERY_TIMEOUT)
            s.sendto(wire, (server.host, server.port))
            return s.recv(65535)
    frames = split_frames(tcp_exchange(server, tcp_frame(wire), half_close=True)[0])
    assert len(frames) == 1
    return frames[0]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("rd", [True, False], ids=["rd", "no-rd"])
@pytest.mark.parametrize("opcode", [1, 2, 4, 5], ids=["iquery", "status", "notify", "update"])
def test_non_zero_opcode_gets_notimp(server, transport, rd, opcode):
    mark = server.mark()
    # SOA keeps the question valid as the zone section of an UPDATE too.
    wire = query_wire("server.example", "SOA", rd=rd, byte2=lambda b: (b & 0x87) | (opcode << 3))
    reply = send(server, wire, transport)
    # Bytes are the point: ID, flags and counts exactly, and the question copied unchanged.
    assert reply[:2] == wire[:2]
    # AA stays clear even in authoritative mode: no data is vouched for (RFC 8906 8.1.4).
    assert reply[2] == 0x80 | (opcode << 3) | (0x01 if rd else 0)
    # RA only when forwarders are configured; this server has none.
    assert reply[3] == 0x04
    assert struct.unpack("!HHHH", reply[4:12]) == (1, 0, 0, 0)
    assert reply[12:] == wire[12:]
    msg = dns.message.from_wire(reply)
    assert msg.rcode() == dns.rcode.NOTIMP
    assert msg.opcode() == opcode
    assert not server.find("Processing", since=mark)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_notimp_echoes_opt(server, transport):
    wire = query_wire(payload=1400, do=True, byte2=lambda b: (b & 0x87) | (2 << 3))
    msg = dns.message.from_wire(send(server, wire, transport))
    assert msg.rcode() == dns.rcode.NOTIMP
    # The OPT advertises the server's own size, not the client's.
    assert (msg.edns, msg.payload, bool(msg.ednsflags & dns.flags.DO)) == (0, 1232, True)


# -- receive buffer size ----------------------------------------------------------------------


def forty_byte_query(name, qid):
    q = make_query(name, "A", qid=qid)
    q.use_edns(0, 0, 1232, options=[dns.edns.GenericOption(65001, b"12345")])
    return q.to_wire()


def test_small_buffer_cuts_datagram(small_buffer):
    wire = forty_byte_query("ab", 0x3333)
    assert len(wire) == 40
    # Cut to 20 bytes the query still holds its whole question but no OPT record.
    msg = dns.message.from_wire(send(small_buffer, wire, "udp"))
    assert msg.id == 0x3333
    assert rrsets(msg.answer) == [("ab.", 3600, "A", ["192.0.2.1"])]
    assert msg.edns == -1
    # TCP is not bound by the UDP buffer.
    msg = dns.message.from_wire(send(small_buffer, wire, "tcp"))
    assert rrsets(msg.answer) == [("ab.", 3600, "A", ["192.0.2.1"])]
    assert (msg.edns, msg.payload) == (0, 1232)


def test_small_buffer_cut_name_gets_no_reply(small_buffer):
    wire = query_wire("mail.ab", qid=0x3434)
    assert len(wire) > 20
    udp_no_reply(
        small_buffer, wire, log=lambda port: "Failed to extract domain from query", probe_name="ab"
    )


# -- truncation -------------------------------------------------------------------------------

# (id, name, payload or None, truncated)
TRUNCATION_CASES = [
    ("600-no-opt", "long.server.example", None, True),
    ("600-opt-512", "long.server.example", 512, True),
    ("600-opt-1232", "long.server.example", 1232, False),
    ("400-opt-300", "mid.server.example", 300, False),
    ("400-no-opt", "mid.server.example", None, False),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, payload, truncated", [c[1:] for c in TRUNCATION_CASES], ids=[c[0] for c in TRUNCATION_CASES]
)
def test_udp_reply_fits_the_client(server, transport, name, payload, truncated):
    wire = query_wire(name, "TXT", qid=0x5151, payload=payload)
    reply = send(server, wire, transport)
    msg = dns.message.from_wire(reply)
    assert msg.id == 0x5151
    assert msg.rcode() == dns.rcode.NOERROR
    assert len(msg.question) == 1 and msg.question[0].name.to_text() == name + "."
    assert msg.edns == (-1 if payload is None else 0)
    if payload is not None:
        assert msg.payload == 1232
    if transport == "udp" and truncated:
        assert msg.flags & dns.flags.TC
        assert struct.unpack("!HH", reply[6:10]) == (0, 0)
        assert len(reply) <= max(512, payload or 512)
        assert msg.answer == [] and msg.authority == []
    else:
        assert not msg.flags & dns.flags.TC
        (txt,) = list(msg.answer[0])
        assert b"".join(txt.strings).decode() == (LONG_TEXT if name.startswith("long") else MID_TEXT)
        if transport == "udp":
            assert len(reply) <= max(512, payload or 512)


# -- running out of descriptors ---------------------------------------------------------------


@pytest.mark.skipif(
    sanitizer_build(),
    reason="with no descriptor left the sanitizer runtime cannot open the pipe it checks vptrs with",
)
def test_out_of_descriptors_keeps_udp_serving(start_server):
    # Connection bounds set above what the descriptors allow: accepting itself must fail.
    unbounded = {"DNS_TCP_MAX_CLIENTS": "65535", "DNS_TCP_MAX_PER_CLIENT": "65535"}
    server = start_server(env={"DNS_AUTHORITATIVE": "1", **unbounded}, nofile=40)
    mark = server.mark()
    conns = []
    try:
        # Silent connections hold the server's descriptors until accepting fails.
        for _ in range(60):
            conns.append(socket.create_connection((server.host, server.port), timeout=QUERY_TIMEOUT))
        server.wait_for("ERROR orvik_dns_server::handlers] TCP accept error: ", since=mark)
        q = make_query("www.server.example", "A")
        reply = server.query(q, "udp")
        assert reply.id == q.id
    finally:
        for c in conns:
            c.close()
    # Once the clients are gone TCP works again.
    answered = None
    for _ in range(50):
        try:
            answered = server.query(make_query("www.server.example", "A"), "tcp", timeout=1)
            break
        except (OSError, dns.exception.Timeout, EOFError):
            time.sleep(0.2)
    assert answered is not None and rrsets(answered.answer) == [
        ("www.server.example.", 3600, "A", ["192.0.2.1"])
    ]
    # At most a line a second, however often accepting fails.
    assert len(server.find("TCP accept error: ", since=mark)) < 30
