"""The records tools (`check`, `import`, `export`, subcommands of the server's binary) on files and
databases made by hand, and the running server's findings: logged once when they appear, and a
mixed-TTL RRset served with its least TTL."""

import contextlib
import os
import shutil
import sqlite3
import subprocess
import textwrap

import dns.query
import dns.rdatatype
import pytest

from conftest import BINARY, TRANSPORTS, create_db, make_query, rrsets

ZONE_FILE = textwrap.dedent(
    """\
    ; Every type the table serves, in the ways master files write them.
    $ORIGIN tools.test.
    $TTL 600
    @   IN  SOA ns1 hostmaster (
                2024010101 ; serial
                10800 3600 604800 86400 )
        IN  NS  ns1
        IN  NS  ns2.elsewhere.example.
        MX  10 mail
        TXT "v=spf1 a mx ~all" "second \\"quoted\\" part"
        CAA 0 issue "ca.example"
        CAA 128 iodef "mailto:security@tools.test"
    ns1 3600 A 192.0.2.53
    mail    AAAA 2001:db8::25
    www     A 192.0.2.80
            AAAA 2001:db8::80
    alias   CNAME www
    odd\\.label TXT "semi;colon" "back\\\\slash" "\\200"
    _sip._udp SRV 10 60 5060 sip.tools.test.
    sip     A 192.0.2.81
    naptr   NAPTR 100 10 "U" "E2U+sip" "!^.*$!sip:info@tools.test!" .
    _443._tcp.www TLSA 3 1 1 abababababababababababababababababababababababababababababababab
    www     SSHFP 4 2 cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd
    80.2.0.192.in-addr PTR www
    key     DNSKEY 256 3 8 AwEAAc3T
    ; A delegation: its NS set, DS and glue are the parent's to hold.
    sub     NS  ns.sub
            DS  12345 8 2 3490A6806D47F17A34C29E2CE80E8A999FFBE4BE3490A6806D47F17A34C29E2C
    ns.sub  A   192.0.2.9
    ; Not served from the table: skipped and counted.
    @       DNSKEY 257 3 8 AwEAAc3T
    www     RRSIG A 8 3 600 20300101000000 20200101000000 12345 tools.test. AwEAAc3T
    www     NSEC alias A AAAA RRSIG NSEC
    @       NSEC3PARAM 1 0 0 -
    """
)


def run_tool(*args, env=None, cwd=None):
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_"))}
    clean.update(env or {})
    return subprocess.run(
        [BINARY, *args], capture_output=True, text=True, timeout=30, env=clean, cwd=cwd
    )


def table(db):
    with contextlib.closing(sqlite3.connect(db)) as conn:
        return sorted(conn.execute("SELECT domain, record_type, value, ttl FROM dns_records"))


def write(path, text):
    path.write_text(textwrap.dedent(text))
    return str(path)


def imported(tmp_path, text=ZONE_FILE, name="zone.db", *extra):
    db = str(tmp_path / name)
    zone = write(tmp_path / (name + ".zone"), text)
    result = run_tool("import", zone, "--db", db, *extra)
    assert result.returncode == 0, result.stderr
    return db


def test_round_trip_import_export_import(tmp_path):
    db = imported(tmp_path)
    first = table(db)
    types = {t for _, t, _, _ in first}
    assert types == {"SOA", "NS", "MX", "TXT", "CAA", "A", "AAAA", "CNAME", "SRV", "NAPTR",
                     "TLSA", "SSHFP", "PTR", "DNSKEY", "DS"}
    # Owners and names as the server reads them: relative names made absolute, no final dot on
    # owners, the file's TTLs and $TTL.
    assert ("alias.tools.test", "CNAME", "www.tools.test.", 600) in first
    assert ("ns1.tools.test", "A", "192.0.2.53", 3600) in first
    assert ("tools.test", "SOA",
            "ns1.tools.test. hostmaster.tools.test. 2024010101 10800 3600 604800 86400", 600) in first
    assert ("odd\\.label.tools.test", "TXT", '"semi;colon" "back\\\\slash" "\\200"', 600) in first

    exported = run_tool("export", "tools.test", "--db", db)
    assert exported.returncode == 0, exported.stderr
    lines = exported.stdout.splitlines()
    assert lines[0] == "$ORIGIN tools.test."
    assert lines[1].split("\t")[3] == "SOA"
    copy = tmp_path / "exported.zone"
    copy.write_text(exported.stdout)

    again = str(tmp_path / "again.db")
    result = run_tool("import", str(copy), "--db", again)
    assert result.returncode == 0, result.stderr
    assert table(again) == first
    # Into the table it came from: nothing changes.
    result = run_tool("import", str(copy), "--db", db, "--replace", "--force")
    assert result.returncode == 0, result.stderr
    assert "0 added, 0 updated, 0 removed" in result.stdout
    assert table(db) == first


def test_kzonecheck_accepts_the_export(tmp_path):
    if shutil.which("kzonecheck") is None:
        pytest.skip("kzonecheck (Debian's knot-dnssecutils) is not installed")
    db = imported(tmp_path)
    exported = run_tool("export", "tools.test.", "--db", db)
    path = tmp_path / "export.zone"
    path.write_text(exported.stdout)
    check = subprocess.run(["kzonecheck", "-o", "tools.test", str(path)], capture_output=True,
                           text=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr


def test_skipped_records_counted_in_one_line(tmp_path):
    db = str(tmp_path / "z.db")
    result = run_tool("import", write(tmp_path / "z.zone", ZONE_FILE), "--db", db)
    assert result.returncode == 0, result.stderr
    skipped = [line for line in result.stdout.splitlines() if line.startswith("Skipped")]
    assert skipped == ["Skipped 4 records the server does not serve from the table (RRSIG, NSEC, "
                       "NSEC3, NSEC3PARAM, DNSKEY at the apex)"]


BASE = (
    "$ORIGIN bad.test.\n"
    "@ 300 IN SOA ns1 host 1 2 3 4 5\n"
    "@ 300 IN NS ns1\n"
    "ns1 300 IN A 192.0.2.1\n"
)


@pytest.mark.parametrize(
    "line, message",
    [
        ("www A 192.0.2.300", "invalid IPv4 address"),
        ("www HINFO cpu os", "type HINFO is not one the table takes"),
        ("www CH TXT \"chaos\"", "class CH is not IN"),
        ("$INCLUDE other.zone", "$INCLUDE is not supported"),
        # The scanner takes this tag; the server would refuse to serve it.
        ('www CAA 0 is-sue "ca.example"', "www.bad.test. CAA cannot be served: Invalid CAA tag: is-sue"),
        ("www.elsewhere.example. A 192.0.2.2", "www.elsewhere.example. lies outside the zone bad.test."),
        ("@ SOA ns1 host 2 2 3 4 5", "a second SOA record"),
    ],
    ids=["value", "type", "class", "include", "unservable", "outside", "second-soa"],
)
def test_bad_line_names_its_number_and_writes_nothing(tmp_path, line, message):
    db = str(tmp_path / "bad.db")
    create_db(db, [("keep.test", "A", "192.0.2.7", 60)])
    before = table(db)
    zone = write(tmp_path / "bad.zone", BASE + 'www TXT "fine"\n' + line + "\n")
    result = run_tool("import", zone, "--db", db)
    assert result.returncode == 1
    assert f"{zone}:6: {message}" in result.stderr, result.stderr
    assert table(db) == before


def test_serial_must_rise_unless_forced(tmp_path):
    soa = "@ 300 IN SOA ns1 host {} 2 3 4 5\n@ 300 IN NS ns1\n"
    db = str(tmp_path / "serial.db")
    assert run_tool("import", write(tmp_path / "a.zone", "$ORIGIN s.test.\n" + soa.format(4000000000)),
                    "--db", db).returncode == 0
    same = write(tmp_path / "b.zone", "$ORIGIN s.test.\n" + soa.format(4000000000) + "x A 192.0.2.1\n")
    result = run_tool("import", same, "--db", db)
    assert result.returncode == 1
    assert (f"{same}:2: SOA serial 4000000000 is not greater than the stored serial 4000000000 "
            "(RFC 1982)") in result.stderr
    # No $TTL: the table's default.
    assert ("x.s.test", "A", "192.0.2.1", 3600) not in table(db)
    assert run_tool("import", same, "--db", db, "--force").returncode == 0
    assert ("x.s.test", "A", "192.0.2.1", 3600) in table(db)
    # RFC 1982: 5 follows 4000000000 once the serial wraps.
    wrapped = write(tmp_path / "c.zone", "$ORIGIN s.test.\n" + soa.format(5))
    assert run_tool("import", wrapped, "--db", db).returncode == 0


def test_replace_makes_the_zone_exactly_the_file(tmp_path):
    db = imported(tmp_path)
    # Rows of another zone, of a zone held below, and a row of this zone the file lacks.
    with contextlib.closing(sqlite3.connect(db)) as conn:
        conn.executemany("INSERT INTO dns_records VALUES (?, ?, ?, ?)", [
            ("other.test", "A", "192.0.2.1", 60),
            ("deep.tools.test", "NS", "ns1.tools.test.", 60),
            ("deep.tools.test", "SOA", "ns1.tools.test. h.tools.test. 1 2 3 4 5", 60),
            ("host.deep.tools.test", "A", "192.0.2.2", 60),
            ("stale.tools.test", "A", "192.0.2.3", 60),
        ])
        conn.commit()
    smaller = ZONE_FILE.replace("2024010101", "2024010102").replace("alias   CNAME www\n", "")
    path = write(tmp_path / "smaller.zone", smaller)
    # Without --replace the file's rows are added and nothing is taken away.
    assert run_tool("import", path, "--db", db).returncode == 0
    rows = table(db)
    assert ("stale.tools.test", "A", "192.0.2.3", 60) in rows
    assert ("alias.tools.test", "CNAME", "www.tools.test.", 600) in rows

    result = run_tool("import", path, "--db", db, "--replace", "--force")
    assert result.returncode == 0, result.stderr
    rows = table(db)
    assert ("stale.tools.test", "A", "192.0.2.3", 60) not in rows
    assert ("alias.tools.test", "CNAME", "www.tools.test.", 600) not in rows
    assert [r for r in rows if r[1] == "SOA" and r[0] == "tools.test"] == [
        ("tools.test", "SOA",
         "ns1.tools.test. hostmaster.tools.test. 2024010102 10800 3600 604800 86400", 600)]
    # Other zones, and the one held below, are theirs to keep.
    for kept in [("other.test", "A", "192.0.2.1", 60), ("host.deep.tools.test", "A", "192.0.2.2", 60),
                 ("deep.tools.test", "NS", "ns1.tools.test.", 60)]:
        assert kept in rows


def test_zone_from_option_or_soa_owner(tmp_path):
    db = str(tmp_path / "o.db")
    relative = write(tmp_path / "rel.zone", """\
        @ 300 IN SOA ns1 host 1 2 3 4 5
        @ 300 IN NS ns1
        www 300 IN A 192.0.2.1
        """)
    result = run_tool("import", relative, "--db", db)
    assert result.returncode == 1
    assert "give --zone" in result.stderr
    assert run_tool("import", relative, "--db", db, "--zone", "opt.test").returncode == 0
    assert ("www.opt.test", "A", "192.0.2.1", 300) in table(db)


GOOD = [
    ("c.test", "SOA", "ns1.c.test. host.c.test. 1 2 3 4 5", 300),
    ("c.test", "NS", "ns1.c.test.", 300),
    ("ns1.c.test", "A", "192.0.2.1", 300),
]


@pytest.mark.parametrize(
    "rows, line",
    [
        ([], None),
        ([("www.c.test", "A", "192.0.2.300", 300)],
         'Stored record cannot be served: www.c.test A "192.0.2.300": Invalid IPv4 address'),
        ([("www.c.test", "CNAME", "ns1.c.test.", 300), ("www.c.test", "TXT", '"t"', 300)],
         "CNAME beside other data at www.c.test: TXT"),
        ([("c.test", "CNAME", "ns1.c.test.", 300)], "CNAME at the zone apex c.test: NS, SOA"),
        ([("ns1.c.test", "A", "192.0.2.2", 60)],
         "RRset with mixed TTLs: ns1.c.test A: TTLs from 60 to 300; served with 60"),
        ([("d.test", "NS", "ns1.c.test.", 300)], "Zone without a usable SOA: d.test: no SOA row"),
    ],
    ids=["clean", "unservable", "cname-beside", "cname-apex", "mixed-ttl", "no-soa"],
)
def test_check_finds_each_kind(tmp_path, rows, line):
    db = str(tmp_path / "c.db")
    create_db(db, GOOD + rows)
    result = run_tool("check", env={"DNS_DB_PATH": db})
    if line is None:
        assert result.returncode == 0, result.stdout
        assert result.stdout == ""
    else:
        assert result.returncode == 1
        assert [line in out for out in result.stdout.splitlines()] == [True], result.stdout


def test_check_cannot_read_the_table(tmp_path):
    missing = tmp_path / "missing.db"
    result = run_tool("check", "--db", str(missing))
    assert result.returncode == 2
    assert "missing.db" in result.stderr
    assert not missing.exists()
    # The default path, in the working directory, is not made either.
    assert run_tool("check", cwd=tmp_path).returncode == 2
    assert not (tmp_path / "dns.db").exists()
    garbage = tmp_path / "garbage.db"
    garbage.write_bytes(b"not a database at all" * 100)
    assert run_tool("check", "--db", str(garbage)).returncode == 2
    no_table = tmp_path / "empty.db"
    sqlite3.connect(no_table).close()
    assert run_tool("check", "--db", str(no_table)).returncode == 2


def test_export_of_a_zone_not_held(tmp_path):
    db = imported(tmp_path)
    result = run_tool("export", "nothere.test", "--db", db)
    assert result.returncode == 1
    assert "holds no zone nothere.test" in result.stderr
    assert run_tool("export", "x.test", "--db", str(tmp_path / "none.db")).returncode == 2
    assert not (tmp_path / "none.db").exists()


@pytest.mark.parametrize("args", [["check", "extra"], ["import"], ["export"], ["check", "--bogus"],
                                  ["export", "a", "--replace"]])
def test_bad_command_lines(tmp_path, args):
    result = run_tool(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert list(tmp_path.iterdir()) == []


MIX = "mix.server.example"


def test_server_logs_a_finding_once_and_serves_the_least_ttl(start_server):
    server = start_server(env={"DNS_AUTHORITATIVE": "1"})
    server.query(make_query("www.server.example", "A"), "udp")
    mark = server.mark()
    server.add_rows([(MIX, "A", "192.0.2.10", 60), (MIX, "A", "192.0.2.11", 3600)])
    line = f"RRset with mixed TTLs: {MIX} A: TTLs from 60 to 3600; served with 60 (RFC 2181 5.2)"
    for transport in TRANSPORTS:
        reply = server.query(make_query(MIX, "A"), transport)
        assert rrsets(reply.answer) == [(MIX + ".", 60, "A", ["192.0.2.10", "192.0.2.11"])]
    found = server.wait_for(line, since=mark)
    assert " WARN  orvik_dns_server::db] " in found
    # A commit at the same name that leaves the finding standing, and one elsewhere: no new line.
    server.add_rows([(MIX, "TXT", '"t"', 60), ("other.server.example", "A", "192.0.2.12", 60)])
    server.query(make_query(MIX, "TXT"), "udp")
    server.mark()
    assert len(server.find(line)) == 1
    # Gone, then back: logged again.
    server.delete_rows(MIX)
    server.query(make_query(MIX, "TXT"), "udp")
    server.add_rows([(MIX, "A", "192.0.2.10", 60), (MIX, "A", "192.0.2.11", 3600)])
    server.query(make_query(MIX, "TXT"), "udp")
    server.mark()
    assert len(server.find(line)) == 2


def test_transfer_carries_the_least_ttl(start_server):
    rows = [
        ("t.test", "SOA", "ns1.t.test. host.t.test. 1 2 3 4 5", 300),
        ("t.test", "NS", "ns1.t.test.", 300),
        ("ns1.t.test", "A", "192.0.2.1", 300),
        ("ns1.t.test", "A", "192.0.2.2", 30),
    ]
    server = start_server(env={"DNS_AUTHORITATIVE": "1", "DNS_TRANSFER_ALLOW": "127.0.0.1"},
                          rows=rows)
    messages = list(dns.query.xfr(server.host, "t.test", port=server.port, lifetime=10))
    ttls = {rr.ttl for m in messages for rr in m.answer
            if rr.rdtype == dns.rdatatype.A}
    assert ttls == {30}
    server.wait_for("RRset with mixed TTLs: ns1.t.test A: TTLs from 30 to 300")


def test_a_record_over_several_lines_is_named_by_its_first(tmp_path):
    db = str(tmp_path / "ml.db")
    zone = write(tmp_path / "ml.zone", BASE + '; comment\n\nwww CAA 0 is-sue ( ; the tag\n  "ca.example" )\n')
    result = run_tool("import", zone, "--db", db)
    assert result.returncode == 1
    assert f"{zone}:7: www.bad.test. CAA cannot be served" in result.stderr, result.stderr
    # A fault the scanner finds is named where it finds it.
    zone = write(tmp_path / "ml2.zone", BASE + "www MX (\n  10\n  a..b )\n")
    result = run_tool("import", zone, "--db", db)
    assert result.returncode == 1
    assert f"{zone}:7: invalid domain name character" in result.stderr, result.stderr
    assert not os.path.exists(db)
