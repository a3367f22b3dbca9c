#!/usr/bin/python3
"""The zone store under commits, this server alone: start-up time, the churn mix of churn.py
(one-row commits while stored names are asked), resident memory across the commits, and a bulk
import in one transaction while serving.

    /usr/bin/python3 bench/store_churn.py --server-bin build/orvik_dns_server [--rows 1000000]
        [--transfer-allow 127.0.0.1]

With --transfer-allow the server also follows every commit for zone transfers (the watcher that
keeps the IXFR history and sends NOTIFY), as a primary with secondaries does.

Prints one line per figure. Every process it starts is stopped by PID at the end."""

import argparse
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import churn  # noqa: E402
import dataset  # noqa: E402

INSERT = "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, ?)"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, db, workdir, cpus, transfer_allow=""):
        self.port = free_port()
        self.metrics_port = free_port()
        env = dict(os.environ, DNS_BIND=f"127.0.0.1:{self.port}", DNS_DB_PATH=db,
                   DNS_METRICS_BIND=f"127.0.0.1:{self.metrics_port}",
                   DNS_AUTHORITATIVE="1", DNS_FORWARDERS="", DNS_DEFAULT_IP="", DNS_LOG="warn",
                   DNSSEC_KEY_FILE=os.path.join(workdir, "none.key"))
        if transfer_allow:
            env["DNS_TRANSFER_ALLOW"] = transfer_allow
        argv = [binary] if not cpus else ["taskset", "-c", cpus, binary]
        self.log = open(os.path.join(workdir, "server.log"), "ab")
        self.popen = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=self.log, start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def cpu_ticks(self):
        return churn.cpu_ticks(self.pid)

    def reloads(self):
        """Snapshots built so far (the metrics listener's counter), or None."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=2) as r:
                for line in r.read().decode().splitlines():
                    if line.startswith("orvik_dns_store_reloads_total "):
                        return float(line.split()[1])
        except OSError:
            return None
        return None

    def status_text(self):
        return f"exit {self.popen.returncode}" if not self.alive() else "running"

    def stop(self):
        if self.alive():
            os.kill(self.pid, signal.SIGINT)
            try:
                self.popen.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
        self.log.close()


def wait_answer(port, name, deadline_s):
    """Seconds until the server answers `name` with a record, or None."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < deadline_s:
        r = churn.ask_once(port, name, 0.2)
        if r and r[0] == 0 and r[1] > 0:
            return time.monotonic() - t0
        time.sleep(0.005)
    return None


def bulk_import(srv, db, count, log):
    """`count` new rows in one transaction while one prober asks stored names and another names
    that are not stored (random among 100,000, so nearly each is new: an NXDOMAIN read live must
    look below the name)."""
    names = [f"h{k}.{dataset.ZONE}" for k in range(1, 1000)]
    prober = churn.Prober(srv.port, names, __import__("random").Random(5))
    missing = [f"missing-{k}.{dataset.ZONE}" for k in range(100_000)]
    missing_prober = churn.Prober(srv.port, missing, __import__("random").Random(6), missing=True)
    prober.start()
    missing_prober.start()
    time.sleep(1.0)
    prober.recording = True
    missing_prober.recording = True
    conn = sqlite3.connect(db, timeout=60, isolation_level=None)
    rows = ((f"bulk{k}.{dataset.ZONE}", "A", dataset.host_address(k), 3600) for k in range(count))
    t0 = time.monotonic()
    conn.execute("BEGIN")
    conn.executemany(INSERT, rows)
    t_write = time.monotonic()
    reloads = srv.reloads()
    conn.execute("COMMIT")
    committed = time.monotonic()
    conn.close()
    # When the snapshot holding the import is published: the reload counter moves.
    built = [None]

    def watch_build():
        while time.monotonic() - committed < 60:
            now = srv.reloads()
            if now is not None and reloads is not None and now > reloads:
                built[0] = time.monotonic() - committed
                return
            time.sleep(0.01)

    watcher = threading.Thread(target=watch_build, daemon=True)
    watcher.start()
    seen = wait_answer(srv.port, f"bulk{count - 1}.{dataset.ZONE}", 60)
    watcher.join()
    time.sleep(1.0)
    prober.finish()
    missing_prober.finish()
    lat = sorted(prober.latencies)
    nx = sorted(missing_prober.latencies) or [0.0]
    log(f"bulk import of {count:,} rows: written in {t_write - t0:.1f} s, commit {committed - t_write:.2f} s, "
        f"last row served {seen if seen is None else round(seen, 2)} s after the commit, "
        f"snapshot published {built[0] if built[0] is None else round(built[0], 2)} s after it; "
        f"probes {len(lat)} answered, {prober.lost} lost, {prober.failed} without the record, "
        f"p50 {churn.percentile(lat, 0.5) * 1000:.1f} ms, p99 {churn.percentile(lat, 0.99) * 1000:.1f} ms, "
        f"max {lat[-1] * 1000:.0f} ms; missing names {len(missing_prober.latencies)} answered, "
        f"{missing_prober.lost} lost, {missing_prober.failed} not NXDOMAIN, "
        f"p50 {churn.percentile(nx, 0.5) * 1000:.1f} ms, p99 {churn.percentile(nx, 0.99) * 1000:.1f} ms, "
        f"max {nx[-1] * 1000:.0f} ms; rss {churn.rss_kib(srv.pid) / 1024:.0f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server-bin", required=True)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--commits", type=int, default=100)
    ap.add_argument("--bulk", type=int, default=1_000_000, help="rows of the bulk import; 0: none")
    ap.add_argument("--cpus", default="", help="taskset list for the server")
    ap.add_argument("--transfer-allow", default="",
                    help="DNS_TRANSFER_ALLOW for the server (e.g. 127.0.0.1); empty: unset")
    a = ap.parse_args()
    log = lambda msg: print(msg, flush=True)  # noqa: E731
    with tempfile.TemporaryDirectory(prefix="orvik-store-") as work:
        db = os.path.join(work, "store.db")
        hosts = max(1, a.rows - len(dataset.zone_rows(0)))
        dataset.write_orvik_db(db, dataset.zone_rows(hosts))
        probe = f"h{hosts}.{dataset.ZONE}"
        for start in ("first start (the journal made after it serves)", "second start"):
            srv = Server(os.path.abspath(a.server_bin), db, work, a.cpus, a.transfer_allow)
            try:
                up = wait_answer(srv.port, probe, 60)
                if up is None:
                    with open(os.path.join(work, "server.log"), errors="replace") as f:
                        tail = f.read()[-2000:]
                    log(f"{start}: no answer within 60 s ({srv.status_text()}); server log:\n{tail}")
                    continue
                log(f"{start}: {a.rows:,} rows answered after {up:.2f} s, "
                    f"rss {churn.rss_kib(srv.pid) / 1024:.0f} MB")
                if start == "second start" and a.commits:
                    stored = [f"h{k}.{dataset.ZONE}" for k in range(1, hosts + 1, max(1, hosts // 5000))]
                    res = churn.run_churn(
                        srv, srv.port, db, INSERT,
                        lambda k: (f"churn-{k}.{dataset.ZONE}", "A", dataset.host_address(k), 3600),
                        stored, a.commits, log)
                    log(f"churn: first answer after a commit median {res['seen_median']:.1f} ms, max "
                        f"{res['seen_max']:.1f} ms; stale answers {res['stale']}; other queries p99 "
                        f"{res['probe_p99']:.1f} ms, max {res['probe_max']:.0f} ms, lost "
                        f"{res['probe_lost']}; cpu {res['cpu_pct']:.1f}% of a core "
                        f"({res['cpu_pct'] / 100 * res['wall'] / max(1, res['commits']) * 1000:.1f} ms "
                        f"per commit, the probes included); rss "
                        f"{res['rss_before']:.0f} -> {res['rss_after']:.0f} MB after {res['commits']} commits "
                        f"(bound {1.3 * res['rss_before'] + 20:.0f})")
                if start == "second start" and a.bulk:
                    bulk_import(srv, db, a.bulk, log)
            finally:
                srv.stop()


if __name__ == "__main__":
    main()
