"""Real DNS software from Debian on the other side: dnsmasq as the upstream this server
forwards to, and Unbound as a caching resolver that forwards to this server."""

import contextlib
import os
import subprocess
import time

import dns.query
import dns.rcode
import pytest

from conftest import (
    FORWARD_TIMEOUT,
    STARTUP_TIMEOUT,
    TRANSPORTS,
    free_port,
    make_query,
    rrsets,
    running_server,
    send_query,
)

DNSMASQ = "/usr/sbin/dnsmasq"
UNBOUND = "/usr/sbin/unbound"


def wait_until_answers(proc, port, name, log_path):
    deadline = time.monotonic() + STARTUP_TIMEOUT
    q = make_query(name, "A")
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"peer exited with {proc.returncode}:\n{_read(log_path)}")
        with contextlib.suppress(Exception):
            dns.query.udp(q, "127.0.0.1", port=port, timeout=0.5)
            return
        time.sleep(0.1)
    pytest.fail(f"peer never answered on port {port}:\n{_read(log_path)}")


def _read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


@contextlib.contextmanager
def peer_process(args, port, probe_name, log_path):
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        wait_until_answers(proc, port, probe_name, log_path)
        yield proc
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)


# -- dnsmasq upstream -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def dnsmasq(tmp_path_factory):
    if not os.path.exists(DNSMASQ):
        pytest.skip("dnsmasq is not installed")
    workdir = tmp_path_factory.mktemp("dnsmasq")
    port = free_port()
    args = [
        DNSMASQ,
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--no-poll",
        "--bind-interfaces",
        "--listen-address=127.0.0.1",
        f"--port={port}",
        f"--pid-file={workdir / 'dnsmasq.pid'}",
        f"--log-facility={workdir / 'dnsmasq.log'}",
        "--user=root",
        "--local=/peer.test/",
        "--local-ttl=300",
        "--host-record=host.peer.test,192.0.2.77",
        "--txt-record=txt.peer.test,hello peer",
    ]
    with peer_process(args, port, "host.peer.test", workdir / "dnsmasq.out"):
        yield port


@pytest.fixture(scope="module")
def forwarding_to_dnsmasq(tmp_path_factory, dnsmasq):
    workdir = tmp_path_factory.mktemp("to-dnsmasq")
    with running_server(workdir, env={"DNS_FORWARDERS": f"127.0.0.1:{dnsmasq}"}) as srv:
        yield srv


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize(
    "name, rtype, rcode, answer",
    [
        ("host.peer.test", "A", "NOERROR", [("host.peer.test.", 300, "A", ["192.0.2.77"])]),
        ("txt.peer.test", "TXT", "NOERROR", [("txt.peer.test.", 300, "TXT", ['"hello peer"'])]),
        ("missing.peer.test", "A", "NXDOMAIN", []),
    ],
    ids=["a", "txt", "nxdomain"],
)
def test_answers_relayed_from_dnsmasq(forwarding_to_dnsmasq, dnsmasq, transport, name, rtype, rcode, answer):
    q = make_query(name, rtype)
    reply = forwarding_to_dnsmasq.query(q, transport, timeout=FORWARD_TIMEOUT)
    direct = dns.query.udp(make_query(name, rtype), "127.0.0.1", port=dnsmasq, timeout=3)
    assert reply.id == q.id
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert rrsets(reply.answer) == answer
    # Relayed unchanged: what dnsmasq itself says.
    assert reply.flags == direct.flags
    assert rrsets(reply.answer) == rrsets(direct.answer)
    assert rrsets(reply.authority) == rrsets(direct.authority)
    forwarding_to_dnsmasq.wait_for(f"Received response from resolver: 127.0.0.1:{dnsmasq}")


# -- Unbound in front ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def zone_server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("behind-unbound")
    with running_server(workdir, env={"DNS_AUTHORITATIVE": "1"}) as srv:
        srv.add_rows([("alias.server.example", "CNAME", "www.server.example", 120)])
        yield srv


def unbound_config(workdir, port, caps, zone, verbosity=1):
    return f"""server:
    verbosity: {verbosity}
    interface: 127.0.0.1
    port: {port}
    do-ip4: yes
    do-ip6: no
    do-udp: yes
    do-tcp: yes
    chroot: ""
    username: ""
    directory: "{workdir}"
    pidfile: "{workdir / 'unbound.pid'}"
    logfile: "{workdir / 'unbound.log'}"
    use-syslog: no
    do-daemonize: no
    num-threads: 1
    so-reuseport: no
    access-control: 127.0.0.0/8 allow
    module-config: "iterator"
    do-not-query-localhost: no
    qname-minimisation: no
    use-caps-for-id: {"yes" if caps else "no"}
    prefetch: no
remote-control:
    control-enable: no
{zone}"""


@contextlib.contextmanager
def unbound_in_front(workdir, caps, zone, probe_name, verbosity=1):
    if not os.path.exists(UNBOUND):
        pytest.skip("unbound is not installed")
    port = free_port()
    conf = workdir / "unbound.conf"
    conf.write_text(unbound_config(workdir, port, caps, zone, verbosity))
    with peer_process([UNBOUND, "-d", "-c", str(conf)], port, probe_name, workdir / "unbound.out"):
        yield port


@pytest.fixture(scope="module")
def unbound(tmp_path_factory, zone_server):
    zone = f"""forward-zone:
    name: "server.example."
    forward-addr: 127.0.0.1@{zone_server.port}
"""
    with unbound_in_front(tmp_path_factory.mktemp("unbound"), False, zone, "www.server.example") as port:
        yield port


def soa_owners(section):
    return [owner for owner, _, rtype, _ in rrsets(section) if rtype == "SOA"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_unbound_relays_address(unbound, transport):
    reply = send_query(make_query("www.server.example", "A"), transport, "127.0.0.1", unbound)
    assert reply.rcode() == dns.rcode.NOERROR
    ((owner, ttl, rtype, rdata),) = rrsets(reply.answer)
    assert (owner, rtype, rdata) == ("www.server.example.", "A", ["192.0.2.1"])
    assert 0 < ttl <= 3600


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_unbound_relays_nodata(unbound, transport):
    reply = send_query(make_query("www.server.example", "AAAA"), transport, "127.0.0.1", unbound)
    assert reply.rcode() == dns.rcode.NOERROR
    assert reply.answer == []
    assert soa_owners(reply.authority) == ["server.example."]
    # The NODATA must not have hidden the name's A record in Unbound's cache.
    again = send_query(make_query("www.server.example", "A"), transport, "127.0.0.1", unbound)
    assert [rd.to_text() for rrset in again.answer for rd in rrset] == ["192.0.2.1"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_unbound_follows_cname(unbound, transport):
    reply = send_query(make_query("alias.server.example", "A"), transport, "127.0.0.1", unbound)
    assert reply.rcode() == dns.rcode.NOERROR
    got = {(owner, rtype): rdata for owner, _, rtype, rdata in rrsets(reply.answer)}
    assert got == {
        ("alias.server.example.", "CNAME"): ["www.server.example."],
        ("www.server.example.", "A"): ["192.0.2.1"],
    }


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_unbound_relays_nxdomain(unbound, transport):
    reply = send_query(make_query("nothere.server.example", "A"), transport, "127.0.0.1", unbound)
    assert reply.rcode() == dns.rcode.NXDOMAIN
    assert reply.answer == []
    assert soa_owners(reply.authority) == ["server.example."]


# -- Unbound with 0x20 query names ------------------------------------------------------------

CAPS_ROWS = [
    ("caps.example", "NS", "ns1.caps.example", 3600),
    ("caps.example", "SOA", "ns1.caps.example hostmaster.caps.example 5 3600 600 86400 300", 3600),
    ("ns1.caps.example", "A", "192.0.2.53", 3600),
    ("www.caps.example", "A", "192.0.2.80", 3600),
    ("pair.caps.example", "A", "192.0.2.81", 3600),
    ("pair.caps.example", "A", "192.0.2.82", 3600),
    ("alias.caps.example", "CNAME", "www.caps.example", 3600),
]


@pytest.fixture(scope="module")
def caps_unbound(tmp_path_factory):
    # Unbound asks with the name's letters in random case and drops a reply whose question
    # differs; a stub zone makes it ask this server directly, without recursion.
    with running_server(tmp_path_factory.mktemp("behind-caps"), env={"DNS_AUTHORITATIVE": "1"},
                        rows=CAPS_ROWS) as srv:
        zone = f"""stub-zone:
    name: "caps.example."
    stub-addr: 127.0.0.1@{srv.port}
"""
        with unbound_in_front(tmp_path_factory.mktemp("caps-unbound"), True, zone, "ns1.caps.example") as port:
            yield port


# (id, name, type, rcode, {(owner, type): sorted rdata} of the answer)
CAPS_CASES = [
    ("stored", "www.caps.example", "A", "NOERROR", {("www.caps.example.", "A"): ["192.0.2.80"]}),
    ("rrset", "pair.caps.example", "A", "NOERROR", {("pair.caps.example.", "A"): ["192.0.2.81", "192.0.2.82"]}),
    ("nodata", "www.caps.example", "AAAA", "NOERROR", {}),
    ("nxdomain", "nothere.caps.example", "A", "NXDOMAIN", {}),
    ("cname", "alias.caps.example", "A", "NOERROR",
     {("alias.caps.example.", "CNAME"): ["www.caps.example."], ("www.caps.example.", "A"): ["192.0.2.80"]}),
]


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype, rcode, answer", [c[1:] for c in CAPS_CASES], ids=[c[0] for c in CAPS_CASES])
def test_unbound_with_caps_for_id(caps_unbound, transport, name, rtype, rcode, answer):
    reply = send_query(make_query(name, rtype), transport, "127.0.0.1", caps_unbound, timeout=FORWARD_TIMEOUT)
    assert dns.rcode.to_text(reply.rcode()) == rcode
    assert {(owner, t): rdata for owner, _, t, rdata in rrsets(reply.answer)} == answer
    if not answer:
        assert soa_owners(reply.authority) == ["caps.example."]


# -- Unbound resolving every served type, the server not in authoritative mode -----------------

TLSA_DATA = "ab" * 32
SSHFP_DATA = "cd" * 32
TYPES_ROWS = [
    ("types.example", "NS", "ns1.types.example", 3600),
    ("types.example", "SOA", "ns1.types.example hostmaster.types.example 5 3600 600 86400 300", 3600),
    ("types.example", "CAA", '0 issue "letsencrypt.org"', 3600),
    ("ns1.types.example", "A", "192.0.2.53", 3600),
    ("www.types.example", "A", "192.0.2.80", 3600),
    ("www.types.example", "AAAA", "2001:db8::80", 3600),
    ("www.types.example", "SSHFP", f"4 2 {SSHFP_DATA}", 3600),
    ("_sip._udp.types.example", "SRV", "10 60 5060 www.types.example.", 3600),
    ("naptr.types.example", "NAPTR", '100 10 "U" "E2U+sip" "!^.*$!sip:info@types.example!" .', 3600),
    ("_443._tcp.www.types.example", "TLSA", f"3 1 1 {TLSA_DATA}", 3600),
    ("txt.types.example", "TXT", '"part one" "part two"', 3600),
    ("mx.types.example", "MX", "10 www.types.example", 3600),
    ("alias.types.example", "CNAME", "www.types.example", 3600),
]

TYPES_CASES = [
    ("a", "www.types.example", "A", {("www.types.example.", "A"): ["192.0.2.80"]}),
    ("aaaa", "www.types.example", "AAAA", {("www.types.example.", "AAAA"): ["2001:db8::80"]}),
    ("sshfp", "www.types.example", "SSHFP", {("www.types.example.", "SSHFP"): [f"4 2 {SSHFP_DATA}"]}),
    ("srv", "_sip._udp.types.example", "SRV",
     {("_sip._udp.types.example.", "SRV"): ["10 60 5060 www.types.example."]}),
    ("caa", "types.example", "CAA", {("types.example.", "CAA"): ['0 issue "letsencrypt.org"']}),
    ("naptr", "naptr.types.example", "NAPTR",
     {("naptr.types.example.", "NAPTR"): ['100 10 "U" "E2U+sip" "!^.*$!sip:info@types.example!" .']}),
    ("tlsa", "_443._tcp.www.types.example", "TLSA",
     {("_443._tcp.www.types.example.", "TLSA"): [f"3 1 1 {TLSA_DATA}"]}),
    ("txt", "txt.types.example", "TXT", {("txt.types.example.", "TXT"): ['"part one" "part two"']}),
    ("mx", "mx.types.example", "MX", {("mx.types.example.", "MX"): ["10 www.types.example."]}),
    ("cname", "alias.types.example", "A",
     {("alias.types.example.", "CNAME"): ["www.types.example."], ("www.types.example.", "A"): ["192.0.2.80"]}),
    ("nodata-after-cname", "alias.types.example", "TXT",
     {("alias.types.example.", "CNAME"): ["www.types.example."]}),
]


@pytest.fixture(scope="module")
def types_unbound(tmp_path_factory):
    # Not authoritative mode, and a forwarder configured (one that never answers), so the
    # server offers recursion: it must still answer as the authority for its zone, or Unbound
    # takes it for a lame recursive server (REC_LAME, logged at verbosity 2).
    env = {"DNS_FORWARDERS": f"127.0.0.1:{free_port()}"}
    with running_server(tmp_path_factory.mktemp("behind-types"), env=env, rows=TYPES_ROWS) as srv:
        zone = f"""stub-zone:
    name: "types.example."
    stub-addr: 127.0.0.1@{srv.port}
"""
        workdir = tmp_path_factory.mktemp("types-unbound")
        with unbound_in_front(workdir, True, zone, "ns1.types.example", verbosity=2) as port:
            yield port, workdir / "unbound.log"


@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("name, rtype, answer", [c[1:] for c in TYPES_CASES], ids=[c[0] for c in TYPES_CASES])
def test_unbound_resolves_every_type_without_rec_lame(types_unbound, transport, name, rtype, answer):
    port, log = types_unbound
    reply = send_query(make_query(name, rtype), transport, "127.0.0.1", port, timeout=FORWARD_TIMEOUT)
    assert reply.rcode() == dns.rcode.NOERROR
    assert {(owner, t): rdata for owner, _, t, rdata in rrsets(reply.answer)} == answer
    if rtype == "TXT" and name.startswith("alias"):
        assert soa_owners(reply.authority) == ["types.example."]
    assert "REC_LAME" not in _read(log)
