#!/usr/bin/python3
"""Time and peak memory to transfer one zone of N rows (100,000 by default) by AXFR from this
server and from PowerDNS (gsqlite3 backend) holding the same data, each on loopback, taken with
kdig, the servers alternated within each round. Prints a markdown table."""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dataset  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, socket.socket(
        socket.AF_INET, socket.SOCK_DGRAM
    ) as u:
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        u.bind(("127.0.0.1", port))
        return port


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wait_answers(port, deadline_s=30):
    deadline = time.monotonic() + deadline_s
    while time.monotonic() < deadline:
        r = subprocess.run(
            ["kdig", "@127.0.0.1", "-p", str(port), dataset.ZONE, "SOA", "+short", "+time=1"],
            capture_output=True, text=True,
        )
        if r.returncode == 0 and r.stdout.strip():
            return
        time.sleep(0.2)
    raise RuntimeError(f"no answer on port {port}")


def axfr(port):
    start = time.monotonic()
    r = subprocess.run(
        ["kdig", "@127.0.0.1", "-p", str(port), dataset.ZONE, "AXFR", "+time=30"],
        capture_output=True, text=True, check=True,
    )
    took = time.monotonic() - start
    m = re.search(r";; Received (\d+) B \((\d+) messages, (\d+) records\)", r.stdout)
    if not m:
        raise RuntimeError("transfer failed:\n" + r.stdout[-2000:] + r.stderr)
    return took, int(m.group(1)), int(m.group(2)), int(m.group(3))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--server-bin", required=True)
    p.add_argument("--hosts", type=int, default=100000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="axfr_bench_")
    procs = []
    try:
        rows = dataset.zone_rows(args.hosts - 9)
        dataset.write_orvik_db(os.path.join(work, "orvik.db"), rows)
        dataset.write_pdns_db(os.path.join(work, "pdns.db"), rows)

        orvik_port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_"))}
        env.update(
            DNS_BIND=f"127.0.0.1:{orvik_port}", DNS_DB_PATH=os.path.join(work, "orvik.db"),
            DNS_FORWARDERS="", DNS_AUTHORITATIVE="1", DNS_TRANSFER_ALLOW="127.0.0.1",
            DNSSEC_KEY_FILE=os.path.join(work, "none.key"), DNS_LOG="warn",
        )
        orvik = subprocess.Popen([args.server_bin], env=env, cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "orvik.log"), "w"))
        procs.append(orvik)

        pdns_port = free_port()
        confdir = os.path.join(work, "pdns")
        os.makedirs(confdir)
        open(os.path.join(confdir, "pdns.conf"), "w").close()
        pdns = subprocess.Popen(
            ["pdns_server", "--daemon=no", "--guardian=no", "--local-address=127.0.0.1",
             f"--local-port={pdns_port}", "--launch=gsqlite3",
             f"--gsqlite3-database={os.path.join(work, 'pdns.db')}", f"--socket-dir={confdir}",
             f"--config-dir={confdir}", "--security-poll-suffix=", "--allow-axfr-ips=127.0.0.1",
             "--disable-axfr=no", "--loglevel=3"],
            cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "pdns.log"), "w"))
        procs.append(pdns)

        servers = {"this server": (orvik, orvik_port), "PowerDNS 4.7": (pdns, pdns_port)}
        base = {}
        for name, (proc, port) in servers.items():
            wait_answers(port)
            base[name] = status_kb(proc.pid, "VmRSS")
        results = {name: [] for name in servers}
        shape = {}
        for r in range(args.rounds):
            order = list(servers.items()) if r % 2 == 0 else list(reversed(servers.items()))
            for name, (proc, port) in order:
                took, size, messages, records = axfr(port)
                results[name].append(took)
                shape[name] = (size, messages, records)
        print(f"AXFR of a zone of {args.hosts:,} rows, {args.rounds} rounds, kdig on loopback\n")
        print("| server | median s | min s | records | messages | bytes | RSS before MB | peak RSS MB |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        medians = {}
        for name, (proc, _) in servers.items():
            times = results[name]
            medians[name] = statistics.median(times)
            size, messages, records = shape[name]
            print(f"| {name} | {medians[name]:.3f} | {min(times):.3f} | {records:,} | {messages:,} | "
                  f"{size:,} | {base[name] / 1024:.1f} | {status_kb(proc.pid, 'VmHWM') / 1024:.1f} |")
        names = list(servers)
        print(f"\nTime ratio, this server to PowerDNS: {medians[names[0]] / medians[names[1]]:.2f}")
        print("(kdig's own parsing is part of each time; the peak RSS is the process's whole life)")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT if proc is procs[0] else signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if args.keep:
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
