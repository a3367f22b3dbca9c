"""Zone transfer: AXFR (RFC 5936) and IXFR (RFC 1995) content and message boundaries, the access
list, TSIG (RFC 8945) and NOTIFY (RFC 1996), against dnspython, kdig and a fake secondary."""

import base64
import os
import contextlib
import socket
import struct
import sqlite3
import subprocess
import threading
import time
import urllib.request

import dns.message
import dns.name
import dns.opcode
import dns.query
import dns.rcode
import dns.rdata
import dns.rdatatype
import dns.rrset
import dns.tsig
import dns.tsigkeyring
import pytest

from conftest import Server, free_port, recv_exact, sanitizer_build, tcp_frame, tcp_frames, udp_send_raw

ZONE = "xfr.test"
SOA = "ns1.xfr.test hostmaster.xfr.test {} 3600 600 86400 300"
SECRET = base64.b64encode(bytes(range(1, 33))).decode()
WRONG_SECRET = base64.b64encode(bytes(range(2, 34))).decode()


def zone_rows(serial=1, extra=()):
    return [
        (ZONE, "SOA", SOA.format(serial), 3600),
        (ZONE, "NS", "ns1.xfr.test", 3600),
        (ZONE, "NS", "ns2.elsewhere.example", 3600),
        (ZONE, "MX", "10 mail.xfr.test", 3600),
        (ZONE, "TXT", '"hello"', 300),
        ("ns1.xfr.test", "A", "192.0.2.53", 3600),
        ("www.xfr.test", "A", "192.0.2.80", 600),
        ("www.xfr.test", "AAAA", "2001:db8::80", 600),
        ("alias.xfr.test", "CNAME", "www.xfr.test", 600),
        ("a.b.xfr.test", "TXT", '"deep"', 600),
        ("_sip._tcp.xfr.test", "SRV", "10 5 5060 sip.xfr.test", 600),
        (ZONE, "CAA", '0 issue "ca.example"', 600),
        # A zone held below: its NS set and the glue at or below it go, nothing else.
        ("sub.xfr.test", "NS", "ns.sub.xfr.test", 3600),
        ("sub.xfr.test", "NS", "ns.other.example", 3600),
        ("sub.xfr.test", "SOA", "ns.sub.xfr.test h.sub.xfr.test 7 3600 600 86400 300", 3600),
        ("sub.xfr.test", "A", "192.0.2.7", 3600),
        ("ns.sub.xfr.test", "A", "192.0.2.77", 3600),
        ("host.sub.xfr.test", "A", "192.0.2.78", 3600),
        # Not in the zone at all.
        ("other.example", "A", "192.0.2.99", 3600),
        *extra,
    ]


EXPECTED = {
    ("xfr.test.", "NS", "ns1.xfr.test."),
    ("xfr.test.", "NS", "ns2.elsewhere.example."),
    ("xfr.test.", "MX", "10 mail.xfr.test."),
    ("xfr.test.", "TXT", '"hello"'),
    ("ns1.xfr.test.", "A", "192.0.2.53"),
    ("www.xfr.test.", "A", "192.0.2.80"),
    ("www.xfr.test.", "AAAA", "2001:db8::80"),
    ("alias.xfr.test.", "CNAME", "www.xfr.test."),
    ("a.b.xfr.test.", "TXT", '"deep"'),
    ("_sip._tcp.xfr.test.", "SRV", "10 5 5060 sip.xfr.test."),
    ("xfr.test.", "CAA", '0 issue "ca.example"'),
    ("sub.xfr.test.", "NS", "ns.sub.xfr.test."),
    ("sub.xfr.test.", "NS", "ns.other.example."),
    ("ns.sub.xfr.test.", "A", "192.0.2.77"),
}


def allow_env(**extra):
    env = {"DNS_TRANSFER_ALLOW": "127.0.0.1", "DNS_AUTHORITATIVE": "1"}
    env.update(extra)
    return env


def records(messages):
    out = []
    for m in messages:
        for rrset in m.answer:
            for rd in rrset:
                out.append((rrset.name.to_text().lower(), dns.rdatatype.to_text(rrset.rdtype), rd.to_text()))
    return out


def xfr_messages(server, rdtype="AXFR", serial=0, keyring=None, keyname=None, zone=ZONE):
    return list(
        dns.query.xfr(
            server.host,
            zone,
            rdtype=rdtype,
            serial=serial,
            port=server.port,
            keyring=keyring,
            keyname=keyname,
            relativize=False,
            lifetime=10,
        )
    )


def soa_serial(record):
    return int(record[2].split()[2])


def keys_file(tmp_path, text):
    """A key file readable by its owner alone, as a secret file should be."""
    path = tmp_path / "tsig.keys"
    path.write_text(text)
    path.chmod(0o600)
    return str(path)


def raw_query(name, rdtype, rdclass="IN", keyring=None, keyname=None, serial=None):
    q = dns.message.make_query(name, rdtype, rdclass=rdclass)
    q.flags = 0
    if serial is not None:
        q.authority.append(
            dns.rrset.from_text(dns.name.from_text(name), 0, "IN", "SOA", f"ns. h. {serial} 0 0 0 0")
        )
    if keyring is not None:
        q.use_tsig(keyring, keyname=keyname)
    return q


def tsig_of(wire):
    """(rcode with the TSIG error's, the TSIG rdata) of a reply, read without checking it."""
    qdcount, an, ns, ar = struct.unpack("!HHHH", wire[4:12])
    offset = 12
    for _ in range(qdcount):
        _, used = dns.name.from_wire(wire, offset)
        offset += used + 4
    found = None
    for _ in range(an + ns + ar):
        _, used = dns.name.from_wire(wire, offset)
        offset += used
        rdtype, rdclass, _, rdlen = struct.unpack("!HHIH", wire[offset : offset + 10])
        offset += 10
        if rdtype == dns.rdatatype.TSIG:
            found = dns.rdata.from_wire(rdclass, rdtype, wire, offset, rdlen)
        offset += rdlen
    return wire[3] & 0x0F, found


def tcp_reply(server, q, count=1):
    frames = tcp_frames(server.host, server.port, tcp_frame(q.to_wire()), count, timeout=5)
    assert frames, "no reply"
    return frames


# -- AXFR ---------------------------------------------------------------------------------


def test_axfr_holds_the_zone_between_two_soas(start_server, tmp_path):
    key = tmp_path / "K.key"
    key.write_text("xfr.test. IN DNSKEY 257 3 8 " + base64.b64encode(bytes(range(64))).decode())
    server = start_server(env=allow_env(DNSSEC_KEY_FILE=str(key)), rows=zone_rows())
    messages = xfr_messages(server)
    recs = records(messages)
    assert recs[0][1] == "SOA" and recs[-1][1] == "SOA"
    assert recs[0] == recs[-1] == ("xfr.test.", "SOA", "ns1.xfr.test. hostmaster.xfr.test. 1 3600 600 86400 300")
    body = recs[1:-1]
    assert len(body) == len(set(body)), "a record sent twice"
    dnskey = [r for r in body if r[1] == "DNSKEY"]
    assert len(dnskey) == 1 and dnskey[0][0] == "xfr.test."
    assert {r for r in body if r[1] != "DNSKEY"} == EXPECTED
    assert messages[0].flags & dns.flags.AA
    server.wait_for(f"AXFR of zone {ZONE} (serial 1) to 127.0.0.1")


def metrics_env(**extra):
    port = free_port()
    return port, allow_env(DNS_METRICS_BIND=f"127.0.0.1:{port}", **extra)


def scrape(port):
    """The transfer and NOTIFY samples of /metrics: {'name{labels}': value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        body = r.read().decode()
    out = {}
    for line in body.splitlines():
        if line.startswith(("orvik_dns_transfers_total", "orvik_dns_notify_")):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def test_transfers_counted_by_kind_and_outcome(start_server):
    port, env = metrics_env()
    server = start_server(env=env, rows=zone_rows(serial=3))
    server.wait_for(f"Metrics listening on 127.0.0.1:{port}")
    xfr_messages(server)  # served
    xfr_messages(server, "IXFR", serial=3)  # served: the SOA alone
    xfr_messages(server, "IXFR", serial=2)  # served: the whole zone
    wire = tcp_reply(server, raw_query("other.example", "AXFR"))[0]  # no such zone here
    assert dns.message.from_wire(wire).rcode() == 9
    wire, _ = udp_send_raw(server.host, server.port, raw_query("nozone.example", "IXFR", serial=1).to_wire())
    assert dns.message.from_wire(wire).rcode() == 9
    got = scrape(port)
    assert got['orvik_dns_transfers_total{kind="axfr",outcome="served"}'] == 1
    assert got['orvik_dns_transfers_total{kind="axfr",outcome="refused"}'] == 1
    assert got['orvik_dns_transfers_total{kind="ixfr",outcome="served"}'] == 2
    assert got['orvik_dns_transfers_total{kind="ixfr",outcome="refused"}'] == 1
    assert got["orvik_dns_notify_sent_total"] == 0 and got["orvik_dns_notify_failed_total"] == 0


def test_escaped_owner_transferred_as_answered(start_server):
    # A stored owner `dot\.ted.xfr.test` has the label "dot.ted": the transfer writes it as the
    # answer to a question for it does, not split at its escaped dot.
    owner = "dot\\.ted.xfr.test"
    server = start_server(env=allow_env(), rows=zone_rows(extra=[(owner, "TXT", '"one label"', 600)]))
    axfr = records(xfr_messages(server))
    assert (owner + ".", "TXT", '"one label"') in axfr
    answer = dns.query.udp(dns.message.make_query(owner, "TXT"), server.host, port=server.port, timeout=3)
    assert answer.answer and answer.answer[0].name == dns.name.from_text(owner)
    assert dns.name.from_text(owner).labels[0] == b"dot.ted"
    # And a one-row commit there reaches IXFR the same way.
    mark = server.mark()
    set_serial(server, 2, [(owner, "TXT", '"changed"', 600)])
    server.wait_for(f" {ZONE} (serial 1 -> 2)", since=mark, timeout=5)
    recs = records(xfr_messages(server, "IXFR", serial=1))
    assert (owner + ".", "TXT", '"changed"') in recs


def test_kdig_takes_the_same_zone(start_server):
    server = start_server(env=allow_env(), rows=zone_rows())
    out = subprocess.run(
        ["kdig", "@" + server.host, "-p", str(server.port), ZONE, "AXFR", "+nocomments", "+nostats"],
        capture_output=True, text=True, timeout=10, check=True,
    ).stdout
    lines = [l.split(None, 4) for l in out.splitlines() if l and not l.startswith(";")]
    got = [(l[0].lower(), l[3], l[4].strip()) for l in lines]
    assert got[0][1] == "SOA" and got[-1][1] == "SOA"
    assert set(got[1:-1]) == EXPECTED


def test_large_zone_spans_messages_of_at_most_64k(start_server):
    hosts = [(f"h{i:05d}.xfr.test", "TXT", '"' + "x" * 200 + f'{i}"', 60) for i in range(1500)]
    server = start_server(env=allow_env(), rows=zone_rows(extra=hosts))
    q = raw_query(ZONE, "AXFR")
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        s.sendall(tcp_frame(q.to_wire()))
        frames = []
        soas = 0
        while soas < 2:
            (length,) = struct.unpack("!H", recv_exact(s, 2))
            frame = recv_exact(s, length)
            assert len(frame) == length
            frames.append(frame)
            m = dns.message.from_wire(frame, one_rr_per_rrset=True)
            soas += sum(1 for r in m.answer if r.rdtype == dns.rdatatype.SOA)
    assert len(frames) > 4
    total = 0
    for i, frame in enumerate(frames):
        m = dns.message.from_wire(frame, one_rr_per_rrset=True)
        assert m.id == q.id and m.rcode() == dns.rcode.NOERROR
        # The question in the first message only (RFC 5936 2.2).
        assert len(m.question) == (1 if i == 0 else 0)
        total += len(m.answer)
    assert total == len(EXPECTED) + 1500 + 2
    # Filled, not one record per message: all but the last near the limit.
    assert all(len(f) > 60000 for f in frames[:-1])


@pytest.mark.parametrize(
    "name, rdtype, transport, rcode",
    [
        ("www.xfr.test", "AXFR", "tcp", "NOTAUTH"),  # not an apex
        ("nothere.example", "AXFR", "tcp", "NOTAUTH"),
        ("www.xfr.test", "IXFR", "tcp", "NOTAUTH"),
        (ZONE, "AXFR", "udp", "FORMERR"),  # RFC 5936 4.2
    ],
)
def test_transfer_refusals(start_server, name, rdtype, transport, rcode):
    server = start_server(env=allow_env(), rows=zone_rows())
    q = raw_query(name, rdtype, serial=1 if rdtype == "IXFR" else None)
    if transport == "udp":
        wire, _ = udp_send_raw(server.host, server.port, q.to_wire())
    else:
        wire = tcp_reply(server, q)[0]
    assert dns.rcode.to_text(dns.message.from_wire(wire).rcode()) == rcode


def test_only_allowed_addresses_transfer(start_server):
    for allow in (None, "", "10.0.0.0/8, ::1", "127.0.0.2"):
        env = allow_env(DNS_TRANSFER_ALLOW=allow)
        server = start_server(env=env, rows=zone_rows())
        for rdtype in ("AXFR", "IXFR"):
            wire = tcp_reply(server, raw_query(ZONE, rdtype, serial=0))[0]
            assert dns.message.from_wire(wire).rcode() == dns.rcode.REFUSED, (allow, rdtype)
        server.finish()
    server = start_server(env=allow_env(DNS_TRANSFER_ALLOW="::1,127.0.0.0/8"), rows=zone_rows())
    assert len(records(xfr_messages(server))) == len(EXPECTED) + 2


@pytest.mark.parametrize(
    "var, value, why",
    [
        ("DNS_TRANSFER_ALLOW", "127.0.0.1,", "an empty piece is not addr or addr/len"),
        ("DNS_TRANSFER_ALLOW", "127.0.0.1/33", '"127.0.0.1/33" is not addr or addr/len (len a decimal from 0 to 32)'),
        ("DNS_TRANSFER_ALLOW", "localhost", '"localhost" is not addr or addr/len'),
        ("DNS_NOTIFY", "127.0.0.1", '"127.0.0.1" is not a.b.c.d:port or [v6]:port'),
        ("DNS_NOTIFY", "127.0.0.1:5300 key=nokey", 'no key "nokey" in DNS_TSIG_KEYS'),
        ("DNS_NOTIFY", "[::1]:5300 color=red", '"color=red" after the address is not key=<name>'),
    ],
)
def test_unusable_settings_stop_start_up(tmp_path, var, value, why):
    server = Server(tmp_path, env={var: value})
    server.start(ready=None)
    assert server.wait_exit() == 1
    lines = server.lines_since()
    assert lines[-1] == f'Error: Config("Invalid {var}")', lines
    assert f'ERROR orvik_dns_server::config] {var}="{value}": {why}' in lines[-2], lines


def test_key_file_others_may_read_gets_a_warn_line(start_server, tmp_path):
    path = keys_file(tmp_path, f"xfr-key hmac-sha256 {SECRET}\n")
    os.chmod(path, 0o644)
    server = start_server(env=allow_env(DNS_TSIG_KEYS=path), rows=zone_rows())
    warns = [l for l in server.lines_since() if " WARN " in l]
    assert len(warns) == 1, server.text()
    assert warns[0].endswith(
        f"WARN  orvik_dns_server::config] TSIG key file {path} has mode 0644, open to group or others: "
        f"make it readable by the service alone (install -m 600, or chmod 600 {path})"
    ), warns
    # Still loaded: a transfer signed with the key is served.
    keyring = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})
    assert all(m.had_tsig for m in xfr_messages(server, keyring=keyring, keyname="xfr-key."))


def test_bad_key_file_names_file_and_line_never_the_secret(tmp_path):
    secret = "c2VjcmV0LXNob3VsZC1uZXZlci1iZS1sb2dnZWQ="
    path = keys_file(tmp_path, f"# keys\ngood hmac-sha256 {SECRET}\nbad hmac-md4 {secret}\n")
    server = Server(tmp_path, env={"DNS_TSIG_KEYS": path})
    server.start(ready=None)
    assert server.wait_exit() == 1
    text = server.text()
    assert f"{path} line 3" in text
    assert 'Error: Config("Invalid DNS_TSIG_KEYS")' in text
    assert secret not in text and SECRET not in text
    missing = Server(tmp_path / "m", env={"DNS_TSIG_KEYS": str(tmp_path / "none.keys")})
    missing.start(ready=None)
    assert missing.wait_exit() == 1
    assert str(tmp_path / "none.keys") in missing.text()
    assert 'Error: Config("Invalid DNS_TSIG_KEYS")' in missing.text()


def test_zone_without_soa_is_not_transferred(start_server):
    rows = [r for r in zone_rows() if r[1] != "SOA" or r[0] != ZONE]
    server = start_server(env=allow_env(), rows=rows)
    wire = tcp_reply(server, raw_query(ZONE, "AXFR"))[0]
    assert dns.message.from_wire(wire).rcode() == dns.rcode.SERVFAIL
    server.wait_for(f"WARN  orvik_dns_server::xfr] Zone {ZONE} not transferred")


def test_transfer_does_not_hold_up_other_queries(start_server):
    hosts = [(f"h{i:06d}.xfr.test", "A", f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", 60) for i in range(60000)]
    server = start_server(env=allow_env(), rows=zone_rows(extra=hosts))
    q = raw_query(ZONE, "AXFR")
    # A client that takes its transfer slowly: the other queries of every loop go on.
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(tcp_frame(q.to_wire()))
        for _ in range(20):
            for transport in ("udp", "tcp"):
                r = server.query(dns.message.make_query("www.xfr.test", "A"), transport, timeout=1)
                assert r.rcode() == dns.rcode.NOERROR and r.answer
        assert len(recv_exact(s, 2)) == 2


# -- IXFR ---------------------------------------------------------------------------------


def set_serial(server, serial, extra=()):
    with contextlib.closing(__import__("sqlite3").connect(server.db_path, timeout=5)) as db:
        db.execute(
            "UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'",
            (SOA.format(serial), ZONE),
        )
        db.executemany("INSERT OR REPLACE INTO dns_records VALUES (?, ?, ?, ?)", extra)
        db.commit()


def test_ixfr_forms(start_server):
    server = start_server(env=allow_env(), rows=zone_rows(serial=10))
    # Up to date, or newer by RFC 1982: the single SOA (RFC 1995 2).
    for client in (10, 11, 10 + 2**31 - 1):
        recs = records(xfr_messages(server, "IXFR", serial=client))
        assert [r[1] for r in recs] == ["SOA"] and soa_serial(recs[0]) == 10, client
    mark = server.mark()
    set_serial(server, 11, [("new.xfr.test", "A", "192.0.2.11", 60)])
    server.wait_for(f" {ZONE} (serial 10 -> 11)", since=mark, timeout=5)
    with contextlib.closing(__import__("sqlite3").connect(server.db_path)) as db:
        db.execute("DELETE FROM dns_records WHERE domain = 'www.xfr.test' AND record_type = 'AAAA'")
        db.execute("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(12), ZONE))
        db.commit()
    server.wait_for(f" {ZONE} (serial 11 -> 12)", since=mark, timeout=5)
    recs = records(xfr_messages(server, "IXFR", serial=10))
    serials = [soa_serial(r) for r in recs if r[1] == "SOA"]
    # Current, then one difference from the client's version to it: old SOA, deleted, new SOA,
    # added; current last.
    assert serials == [12, 10, 12, 12]
    assert recs[2] == ("www.xfr.test.", "AAAA", "2001:db8::80")
    assert recs[4] == ("new.xfr.test.", "A", "192.0.2.11")
    assert len(recs) == 6
    # From the middle of the history, and from a serial never seen: the whole zone.
    assert [soa_serial(r) for r in records(xfr_messages(server, "IXFR", serial=11)) if r[1] == "SOA"] == [12, 11, 12, 12]
    whole = records(xfr_messages(server, "IXFR", serial=5))
    assert len(whole) == len(EXPECTED) + 2 and ("new.xfr.test.", "A", "192.0.2.11") in whole
    # An edit under serial 12, then the raise: 12 named two contents, so from 12 the whole
    # zone (RFC 1995 4); from 11 one difference, the edit in it.
    mark = server.mark()
    with contextlib.closing(__import__("sqlite3").connect(server.db_path)) as db:
        db.execute("INSERT INTO dns_records VALUES ('late.xfr.test', 'A', '192.0.2.12', 60)")
        db.commit()
    server.wait_for(f"Zone {ZONE} changed but its SOA serial 12 was not raised", since=mark, timeout=5)
    set_serial(server, 13)
    server.wait_for(f" {ZONE} (serial 12 -> 13)", since=mark, timeout=5)
    whole = records(xfr_messages(server, "IXFR", serial=12))
    assert len(whole) == len(EXPECTED) + 3 and ("late.xfr.test.", "A", "192.0.2.12") in whole
    recs = records(xfr_messages(server, "IXFR", serial=11))
    assert [soa_serial(r) for r in recs if r[1] == "SOA"] == [13, 11, 13, 13]
    assert ("late.xfr.test.", "A", "192.0.2.12") in recs
    # Over UDP, from 12: the current SOA alone, so that the client asks again over TCP.
    wire, _ = udp_send_raw(server.host, server.port, raw_query(ZONE, "IXFR", serial=12).to_wire())
    m = dns.message.from_wire(wire)
    assert [r.rdtype for r in m.answer] == [dns.rdatatype.SOA] and m.answer[0][0].serial == 13
    wire, _ = udp_send_raw(server.host, server.port, raw_query(ZONE, "IXFR", serial=11).to_wire())
    m = dns.message.from_wire(wire, one_rr_per_rrset=True)
    assert [r[0].serial for r in m.answer if r.rdtype == dns.rdatatype.SOA] == [13, 11, 13, 13]


def test_ixfr_over_udp(start_server):
    hosts = [(f"h{i:03d}.xfr.test", "A", "192.0.2.1", 60) for i in range(100)]
    server = start_server(env=allow_env(), rows=zone_rows(serial=3, extra=hosts))
    for client in (3, 2):
        wire, _ = udp_send_raw(server.host, server.port, raw_query(ZONE, "IXFR", serial=client).to_wire())
        m = dns.message.from_wire(wire)
        # Up to date, or the zone too large for a datagram: the SOA alone.
        assert [r.rdtype for r in m.answer] == [dns.rdatatype.SOA]
        assert m.answer[0][0].serial == 3
        assert not m.flags & dns.flags.TC


def test_kdig_ixfr(start_server):
    server = start_server(env=allow_env(), rows=zone_rows(serial=20))
    mark = server.mark()
    set_serial(server, 21, [("k.xfr.test", "A", "192.0.2.21", 60)])
    server.wait_for("(serial 20 -> 21)", since=mark, timeout=5)
    out = subprocess.run(
        ["kdig", "@" + server.host, "-p", str(server.port), ZONE, "IXFR=20", "+nocomments", "+nostats"],
        capture_output=True, text=True, timeout=10, check=True,
    ).stdout
    lines = [l.split(None, 4) for l in out.splitlines() if l and not l.startswith(";")]
    assert [(l[3], l[4].split()[2] if l[3] == "SOA" else l[4]) for l in lines] == [
        ("SOA", "21"), ("SOA", "20"), ("SOA", "21"), ("A", "192.0.2.21"), ("SOA", "21")
    ]


# -- TSIG ---------------------------------------------------------------------------------


def tsig_server(start_server, tmp_path, **extra):
    path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\nbig hmac-sha512 {SECRET}\n")
    return start_server(env=allow_env(DNS_TSIG_KEYS=path, **extra), rows=zone_rows())


def test_signed_transfers(start_server, tmp_path):
    server = tsig_server(start_server, tmp_path)
    for name, alg in (("xfr-key.", "hmac-sha256"), ("big.", "hmac-sha512")):
        keyring = dns.tsigkeyring.from_text({name: (alg, SECRET)})
        # dnspython checks every message's signature, in sequence (RFC 8945 5.3.1).
        messages = xfr_messages(server, keyring=keyring, keyname=name)
        assert all(m.had_tsig for m in messages)
        assert len(records(messages)) == len(EXPECTED) + 2
        recs = records(xfr_messages(server, "IXFR", serial=1, keyring=keyring, keyname=name))
        assert [r[1] for r in recs] == ["SOA"]


def test_tsig_failures(start_server, tmp_path, monkeypatch):
    server = tsig_server(start_server, tmp_path)
    good = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})
    wrong = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", WRONG_SECRET)})
    unknown = dns.tsigkeyring.from_text({"nobody.": ("hmac-sha256", SECRET)})
    for keyring, keyname, error in (
        (wrong, "xfr-key.", dns.rcode.BADSIG),
        (unknown, "nobody.", dns.rcode.BADKEY),
    ):
        wire = tcp_reply(server, raw_query(ZONE, "AXFR", keyring=keyring, keyname=keyname))[0]
        rcode, rd = tsig_of(wire)
        assert rcode == dns.rcode.NOTAUTH
        # Unsigned: an empty MAC carrying the error (RFC 8945 5.2).
        assert rd.error == error and rd.mac == b""
        assert struct.unpack("!H", wire[6:8])[0] == 0
    # Signed a quarter hour ago: BADTIME, signed with the key.
    real = time.time
    monkeypatch.setattr(time, "time", lambda: real() - 900)
    q = raw_query(ZONE, "AXFR", keyring=good, keyname="xfr-key.")
    wire_q = q.to_wire()
    monkeypatch.setattr(time, "time", real)
    wire = tcp_frames(server.host, server.port, tcp_frame(wire_q), 1, timeout=5)[0]
    rcode, rd = tsig_of(wire)
    assert rcode == dns.rcode.NOTAUTH and rd.error == dns.rcode.BADTIME
    assert len(rd.mac) == 32 and len(rd.other) == 6
    assert abs(int.from_bytes(rd.other, "big") - real()) < 5
    # Unsigned, with keys configured: refused.
    wire = tcp_reply(server, raw_query(ZONE, "AXFR"))[0]
    assert dns.message.from_wire(wire).rcode() == dns.rcode.REFUSED
    server.wait_for("refused to 127.0.0.1: TSIG BADSIG (key xfr-key)")
    server.wait_for("refused to 127.0.0.1: TSIG BADKEY (key nobody)")
    assert SECRET not in server.text() and WRONG_SECRET not in server.text()


# -- NOTIFY -------------------------------------------------------------------------------


class FakeSecondary:
    """A UDP socket that records every NOTIFY and answers from the `answer_from`-th on."""

    def __init__(self, answer_from=1, keyring=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.answer_from = answer_from
        self.keyring = keyring
        self.seen = []

    @property
    def address(self):
        return f"127.0.0.1:{self.sock.getsockname()[1]}"

    def serve(self, until, count):
        deadline = time.monotonic() + until
        while time.monotonic() < deadline and len(self.seen) < count:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            m = dns.message.from_wire(data, keyring=self.keyring)
            self.seen.append((time.monotonic(), m))
            if len(self.seen) >= self.answer_from:
                r = dns.message.make_response(m)
                self.sock.sendto(r.to_wire(), peer)

    def close(self):
        self.sock.close()


def test_notify_retried_until_answered(start_server):
    fake = FakeSecondary(answer_from=3)
    try:
        server = start_server(env=allow_env(DNS_NOTIFY=fake.address), rows=zone_rows(serial=1))
        mark = server.mark()
        set_serial(server, 2)
        fake.serve(until=8, count=4)
        server.wait_for(f"NOTIFY to 1 secondaries: {ZONE} (serial 1 -> 2)", since=mark)
        assert len(fake.seen) == 3, "a fourth try after the third was answered"
        times = [t for t, _ in fake.seen]
        # Retried after 1 s, then 2 s (RFC 1996 3.6).
        assert 0.8 < times[1] - times[0] < 1.6 and 1.8 < times[2] - times[1] < 2.6
        for _, m in fake.seen:
            assert m.opcode() == dns.opcode.NOTIFY and m.flags & dns.flags.AA
            assert m.question[0].name == dns.name.from_text(ZONE)
            assert m.question[0].rdtype == dns.rdatatype.SOA
            assert m.answer[0][0].serial == 2
        assert len({m.id for _, m in fake.seen}) == 1
    finally:
        fake.close()


def test_notify_signed_with_its_key(start_server, tmp_path):
    keyring = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})
    fake = FakeSecondary(keyring=keyring)
    try:
        path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\n")
        env = allow_env(DNS_TSIG_KEYS=path, DNS_NOTIFY=f"{fake.address} key=xfr-key")
        server = start_server(env=env, rows=zone_rows(serial=1))
        set_serial(server, 2)
        fake.serve(until=5, count=1)
        assert len(fake.seen) == 1 and fake.seen[0][1].had_tsig
    finally:
        fake.close()


def test_notify_gives_up_after_five_tries_and_serial_warning(start_server):
    fake = FakeSecondary(answer_from=99)
    try:
        port, env = metrics_env(DNS_NOTIFY=fake.address)
        server = start_server(env=env, rows=zone_rows(serial=5))
        mark = server.mark()
        # Content changed, serial not raised.
        server.add_rows([("late.xfr.test", "A", "192.0.2.5", 60)])
        server.wait_for(
            f"WARN  orvik_dns_server::xfr] Zone {ZONE} changed but its SOA serial 5 was not raised",
            since=mark,
        )
        # Tries at 0, 1, 3, 7 and 15 s, then no more.
        fake.serve(until=1 + 2 + 4 + 8 + 3, count=6)
        assert len(fake.seen) == 5
        changed = server.find(f" {ZONE} (serial 5 -> 5)", since=mark)
        assert len([l for l in changed if "INFO" in l]) == 1
        assert scrape(port)["orvik_dns_notify_failed_total"] == 0  # the last try still waits
        # Given up 16 s after the fifth try.
        server.wait_for(f"NOTIFY to {fake.address}, of 1 zones: 1 not answered after 5 tries: {ZONE}",
                        since=mark, timeout=20)
        got = scrape(port)
        assert got["orvik_dns_notify_sent_total"] == 5 and got["orvik_dns_notify_failed_total"] == 1
    finally:
        fake.close()


@pytest.mark.skipif(
    sanitizer_build(),
    reason="with no descriptor left the sanitizer runtime cannot open the pipe it checks vptrs with",
)
def test_notify_that_found_no_descriptor_is_tried_again(start_server):
    fake = FakeSecondary()
    held = []
    try:
        env = allow_env(DNS_NOTIFY=fake.address, DNS_TCP_MAX_CLIENTS="4000")
        server = start_server(env=env, rows=zone_rows(serial=1), nofile=128)
        # Connections, each answered, until the server has no descriptor for the next one.
        while len(held) < 200:
            s = socket.create_connection((server.host, server.port), timeout=2)
            held.append(s)
            s.sendall(tcp_frame(dns.message.make_query(ZONE, "SOA").to_wire()))
            s.settimeout(0.5)
            try:
                length = struct.unpack("!H", recv_exact(s, 2))[0]
                recv_exact(s, length)
            except (socket.timeout, ConnectionError):
                break
        else:
            pytest.fail("the server never ran out of descriptors")
        mark = server.mark()
        set_serial(server, 2)
        server.wait_for(f"NOTIFY to 1 secondaries: {ZONE} (serial 1 -> 2)", since=mark, timeout=5)
        fake.serve(until=0.8, count=1)
        assert fake.seen == [], "sent without a descriptor to send from"
        for s in held:
            s.close()
        held = []
        # The next try, 1 s after the first, finds a descriptor.
        fake.serve(until=4, count=1)
        assert len(fake.seen) == 1 and fake.seen[0][1].answer[0][0].serial == 2
        assert "not answered" not in server.text()
    finally:
        for s in held:
            s.close()
        fake.close()


def test_received_notify_still_gets_notimp(start_server):
    server = start_server(env=allow_env(), rows=zone_rows())
    q = dns.message.make_query(ZONE, "SOA")
    q.set_opcode(dns.opcode.NOTIFY)
    wire, _ = udp_send_raw(server.host, server.port, q.to_wire())
    assert dns.message.from_wire(wire).rcode() == dns.rcode.NOTIMP


def test_signed_transfer_of_many_messages(start_server, tmp_path):
    hosts = [(f"h{i:05d}.xfr.test", "TXT", '"' + "y" * 200 + f'{i}"', 60) for i in range(1500)]
    path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\n")
    server = start_server(env=allow_env(DNS_TSIG_KEYS=path), rows=zone_rows(extra=hosts))
    keyring = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})
    # dnspython checks each message against the MAC of the one before (RFC 8945 5.3.1).
    messages = xfr_messages(server, keyring=keyring, keyname="xfr-key.")
    assert len(messages) > 4 and all(m.had_tsig for m in messages)
    assert len(records(messages)) == len(EXPECTED) + 1500 + 2


# -- Size bounds --------------------------------------------------------------------------

# A TXT of N characters takes N bytes and one per started 255: 65,278 make 65,534 bytes.
BIG_ROWS = {
    "TXT": ("big.xfr.test", "TXT", '"' + "x" * 65278 + '"', 60),
    "CAA": (ZONE, "CAA", '0 issue "' + "c" * 65500 + '"', 60),
    "TLSA": ("_443._tcp.xfr.test", "TLSA", "3 1 1 " + "ab" * 65500, 60),
}


def transfer_reply(server, rdtype, serial=None):
    """The raw messages of one AXFR or IXFR reply over TCP, up to its last SOA."""
    q = raw_query(ZONE, rdtype, serial=serial)
    with socket.create_connection((server.host, server.port), timeout=10) as s:
        s.sendall(tcp_frame(q.to_wire()))
        frames, soas, current, ixfr = [], 0, None, False
        while True:
            head = recv_exact(s, 2)
            assert len(head) == 2, "reply cut short"
            frames.append(recv_exact(s, struct.unpack("!H", head)[0]))
            m = dns.message.from_wire(frames[-1], one_rr_per_rrset=True)
            if m.rcode() != dns.rcode.NOERROR:
                return frames
            for i, rrset in enumerate(m.answer):
                if rrset.rdtype != dns.rdatatype.SOA:
                    continue
                if current is None:
                    current = rrset[0].serial
                    if len(m.answer) == 1:
                        return frames
                elif soas == 1 and i == 1 and len(frames) == 1 and rrset[0].serial != current:
                    ixfr = True
                if rrset[0].serial == current:
                    soas += 1
                if soas == (3 if ixfr else 2):
                    return frames


@pytest.mark.parametrize("kind", sorted(BIG_ROWS))
def test_record_no_message_can_hold_stops_the_transfer(start_server, kind):
    big = BIG_ROWS[kind]
    server = start_server(env=allow_env(), rows=zone_rows(serial=30, extra=[big]))
    for rdtype, serial in (("AXFR", None), ("IXFR", 29), ("IXFR", 1)):
        frames = transfer_reply(server, rdtype, serial=serial)
        # SERVFAIL before any record, never a message longer than its frame can state.
        assert len(frames) == 1 and dns.message.from_wire(frames[0]).rcode() == dns.rcode.SERVFAIL, rdtype
        assert not dns.message.from_wire(frames[0]).answer
    server.wait_for(f"AXFR of zone {ZONE} to 127.0.0.1 failed: 1 records too long for a message")
    warned = server.find(f"Stored record cannot be served: {big[0]} {kind}")
    assert len(warned) == 1 and "record too long for a DNS message" in warned[0]
    # The rest of the zone is answered as before.
    r = server.query(dns.message.make_query("www.xfr.test", "A"), "tcp")
    assert r.rcode() == dns.rcode.NOERROR and r.answer
    # Gone again with a raise: the zone is transferred, IXFR from before it in the AXFR form
    # or as a difference that does not hold the row.
    mark = server.mark()
    with contextlib.closing(__import__("sqlite3").connect(server.db_path, timeout=5)) as db:
        db.execute("DELETE FROM dns_records WHERE domain = ? AND record_type = ? AND value = ?", big[:3])
        db.execute("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(31), ZONE))
        db.commit()
    server.wait_for(f" {ZONE} (serial 30 -> 31)", since=mark, timeout=5)
    assert set(records(xfr_messages(server))[1:-1]) == EXPECTED
    recs = records(xfr_messages(server, "IXFR", serial=30))
    assert recs[0][1] == "SOA" and soa_serial(recs[0]) == 31 and all(r[1] != kind or r in EXPECTED for r in recs)


def test_ixfr_never_longer_than_axfr(start_server):
    values = [f"10.0.{i // 100}.{i % 100}" for i in range(200)]
    rows = lambda: [(f"h{i:03d}.xfr.test", "A", v, 60) for i, v in enumerate(values)]
    server = start_server(env=allow_env(), rows=zone_rows(serial=1, extra=rows()))
    # Rewrites of every row, of some and of a few, each with a raise.
    for serial, share in zip(range(2, 10), (200, 60, 60, 120, 10, 10, 200, 20)):
        for i in range(share):
            n = (serial * 37 + i) % 200
            values[n] = f"10.{serial}.{n // 100}.{n % 100}"
        mark = server.mark()
        with contextlib.closing(__import__("sqlite3").connect(server.db_path, timeout=5)) as db:
            db.execute("DELETE FROM dns_records WHERE domain LIKE 'h%.xfr.test'")
            db.executemany("INSERT INTO dns_records VALUES (?, ?, ?, ?)", rows())
            db.execute("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(serial), ZONE))
            db.commit()
        server.wait_for(f" {ZONE} (serial {serial - 1} -> {serial})", since=mark, timeout=5)
        axfr = sum(len(f) for f in transfer_reply(server, "AXFR"))
        forms = []
        for client in range(1, serial):
            frames = transfer_reply(server, "IXFR", serial=client)
            first = dns.message.from_wire(frames[0], one_rr_per_rrset=True)
            forms.append(len(first.answer) > 1 and first.answer[1].rdtype == dns.rdatatype.SOA)
            assert sum(len(f) for f in frames) <= axfr, (serial, client)
        # The last small change is still answered as a difference.
        if share < 100:
            assert forms[-1], serial


def test_signed_difference_that_cannot_fit_gives_the_whole_zone(start_server, tmp_path):
    # 65,200 bytes of TXT: stored and served, but no signed message has room for it beside the
    # TSIG record. Enough other records that the difference removing it is kept.
    big = ("big.xfr.test", "TXT", '"' + "x" * 64945 + '"', 60)
    filler = [(f"f{i:03d}.xfr.test", "TXT", '"' + "f" * 200 + '"', 60) for i in range(600)]
    path = keys_file(tmp_path, f"xfr-key. hmac-sha256 {SECRET}\n")
    server = start_server(env=allow_env(DNS_TSIG_KEYS=path), rows=zone_rows(serial=1, extra=[big, *filler]))
    keyring = dns.tsigkeyring.from_text({"xfr-key.": ("hmac-sha256", SECRET)})
    q = raw_query(ZONE, "AXFR", keyring=keyring, keyname="xfr-key.")
    frames = tcp_reply(server, q)
    assert dns.message.from_wire(frames[0], keyring=keyring, request_mac=q.mac).rcode() == dns.rcode.SERVFAIL
    server.wait_for(f"AXFR of zone {ZONE} to 127.0.0.1 failed: a record of")
    mark = server.mark()
    with contextlib.closing(__import__("sqlite3").connect(server.db_path, timeout=5)) as db:
        db.execute("DELETE FROM dns_records WHERE domain = 'big.xfr.test'")
        db.execute("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(2), ZONE))
        db.commit()
    server.wait_for(f" {ZONE} (serial 1 -> 2)", since=mark, timeout=5)
    # The difference from 1 removes the record: the whole zone instead, which holds none.
    recs = records(xfr_messages(server, "IXFR", serial=1, keyring=keyring, keyname="xfr-key."))
    assert recs[0][1] == "SOA" and recs[1][1] != "SOA"
    assert len(recs) == len(EXPECTED) + 600 + 2
    server.wait_for(f"IXFR of zone {ZONE} (serial 2) to 127.0.0.1: AXFR form", since=mark)


def test_notify_burst_stays_within_the_descriptor_limit(start_server):
    zones = [f"z{i}.burst.test" for i in range(3000)]
    rows = []
    for z in zones:
        rows.append((z, "SOA", f"ns1.{z} hostmaster.{z} 1 3600 600 86400 300", 3600))
        rows.append((z, "NS", f"ns1.{z}", 3600))
    rows.append(("www.z0.burst.test", "A", "192.0.2.1", 60))
    # A secondary that never answers: every NOTIFY it gets, by zone, with the time it came.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(0.2)
    first_seen = {}
    stop = threading.Event()

    def listen():
        while not stop.is_set():
            try:
                data, _ = silent.recvfrom(65535)
            except socket.timeout:
                continue
            m = dns.message.from_wire(data)
            first_seen.setdefault(m.question[0].name.to_text(omit_final_dot=True), time.monotonic())

    listener = threading.Thread(target=listen)
    listener.start()
    try:
        address = f"127.0.0.1:{silent.getsockname()[1]}"
        server = start_server(env=allow_env(DNS_NOTIFY=address), rows=rows, nofile=1024)
        mark = server.mark()
        with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
            db.execute("UPDATE dns_records SET value = replace(value, ' 1 3600 ', ' 2 3600 ') "
                       "WHERE record_type = 'SOA'")
            db.commit()
        committed = time.monotonic()
        server.wait_for("3000 zones changed, NOTIFY to 1 secondaries", since=mark, timeout=10)
        # Questions over TCP are answered while the NOTIFYs wait, through the first retries.
        while time.monotonic() - committed < 2.5 or (
                len(first_seen) < len(zones) and time.monotonic() - committed < 16):
            r = server.query(dns.message.make_query("www.z0.burst.test", "A"), "tcp")
            assert [rd.to_text() for rrset in r.answer for rd in rrset] == ["192.0.2.1"]
            time.sleep(0.1)
        missing = [z for z in zones if z not in first_seen]
        assert not missing, f"{len(missing)} zones never notified, {missing[:3]} among them"
        # The fifth try goes out 15 s after the first.
        assert max(first_seen.values()) - committed < 16
        assert "Too many open files" not in server.text()
    finally:
        stop.set()
        listener.join()
        silent.close()
