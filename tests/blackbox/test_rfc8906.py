"""The checks of RFC 8906 section 8, each run with the dig command the RFC gives, against an
authoritative server for the seeded zone server.example."""

import re
import subprocess

import pytest

from conftest import DNSKEY_TEXT, running_server

ZONE = "server.example"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("rfc8906")
    key = workdir / "Kserver.example.+008+24550.key"
    key.write_text(DNSKEY_TEXT + "\n")
    with running_server(workdir, env={"DNS_AUTHORITATIVE": "1", "DNSSEC_KEY_FILE": str(key)}) as srv:
        yield srv


class Dig:
    """The parts of dig's text output these checks look at."""

    def __init__(self, text):
        self.text = text
        header = re.search(r"->>HEADER<<- opcode: (\S+), status: (\S+), id:", text)
        assert header, text
        self.status = header.group(2)
        flags = re.search(r"^;; flags:([^;]*);(.*)$", text, re.M)
        assert flags, text
        self.flags = set(flags.group(1).split())
        self.header_mbz = "MBZ:" in flags.group(2).split("QUERY:")[0]
        edns = re.search(r"^; EDNS: version: (\d+), flags:([^;]*);(?: (MBZ: 0x[0-9a-f]+),)? udp: (\d+)$", text, re.M)
        self.opt = ";; OPT PSEUDOSECTION:" in text
        assert self.opt == (edns is not None), text
        self.edns_version = int(edns.group(1)) if edns else None
        self.edns_flags = set(edns.group(2).split()) if edns else set()
        self.edns_mbz = bool(edns and edns.group(3))
        self.options = re.findall(r"^; ([A-Z0-9=]+):", text.split(";; QUESTION SECTION:")[0], re.M)
        self.answer = self._section("ANSWER")

    def _section(self, name):
        m = re.search(rf"^;; {name} SECTION:\n(.*?)(?:\n\n|\Z)", self.text, re.M | re.S)
        if not m:
            return []
        return [line.split()[3] for line in m.group(1).splitlines() if line and not line.startswith(";")]


def dig(server, *args):
    cmd = ["dig", f"@{server.host}", "-p", str(server.port), "+tries=1", "+time=3", *args]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    return Dig(done.stdout)


# (RFC 8906 subsection and title, dig arguments after the server, expectations)
# Expectation keys: status; soa (an SOA in the answer); empty (no answer); flags and noflags
# (header flags present / absent); opt (an OPT record or none); version (its EDNS version);
# mbz (MBZ bits left set, header or OPT); option (an option code echoed, None: none).
CHECKS = [
    # 8.1.1: SOA in the answer, NOERROR, aa set, no rd, no ad, no OPT.
    ("8.1.1 Is the server configured for the zone?",
     ["+noedns", "+noad", "+norec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"rd", "ad"}, opt=False)),
    # 8.1.2: TYPE1000 at the apex: NOERROR, empty answer, aa set, no rd, no ad, no OPT.
    ("8.1.2 Testing Unknown Types",
     ["+noedns", "+noad", "+norec", "type1000", ZONE],
     dict(status="NOERROR", empty=True, flags={"qr", "aa"}, noflags={"rd", "ad"}, opt=False)),
    # 8.1.3.1: CD=1 answered as usual: SOA, NOERROR, aa set, no rd, no ad, no OPT.
    ("8.1.3.1 Testing CD=1 Queries",
     ["+noedns", "+noad", "+norec", "+cd", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"rd", "ad"}, opt=False)),
    # 8.1.3.2: AD=1 answered as usual: SOA, NOERROR, aa set, no rd, no OPT.
    ("8.1.3.2 Testing AD=1 Queries",
     ["+noedns", "+norec", "+ad", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"rd"}, opt=False)),
    # 8.1.3.3: the Z bit set: SOA, NOERROR, aa set, no rd, no ad, no OPT, Z clear in the reply.
    ("8.1.3.3 Testing Reserved Bit",
     ["+noedns", "+noad", "+norec", "+zflag", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"rd", "ad"}, opt=False, mbz=False)),
    # 8.1.3.4: RD=1: SOA, NOERROR, aa and rd set, no ad, no OPT.
    ("8.1.3.4 Testing Recursive Queries",
     ["+noedns", "+noad", "+rec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa", "rd"}, noflags={"ad"}, opt=False)),
    # 8.1.4: opcode 15, header only: NOTIMP, no SOA, no aa, no rd, no ad, no OPT.
    ("8.1.4 Testing Unknown Opcodes",
     ["+noedns", "+noad", "+opcode=15", "+norec", "+header-only"],
     dict(status="NOTIMP", empty=True, flags={"qr"}, noflags={"aa", "rd", "ad"}, opt=False)),
    # 8.1.5: over TCP: SOA, NOERROR, aa set, no rd, no ad, no OPT.
    ("8.1.5 Testing TCP",
     ["+noedns", "+noad", "+norec", "+tcp", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"rd", "ad"}, opt=False)),
    # 8.2.1: EDNS 0: SOA, NOERROR, an OPT of version 0, aa set, no ad.
    ("8.2.1 Testing Minimal EDNS",
     ["+nocookie", "+edns=0", "+noad", "+norec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"ad"}, opt=True, version=0)),
    # 8.2.2: EDNS 1: BADVERS, no SOA, an OPT of version 0, no aa, no ad.
    ("8.2.2 Testing EDNS Version Negotiation",
     ["+nocookie", "+edns=1", "+noednsneg", "+noad", "+norec", "soa", ZONE],
     dict(status="BADVERS", empty=True, flags={"qr"}, noflags={"aa", "ad"}, opt=True, version=0)),
    # 8.2.3: option 100: SOA, NOERROR, an OPT of version 0 without option 100, aa set, no ad.
    ("8.2.3 Testing Unknown EDNS Options",
     ["+nocookie", "+edns=0", "+noednsneg", "+ednsopt=100", "+noad", "+norec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"ad"}, opt=True, version=0, option=None)),
    # 8.2.4: EDNS flag 0x40: SOA, NOERROR, an OPT of version 0 without MBZ, aa set, no ad.
    ("8.2.4 Testing Unknown EDNS Flags",
     ["+nocookie", "+edns=0", "+noednsneg", "+ednsflags=0x40", "+noad", "+norec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"ad"}, opt=True, version=0, mbz=False)),
    # 8.2.5: EDNS 1 with flag 0x40: BADVERS, no SOA, an OPT of version 0 without MBZ, no aa, no ad.
    ("8.2.5 Testing EDNS Version Negotiation with Unknown EDNS Flags",
     ["+nocookie", "+edns=1", "+noednsneg", "+ednsflags=0x40", "+noad", "+norec", "soa", ZONE],
     dict(status="BADVERS", empty=True, flags={"qr"}, noflags={"aa", "ad"}, opt=True, version=0, mbz=False)),
    # 8.2.6: EDNS 1 with option 100: BADVERS, no SOA, an OPT of version 0 without option 100,
    # no aa, no ad.
    ("8.2.6 Testing EDNS Version Negotiation with Unknown EDNS Options",
     ["+nocookie", "+edns=1", "+noednsneg", "+ednsopt=100", "+noad", "+norec", "soa", ZONE],
     dict(status="BADVERS", empty=True, flags={"qr"}, noflags={"aa", "ad"}, opt=True, version=0, option=None)),
    # 8.2.7: DNSKEY with DO=1 and a 512-byte buffer: NOERROR, an OPT of version 0.
    ("8.2.7 Testing Truncated Responses",
     ["+norec", "+dnssec", "+bufsize=512", "+ignore", "dnskey", ZONE],
     dict(status="NOERROR", opt=True, version=0)),
    # 8.2.8: DO=1: SOA, NOERROR, an OPT of version 0, aa set.
    ("8.2.8 Testing DO=1 Handling",
     ["+nocookie", "+norec", "+dnssec", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, opt=True, version=0)),
    # 8.2.9: EDNS 1 with DO=1: BADVERS, no SOA, an OPT of version 0, DO as in 8.2.8, no aa.
    ("8.2.9 Testing EDNS Version Negotiation with DO=1",
     ["+nocookie", "+edns=1", "+noednsneg", "+noad", "+norec", "+dnssec", "soa", ZONE],
     dict(status="BADVERS", empty=True, flags={"qr"}, noflags={"aa"}, opt=True, version=0, do_as_808=True)),
    # 8.2.10: cookie, NSID, EXPIRE and ECS together: SOA, NOERROR, an OPT of version 0, aa set,
    # no ad.
    ("8.2.10 Testing with Multiple Defined EDNS Options",
     ["+edns=0", "+noad", "+norec", "+cookie", "+nsid", "+expire", "+subnet=0.0.0.0/0", "soa", ZONE],
     dict(status="NOERROR", soa=True, flags={"qr", "aa"}, noflags={"ad"}, opt=True, version=0)),
]


@pytest.mark.parametrize("args, expect", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_rfc8906_check(server, args, expect):
    got = dig(server, *args)
    text = got.text
    assert got.status == expect["status"], text
    if expect.get("soa"):
        assert "SOA" in got.answer, text
    if expect.get("empty"):
        assert got.answer == [], text
    assert expect.get("flags", {"qr"}) <= got.flags, text
    assert not (expect.get("noflags", set()) & got.flags), text
    assert got.opt == expect["opt"], text
    if "version" in expect:
        assert got.edns_version == expect["version"], text
    if "mbz" in expect:
        assert not got.header_mbz and not got.edns_mbz, text
    if "option" in expect:
        assert not [o for o in got.options if o.startswith("OPT=")], text
    if expect.get("do_as_808"):
        plain = dig(server, "+nocookie", "+norec", "+dnssec", "soa", ZONE)
        assert ("do" in got.edns_flags) == ("do" in plain.edns_flags), text + plain.text
