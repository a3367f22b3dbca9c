"""DNS_SERIAL_POLICY: a commit that changes a zone without raising its SOA serial gets a serial
the server writes itself (increment, unixtime, dateserial), in a transaction of its own, and the
secondaries are notified of that serial only; a store the server cannot write keeps the serial as
stored, as the default keep does."""

import contextlib
import datetime
import sqlite3
import time

import dns.message
import dns.query
import pytest

from conftest import create_db, sanitizer_build
from test_transfer import SOA, ZONE, FakeSecondary, allow_env, records, xfr_messages, zone_rows

SUB = "sub.xfr.test"
SUB_SOA = "ns.sub.xfr.test h.sub.xfr.test {} 3600 600 86400 300"
# The watcher looks every 200 ms; the raise follows within a second, slower under sanitizers.
RAISE_WITHIN = 5.0 if sanitizer_build() else 1.0


def stored_soa(db_path, zone=ZONE):
    with contextlib.closing(sqlite3.connect(db_path, timeout=5)) as db:
        return [v for (v,) in db.execute("SELECT value FROM dns_records WHERE domain = ? AND record_type = 'SOA'", (zone,))]


def wait_stored_serial(db_path, zone, want, within):
    """The stored SOA values once the serial field is `want` (a number or a predicate)."""
    deadline = time.monotonic() + within
    while True:
        values = stored_soa(db_path, zone)
        serial = int(values[0].split()[2])
        if (want(serial) if callable(want) else serial == want):
            return values
        if time.monotonic() > deadline:
            pytest.fail(f"{zone} SOA still {values} after {within} s")
        time.sleep(0.02)


def answered_serial(server, zone=ZONE):
    q = dns.message.make_query(zone, "SOA")
    return server.query(q, "udp").answer[0][0].serial


def test_increment_raises_once_and_notifies_the_raised_serial(start_server):
    fake = FakeSecondary()
    try:
        env = allow_env(DNS_NOTIFY=fake.address, DNS_SERIAL_POLICY="increment")
        server = start_server(env=env, rows=zone_rows(serial=5))
        mark = server.mark()
        # One commit editing two zones, neither serial raised.
        server.add_rows([("late.xfr.test", "A", "192.0.2.5", 60), ("x.sub.xfr.test", "A", "192.0.2.6", 60)])
        # Only the serial field changes.
        assert wait_stored_serial(server.db_path, ZONE, 6, RAISE_WITHIN) == [SOA.format(6)]
        assert wait_stored_serial(server.db_path, SUB, 8, RAISE_WITHIN) == [SUB_SOA.format(8)]
        assert answered_serial(server) == 6 and answered_serial(server, SUB) == 8
        server.wait_for(f"Zone {ZONE} changed without a raise of its SOA serial: serial 5 -> 6 written "
                        "(DNS_SERIAL_POLICY=increment)", since=mark)
        server.wait_for(f"Zone {SUB} changed without a raise of its SOA serial: serial 7 -> 8 written", since=mark)
        server.wait_for(f"{ZONE} (serial 5 -> 6)", since=mark)
        fake.serve(until=1.5, count=3)
        notified = sorted((m.question[0].name.to_text(), m.answer[0][0].serial) for _, m in fake.seen)
        assert notified == [(f"{SUB}.", 8), (f"{ZONE}.", 6)]
        # Its own commit raised nothing more, and the secondaries' transfer holds the edit.
        assert not server.find("was not raised", since=mark)
        assert len(server.find("written (DNS_SERIAL_POLICY", since=mark)) == 2
        assert stored_soa(server.db_path) == [SOA.format(6)]
        recs = records(xfr_messages(server, "IXFR", serial=5))
        assert ("late.xfr.test.", "A", "192.0.2.5") in recs and int(recs[0][2].split()[2]) == 6

        # An edit that raises the serial itself is left as it is.
        mark = server.mark()
        with contextlib.closing(sqlite3.connect(server.db_path, timeout=5)) as db:
            db.execute("UPDATE dns_records SET value = ? WHERE domain = ? AND record_type = 'SOA'", (SOA.format(9), ZONE))
            db.execute("INSERT INTO dns_records VALUES ('later.xfr.test', 'A', '192.0.2.9', 60)")
            db.commit()
        server.wait_for(f"NOTIFY to 1 secondaries: {ZONE} (serial 6 -> 9)", since=mark)
        server.mark()
        assert stored_soa(server.db_path) == [SOA.format(9)]
        assert not server.find("written (DNS_SERIAL_POLICY", since=mark)
    finally:
        fake.close()


def test_read_only_store_keeps_the_serial(start_server, tmp_path):
    path = str(tmp_path / "ro.db")
    create_db(path, zone_rows(serial=5))
    env = allow_env(DNS_SERIAL_POLICY="increment", DNS_DB_PATH=f"file:{path}?mode=ro")
    server = start_server(env=env)
    mark = server.mark()
    with contextlib.closing(sqlite3.connect(path, timeout=5)) as db:
        db.execute("INSERT INTO dns_records VALUES ('late.xfr.test', 'A', '192.0.2.5', 60)")
        db.commit()
    server.wait_for(f"Zone {ZONE} changed but its SOA serial 5 was not raised", since=mark)
    server.mark()
    assert stored_soa(path) == [SOA.format(5)]
    warned = server.find("DNS_SERIAL_POLICY=increment")
    assert len(warned) == 1 and "WARN" in warned[0] and "read-only" in warned[0], warned


def test_keep_is_the_default(start_server):
    server = start_server(env=allow_env(), rows=zone_rows(serial=5))
    mark = server.mark()
    server.add_rows([("late.xfr.test", "A", "192.0.2.5", 60)])
    server.wait_for(f"Zone {ZONE} changed but its SOA serial 5 was not raised", since=mark)
    server.mark()
    assert stored_soa(server.db_path) == [SOA.format(5)]


def test_unixtime(start_server):
    server = start_server(env=allow_env(DNS_SERIAL_POLICY="unixtime"), rows=zone_rows(serial=5))
    before = int(time.time())
    server.add_rows([("late.xfr.test", "A", "192.0.2.5", 60)])
    values = wait_stored_serial(server.db_path, ZONE, lambda s: s != 5, RAISE_WITHIN)
    serial = int(values[0].split()[2])
    assert before <= serial <= int(time.time())
    assert values == [SOA.format(serial)] and answered_serial(server) == serial


def test_dateserial(start_server):
    # No transfers, no NOTIFY: the serial follows the edits all the same.
    env = {"DNS_SERIAL_POLICY": "dateserial", "DNS_AUTHORITATIVE": "1"}
    server = start_server(env=env, rows=zone_rows(serial=5))
    day = datetime.datetime.now(datetime.timezone.utc)
    server.add_rows([("late.xfr.test", "A", "192.0.2.5", 60)])
    values = wait_stored_serial(server.db_path, ZONE, lambda s: s != 5, RAISE_WITHIN)
    after = datetime.datetime.now(datetime.timezone.utc)
    days = {int(d.strftime("%Y%m%d")) * 100 for d in (day, after)}
    serial = int(values[0].split()[2])
    assert serial in days and values == [SOA.format(serial)]
    # Once more the same day, after the server saw its own commit (an edit before that is part of
    # the content first seen under the raised serial): the next nn.
    server.wait_for(f"{ZONE} (serial 5 -> {serial})")
    mark = server.mark()
    server.add_rows([("later.xfr.test", "A", "192.0.2.6", 60)])
    wait_stored_serial(server.db_path, ZONE, serial + 1, RAISE_WITHIN)
    server.wait_for(f"serial {serial} -> {serial + 1} written (DNS_SERIAL_POLICY=dateserial)", since=mark)


def test_raise_waits_out_a_lock_and_is_tried_again(start_server):
    server = start_server(env=allow_env(DNS_SERIAL_POLICY="increment"), rows=zone_rows(serial=5))
    mark = server.mark()
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=5, isolation_level=None)) as db:
        db.execute("INSERT INTO dns_records VALUES ('late.xfr.test', 'A', '192.0.2.5', 60)")
        # Another writer holds the lock longer than the five seconds a write waits.
        db.execute("BEGIN IMMEDIATE")
        server.wait_for("Raised serial of 1 zone not written", since=mark, timeout=10)
        assert stored_soa(server.db_path) == [SOA.format(5)]
        db.execute("COMMIT")
    assert wait_stored_serial(server.db_path, ZONE, 6, RAISE_WITHIN) == [SOA.format(6)]
    server.mark()
    assert len(server.find("Raised serial of", since=mark)) == 1
    assert not server.find("was not raised", since=mark)
