"""The command line, the version in the log and in /metrics, the man page, the metrics page as
promtool reads it, and a listener that slow clients cannot block."""

import os
import re
import shutil
import socket
import sqlite3
import subprocess
import time
import contextlib

import pytest

from conftest import BINARY, DNSKEY_TEXT, free_port, http_get, make_query, metric_samples

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MAN_PAGE = os.path.join(REPO, "dist", "orvik_dns_server.8")
VERSION_LINE = re.compile(r"^orvik_dns_server (\d+\.\d+\.\d+)(?: \(commit ([0-9a-f]{7,})\))?$")


def _run(args, cwd, env=None):
    """The binary with `args` in `cwd`, with an environment that would make it serve on loopback
    and write a database there, were it to serve."""
    port = free_port()
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_"))}
    full_env.update({"DNS_BIND": f"127.0.0.1:{port}", "DNS_FORWARDERS": "",
                     "DNS_METRICS_BIND": f"127.0.0.1:{free_port()}"})
    full_env.update(env or {})
    return subprocess.run([BINARY, *args], cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=10)


def _version():
    out = _run(["--version"], cwd="/").stdout.strip()
    m = VERSION_LINE.match(out)
    assert m, out
    return m.group(1), m.group(2) or ""


# -- arguments --------------------------------------------------------------------------------


def test_help_prints_every_setting_and_exits_0_without_a_file(tmp_path):
    for flag in ["--help", "-h"]:
        r = _run([flag], cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        assert r.stdout.startswith("Usage: orvik_dns_server"), r.stdout
        for want in ["DNS_BIND", "DNS_FORWARDERS", "DNS_DB_PATH", "DNSSEC_KEY_FILE", "DNS_LOG",
                     "DNS_METRICS_BIND", "DNS_TSIG_KEYS", "(default: 0.0.0.0:53)", "man 8 orvik_dns_server",
                     "README.md", "\n  check ", "\n  import ZONEFILE [--zone NAME] [--replace] [--force] ",
                     "\n  export ZONE "]:
            assert want in r.stdout, want
        assert os.listdir(tmp_path) == []


def test_version_prints_the_version_and_exits_0_without_a_file(tmp_path):
    r = _run(["--version"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert VERSION_LINE.match(r.stdout.rstrip("\n")), r.stdout
    assert r.stdout.count("\n") == 1
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args", [["--bogus"], ["-x"], ["--help", "extra"], ["--version", "--help"],
                                  ["serve"], [""], ["-help"]])
def test_any_other_argument_prints_usage_to_stderr_and_exits_2(tmp_path, args):
    r = _run(args, cwd=tmp_path)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert r.stdout == ""
    assert "Usage: orvik_dns_server" in r.stderr
    # No log line: nothing of the server started.
    assert "orvik_dns_server]" not in r.stderr and "listening" not in r.stderr
    assert os.listdir(tmp_path) == []


def test_the_first_log_line_and_build_info_name_the_version(start_server):
    version, commit = _version()
    port = free_port()
    server = start_server(env={"DNS_METRICS_BIND": f"127.0.0.1:{port}"})
    first = server.lines_since()[0]
    want = f"orvik_dns_server {version}" + (f" (commit {commit})" if commit else "") + " starting"
    assert first.endswith(f"INFO  orvik_dns_server::lifecycle] {want}"), first
    server.wait_for(f"Metrics listening on 127.0.0.1:{port}")
    samples = metric_samples(port)
    assert samples[f'orvik_dns_build_info{{version="{version}",commit="{commit}"}}'] == 1


# -- man page ---------------------------------------------------------------------------------


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
def test_man_page_renders_without_warnings():
    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MAN_PAGE], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0 and r.stderr == "", r.stderr


@pytest.mark.skipif(shutil.which("mandoc") is None, reason="mandoc is not installed")
def test_man_page_passes_mandoc_lint():
    r = subprocess.run(["mandoc", "-Tlint", MAN_PAGE], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr


# -- metrics ----------------------------------------------------------------------------------




def _metrics_server(start_server, env=None):
    port = free_port()
    server = start_server(env={"DNS_METRICS_BIND": f"127.0.0.1:{port}", **(env or {})})
    server.wait_for(f"Metrics listening on 127.0.0.1:{port}")
    return server, port


def test_counters_start_at_0_and_the_figures_are_there(start_server):
    started = time.time()
    server, port = _metrics_server(start_server)
    s = metric_samples(port)
    # The first read of the store is a load, not a reload.
    assert s["orvik_dns_store_reloads_total"] == 0
    for t in ["SRV", "CAA", "TLSA", "NAPTR", "SSHFP", "A", "ANY", "other"]:
        assert s[f'orvik_dns_queries_total{{transport="udp",type="{t}",rcode="NOERROR"}}'] == 0, t
    assert s['orvik_dns_queries_total{transport="tcp",type="TLSA",rcode="REFUSED"}'] == 0
    assert s["orvik_dns_zone_serial{zone=\"server.example.\"}"] == 1
    assert s["orvik_dns_dnssec_key_loaded"] == 0
    assert s["process_open_fds"] > 3
    assert s["process_max_fds"] >= s["process_open_fds"]
    assert s["process_resident_memory_bytes"] > 1e6
    assert s["process_cpu_seconds_total"] >= 0
    assert started - 5 <= s["process_start_time_seconds"] <= time.time() + 1

    # SRV counts as SRV; a commit is one reload, and the zone's serial follows its SOA row.
    server.query(make_query("server.example", "SRV"), "udp")
    with contextlib.closing(sqlite3.connect(server.db_path, timeout=5)) as db:
        db.execute("UPDATE dns_records SET value = replace(value, ' 1 10800 ', ' 2024010102 10800 ') "
                   "WHERE record_type = 'SOA'")
        db.commit()
    server.query(make_query("server.example", "SOA"), "udp")
    s = metric_samples(port)
    assert s['orvik_dns_queries_total{transport="udp",type="SRV",rcode="NOERROR"}'] == 1
    assert s['orvik_dns_queries_total{transport="udp",type="other",rcode="NOERROR"}'] == 0
    assert s["orvik_dns_store_reloads_total"] == 1
    assert s["orvik_dns_zone_serial{zone=\"server.example.\"}"] == 2024010102


def test_key_loaded_gauge_follows_the_key_served(start_server, tmp_path):
    key = tmp_path / "K.key"
    key.write_text(DNSKEY_TEXT + "\n")
    _, port = _metrics_server(start_server, env={"DNSSEC_KEY_FILE": str(key)})
    assert metric_samples(port)["orvik_dns_dnssec_key_loaded"] == 1


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool is not installed")
def test_metrics_page_passes_promtool(start_server, fake_upstream):
    fake = fake_upstream()
    server, port = _metrics_server(start_server, env={"DNS_FORWARDERS": fake.address})
    for name, qtype in [("www.server.example", "A"), ("server.example", "MX"),
                        ("nothing.server.example", "TXT"), ("elsewhere.example", "A")]:
        server.query(make_query(name, qtype), "udp", timeout=15)
    status, body = http_get(port, "/metrics")
    assert status == 200
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout + r.stderr == "", r.stdout + r.stderr


def test_slow_clients_do_not_hold_up_health_or_metrics(start_server):
    """50 connections that send half a request and hold it: /health and /metrics still answer
    at once beside them, and the listener cuts each slow one off after its time limit."""
    _, port = _metrics_server(start_server)
    slow = []
    try:
        for _ in range(50):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            slow.append(c)
        time.sleep(0.2)
        for path, want in [("/health", "ok\n"), ("/metrics", "orvik_dns_build_info")]:
            started = time.monotonic()
            status, body = http_get(port, path, timeout=10)
            took = time.monotonic() - started
            assert status == 200 and want in body
            # A functional bound: without room beside the slow connections this waits for the
            # listener's time limit on each of them.
            assert took < 2.0, f"{path} took {took:.2f} s"
        # Each slow connection is closed by the listener once it has waited its limit.
        deadline = time.monotonic() + 10
        for c in slow:
            c.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                while c.recv(4096):
                    pass
            except ConnectionResetError:
                pass
    finally:
        for c in slow:
            c.close()
