"""Resident memory of the server before, during and after a burst of TCP connections held open at
once, each asking one query, from 16 loopback addresses (the per-client bound is an eighth of
the total by default). The goal: back within 20 MB of the idle figure once they have closed.

    /usr/bin/python3 bench/tcp_memory.py [--binary build/orvik_dns_server] [--connections 10000]

Needs a descriptor limit above twice the connection count for this process and the server."""

import argparse
import os
import resource
import shutil
import socket
import struct
import subprocess
import tempfile
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query_frame():
    # www.server.example A IN, ID 0x1234, RD.
    name = b"".join(bytes([len(p)]) + p for p in (b"www", b"server", b"example")) + b"\x00"
    msg = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)
    return struct.pack("!H", len(msg)) + msg


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "orvik_dns_server"))
    ap.add_argument("--connections", type=int, default=10000)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * args.connections + 1000
    if hard < want:
        raise SystemExit(f"descriptor hard limit {hard} is below the {want} this run needs")
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    workdir = tempfile.mkdtemp(prefix="orvik_tcp_memory_")
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("DNS")}
    env.update(
        DNS_BIND=f"127.0.0.1:{port}",
        DNS_FORWARDERS="",
        DNS_DB_PATH=os.path.join(workdir, "dns.db"),
        DNS_DEFAULT_IP="192.0.2.1",
        DNS_AUTHORITATIVE="1",
        DNS_LOG="warn",
        DNSSEC_KEY_FILE=os.path.join(workdir, "absent.key"),
    )
    server = subprocess.Popen([args.binary], env=env, cwd=workdir, stderr=subprocess.DEVNULL)
    frame = query_frame()
    try:
        time.sleep(1.0)
        # Every loop answers a few first, so the idle figure holds what serving needs anyway.
        for _ in range(64):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(frame)
                s.recv(4096)
        idle = rss_mb(server.pid)
        conns = []
        for i in range(args.connections):
            s = socket.socket()
            s.bind((f"127.0.1.{1 + i % 16}", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(frame)
            conns.append(s)
        answered = 0
        for s in conns:
            try:
                answered += len(s.recv(4096)) > 0
            except OSError:
                pass
        peak = rss_mb(server.pid)
        for s in conns:
            s.close()
        time.sleep(3.0)
        after = rss_mb(server.pid)
        print(
            f"{args.connections} connections, {answered} answered: resident {idle:.0f} MB idle, "
            f"{peak:.0f} MB with them open, {after:.0f} MB after they closed "
            f"({after - idle:+.0f} MB; goal within 20 MB)"
        )
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
