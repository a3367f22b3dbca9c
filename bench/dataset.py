"""One data set, written for each server under test: this server's table, PowerDNS's gsqlite3
database, Unbound's local data and Knot's zone file, plus the dnsperf query files that go with
it."""

import os
import random
import sqlite3
import string
import subprocess

ZONE = "bench.test"
FWD_ZONE = "fwd.test"
TTL = 3600
# Forwarded answers live one second, so a name that comes round again in a later run is not
# served from this server's address cache.
FWD_TTL = 1

# The server's own table, in the statement the server itself runs.
SQL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "db")
with open(os.path.join(SQL_DIR, "schema.sql")) as f:
    ORVIK_SCHEMA = f.read()


def host_address(i):
    # Documentation ranges only (RFC 5737); addresses repeat, which no server minds.
    nets = ("192.0.2", "198.51.100", "203.0.113")
    return f"{nets[i % 3]}.{i // 3 % 254 + 1}"


def zone_rows(hosts):
    """(name, type, value, ttl) in this server's presentation form."""
    rows = [
        (ZONE, "SOA", f"ns1.{ZONE} hostmaster.{ZONE} 1 10800 3600 604800 86400", TTL),
        (ZONE, "NS", f"ns1.{ZONE}", TTL),
        (ZONE, "NS", f"ns2.{ZONE}", TTL),
        (ZONE, "MX", f"10 mail.{ZONE}", TTL),
        (ZONE, "TXT", '"v=spf1 -all"', TTL),
        (f"ns1.{ZONE}", "A", "192.0.2.53", TTL),
        (f"ns2.{ZONE}", "A", "192.0.2.54", TTL),
        (f"mail.{ZONE}", "A", "192.0.2.25", TTL),
        (f"www.{ZONE}", "A", "192.0.2.80", TTL),
    ]
    rows += [(f"h{i}.{ZONE}", "A", host_address(i), TTL) for i in range(1, hosts + 1)]
    return rows


def write_orvik_db(path, rows):
    with sqlite3.connect(path) as db:
        db.execute(ORVIK_SCHEMA)
        db.executemany(
            "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, ?)", rows
        )


def pdns_schema_file():
    """The gsqlite3 schema as the installed pdns-backend-sqlite3 package ships it."""
    listing = subprocess.run(
        ["dpkg", "-L", "pdns-backend-sqlite3"], capture_output=True, text=True, check=True
    ).stdout.split()
    schemas = [p for p in listing if os.path.basename(p) == "schema.sqlite3.sql"]
    if not schemas:
        raise RuntimeError("pdns-backend-sqlite3 ships no schema.sqlite3.sql")
    # Prefer the copy under /usr/share/pdns-backend-sqlite3 over the one in the docs.
    schemas.sort(key=lambda p: "/doc/" in p)
    return schemas[0]


def write_pdns_db(path, rows):
    with open(pdns_schema_file(), "rb") as schema:
        subprocess.run(["sqlite3", path], stdin=schema, check=True)
    records = []
    for name, rtype, value, ttl in rows:
        prio = 0
        if rtype == "MX":
            pref, value = value.split(" ", 1)
            prio = int(pref)
        records.append((name, rtype, value, ttl, prio))
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO domains (id, name, type) VALUES (1, ?, 'NATIVE')", (ZONE,))
        db.executemany(
            "INSERT INTO records (domain_id, name, type, content, ttl, prio, disabled, auth) "
            "VALUES (1, ?, ?, ?, ?, ?, 0, 1)",
            records,
        )


def master_file_lines(rows):
    """The rows in master-file form (RFC 1035 section 5), every name absolute."""
    lines = []
    for name, rtype, value, ttl in rows:
        if rtype in ("NS", "MX", "SOA"):
            # Names in the data are absolute there; numbers stay as they are.
            value = " ".join(v if v.isdigit() else v + "." for v in value.split(" "))
        lines.append(f"{name}. {ttl} IN {rtype} {value}")
    return lines


def unbound_local_data(rows):
    """local-zone/local-data lines for a static zone (unbound.conf(5))."""
    lines = [f'local-zone: "{ZONE}." static']
    lines += [f"local-data: '{line}'" for line in master_file_lines(rows)]
    return lines


def write_zone_file(path, rows):
    """The zone file Knot DNS loads."""
    with open(path, "w") as f:
        f.writelines(line + "\n" for line in master_file_lines(rows))


def fwd_names(count):
    return [f"fwd-{i}.{FWD_ZONE}" for i in range(count)]


def upstream_local_data(names):
    lines = [f'local-zone: "{FWD_ZONE}." static']
    lines += [
        f'local-data: "{n} {FWD_TTL} IN A {host_address(i)}"' for i, n in enumerate(names)
    ]
    return lines


def missing_names(count, seed):
    rng = random.Random(seed)
    letters = string.ascii_lowercase + string.digits
    return [f"nx-{''.join(rng.choices(letters, k=12))}.{ZONE}" for _ in range(count)]


def write_queries(path, names, qtype):
    with open(path, "w") as out:
        out.writelines(f"{n} {qtype}\n" for n in names)
