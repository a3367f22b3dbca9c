"""The zone store under commits: every loop sees a commit at once at 100,000 rows, a large
store's change journal made once it serves, memory that does not grow with commits, a bulk import
while serving, and the change journal made again on a file put in place of the store."""

import contextlib
import os
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.request

import dns.message
import dns.rdatatype

from conftest import QUERY_TIMEOUT, SCHEMA, SQL_DIR, create_db, free_port, make_query, rrsets
from test_reliability import ZONE_ROWS, any_sanitizer, ask, launch, rcode, vm_rss_kib  # noqa: F401

JOURNAL_OBJECTS = [
    "dns_records_by_folded_name",
    "dns_records_changes",
    "dns_records_changes_delete",
    "dns_records_changes_file",
    "dns_records_changes_insert",
    "dns_records_changes_update",
]


def host_rows(count, zone="big.example"):
    rows = [
        (zone, "NS", f"ns1.{zone}", 3600),
        (zone, "SOA", f"ns1.{zone} hostmaster.{zone} 1 10800 3600 604800 86400", 3600),
        (f"t.{zone}", "TXT", '"round -1"', 3600),
    ]
    rows += [(f"h{i}.{zone}", "A", f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}", 3600)
             for i in range(count)]
    return rows


def commit(server, sql, params=()):
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
        db.execute(sql, params)
        db.commit()


def journal_objects(path):
    with contextlib.closing(sqlite3.connect(path, timeout=10)) as db:
        return sorted(
            name for (name,) in db.execute(
                "SELECT name FROM sqlite_master WHERE name LIKE 'dns_records_%'"
            )
        )


def ask_from_fresh_sockets(server, name, rdtype, count):
    """The same question from `count` sockets bound at once (distinct ports, so the kernel spreads
    them over the server's loops); every reply, in socket order."""
    socks = []
    try:
        queries = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(QUERY_TIMEOUT)
            socks.append(s)
            q = make_query(name, rdtype)
            queries.append(q)
            s.sendto(q.to_wire(), (server.host, server.port))
        replies = []
        for s, q in zip(socks, queries):
            r = dns.message.from_wire(s.recv(65535))
            assert r.id == q.id
            replies.append(r)
        return replies
    finally:
        for s in socks:
            s.close()


def txt_values(r):
    return [rd.to_text() for rrset in r.answer for rd in rrset]


def test_every_loop_sees_each_commit_at_once_at_100000_rows(launch):
    server = launch(rows=host_rows(100_000))
    assert txt_values(ask(server, "t.big.example", "TXT", timeout=20)) == ['"round -1"']
    for i in range(10):
        # An edit of an existing row and a new name, in one commit each; TXT is never cached.
        commit(server, "UPDATE dns_records SET value = ? WHERE domain = 't.big.example'",
               (f'"round {i}"',))
        commit(server, "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.77', 60)",
               (f"new{i}.big.example",))
        for r in ask_from_fresh_sockets(server, "t.big.example", "TXT", 48):
            assert txt_values(r) == [f'"round {i}"'], r.to_text()
        for r in ask_from_fresh_sockets(server, f"new{i}.big.example", "A", 48):
            assert rrsets(r.answer) == [(f"new{i}.big.example.", 60, "A", ["192.0.2.77"])]
    # A removal, and the empty non-terminal it leaves behind gone with it.
    commit(server, "INSERT INTO dns_records VALUES ('a.b.big.example', 'A', '192.0.2.78', 60)")
    assert rcode(ask(server, "b.big.example", "A")) == "NOERROR"
    commit(server, "DELETE FROM dns_records WHERE domain = 'a.b.big.example'")
    for r in ask_from_fresh_sockets(server, "b.big.example", "A", 48):
        assert rcode(r) == "NXDOMAIN", r.to_text()


def test_large_store_without_its_journal_answers_first_then_makes_it(launch):
    # A file of some 8 MiB: its journal is made after the first read, while the loops answer.
    server = launch(rows=host_rows(200_000))
    assert txt_values(ask(server, "t.big.example", "TXT", timeout=20)) == ['"round -1"']
    deadline = time.monotonic() + 30
    while journal_objects(server.db_path) != JOURNAL_OBJECTS and time.monotonic() < deadline:
        time.sleep(0.05)
    assert journal_objects(server.db_path) == JOURNAL_OBJECTS
    commit(server, "UPDATE dns_records SET value = '\"made\"' WHERE domain = 't.big.example'")
    commit(server, "INSERT INTO dns_records VALUES ('late.big.example', 'A', '192.0.2.81', 60)")
    for r in ask_from_fresh_sockets(server, "t.big.example", "TXT", 48):
        assert txt_values(r) == ['"made"'], r.to_text()
    for r in ask_from_fresh_sockets(server, "late.big.example", "A", 48):
        assert rrsets(r.answer) == [("late.big.example.", 60, "A", ["192.0.2.81"])]
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
        changes = db.execute("SELECT domain FROM dns_records_changes ORDER BY seq").fetchall()
    assert changes == [("t.big.example",), ("late.big.example",)]


def test_memory_does_not_grow_with_commits(launch):
    server = launch(rows=host_rows(60_000))
    for i in range(200):
        ask(server, f"h{i}.big.example", "A", timeout=20)
    before = vm_rss_kib(server.proc.pid)
    for i in range(100):
        commit(server, "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.79', 60)",
               (f"m{i}.big.example",))
        assert rcode(ask(server, f"m{i}.big.example", "A")) == "NOERROR"
    after = vm_rss_kib(server.proc.pid)
    # A sanitizer's shadow memory and quarantine make the figure meaningless.
    if not any_sanitizer():
        assert after <= 1.3 * before + 20 * 1024, f"VmRSS {before} KiB -> {after} KiB"


def test_bulk_import_while_serving(launch):
    server = launch(rows=host_rows(5_000))
    failures = []
    answered = [0]
    stop = threading.Event()

    def probe():
        i = 0
        while not stop.is_set():
            name = f"h{i % 5000}.big.example"
            i += 1
            try:
                r = ask(server, name, "TXT" if i % 2 else "A")
                if rcode(r) != "NOERROR":
                    failures.append(r.to_text())
                answered[0] += 1
            except Exception as e:  # a lost reply or a wrong one
                failures.append(repr(e))
            time.sleep(0.01)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    try:
        time.sleep(0.5)
        with contextlib.closing(sqlite3.connect(server.db_path, timeout=30)) as db:
            db.executemany(
                "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.80', 60)",
                ((f"bulk{k}.big.example",) for k in range(100_000)),
            )
            db.commit()
        committed = time.monotonic()
        # The first query after the commit already sees it.
        r = ask(server, "bulk99999.big.example", "A", timeout=20)
        assert rrsets(r.answer) == [("bulk99999.big.example.", 60, "A", ["192.0.2.80"])]
        assert time.monotonic() - committed < 20
        time.sleep(0.5)
    finally:
        stop.set()
        prober.join(timeout=10)
    assert failures == []
    assert answered[0] > 20


def store_reloads(port):
    """Snapshots the server has built so far, from its metrics listener."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("orvik_dns_store_reloads_total "):
                return float(line.split()[1])
    raise AssertionError("no orvik_dns_store_reloads_total sample")


def test_bulk_import_is_answered_live_before_its_snapshot_is_built(launch):
    cases = [
        # (why, name, type, rcode, answer values)
        ("a name the import added", "bulk7.big.example", "A", "NOERROR", ["192.0.2.80"]),
        ("another type of an added name", "bulk7.big.example", "MX", "NOERROR", []),
        ("an empty non-terminal the import made", "deep.new.big.example", "A", "NOERROR", []),
        ("above it", "new.big.example", "TXT", "NOERROR", []),
        ("below the added name", "x.a.deep.new.big.example", "TXT", "NXDOMAIN", []),
        ("a name the import deleted", "gone.big.example", "A", "NXDOMAIN", []),
        ("never there", "nothere.big.example", "A", "NXDOMAIN", []),
        ("an old name, another type", "h2.big.example", "AAAA", "NOERROR", []),
    ]

    def check(server, phase):
        for why, name, rdtype, want_rcode, values in cases:
            r = ask(server, name, rdtype)
            got = [rd.to_text() for rrset in r.answer for rd in rrset]
            assert (rcode(r), got) == (want_rcode, values), f"{phase}: {why}"
            if not values:
                # Negative answers carry the zone's SOA (RFC 2308 3).
                soa = [rrset for rrset in r.authority if rrset.rdtype == dns.rdatatype.SOA]
                assert [rrset.name.to_text() for rrset in soa] == ["big.example."], why

    def attempt():
        """One import; whether its first answer came before the snapshot was built, with the
        times."""
        port = free_port()
        server = launch(env={"DNS_METRICS_BIND": f"127.0.0.1:{port}"},
                        rows=host_rows(5_000) + [("gone.big.example", "A", "192.0.2.7", 60)])
        server.wait_for(f"Metrics listening on 127.0.0.1:{port}")
        assert rcode(ask(server, "h1.big.example", "TXT")) == "NOERROR"
        before = store_reloads(port)
        with contextlib.closing(sqlite3.connect(server.db_path, timeout=30)) as db:
            db.execute("BEGIN")
            db.executemany(
                "INSERT INTO dns_records VALUES (?, 'A', '192.0.2.80', 60)",
                ((f"bulk{k}.big.example",) for k in range(300_000)),
            )
            db.execute(
                "INSERT INTO dns_records VALUES ('a.deep.new.big.example', 'TXT', '\"t\"', 60)")
            db.execute("DELETE FROM dns_records WHERE domain = 'gone.big.example'")
            db.commit()
        committed = time.monotonic()
        # Sent right after the commit: the new row, not a stale NXDOMAIN, long before the
        # snapshot that holds it is built (a whole read of 305,000 rows).
        r = ask(server, "bulk299999.big.example", "A")
        answered = time.monotonic() - committed
        assert rrsets(r.answer) == [("bulk299999.big.example.", 60, "A", ["192.0.2.80"])]
        answered_reloads = store_reloads(port)
        # Right whether the window is still open or not.
        check(server, "while the snapshot is built")
        built = None
        while time.monotonic() - committed < 60:
            if store_reloads(port) > before:
                built = time.monotonic() - committed
                break
            time.sleep(0.01)
        assert built is not None, "the snapshot was never built"
        check(server, "from the snapshot")
        return answered_reloads == before, answered, built

    # On a loaded machine this client may be kept off the CPU for as long as the build takes;
    # then the window was missed, not the commit. A server that waits for the build misses it
    # every time.
    tries = []
    for _ in range(3):
        live, answered, built = attempt()
        if live:
            assert answered < built
            return
        tries.append(f"answered {answered:.3f} s after the commit, built {built:.3f} s")
    raise AssertionError("the snapshot was built before the answers every time: " + "; ".join(tries))


def test_file_put_in_place_gets_the_journal_and_stays_editable(launch, tmp_path):
    server = launch(rows=ZONE_ROWS)
    assert rcode(ask(server, "www.server.example", "A")) == "NOERROR"
    assert journal_objects(server.db_path) == JOURNAL_OBJECTS

    # A file made with nothing but the table, renamed over the store.
    fresh = str(tmp_path / "fresh.db")
    create_db(fresh, ZONE_ROWS + [("t.server.example", "TXT", '"first"', 60)])
    assert journal_objects(fresh) == []
    os.replace(fresh, server.db_path)
    assert txt_values(ask(server, "t.server.example", "TXT")) == ['"first"']
    assert journal_objects(server.db_path) == JOURNAL_OBJECTS

    # Edited with the stock sqlite3 shell, triggers and all; the next query sees the edit.
    subprocess.run(
        ["sqlite3", server.db_path,
         "UPDATE dns_records SET value = '\"second\"' WHERE domain = 't.server.example'"],
        check=True, timeout=30,
    )
    assert txt_values(ask(server, "t.server.example", "TXT")) == ['"second"']
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
        last = db.execute("SELECT domain FROM dns_records_changes ORDER BY seq DESC LIMIT 1")
        assert last.fetchall() == [("t.server.example",)]


def test_table_renamed_away_and_made_again_keeps_every_later_edit(launch):
    server = launch(rows=ZONE_ROWS + [("t.server.example", "TXT", '"first"', 60)])
    assert txt_values(ask(server, "t.server.example", "TXT")) == ['"first"']
    # The table rebuilt the way SQLite's documentation shows for a changed definition.
    subprocess.run(
        ["sqlite3", server.db_path,
         "BEGIN; ALTER TABLE dns_records RENAME TO old_records; " + SCHEMA + "; "
         "INSERT INTO dns_records SELECT * FROM old_records; COMMIT;"],
        check=True, timeout=30,
    )
    assert txt_values(ask(server, "t.server.example", "TXT")) == ['"first"']
    commit(server, "UPDATE dns_records SET value = '\"second\"' WHERE domain = 't.server.example'")
    assert txt_values(ask(server, "t.server.example", "TXT")) == ['"second"']
    commit(server, "DELETE FROM dns_records WHERE domain = 'www.server.example'")
    assert rcode(ask(server, "www.server.example", "A")) == "NXDOMAIN"
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as db:
        placed = db.execute(
            "SELECT DISTINCT tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger')"
        ).fetchall()
    assert placed == [("dns_records",)]


def change_counter(path):
    with open(path, "rb") as f:
        header = f.read(28)
    return int.from_bytes(header[24:28], "big")


def test_file_copied_over_the_store_in_place_is_read_whole(launch, tmp_path):
    server = launch(rows=ZONE_ROWS + [("old.server.example", "A", "192.0.2.7", 60)])
    assert rcode(ask(server, "old.server.example", "A")) == "NOERROR"
    assert journal_objects(server.db_path) == JOURNAL_OBJECTS

    # Another file made the same way, its journal further along than the store's.
    other = str(tmp_path / "other.db")
    create_db(other, ZONE_ROWS)
    with open(os.path.join(SQL_DIR, "journal.sql")) as f:
        journal_sql = f.read()
    with contextlib.closing(sqlite3.connect(other)) as db:
        db.executescript(journal_sql)
        for i in range(5):
            db.execute("INSERT INTO dns_records VALUES (?, 'A', '192.0.2.8', 60)",
                       (f"new{i}.server.example",))
            db.commit()
    with contextlib.closing(sqlite3.connect(other)) as a, \
            contextlib.closing(sqlite3.connect(server.db_path, timeout=10)) as b:
        assert a.execute("PRAGMA schema_version").fetchone() == \
            b.execute("PRAGMA schema_version").fetchone()
    assert change_counter(other) != change_counter(server.db_path)

    inode = os.stat(server.db_path).st_ino
    with open(other, "rb") as src, open(server.db_path, "r+b") as dst:
        dst.truncate(0)
        dst.write(src.read())
    assert os.stat(server.db_path).st_ino == inode
    commit(server, "INSERT INTO dns_records VALUES ('edit.server.example', 'A', '192.0.2.9', 60)")
    assert rcode(ask(server, "old.server.example", "A")) == "NXDOMAIN"
    assert rcode(ask(server, "edit.server.example", "A")) == "NOERROR"
    assert rcode(ask(server, "new4.server.example", "A")) == "NOERROR"
