"""Runs this server, Knot DNS, PowerDNS, Unbound, dnsmasq and a floor responder (the kernel's UDP
path and nothing else) side by side under dnsperf and tcp_load, then the churn mix, and prints
the tables. Started by bench/run.sh, which installs, builds and cleans up after it."""

import argparse
import base64
import datetime
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import churn
import dataset
from churn import CLK_TCK, cpu_ticks, percentile, proc_stat

# Client sockets and queries in flight per socket for the UDP mixes. With fewer sockets the
# kernel's flow hash keeps some loops of each server idle (it spreads a SO_REUSEPORT group's
# datagrams by client address and port, and real resolvers ask from many ports, RFC 5452), and
# dnsperf itself becomes the limit near 250,000 q/s.
DNSPERF_CLIENTS = ["-c", "32", "-q", "500"]
# Forwarding keeps fewer queries in flight: both forwarders bound what they have outstanding
# upstream (this server DNS_MAX_FORWARDS, 1,024 by default), and beyond that bound the mix
# would measure refusals.
FWD_DNSPERF_ARGS = ["-c", "4", "-T", "2", "-q", "100"]
# Latency is read from a second, shorter run at this fixed offered rate: dnsperf's per-query
# lines (-v) cost it more than any server here spends, so the throughput runs go without them.
LATENCY_QPS = 20_000
# dnsperf waits this long for the replies still out when a run ends (its default, 5 s, would be
# most of a smoke run); a reply later than this counts as lost.
DNSPERF_TIMEOUT = "1"
SMOKE_DNSPERF_TIMEOUT = "0.3"
LATENCY_SECONDS = 2
TCP_CONNECTIONS = 16
READY_TIMEOUT = 60.0
MAX_RESTARTS = 3
BIG_HOSTS = 1_000_000
# Enough distinct forwarded names for roughly this rate over a run, within these bounds.
FWD_RATE_GUESS = 60_000
FWD_NAMES_MIN = 20_000
FWD_NAMES_MAX = 400_000

# A server using less than this share of its cores is not the limit of its run: the load is.
SATURATED = 0.90

OURS = "orvik"
FLOOR = "floor"
KNOT = "knot"
PDNS = "powerdns"
UNBOUND = "unbound"
DNSMASQ = "dnsmasq"
# In the order of the ratio columns; the floor answers UDP only.
AUTH_PEERS = [FLOOR, KNOT, PDNS, UNBOUND]
TCP_PEERS = [KNOT, PDNS, UNBOUND]
MIXES = ("all", "table", "churn")
# The same servers on the bigger data set, run in the same rounds as the others, so that the
# cost at N rows and at the bigger set is compared within one stretch of time.
BIG = "@big"
OURS_BIG = OURS + BIG
PDNS_BIG = PDNS + BIG


class BenchError(Exception):
    pass


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", flush=True)


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        try:
            if "-" in part:
                lo, hi = part.split("-", 1)
                cpus.extend(range(int(lo), int(hi) + 1))
            else:
                cpus.append(int(part))
        except ValueError:
            raise BenchError(f"bad cpu list {text!r} (taskset form, e.g. 0-3,6)") from None
    return sorted(set(cpus))


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise BenchError("no free loopback port")


class Proc:
    """One started process, pinned with taskset, its output in a log file."""

    registry = []
    pid_file = None

    def __init__(self, name, argv, cpus, workdir, env=None, stop_signal=signal.SIGTERM):
        self.name = name
        self.argv = argv
        self.cpus = cpus
        self.env = env
        self.stop_signal = stop_signal
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.workdir = workdir
        self.popen = None

    def start(self):
        # O_APPEND, so the log can be emptied between runs while the process keeps writing.
        with open(self.log_path, "ab") as logf:
            self.popen = subprocess.Popen(
                ["taskset", "-c", cpu_list(self.cpus), *self.argv],
                stdin=subprocess.DEVNULL,
                stdout=logf,
                stderr=logf,
                env=self.env,
                cwd=self.workdir,
                start_new_session=True,
            )
        Proc.registry.append(self)
        if Proc.pid_file:
            try:
                start_time = proc_stat(self.popen.pid)[19]
            except OSError:
                start_time = "0"
            with open(Proc.pid_file, "a") as f:
                f.write(f"{self.popen.pid} {start_time}\n")
        return self

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen is not None and self.popen.poll() is None

    def cpu_ticks(self):
        return cpu_ticks(self.pid)

    def thread_ticks(self):
        """utime+stime of each thread now, by thread ID; threads that exit meanwhile are left
        out."""
        ticks = {}
        try:
            tasks = os.listdir(f"/proc/{self.pid}/task")
        except OSError:
            return ticks
        for task in tasks:
            try:
                ticks[task] = cpu_ticks(self.pid, task)
            except OSError:
                continue
        return ticks

    def threads(self):
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _read_end(self, path, size=16 * 1024):
        try:
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(0, f.tell() - size))
                return f.read()
        except OSError:
            return b""

    def empty_log(self):
        """Keeps the log small (this server logs every query), its last lines kept aside."""
        end = self._read_end(self.log_path)
        if end:
            with open(self.log_path + ".prev", "wb") as f:
                f.write(end)
        try:
            os.truncate(self.log_path, 0)
        except OSError:
            pass

    def log_tail(self, lines=25):
        text = (self._read_end(self.log_path + ".prev") + self._read_end(self.log_path)).decode(
            errors="replace")
        return "\n".join(text.splitlines()[-lines:]) or "(log empty)"

    def last_log_line(self):
        tail = self.log_tail(1)
        return tail if len(tail) < 200 else tail[:200] + "..."

    def status_text(self):
        rc = self.popen.returncode
        if rc is not None and rc < 0:
            try:
                return f"killed by {signal.Signals(-rc).name}"
            except ValueError:
                return f"killed by signal {-rc}"
        return f"exit status {rc}"

    def stop(self):
        if self.popen is None:
            return
        if self.popen.poll() is None:
            try:
                self.popen.send_signal(self.stop_signal)
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=10)
            except ProcessLookupError:
                pass
        if self in Proc.registry:
            Proc.registry.remove(self)

    @classmethod
    def stop_all(cls):
        for p in list(reversed(cls.registry)):
            try:
                p.stop()
            except Exception as e:  # keep stopping the rest
                log(f"stopping {p.name} (pid {p.pid}): {e}")


class Server:
    """A DNS server under test: its process, port and the question that shows it is up."""

    def __init__(self, name, proc, port, probe):
        self.name = name
        self.proc = proc
        self.port = port
        self.probe = probe

    def fail_text(self, why):
        return f"{self.name} {why}; last lines of {self.proc.log_path}:\n{self.proc.log_tail()}"

    def wait_ready(self, timeout=READY_TIMEOUT):
        qname, qtype = self.probe
        deadline = time.monotonic() + timeout
        last = ""
        while time.monotonic() < deadline:
            if not self.proc.alive():
                raise BenchError(self.fail_text(f"stopped ({self.proc.status_text()})"))
            res = subprocess.run(
                ["dig", "@127.0.0.1", "-p", str(self.port), "+time=1", "+tries=1", qname, qtype],
                capture_output=True,
                text=True,
            )
            m = re.search(r"status: (\w+)", res.stdout)
            if m and m.group(1) == "NOERROR":
                return
            last = m.group(1) if m else (res.stdout.strip().splitlines() or ["no reply"])[-1]
            time.sleep(0.25)
        raise BenchError(self.fail_text(f"gave no NOERROR for {qname} {qtype} ({last})"))


def unbound_conf(path, port, threads, data_lines, workdir, extra=()):
    lines = [
        "server:",
        f"  interface: 127.0.0.1@{port}",
        "  do-daemonize: no",
        '  chroot: ""',
        '  username: ""',
        '  pidfile: ""',
        f'  directory: "{workdir}"',
        "  use-syslog: no",
        '  logfile: ""',
        "  verbosity: 0",
        f"  num-threads: {threads}",
        "  so-reuseport: yes",
        "  do-ip6: no",
        "  access-control: 127.0.0.0/8 allow",
        *(f"  {e}" for e in extra),
        *(f"  {d}" for d in data_lines),
        "remote-control:",
        "  control-enable: no",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.workdir
        self.smoke = args.smoke
        avail = sorted(os.sched_getaffinity(0))
        # At most 4 server cores by default, so that the load generators have more cores than
        # the servers and the figures are the servers' limits, not dnsperf's.
        n_server = max(1, min(4, len(avail) // 2))
        self.server_cpus = parse_cpus(args.server_cpus) if args.server_cpus else avail[:n_server]
        self.load_cpus = (parse_cpus(args.load_cpus) if args.load_cpus
                          else (avail[n_server:] or avail))
        for label, cpus in (("--server-cpus", self.server_cpus), ("--load-cpus", self.load_cpus)):
            if not cpus or not set(cpus) <= set(avail):
                raise BenchError(f"{label} must name cpus among {cpu_list(avail)}")
        if set(self.server_cpus) & set(self.load_cpus):
            log("warning: servers and load share cpus; figures will mix both")
        self.cores = len(self.server_cpus)
        self.dnsperf_args = ["-T", str(max(1, min(10, len(self.load_cpus)))), *DNSPERF_CLIENTS]
        self.dnsperf_timeout = SMOKE_DNSPERF_TIMEOUT if self.smoke else DNSPERF_TIMEOUT
        self.servers = {}
        self.skipped = {}
        self.results = {}  # (mix, server) -> [run dict per round]
        self.scaling = {}  # cores -> [qps per round]
        self.big_pairs = []  # (mix, the same mix on the bigger data set)
        self.threads = {}
        self.run_count = 0
        self.deaths = []
        self.round = 0
        self.dnsperf_bin = shutil.which("dnsperf")
        self.upstream = None
        self.churn = {}  # server -> figures of its churn run
        self.elapsed = 0.0

    # ----- data -----

    def path(self, name):
        return os.path.join(self.work, name)

    def make_data(self):
        a = self.args
        log(f"data: {a.hosts} hosts, second set {a.big_hosts} hosts")
        small = dataset.zone_rows(a.hosts)
        big = dataset.zone_rows(a.big_hosts)
        dataset.write_orvik_db(self.path("orvik.db"), small)
        dataset.write_orvik_db(self.path("orvik-big.db"), big)
        dataset.write_pdns_db(self.path("pdns.db"), small)
        dataset.write_pdns_db(self.path("pdns-big.db"), big)
        self.unbound_data = dataset.unbound_local_data(small)
        dataset.write_zone_file(self.path("knot.zone"), small)

        if self.smoke:
            n_fwd = FWD_NAMES_MIN
        else:
            n_fwd = min(FWD_NAMES_MAX, max(FWD_NAMES_MIN, int(a.seconds * FWD_RATE_GUESS)))
        self.fwd = dataset.fwd_names(n_fwd)
        random.Random(7).shuffle(self.fwd)
        self.fwd_runs = 0

        hosts = [f"h{i}.{dataset.ZONE}" for i in range(1, a.hosts + 1)]
        random.Random(1).shuffle(hosts)
        n_missing = 1000 if self.smoke else 100_000
        q = dataset.write_queries
        q(self.path("q-hot-a.txt"), [f"www.{dataset.ZONE}"], "A")
        q(self.path("q-hosts-a.txt"), hosts, "A")
        q(self.path("q-mx.txt"), [dataset.ZONE], "MX")
        q(self.path("q-txt.txt"), [dataset.ZONE], "TXT")
        q(self.path("q-nxdomain.txt"), dataset.missing_names(n_missing, 2), "A")
        q(self.path("q-nodata.txt"), [f"www.{dataset.ZONE}"], "AAAA")
        q(self.path("q-nxdomain-big.txt"), dataset.missing_names(n_missing, 3), "A")
        with open(self.path("dnskey.key"), "w") as f:
            # Arbitrary key bytes (RSA exponent 65537 and a 2048-bit modulus), canonical Base64.
            key = bytes([3, 1, 0, 1]) + bytes((i * 131 + 7) % 256 for i in range(256))
            f.write(f"{dataset.ZONE}. IN DNSKEY 257 3 8 {base64.b64encode(key).decode()}\n")

    def fwd_query_file(self):
        """The forwarded names, started at a different place for each run."""
        runs = max(1, 2 * self.args.rounds + 2)
        offset = (self.fwd_runs * len(self.fwd)) // runs % len(self.fwd)
        self.fwd_runs += 1
        path = self.path("q-fwd.txt")
        dataset.write_queries(path, self.fwd[offset:] + self.fwd[:offset], "A")
        return path

    # ----- processes -----

    def start_upstream(self):
        port = free_port()
        conf = self.path("upstream.conf")
        threads = max(1, min(4, len(self.load_cpus) // 2))
        unbound_conf(conf, port, threads, dataset.upstream_local_data(self.fwd), self.work)
        # The upstream is part of the load, not of the servers compared.
        proc = Proc("upstream-unbound", ["unbound", "-d", "-c", conf], self.load_cpus, self.work)
        srv = Server("upstream-unbound", proc.start(), port, (self.fwd[0], "A"))
        srv.wait_ready()
        self.upstream = srv
        return srv

    def start_ours(self, db, cpus=None, tag=OURS, name=OURS):
        port = free_port()
        # Its settings from here only; the log stays at its default level, one line a query.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_"))}
        env.update(
            DNS_BIND=f"127.0.0.1:{port}",
            DNS_DB_PATH=self.path(db),
            DNS_AUTHORITATIVE="1",
            DNS_LOG_STYLE="never",
        )
        if self.upstream:
            env["DNS_FORWARDERS"] = f"127.0.0.1:{self.upstream.port}"
        if os.path.exists(self.path("dnskey.key")):
            env["DNSSEC_KEY_FILE"] = self.path("dnskey.key")
        proc = Proc(tag, [self.args.server_bin], cpus or self.server_cpus, self.work, env=env,
                    stop_signal=signal.SIGINT)
        return Server(name, proc.start(), port, (f"www.{dataset.ZONE}", "A"))

    def start_pdns(self, db, name=PDNS):
        port = free_port()
        confdir = self.path(f"pdns-{port}")
        os.makedirs(confdir, exist_ok=True)
        open(os.path.join(confdir, "pdns.conf"), "w").close()
        argv = [
            "pdns_server",
            "--daemon=no",
            "--guardian=no",
            "--local-address=127.0.0.1",
            f"--local-port={port}",
            "--launch=gsqlite3",
            f"--gsqlite3-database={self.path(db)}",
            f"--socket-dir={confdir}",
            "--security-poll-suffix=",
            f"--config-dir={confdir}",
            # One receiving thread per core it gets, as Unbound gets num-threads.
            f"--receiver-threads={self.cores}",
            "--reuseport=yes",
        ]
        proc = Proc(name, argv, self.server_cpus, self.work)
        return Server(name, proc.start(), port, (f"www.{dataset.ZONE}", "A"))

    def start_knot(self):
        port = free_port()
        kdir = self.path(f"knot-{port}")
        os.makedirs(os.path.join(kdir, "db"), exist_ok=True)
        conf = os.path.join(kdir, "knot.conf")
        # As many UDP workers as this server has loops (one per core it may run on); the zone
        # loaded once from its file, no journal, no zone file written back.
        with open(conf, "w") as f:
            f.write("\n".join([
                "server:",
                f'    rundir: "{kdir}"',
                f"    listen: 127.0.0.1@{port}",
                f"    udp-workers: {self.cores}",
                f"    tcp-workers: {self.cores}",
                "    background-workers: 1",
                "log:",
                "  - target: stderr",
                "    any: warning",
                "database:",
                f'    storage: "{kdir}/db"',
                "template:",
                "  - id: default",
                f'    storage: "{kdir}"',
                "    semantic-checks: off",
                "    journal-content: none",
                "    zonefile-sync: -1",
                "zone:",
                f"  - domain: {dataset.ZONE}",
                f'    file: "{self.path("knot.zone")}"',
            ]) + "\n")
        proc = Proc(KNOT, ["knotd", "-c", conf], self.server_cpus, self.work)
        return Server(KNOT, proc.start(), port, (f"www.{dataset.ZONE}", "A"))

    def start_floor(self):
        port = free_port()
        argv = [self.args.floor_bin, "--port", str(port), "--threads", str(self.cores)]
        proc = Proc(FLOOR, argv, self.server_cpus, self.work)
        return Server(FLOOR, proc.start(), port, (f"www.{dataset.ZONE}", "A"))

    def start_unbound(self):
        port = free_port()
        conf = self.path("unbound.conf")
        # Room for tcp_load's connections; the default is 10 per thread.
        extra = ["incoming-num-tcp: 100"]
        unbound_conf(conf, port, self.cores, self.unbound_data, self.work, extra)
        proc = Proc(UNBOUND, ["unbound", "-d", "-c", conf], self.server_cpus, self.work)
        return Server(UNBOUND, proc.start(), port, (f"www.{dataset.ZONE}", "A"))

    def start_dnsmasq(self):
        port = free_port()
        argv = [
            "dnsmasq",
            "--no-daemon",
            "--conf-file=/dev/null",
            "--cache-size=0",
            "--no-resolv",
            f"--server=127.0.0.1#{self.upstream.port}",
            "--listen-address=127.0.0.1",
            f"--port={port}",
            "--bind-interfaces",
            "--no-hosts",
            "--pid-file=",
        ]
        proc = Proc(DNSMASQ, argv, self.server_cpus, self.work)
        return Server(DNSMASQ, proc.start(), port, (self.fwd[0], "A"))

    def bring_up(self, starter, *starter_args, required):
        """Starts one server and waits for it; a peer that fails is skipped in a smoke run."""
        srv = None
        try:
            srv = starter(*starter_args)
            srv.wait_ready()
        except BenchError as e:
            if required or not self.smoke:
                raise
            name = srv.name if srv else starter.__name__
            log(f"SKIPPED peer: {e}")
            self.skipped[name] = str(e).splitlines()[0].split("; last lines")[0]
            if srv:
                srv.proc.stop()
            return None
        srv.starter = (starter, starter_args)
        self.servers[srv.name] = srv
        self.threads[srv.name] = srv.proc.threads()
        log(f"{srv.name} up on 127.0.0.1:{srv.port}, pid {srv.proc.pid}, "
            f"{self.threads[srv.name]} threads, cpus {cpu_list(srv.proc.cpus)}")
        return srv

    def take_down(self, name):
        srv = self.servers.pop(name, None)
        if srv:
            srv.proc.stop()

    # ----- load -----

    def check_alive(self, srv, mix):
        """False when the server died in the run: a full run starts it again (the caller then
        repeats the run), a smoke run skips a peer and fails on this server."""
        if srv.proc.alive():
            return True
        err = srv.fail_text(f"died ({srv.proc.status_text()}) during a {mix} run")
        self.servers.pop(srv.name, None)
        srv.proc.stop()
        if self.smoke:
            if srv.name in (OURS, OURS_BIG):
                raise BenchError(err)
            log(f"SKIPPED peer: {err}")
            self.skipped[srv.name] = "died during a run"
            return False
        self.deaths.append(
            f"{srv.name} during {mix}: {srv.proc.status_text()}, last log line: "
            f"{srv.proc.last_log_line()}")
        if sum(1 for d in self.deaths if d.startswith(srv.name + " ")) > MAX_RESTARTS:
            raise BenchError(err)
        log(f"WARNING: {err}\nstarting it again")
        starter, starter_args = srv.starter
        self.bring_up(starter, *starter_args, required=True)
        return False

    def run_client(self, srv, argv, seconds):
        """Runs one load client to its end; gives the path of its output."""
        out_path = self.path("load.out")
        if os.path.exists(out_path):
            os.remove(out_path)
        load = Proc("load", argv, self.load_cpus, self.work)
        load.log_path = out_path
        load.start()
        try:
            load.popen.wait(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            raise BenchError(f"load client against {srv.name} did not finish")
        finally:
            load.stop()
        return out_path

    def client_report(self, path, parse, mix, srv):
        res = parse(path)
        if res is None:
            with open(path, errors="replace") as f:
                tail = "".join(f.readlines()[-15:])
            raise BenchError(f"could not read the load client's report ({mix}, {srv.name}):\n"
                             f"{tail}")
        return res

    def run_load(self, srv, mix, qfile, seconds, tcp=False, dnsperf_args=None):
        dnsperf_args = dnsperf_args or self.dnsperf_args
        before_threads = srv.proc.thread_ticks()
        before = srv.proc.cpu_ticks()
        if tcp:
            argv = [self.args.tcp_load, "--port", str(srv.port), "--queries", qfile,
                    "--seconds", str(seconds), "--connections", str(TCP_CONNECTIONS)]
        else:
            argv = [self.dnsperf_bin, "-s", "127.0.0.1", "-p", str(srv.port), "-d", qfile,
                    *dnsperf_args, "-t", self.dnsperf_timeout, "-l", str(seconds)]
        # The load client's sleeps: each one is a wake-up that a reply paid for, on the server's
        # core (its kernel delivers the reply on loopback).
        sleeps_before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw
        out_path = self.run_client(srv, argv, seconds)
        sleeps = resource.getrusage(resource.RUSAGE_CHILDREN).ru_nvcsw - sleeps_before
        if not self.check_alive(srv, mix):
            return None
        after = srv.proc.cpu_ticks()
        after_threads = srv.proc.thread_ticks()
        srv.proc.empty_log()
        res = self.client_report(out_path, parse_tcp_load if tcp else parse_dnsperf, mix, srv)
        if not tcp and mix not in ("warm-up", "scaling hot A"):
            lat_seconds = min(seconds, LATENCY_SECONDS)
            argv = [self.dnsperf_bin, "-s", "127.0.0.1", "-p", str(srv.port), "-d", qfile,
                    *dnsperf_args, "-t", self.dnsperf_timeout, "-Q", str(LATENCY_QPS), "-l",
                    str(lat_seconds), "-v"]
            out_path = self.run_client(srv, argv, lat_seconds)
            if not self.check_alive(srv, mix):
                return None
            srv.proc.empty_log()
            lat = self.client_report(out_path, parse_dnsperf, mix, srv)
            res["p50"], res["p99"] = lat["p50"], lat["p99"]
        res["round"] = self.round
        res["cpu_us"] = ((after - before) * 1e6 / CLK_TCK / res["answered"]
                         if res["answered"] else None)
        # Share of the cores the server may use while the load ran (the wait for late replies
        # after it is idle time, left out).
        # A single-threaded server (dnsmasq) can keep only one core busy.
        wall = res["run_time"]
        usable = min(len(srv.proc.cpus), self.threads.get(srv.name) or len(srv.proc.cpus))
        res["cpu_use"] = (after - before) / CLK_TCK / wall / usable if wall else None
        # How evenly the load fell on the server's busiest threads (its loops, where it has
        # one per core): the kernel's port hash can leave one nearly idle, and a run's CPU per
        # answer follows.
        busy = sorted(((t - before_threads.get(k, 0)) / CLK_TCK / wall
                       for k, t in after_threads.items()), reverse=True)[:usable] if wall else []
        res["threads_busy"] = (busy[-1], busy[0]) if busy else None
        res["client_sleeps"] = sleeps / res["answered"] if res["answered"] else None
        self.run_count += 1
        return res

    def measure(self, mix, names, qfile_fn, expect, tcp=False, dnsperf_args=None):
        seconds = self.args.seconds
        for name in names:
            srv = self.servers.get(name)
            if srv is None:
                continue
            qfile = qfile_fn() if callable(qfile_fn) else self.path(qfile_fn)
            res = self.run_retrying(name, mix, qfile, seconds, tcp=tcp,
                                    dnsperf_args=dnsperf_args)
            if res is None:
                continue
            total = sum(res["rcodes"].values())
            res["ok"] = 100.0 * res["rcodes"].get(expect, 0) / total if total else 0.0
            if name == FLOOR:
                res["ok"] = None  # it sends every query back as NOERROR
            self.results.setdefault((mix, name), []).append(res)
            log(f"  {mix:14} {name:9} {res['qps']:>10.0f} q/s  lost {res['lost']:<6} "
                f"p50 {fmt_ms(res['p50'])} p99 {fmt_ms(res['p99'])} ms  "
                f"cpu {fmt_num(res['cpu_us'], 1)} us/q {fmt_pct(res['cpu_use'])} of cores  "
                f"busiest threads {fmt_span(res['threads_busy'])}  "
                f"client sleeps {fmt_num(res['client_sleeps'], 2)}/answer  "
                f"{expect} {fmt_pct(res['ok'] and res['ok'] / 100)}")

    def run_retrying(self, name, mix, qfile, seconds, tcp=False, dnsperf_args=None):
        """One run, repeated once against the restarted server if the server died in it."""
        for _ in range(2):
            srv = self.servers.get(name)
            if srv is None:
                return None
            res = self.run_load(srv, mix, qfile, seconds, tcp=tcp, dnsperf_args=dnsperf_args)
            if res is not None:
                return res
        return None

    def warm_up(self, names):
        if self.smoke:
            return
        for name in names:
            self.run_retrying(name, "warm-up", self.path("q-hosts-a.txt"), 1)

    # ----- phases -----

    def run(self):
        t0 = time.monotonic()
        if self.args.mix in ("all", "table"):
            self.run_table()
        if self.args.mix in ("all", "churn"):
            self.run_churn_mix()
        Proc.stop_all()
        self.elapsed = time.monotonic() - t0
        return self.report()

    def run_table(self):
        a = self.args
        self.make_data()
        self.start_upstream()
        log(f"upstream Unbound up on 127.0.0.1:{self.upstream.port} with {len(self.fwd)} names")

        self.bring_up(self.start_ours, "orvik.db", required=True)
        self.bring_up(self.start_floor, required=True)
        self.bring_up(self.start_knot, required=False)
        self.bring_up(self.start_pdns, "pdns.db", required=False)
        self.bring_up(self.start_unbound, required=False)
        self.bring_up(self.start_dnsmasq, required=False)
        self.bring_up(self.start_ours, "orvik-big.db", None, OURS_BIG, OURS_BIG, required=True)
        self.bring_up(self.start_pdns, "pdns-big.db", PDNS_BIG, required=False)
        auth = [OURS, *AUTH_PEERS]
        big = [OURS_BIG, PDNS_BIG]
        self.warm_up(auth + big)
        if a.big_hosts >= 1_000_000 and a.big_hosts % 1_000_000 == 0:
            big_tag = f"{a.big_hosts // 1_000_000}M"
        elif a.big_hosts >= 1000:
            big_tag = f"{a.big_hosts // 1000}k"
        else:
            big_tag = str(a.big_hosts)
        # Each right after the same mix on the first data set.
        big_mixes = {
            "NXDOMAIN": (f"NXDOMAIN {big_tag}", "q-nxdomain-big.txt", "NXDOMAIN"),
            "apex MX": (f"apex MX {big_tag}", "q-mx.txt", "NOERROR"),
        }

        mixes = [
            ("hot A", "q-hot-a.txt", "NOERROR", False),
            ("hosts A", "q-hosts-a.txt", "NOERROR", False),
            ("apex MX", "q-mx.txt", "NOERROR", False),
            ("apex TXT", "q-txt.txt", "NOERROR", False),
            ("NXDOMAIN", "q-nxdomain.txt", "NXDOMAIN", False),
            ("NODATA AAAA", "q-nodata.txt", "NOERROR", False),
            ("TCP 1q/conn", "q-hosts-a.txt", "NOERROR", True),
        ]
        for r in range(a.rounds):
            self.round = r
            log(f"round {r + 1}/{a.rounds}, {a.hosts} hosts (and {a.big_hosts})")
            for mix, qfile, expect, tcp in mixes:
                self.measure(mix, [OURS, *TCP_PEERS] if tcp else auth, qfile, expect, tcp=tcp)
                if mix in big_mixes:
                    big_mix, big_qfile, big_expect = big_mixes[mix]
                    self.measure(big_mix, big, big_qfile, big_expect)
            self.measure("forward", [OURS, DNSMASQ], self.fwd_query_file, "NOERROR",
                         dnsperf_args=FWD_DNSPERF_ARGS)
        self.big_pairs = [(mix, big_mix) for mix, (big_mix, _, _) in big_mixes.items()]

        for name in (UNBOUND, DNSMASQ, PDNS, KNOT, FLOOR, OURS, PDNS_BIG, OURS_BIG):
            self.take_down(name)

        self.run_scaling()
        Proc.stop_all()

    def run_churn_mix(self):
        """The churn against this server and, for reference, PowerDNS on the same rows."""
        a = self.args
        hosts = max(1, a.churn_rows - len(dataset.zone_rows(0)))
        log(f"churn: {a.churn_rows:,} rows, {a.churn_commits} one-row commits every "
            f"{churn.COMMIT_INTERVAL * 1000:.0f} ms, {churn.PROBE_RATE} stored names a second")
        rows = dataset.zone_rows(hosts)
        stored = [r[0] for r in rows if r[1] == "A"]
        dataset.write_orvik_db(self.path("churn.db"), rows)
        dataset.write_pdns_db(self.path("churn-pdns.db"), rows)
        del rows

        def new_row(k):
            return (f"churn-{k}.{dataset.ZONE}", dataset.host_address(k))

        runs = [
            (OURS, lambda: self.start_ours("churn.db", tag=f"{OURS}-churn"), "churn.db",
             "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, 'A', ?, 3600)"),
            (PDNS, lambda: self.start_pdns("churn-pdns.db", name=PDNS), "churn-pdns.db",
             "INSERT INTO records (domain_id, name, type, content, ttl, prio, disabled, auth) "
             "VALUES (1, ?, 'A', ?, 3600, 0, 0, 1)"),
        ]
        for name, starter, db, insert in runs:
            t = time.monotonic()
            srv = self.bring_up(starter, required=name == OURS)
            if srv is None:
                continue
            startup = time.monotonic() - t
            res = churn.run_churn(srv.proc, srv.port, self.path(db), insert, new_row, stored,
                                  a.churn_commits, log)
            res["rows"] = a.churn_rows
            res["startup"] = startup
            if not srv.proc.alive():
                self.deaths.append(f"{name} during churn: {srv.proc.status_text()}, last log "
                                   f"line: {srv.proc.last_log_line()}")
            self.churn[name] = res
            self.take_down(name)
            srv.proc.empty_log()
            # Again on the same file, as an operator's restart: it now holds the churn's rows
            # and, for this server, the journal and its index that the first start made.
            t = time.monotonic()
            again = self.bring_up(starter, required=name == OURS)
            if again is not None:
                res["restart"] = time.monotonic() - t
                self.take_down(name)
                again.proc.empty_log()

    def run_scaling(self):
        counts = sorted({1, min(4, len(self.server_cpus))})
        if len(counts) < 2:
            log("scaling: only one server core, skipped")
            return
        for r in range(self.args.rounds):
            for n in counts:
                self.bring_up(self.start_ours, "orvik.db", self.server_cpus[:n],
                              f"{OURS}-{n}core", required=True)
                if not self.smoke:
                    self.run_retrying(OURS, "warm-up", self.path("q-hot-a.txt"), 1)
                res = self.run_retrying(OURS, "scaling hot A", self.path("q-hot-a.txt"),
                                        self.args.seconds)
                if res is None:
                    raise BenchError("orvik died twice in the scaling run")
                self.scaling.setdefault(n, []).append(res["qps"])
                log(f"  scaling hot A {n} core(s): {res['qps']:.0f} q/s")
                self.take_down(OURS)

    # ----- report -----

    def report(self):
        out = []
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
        out.append(f"## DNS server benchmark, {stamp}")
        out.append("")
        if self.results:
            out += self.report_table()
        if self.churn:
            out += self.report_churn()
        out.append(f"Wall time: {self.elapsed:.0f} s, {self.run_count} load runs.")
        if self.deaths:
            out.append("")
            out.append("**Servers that died during a run** (started again, run repeated):")
            out.extend(f"- {d}" for d in self.deaths)
        text = "\n".join(out) + "\n"
        print()
        print(text, flush=True)
        if self.args.out:
            with open(self.args.out, "w") as f:
                f.write(text)
            log(f"table written to {self.args.out}")
        if self.smoke:
            dead = [f"{m}/{n}" for (m, n), runs in self.results.items()
                    if n in (OURS, OURS_BIG) and any(r["answered"] == 0 for r in runs)]
            ours = self.churn.get(OURS)
            if ours and ours["seen"] < ours["commits"]:
                dead.append(f"churn ({ours['commits'] - ours['seen']} commits never seen)")
            if dead:
                log(f"smoke: orvik answered nothing in: {', '.join(dead)}")
                return 1
        return 3 if self.deaths else 0

    def mix_order(self):
        order = []
        for mix, _ in self.results:
            if mix not in order:
                order.append(mix)
        return order

    def paired_ratio(self, mix, base, name, key):
        """base/name of one figure, per round, the median over rounds."""
        ours = {r["round"]: r for r in self.results.get((mix, base), [])}
        return median_or_none(
            ours[r["round"]][key] / r[key]
            for r in self.results.get((mix, name), [])
            if r["round"] in ours and ours[r["round"]][key] and r[key])

    def report_table(self):
        a = self.args
        out = []
        out.append(
            f"Servers on {self.cores} core(s) (cpus {cpu_list(self.server_cpus)}), load on "
            f"{len(self.load_cpus)} (cpus {cpu_list(self.load_cpus)}); {a.hosts} hosts "
            f"(second set {a.big_hosts}); {a.seconds} s per run, {a.rounds} round(s), "
            f"servers alternated within each round; medians over rounds, lost summed."
        )
        threads = ", ".join(f"{k} {v}" for k, v in self.threads.items() if v)
        out.append(
            f"dnsperf {' '.join(self.dnsperf_args)} (forwarding {' '.join(FWD_DNSPERF_ARGS)}); "
            f"tcp_load {TCP_CONNECTIONS} connections, one query each. Knot udp-workers and "
            f"tcp-workers {self.cores}, Unbound num-threads {self.cores}, PowerDNS "
            f"receiver-threads {self.cores} (default caches), the floor responder "
            f"{self.cores} threads, dnsmasq (one thread) cache off. Threads seen: {threads}."
        )
        fwd_max = max((r["answered"] for (m, _), runs in self.results.items() if m == "forward"
                       for r in runs), default=0)
        repeat = ("" if fwd_max <= len(self.fwd) else
                  f" (up to {fwd_max:,} answered in a run, so names came round again)")
        out.append(f"Forwarding: {len(self.fwd):,} distinct names, TTL {dataset.FWD_TTL} s"
                   f"{repeat}.")
        out.append(
            "CPU: utime+stime of the server process per answered query; CPU use: that time "
            "over the run's wall time and the cores the server can use (its cores, or its "
            "threads if fewer: dnsmasq has one) (below "
            f"{SATURATED:.0%}: not saturated, the load and not the server was the limit). "
            f"Latency: percentiles of dnsperf's per-query times (-v) in a {LATENCY_SECONDS} s "
            f"run at {LATENCY_QPS:,} q/s offered after each throughput run, and tcp_load's."
        )
        if self.skipped:
            out.append("Skipped: " + "; ".join(f"{k}: {v}" for k, v in self.skipped.items()))
        out.append("")
        out.append("| mix | server | CPU µs/q | q/s | CPU use | lost | p50 ms | p99 ms "
                   "| rcode as expected |")
        out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for mix in self.mix_order():
            for name in [n for (m, n) in self.results if m == mix]:
                runs = self.results[(mix, name)]
                use = median_or_none(r["cpu_use"] for r in runs)
                use_text = fmt_pct(use)
                if use is not None and use < SATURATED:
                    use_text += " not saturated"
                ok = median_or_none(r["ok"] for r in runs)
                out.append(
                    f"| {mix} | {name.removesuffix(BIG)} "
                    f"| {fmt_num(median_or_none(r['cpu_us'] for r in runs), 1)} "
                    f"| {statistics.median(r['qps'] for r in runs):,.0f} | {use_text} "
                    f"| {sum(r['lost'] for r in runs)} "
                    f"| {fmt_ms(median_or_none(r['p50'] for r in runs))} "
                    f"| {fmt_ms(median_or_none(r['p99'] for r in runs))} "
                    f"| {fmt_pct(ok and ok / 100)} |")
        out.append("")
        peers = [FLOOR, KNOT, PDNS, UNBOUND, DNSMASQ]
        out += self.pivot("CPU µs per answered query", "cpu_us", [OURS, *peers], 1)
        out += self.pivot("Queries per second", "qps", [OURS, *peers], 0)
        out += self.pivot("Load client's sleeps per answer (each a wake-up the server's core paid "
                          "for)", "client_sleeps", [OURS, *peers], 2)
        out.append("Ratios of orvik to each peer, per round, then the median: CPU per query "
                   "(below 1: orvik cheaper) / q/s (above 1: orvik faster).")
        out.append("")
        out.append("| mix | " + " | ".join(f"to {p}" for p in peers) + " |")
        out.append("|---|" + "---:|" * len(peers))
        for mix in self.mix_order():
            base = OURS_BIG if (mix, OURS_BIG) in self.results else OURS
            cells = []
            for peer in peers:
                name = peer + BIG if base == OURS_BIG else peer
                if (mix, name) not in self.results or (mix, base) not in self.results:
                    cells.append("")
                    continue
                cpu = self.paired_ratio(mix, base, name, "cpu_us")
                qps = self.paired_ratio(mix, base, name, "qps")
                cells.append(f"{fmt_num(cpu, 2)} / {fmt_num(qps, 2)}")
            out.append(f"| {mix} | " + " | ".join(cells) + " |")
        out.append("")
        growth = []
        for mix, big_mix in self.big_pairs:
            small = {r["round"]: r for r in self.results.get((mix, OURS), [])}
            ratio = median_or_none(
                r["cpu_us"] / small[r["round"]]["cpu_us"]
                for r in self.results.get((big_mix, OURS_BIG), [])
                if r["round"] in small and r["cpu_us"] and small[r["round"]]["cpu_us"])
            growth.append(f"{mix} {fmt_num(ratio, 2)}")
        if growth:
            out.append(f"Cost at {a.big_hosts:,} hosts against {a.hosts:,} (orvik's CPU per "
                       f"query, per round, median): {', '.join(growth)}.")
        if len(self.scaling) == 2:
            (n1, q1), (n4, q4) = sorted(self.scaling.items())
            m1, m4 = statistics.median(q1), statistics.median(q4)
            ratio = statistics.median(b / x for x, b in zip(q1, q4) if x)
            out.append(
                f"Scaling, hot A, orvik alone: {n1} core {m1:,.0f} q/s, {n4} cores {m4:,.0f} "
                f"q/s, ratio {ratio:.2f} (cpus {cpu_list(self.server_cpus[:n4])}, dnsperf as "
                f"above)."
            )
        else:
            out.append("Scaling: skipped (fewer than two server cores).")
        out.append("")
        return out

    def pivot(self, title, key, servers, digits):
        """One figure, mixes by servers; * marks a server that was not saturated."""
        shown = [n for n in servers if any(name.removesuffix(BIG) == n
                                           for (_, name) in self.results)]
        out = [f"{title} (medians; * not saturated: under {SATURATED:.0%} of its cores busy).",
               "", "| mix | " + " | ".join(shown) + " |", "|---|" + "---:|" * len(shown)]
        for mix in self.mix_order():
            cells = []
            for n in shown:
                runs = self.results.get((mix, n)) or self.results.get((mix, n + BIG))
                if not runs:
                    cells.append("")
                    continue
                use = median_or_none(r["cpu_use"] for r in runs)
                mark = "*" if use is not None and use < SATURATED else ""
                cells.append(fmt_num(median_or_none(r[key] for r in runs), digits) + mark)
            out.append(f"| {mix} | " + " | ".join(cells) + " |")
        out.append("")
        return out

    def report_churn(self):
        a = self.args
        out = []
        out.append(
            f"Churn: {a.churn_rows:,} rows; one one-row commit (an INSERT of a new name, "
            f"Python's sqlite3) every {churn.COMMIT_INTERVAL * 1000:.0f} ms, the new name asked "
            f"right after each commit returned, from a fresh socket, and asked again until an "
            f"answer showed it; meanwhile {churn.PROBE_RATE} random stored names a second over "
            f"{churn.PROBE_SOCKETS} sockets. Seen: time from the commit to the first answer "
            f"that has the row. Stale: answers without a row committed before the query was "
            f"sent (NXDOMAIN or no record); failed: another RCODE (SERVFAIL) or no reply within "
            f"{churn.QUERY_TIMEOUT:.0f} s, for the new names and for the stored ones. CPU: the server's, from the first commit to the last answer, in % of one "
            f"core. Memory: resident size after {churn.SETTLE_SECONDS:.0f} s of answers, before "
            f"the first commit, and after the last. Start-up: from the start to the first "
            f"stored answer, on the freshly written file (this server makes its change journal "
            f"and the journal's index right after its first read serves), and again on the "
            f"same file after the churn (restart).")
        out.append("")
        out.append("| server | start-up s | restart s | commits | seen | seen p50 ms | seen max ms "
                   "| stale | failed | other queries | p99 ms | max ms | failed | lost "
                   "| CPU % of a core | RSS before MB | RSS after MB |")
        out.append("|---|" + "---:|" * 16)
        for name, r in self.churn.items():
            out.append(
                f"| {name} | {r['startup']:.1f} | {fmt_num(r.get('restart'), 1)} "
                f"| {r['commits']} | {r['seen']} "
                f"| {fmt_ms(r['seen_median'])} | {fmt_ms(r['seen_max'])} | {r['stale']} "
                f"| {r['seen_failed']} | {r['probe_queries']} | {fmt_ms(r['probe_p99'])} "
                f"| {fmt_ms(r['probe_max'])} | {r['probe_failed']} "
                f"| {r['probe_lost']} | {fmt_num(r['cpu_pct'], 0)} | {r['rss_before']:.0f} "
                f"| {r['rss_after']:.0f} |")
        ours = self.churn.get(OURS)
        if ours:
            checks = [
                ("seen p50 <= 50 ms", ours["seen_median"] is not None
                 and ours["seen_median"] <= 50),
                ("seen max <= 200 ms", ours["seen"] == ours["commits"]
                 and ours["seen_max"] is not None and ours["seen_max"] <= 200),
                ("other p99 <= 20 ms", ours["probe_p99"] is not None
                 and ours["probe_p99"] <= 20 and ours["probe_lost"] == 0),
                ("no failed query", ours["seen_failed"] == 0 and ours["probe_failed"] == 0),
                ("CPU <= 25% of a core", ours["cpu_pct"] is not None and ours["cpu_pct"] <= 25),
                ("RSS after <= 1.3 x before + 20 MB",
                 ours["rss_after"] <= 1.3 * ours["rss_before"] + 20),
                *([("RSS after < 400 MB", ours["rss_after"] < 400),
                   ("start-up <= 2 s", ours["startup"] <= 2),
                   ("restart <= 2 s", ours.get("restart") is not None and ours["restart"] <= 2)]
                  if a.churn_rows >= 1_000_000 else []),
                ("no stale answer", ours["stale"] == 0),
            ]
            out.append("")
            out.append("orvik against the churn goals: " + ", ".join(
                f"{label} {'yes' if ok else 'NO'}" for label, ok in checks) + ".")
        out.append("")
        return out


def median_or_none(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None


def fmt_num(v, digits):
    return "–" if v is None else f"{v:,.{digits}f}"


def fmt_pct(v):
    return "–" if v is None else f"{v * 100:.0f}%"


def fmt_span(span):
    return "–" if span is None else f"{fmt_pct(span[0])}-{fmt_pct(span[1])}"


def fmt_ms(v):
    if v is None:
        return "–"
    return f"{v:.3f}" if v < 10 else f"{v:.1f}"


def parse_dnsperf(path):
    """Counts from dnsperf's summary; latency percentiles (ms) from its -v lines."""
    lat = []
    summary = {}
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"> "):
                parts = line.split()
                if len(parts) >= 5 and parts[1] != b"T":
                    try:
                        lat.append(float(parts[-1]))
                    except ValueError:
                        pass
                continue
            s = line.decode(errors="replace").strip()
            if ":" in s:
                key, _, value = s.partition(":")
                summary[key.strip()] = value.strip()
    if "Queries completed" not in summary:
        return None
    lat.sort()
    rcodes = {}
    for code, count in re.findall(r"(\w+) (\d+) \(", summary.get("Response codes", "")):
        rcodes[code] = int(count)
    return {
        "answered": int(summary["Queries completed"].split()[0]),
        "lost": int(summary["Queries lost"].split()[0]),
        "qps": float(summary["Queries per second"].split()[0]),
        "run_time": float(summary.get("Run time (s)", "0").split()[0]),
        "p50": ms(percentile(lat, 0.50)),
        "p99": ms(percentile(lat, 0.99)),
        "rcodes": rcodes,
    }


def ms(seconds):
    return None if seconds is None else seconds * 1000.0


def parse_tcp_load(path):
    with open(path, errors="replace") as f:
        text = f.read()
    fields = dict(re.findall(r"(\w+)=([\d.]+)", text))
    if "answered" not in fields:
        return None
    rcodes = {k[len("rcode_"):]: int(v) for k, v in fields.items() if k.startswith("rcode_")}
    answered = int(fields["answered"])
    return {
        "answered": answered,
        "lost": int(fields["lost"]),
        "qps": float(fields["qps"]),
        "run_time": float(fields.get("seconds", 0)),
        "p50": int(fields["p50_us"]) / 1000.0 if answered else None,
        "p99": int(fields["p99_us"]) / 1000.0 if answered else None,
        "rcodes": rcodes,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--pid-file")
    ap.add_argument("--server-bin", required=True)
    ap.add_argument("--tcp-load", required=True)
    ap.add_argument("--floor-bin", required=True)
    ap.add_argument("--mix", choices=MIXES, default="all")
    ap.add_argument("--churn-rows", type=int)
    ap.add_argument("--churn-commits", type=int)
    ap.add_argument("--hosts", type=int)
    ap.add_argument("--big-hosts", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--server-cpus")
    ap.add_argument("--load-cpus")
    ap.add_argument("--out")
    a = ap.parse_args()
    defaults = (
        dict(hosts=200, big_hosts=2000, seconds=0.5, rounds=1, churn_rows=2000, churn_commits=10)
        if a.smoke
        else dict(hosts=1000, big_hosts=BIG_HOSTS, seconds=5, rounds=3, churn_rows=1_000_000,
                  churn_commits=100)
    )
    for k, v in defaults.items():
        if getattr(a, k) is None:
            setattr(a, k, v)
    if a.seconds == int(a.seconds):
        a.seconds = int(a.seconds)
    if (a.hosts < 1 or a.big_hosts < 1 or a.rounds < 1 or a.seconds <= 0 or a.churn_rows < 1
            or a.churn_commits < 1):
        ap.error("--hosts, --big-hosts, --rounds, --seconds, --churn-rows and --churn-commits "
                 "must be positive")
    if a.out is None:
        a.out = os.path.join(
            "/tmp", f"orvik-bench-{datetime.datetime.now().strftime('%Y%m%d-%H%M%S')}.md")
    return run_guarded("bench", a.pid_file, lambda: Bench(a).run())


def run_guarded(label, pid_file, body):
    """Runs body with every started process listed in pid_file and stopped at the end, on a
    failure or a signal too; gives the exit status."""
    Proc.pid_file = pid_file

    def on_term(signum, _frame):
        print(f"\n{label}: stopped by {signal.Signals(signum).name}", file=sys.stderr,
              flush=True)
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    try:
        return body()
    except BenchError as e:
        print(f"\n{label}: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print(f"\n{label}: interrupted", file=sys.stderr, flush=True)
        return 130
    finally:
        Proc.stop_all()


if __name__ == "__main__":
    sys.exit(main())
