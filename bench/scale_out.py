"""N instances of this server on one database file behind dnsdist: throughput for each N with
dnsperf, then the queries lost when one instance stops in the middle of a run. Started by
bench/scale_out.sh, which builds and cleans up after it."""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

import bench
import dataset
from bench import BenchError, Proc, Server, cpu_list, free_port, log, parse_cpus

# dnsperf as in bench/run.sh: enough sockets that the kernel spreads them over every listener.
DNSPERF_CLIENTS = ["-c", "32", "-q", "500"]
DNSPERF_TIMEOUT = "1"
# dnsdist's health check: the SOA of the zone the instances hold (its default asks for
# a.root-servers.net, which an authoritative-only instance refuses), once a second, down after
# one failure, up again after one success.
CHECK = (f'checkName="{dataset.ZONE}.", checkType="SOA", mustResolve=true, checkInterval=1, '
         'checkTimeout=500, maxCheckFailures=1, rise=1')


UDP_BATCH = 64


class ScaleOut:
    def __init__(self, a):
        self.a = a
        self.work = a.workdir
        avail = sorted(os.sched_getaffinity(0))
        self.counts = sorted({int(c) for c in a.counts.split(",") if c.strip()})
        if not self.counts or self.counts[0] < 1:
            raise BenchError("--counts must list positive instance counts, e.g. 1,2,4")
        per = a.instance_cpus
        need = self.counts[-1] * per + a.dnsdist_threads + 1
        if len(avail) < need:
            log(f"warning: {len(avail)} cpus for {need} wanted; instances, dnsdist and load "
                "share cpus, so the figures mix all three")
            self.instance_cpus = [[avail[(k * per + j) % len(avail)] for j in range(per)]
                                  for k in range(self.counts[-1])]
            self.dnsdist_cpus = avail
            self.load_cpus = avail
        else:
            self.instance_cpus = [avail[k * per:(k + 1) * per] for k in range(self.counts[-1])]
            rest = avail[self.counts[-1] * per:]
            self.dnsdist_cpus = rest[:a.dnsdist_threads]
            self.load_cpus = parse_cpus(a.load_cpus) if a.load_cpus else rest[a.dnsdist_threads:]
        self.dnsperf_args = ["-T", str(max(1, min(10, len(self.load_cpus)))), *DNSPERF_CLIENTS,
                             "-t", DNSPERF_TIMEOUT]
        self.instances = []
        self.dnsdist = None
        self.results = {}  # label -> [run dicts]
        self.failover = []

    def path(self, name):
        return os.path.join(self.work, name)

    def make_data(self):
        rows = dataset.zone_rows(self.a.hosts)
        dataset.write_orvik_db(self.path("orvik.db"), rows)
        hosts = [r[0] for r in rows if r[1] == "A"]
        dataset.write_queries(self.path("q-hosts-a.txt"), hosts, "A")

    def start_instance(self, k):
        port = free_port()
        env = {key: v for key, v in os.environ.items() if not key.startswith(("DNS_", "DNSSEC_"))}
        env.update(DNS_BIND=f"127.0.0.1:{port}", DNS_DB_PATH=self.path("orvik.db"),
                   DNS_AUTHORITATIVE="1", DNS_LOG_STYLE="never")
        proc = Proc(f"orvik-{k}", [self.a.server_bin], self.instance_cpus[k], self.work, env=env,
                    stop_signal=signal.SIGINT)
        srv = Server(f"orvik-{k}", proc.start(), port, (f"www.{dataset.ZONE}", "A"))
        srv.wait_ready()
        return srv

    def start_dnsdist(self, backends):
        port = free_port()
        conf = self.path(f"dnsdist-{port}.conf")
        lines = [f'setLocal("127.0.0.1:{port}", {{reusePort=true}})']
        # One UDP listener thread per dnsdist core (SO_REUSEPORT spreads the clients).
        lines += [f'addLocal("127.0.0.1:{port}", {{reusePort=true}})'] * (len(self.dnsdist_cpus) - 1)
        lines += [
            'setACL({"127.0.0.0/8"})',
            'setSecurityPollSuffix("")',
            "setMaxUDPOutstanding(65535)",
            # Listeners read and send in batches, as the instances do.
            f"setUDPMultipleMessagesVectorSize({UDP_BATCH})",
            'setServerPolicy(leastOutstanding)',
        ]
        for srv in backends:
            lines.append(f'newServer({{address="127.0.0.1:{srv.port}", name="{srv.name}", '
                         f'sockets={len(self.dnsdist_cpus)}, {CHECK}}})')
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        # Named by port: each start has a log of its own, read for the up and down marks.
        proc = Proc(f"dnsdist-{port}", ["dnsdist", "--supervised", "--disable-syslog", "-C", conf],
                    self.dnsdist_cpus, self.work)
        dd = Server("dnsdist", proc.start(), port, (f"www.{dataset.ZONE}", "A"))
        dd.wait_ready()
        # Every backend marked up by its first health check before any figure is taken.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.marked(proc, "up") >= len(backends):
                return dd
            time.sleep(0.2)
        raise BenchError(dd.fail_text(f"did not mark all {len(backends)} backends up"))

    @staticmethod
    def marked(proc, state):
        try:
            with open(proc.log_path, errors="replace") as f:
                return len(re.findall(rf"as '{state}'", f.read()))
        except OSError:
            return 0

    def bring_up(self, n):
        self.instances = [self.start_instance(k) for k in range(n)]
        self.dnsdist = self.start_dnsdist(self.instances)
        log(f"{n} instance(s) up (cpus {'; '.join(cpu_list(s.proc.cpus) for s in self.instances)}"
            f"), dnsdist on 127.0.0.1:{self.dnsdist.port} (cpus {cpu_list(self.dnsdist_cpus)})")

    def take_down(self):
        for srv in [self.dnsdist, *self.instances]:
            if srv:
                srv.proc.stop()
        self.instances = []
        self.dnsdist = None

    def dnsperf(self, port, seconds, extra=()):
        out = self.path("load.out")
        argv = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d",
                self.path("q-hosts-a.txt"), *self.dnsperf_args, *extra, "-l", str(seconds)]
        load = Proc("load", argv, self.load_cpus, self.work)
        load.log_path = out
        if os.path.exists(out):
            os.remove(out)
        load.start()
        try:
            load.popen.wait(timeout=seconds + 30)
        except subprocess.TimeoutExpired:
            raise BenchError("dnsperf did not finish") from None
        finally:
            load.stop()
        res = bench.parse_dnsperf(out)
        if res is None:
            with open(out, errors="replace") as f:
                raise BenchError("could not read dnsperf's report:\n" + f.read()[-2000:])
        res["sent"] = res["answered"] + res["lost"]
        return res

    def throughput(self, label, port):
        """One run against port: dnsdist's when it runs, else the one instance's."""
        procs = [s.proc for s in self.instances]
        if self.dnsdist:
            procs.append(self.dnsdist.proc)
        ticks = [p.cpu_ticks() for p in procs]
        res = self.dnsperf(port, self.a.seconds)
        for srv in self.instances:
            srv.proc.empty_log()
        wall = res["run_time"] or self.a.seconds
        # Share of each process's own cores: the instances together, dnsdist apart.
        use = [(p.cpu_ticks() - t) / bench.CLK_TCK / wall / len(p.cpus)
               for p, t in zip(procs, ticks)]
        n = len(self.instances)
        res["instances_use"] = sum(use[:n]) / n
        res["dnsdist_use"] = use[n] if self.dnsdist else None
        self.results.setdefault(label, []).append(res)
        log(f"  {label:28} {res['qps']:>10,.0f} q/s  lost {res['lost']}  instances "
            f"{bench.fmt_pct(res['instances_use'])} of their cores, dnsdist "
            f"{bench.fmt_pct(res['dnsdist_use'])}")

    def run_failover(self, how, sig):
        n = self.counts[-1]
        if n < 2:
            log("failover: needs at least two instances, skipped")
            return
        self.bring_up(n)
        seconds = self.a.failover_seconds
        victim = self.instances[-1]
        down_at = []

        def stop_one():
            time.sleep(seconds * 0.4)
            stopped = time.monotonic()
            victim.proc.popen.send_signal(sig)
            while time.monotonic() - stopped < seconds:
                if self.marked(self.dnsdist.proc, "down"):
                    down_at.append(time.monotonic() - stopped)
                    return
                time.sleep(0.02)

        t = threading.Thread(target=stop_one, daemon=True)
        t.start()
        res = self.dnsperf(self.dnsdist.port, seconds, ["-Q", str(self.a.failover_qps)])
        t.join()
        res["how"] = how
        res["down_after"] = down_at[0] if down_at else None
        self.failover.append(res)
        log(f"  failover ({how}): sent {res['sent']}, lost {res['lost']}, marked down after "
            f"{bench.fmt_num(res['down_after'], 2)} s")
        self.take_down()

    def run(self):
        self.make_data()
        for r in range(self.a.rounds):
            log(f"round {r + 1}/{self.a.rounds}")
            # One instance asked directly: what dnsdist's hop costs.
            srv = self.start_instance(0)
            self.instances = [srv]
            self.throughput("1 instance, direct", srv.port)
            self.take_down()
            for n in self.counts:
                self.bring_up(n)
                label = f"{n} instance{'s' if n > 1 else ''} behind dnsdist"
                self.throughput(label, self.dnsdist.port)
                self.take_down()
        self.run_failover("SIGINT, a clean stop", signal.SIGINT)
        self.run_failover("SIGKILL", signal.SIGKILL)
        return self.report()

    def report(self):
        a = self.a
        out = [
            f"Scale-out: {a.hosts:,} hosts in one database file shared by every instance; each "
            f"instance on {a.instance_cpus} core(s) of its own, dnsdist 1.7 with "
            f"{len(self.dnsdist_cpus)} UDP listener threads on cpus {cpu_list(self.dnsdist_cpus)}"
            f" (policy leastOutstanding, no packet cache, health check: the zone's SOA once a "
            f"second), dnsperf {' '.join(self.dnsperf_args)} on cpus {cpu_list(self.load_cpus)};"
            f" {a.seconds} s per run, {a.rounds} round(s), medians.",
            "",
            "| setup | q/s | lost | instances' CPU use | dnsdist CPU use |",
            "|---|---:|---:|---:|---:|",
        ]
        for label, runs in self.results.items():
            med = statistics.median
            dd = [r["dnsdist_use"] for r in runs if r["dnsdist_use"] is not None]
            out.append(f"| {label} | {med(r['qps'] for r in runs):,.0f} "
                       f"| {sum(r['lost'] for r in runs)} "
                       f"| {bench.fmt_pct(med(r['instances_use'] for r in runs))} "
                       f"| {bench.fmt_pct(med(dd) if dd else None)} |")
        if self.failover:
            out += [
                "",
                f"One of {self.counts[-1]} instances stopped {a.failover_seconds * 0.4:.0f} s "
                f"into a {a.failover_seconds} s run at {a.failover_qps:,} q/s offered "
                f"(dnsperf -Q; a reply later than {DNSPERF_TIMEOUT} s counts as lost):",
                "",
                "| stop | sent | lost | lost % | marked down after s |",
                "|---|---:|---:|---:|---:|",
            ]
            for r in self.failover:
                pct = 100.0 * r["lost"] / r["sent"] if r["sent"] else 0.0
                out.append(f"| {r['how']} | {r['sent']:,} | {r['lost']:,} | {pct:.2f} "
                           f"| {bench.fmt_num(r['down_after'], 2)} |")
        text = "\n".join(out) + "\n"
        print()
        print(text, flush=True)
        if a.out:
            with open(a.out, "w") as f:
                f.write(text)
            log(f"table written to {a.out}")
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--pid-file")
    ap.add_argument("--server-bin", required=True)
    ap.add_argument("--hosts", type=int, default=1000)
    ap.add_argument("--counts", default="1,2,4")
    ap.add_argument("--instance-cpus", type=int, default=1)
    ap.add_argument("--dnsdist-threads", type=int, default=6)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--failover-seconds", type=float, default=10)
    ap.add_argument("--failover-qps", type=int, default=50_000)
    ap.add_argument("--load-cpus")
    ap.add_argument("--out")
    a = ap.parse_args()
    for name in ("hosts", "instance_cpus", "dnsdist_threads", "rounds", "failover_qps"):
        if getattr(a, name) < 1:
            ap.error(f"--{name.replace('_', '-')} must be positive")
    if a.seconds <= 0 or a.failover_seconds <= 0:
        ap.error("--seconds and --failover-seconds must be positive")
    for name in ("seconds", "failover_seconds"):
        if getattr(a, name) == int(getattr(a, name)):
            setattr(a, name, int(getattr(a, name)))
    return bench.run_guarded("scale_out", a.pid_file, lambda: ScaleOut(a).run())


if __name__ == "__main__":
    sys.exit(main())
