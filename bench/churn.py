"""The churn mix: a big table edited one row at a time while it is being asked.

Every COMMIT_INTERVAL a writer commits one new row (with Python's sqlite3 module, as any
provisioning script would) and, right after the commit returns, asks the server for that new
name from a fresh socket (a fresh port, so any loop of the server may get it), asking again at
once while the answer lacks the row; meanwhile a prober asks PROBE_RATE random stored names a
second from a few sockets. Reported: the time from each commit to the first answer that shows
it (median, max), answers that did not show a commit made before they were asked ("stale"),
the other queries' p99 and max, queries lost, the server's CPU during the churn (% of one core)
and its resident memory before the first commit and after the last."""

import os
import random
import selectors
import socket
import sqlite3
import statistics
import struct
import threading
import time

COMMIT_INTERVAL = 0.2
PROBE_RATE = 100
PROBE_SOCKETS = 8
# A query not answered within this long is lost (the prober) or asked again (the commit check).
QUERY_TIMEOUT = 5.0
# How long the check of one commit may go on before that commit counts as never seen.
SEEN_DEADLINE = 30.0
# Before the first commit: the server answers for this long so that its resident size is that
# of a server in service, not of one that has only started.
SETTLE_SECONDS = 2.0
TYPE_A = 1
RCODE_NXDOMAIN = 3
CLK_TCK = os.sysconf("SC_CLK_TCK")


def percentile(sorted_vals, p):
    if not sorted_vals:
        return None
    return sorted_vals[min(len(sorted_vals) - 1, int(p * (len(sorted_vals) - 1) + 0.5))]


def query_packet(qid, name, qtype=TYPE_A):
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack("!HH", qtype, 1)


def reply_fields(data):
    """(id, rcode, answer count) of a reply, or None for anything shorter than a header."""
    if len(data) < 12:
        return None
    qid, flags, _qd, an = struct.unpack("!HHHH", data[:8])
    if not flags & 0x8000:
        return None
    return qid, flags & 0xF, an


def ask_once(port, name, timeout):
    """One query from a fresh socket: (rcode, answer count) or None when no reply came."""
    qid = random.getrandbits(16)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query_packet(qid, name), ("127.0.0.1", port))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            s.settimeout(left)
            try:
                data = s.recv(4096)
            except socket.timeout:
                return None
            fields = reply_fields(data)
            if fields and fields[0] == qid:
                return fields[1], fields[2]


def proc_stat(pid, task=None):
    """Fields of /proc/PID/stat (or of one thread's) from the state on (the name may hold
    spaces)."""
    path = f"/proc/{pid}/stat" if task is None else f"/proc/{pid}/task/{task}/stat"
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_ticks(pid, task=None):
    """utime+stime of the process (or of one thread), in clock ticks."""
    fields = proc_stat(pid, task)
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Prober:
    """PROBE_RATE queries a second for random stored names, spread over a few sockets; each
    reply is matched to its query by ID and socket. `missing`: the names are not stored, and
    the reply must be NXDOMAIN."""

    def __init__(self, port, names, rng, missing=False):
        self.port = port
        self.names = names
        self.rng = rng
        self.missing = missing
        self.socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(PROBE_SOCKETS)]
        for s in self.socks:
            s.setblocking(False)
        self.lock = threading.Lock()
        self.pending = {}  # (socket index, id) -> send time
        self.latencies = []
        self.failed = 0  # replies without the stored record (or not NXDOMAIN, for missing names)
        self.lost = 0
        self.stop = threading.Event()
        self.recording = False

    def send_loop(self):
        i = 0
        next_at = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if now < next_at:
                time.sleep(next_at - now)
            next_at += 1.0 / PROBE_RATE
            k = i % PROBE_SOCKETS
            qid = (i // PROBE_SOCKETS) & 0xFFFF
            i += 1
            packet = query_packet(qid, self.rng.choice(self.names))
            with self.lock:
                self.pending[(k, qid)] = time.monotonic()
            try:
                self.socks[k].sendto(packet, ("127.0.0.1", self.port))
            except OSError:
                pass

    def recv_loop(self):
        sel = selectors.DefaultSelector()
        for k, s in enumerate(self.socks):
            sel.register(s, selectors.EVENT_READ, k)
        # After the stop, replies still on their way are waited for up to the timeout.
        while not self.stop.is_set() or self.pending_count():
            for key, _ in sel.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                fields = reply_fields(data)
                if not fields:
                    continue
                qid, rcode, an = fields
                with self.lock:
                    sent = self.pending.pop((key.data, qid), None)
                if sent is None or not self.recording:
                    continue
                self.latencies.append(time.monotonic() - sent)
                if (rcode != 3) if self.missing else (rcode != 0 or an == 0):
                    self.failed += 1
            cutoff = time.monotonic() - QUERY_TIMEOUT
            with self.lock:
                old = [k for k, t in self.pending.items() if t < cutoff]
                for k in old:
                    del self.pending[k]
            if self.recording:
                self.lost += len(old)
        sel.close()

    def pending_count(self):
        with self.lock:
            return len(self.pending)

    def start(self):
        self.threads = [threading.Thread(target=self.send_loop, daemon=True),
                        threading.Thread(target=self.recv_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=QUERY_TIMEOUT + 5)
        for s in self.socks:
            s.close()


def watch_commit(port, name, committed_at, out, index):
    """Asks for the row just committed until an answer shows it; records how long that took,
    how many answers before it did not show the commit (NXDOMAIN or no record: stale) and how
    many failed (another RCODE, or no reply within the timeout)."""
    stale = 0
    failed = 0
    while time.monotonic() - committed_at < SEEN_DEADLINE:
        reply = ask_once(port, name, QUERY_TIMEOUT)
        if reply is None:
            failed += 1
            continue
        rcode, an = reply
        if rcode == 0 and an > 0:
            out[index] = (time.monotonic() - committed_at, stale, failed)
            return
        if rcode in (0, RCODE_NXDOMAIN):
            stale += 1
        else:
            failed += 1
    out[index] = (None, stale, failed)


def run_churn(proc, port, db_path, insert_sql, row_fn, stored_names, commits, log):
    """Runs the churn against one started server; gives a dict of the figures.

    insert_sql takes the parameters row_fn(k) gives for the k-th new row, whose owner name is
    row_fn(k)[0]. proc is the bench's Proc of the server (its pid and CPU ticks)."""
    rng = random.Random(11)
    prober = Prober(port, stored_names, rng)
    prober.start()
    time.sleep(SETTLE_SECONDS)
    rss_before = rss_kib(proc.pid)
    prober.recording = True
    db = sqlite3.connect(db_path, timeout=30, isolation_level=None)
    seen = [None] * commits
    watchers = []
    commit_times = []
    ticks0 = proc.cpu_ticks()
    t0 = time.monotonic()
    next_at = t0
    for k in range(commits):
        now = time.monotonic()
        if now < next_at:
            time.sleep(next_at - now)
        next_at += COMMIT_INTERVAL
        params = row_fn(k)
        started = time.monotonic()
        db.execute("BEGIN")
        db.execute(insert_sql, params)
        db.execute("COMMIT")
        committed = time.monotonic()
        commit_times.append(committed - started)
        w = threading.Thread(target=watch_commit, args=(port, params[0], committed, seen, k),
                             daemon=True)
        w.start()
        watchers.append(w)
        if not proc.alive():
            break
    commits_done = len(watchers)
    for w in watchers:
        w.join(timeout=SEEN_DEADLINE + QUERY_TIMEOUT + 5)
    t1 = time.monotonic()
    ticks1 = proc.cpu_ticks() if proc.alive() else ticks0
    prober.finish()
    db.close()
    rss_after = rss_kib(proc.pid) if proc.alive() else 0
    wall = t1 - t0
    seen_times = sorted(s[0] for s in seen[:commits_done] if s and s[0] is not None)
    lat = sorted(prober.latencies)
    res = {
        "rows": None,
        "commits": commits_done,
        "seen": len(seen_times),
        "seen_median": statistics.median(seen_times) * 1000 if seen_times else None,
        "seen_max": seen_times[-1] * 1000 if seen_times else None,
        "stale": sum(s[1] for s in seen[:commits_done] if s),
        "seen_failed": sum(s[2] for s in seen[:commits_done] if s),
        "probe_queries": len(lat) + prober.lost,
        "probe_p99": percentile(lat, 0.99) * 1000 if lat else None,
        "probe_max": lat[-1] * 1000 if lat else None,
        "probe_lost": prober.lost,
        "probe_failed": prober.failed,
        "cpu_pct": (ticks1 - ticks0) / CLK_TCK / wall * 100 if wall > 0 else None,
        "rss_before": rss_before / 1024,
        "rss_after": rss_after / 1024,
        "commit_ms": statistics.median(commit_times) * 1000 if commit_times else None,
        "wall": wall,
    }
    log(f"  churn: {commits_done} commits, {res['seen']} seen, stale {res['stale']}, failed "
        f"{res['seen_failed']} (other queries {res['probe_failed']}), "
        f"cpu {res['cpu_pct']:.0f}% of a core, rss {res['rss_before']:.0f} -> "
        f"{res['rss_after']:.0f} MB")
    return res
