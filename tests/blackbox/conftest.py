"""Shared machinery for the black-box tests: the real server binary on loopback, a fake
upstream resolver the tests steer, and query helpers built on dnspython."""

import base64
import contextlib
import io
import mmap
import os
import re
import resource
import selectors
import signal
import socket
import sqlite3
import struct
import subprocess
import threading
import time
import urllib.error
import urllib.request

import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset
import pytest

# CTest names the binary; run by hand, the tests take the default build folder's.
BINARY = os.environ.get(
    "ORVIK_BINARY",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "orvik_dns_server"),
)

# Bounds only: a sanitizer build starts and stops more slowly.
STARTUP_TIMEOUT = 20.0
STOP_TIMEOUT = 20.0
QUERY_TIMEOUT = 3.0
# Long enough for every UDP attempt (2 s each) and a TCP attempt behind them.
FORWARD_TIMEOUT = 15.0
PROBE_LINE = "INFO  orvik_dns_server::handlers] Failed to extract domain from query"
# A header that announces one question and holds none: logged, never answered. (With no question
# announced it would be a FORMERR query, which is answered.)
PROBE = bytes(4) + b"\x00\x01" + bytes(6)

# A DNSKEY for the default zone; the key bytes are arbitrary but the Base64 is canonical.
DNSKEY_KEY = bytes((i * 37 + 11) % 256 for i in range(132))
DNSKEY_TEXT = "server.example. IN DNSKEY 257 3 8 " + base64.b64encode(DNSKEY_KEY).decode()

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer")

# The table in the statement the server itself runs.
SQL_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "db")
with open(os.path.join(SQL_DIR, "schema.sql")) as f:
    SCHEMA = f.read()

LOG_LINE = re.compile(
    r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (ERROR|WARN |INFO |DEBUG|TRACE) "
    r"(orvik_dns_server(?:::[a-z_]+)*)\] (.*)$"
)


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def sockaddr_text(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def free_port(host="127.0.0.1"):
    """A port that is free for both UDP and TCP on host."""
    family = family_of(host)
    for _ in range(100):
        with socket.socket(family, socket.SOCK_STREAM) as t:
            t.bind((host, 0))
            port = t.getsockname()[1]
            with socket.socket(family, socket.SOCK_DGRAM) as u:
                try:
                    u.bind((host, port))
                except OSError:
                    continue
                return port
    raise RuntimeError("no port free for both UDP and TCP")


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def sanitizer_build():
    with open(BINARY, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return m.find(b"__asan_init") != -1 or m.find(b"__ubsan_handle") != -1


def create_db(path, rows):
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute(SCHEMA)
        db.executemany(
            "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, ?)", rows
        )
        db.commit()


class Server:
    """One run of the server binary, its stderr gathered line by line by a reader thread."""

    def __init__(self, workdir, env=None, rows=None, host="127.0.0.1", port=None, nofile=None):
        self.workdir = str(workdir)
        os.makedirs(self.workdir, exist_ok=True)
        self.host = host
        self.nofile = nofile
        self.port = port if port is not None else free_port(host)
        self.db_path = os.path.join(self.workdir, "dns.db")
        self.env = {
            k: v for k, v in os.environ.items() if not k.startswith(("DNS_", "DNSSEC_"))
        }
        self.env.update(
            {
                "DNS_BIND": sockaddr_text(host, self.port),
                # The built-in public forwarders must never be reached from a test.
                "DNS_FORWARDERS": "",
                "DNS_DB_PATH": self.db_path,
                "DNSSEC_KEY_FILE": os.path.join(self.workdir, "absent.key"),
                "DNS_DEFAULT_IP": "192.0.2.1",
                "DNS_LOG_STYLE": "never",
            }
        )
        for k, v in (env or {}).items():
            if v is None:
                self.env.pop(k, None)
            else:
                self.env[k] = v
        if "DNS_FORWARDERS" not in self.env:
            raise ValueError("DNS_FORWARDERS must stay set: the built-in defaults are public")
        if rows is not None:
            create_db(self.db_path, rows)
        self.lines = []
        self.cond = threading.Condition()
        self.proc = None
        self.reader = None

    # -- process ------------------------------------------------------------------------

    def start(self, ready="log"):
        def limit_files():
            if self.nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

        self.proc = subprocess.Popen(
            [BINARY],
            cwd=self.workdir,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            preexec_fn=limit_files,
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if ready == "log":
            self.wait_for("UDP DNS server listening on ", timeout=STARTUP_TIMEOUT)
            self.wait_for("TCP DNS server listening on ", timeout=STARTUP_TIMEOUT)
        elif ready == "poll":
            self._poll_ready()
        return self

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def _poll_ready(self):
        # For log filters that hide the listening lines: ready once both transports answer.
        deadline = time.monotonic() + STARTUP_TIMEOUT
        q = dns.message.make_query("ready.invalid.", "A")
        udp_ok = tcp_ok = False
        while time.monotonic() < deadline and not (udp_ok and tcp_ok):
            assert self.proc.poll() is None, f"server exited early:\n{self.text()}"
            if not udp_ok:
                with contextlib.suppress(Exception):
                    dns.query.udp(q, self.host, port=self.port, timeout=0.3)
                    udp_ok = True
            if not tcp_ok:
                with contextlib.suppress(Exception):
                    dns.query.tcp(q, self.host, port=self.port, timeout=0.3)
                    tcp_ok = True
            if not (udp_ok and tcp_ok):
                time.sleep(0.1)
        assert udp_ok and tcp_ok, f"server never answered:\n{self.text()}"

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout=STOP_TIMEOUT):
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
            pytest.fail(f"server did not exit within {timeout} s:\n{self.text()}")
        self.reader.join(timeout=5)
        return rc

    def interrupt(self):
        """SIGINT, bounded wait; returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit()

    def finish(self):
        """Stop a server still running (it must exit 0) and check for sanitizer reports."""
        if self.proc is None:
            return
        if self.running():
            rc = self.interrupt()
            assert rc == 0, f"exit status {rc} after SIGINT:\n{self.text()}"
        else:
            self.reader.join(timeout=5)
        self.assert_no_sanitizer_report()

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.wait(timeout=5)

    def assert_no_sanitizer_report(self):
        text = self.text()
        for mark in SANITIZER_MARKS:
            assert mark not in text, f"sanitizer report in stderr:\n{text}"

    # -- log ----------------------------------------------------------------------------

    def text(self):
        with self.cond:
            return "\n".join(self.lines)

    def mark(self, settle=2.0):
        """Index after every line the server wrote before this call. Lines still in the pipe
        would otherwise count as the caller's, so a probe the server only logs (a header with
        no question, "Failed to extract domain from query") is sent and the index taken after its
        line; stderr keeps the server's order. Servers whose filter hides that line fall back
        to the lines read so far."""
        with self.cond:
            seen = sum(1 for line in self.lines if PROBE_LINE in line)
        udp_send_raw(self.host, self.port, PROBE, timeout=0.05)
        deadline = time.monotonic() + settle
        with self.cond:
            while True:
                hits = [i for i, line in enumerate(self.lines) if PROBE_LINE in line]
                if len(hits) > seen:
                    return hits[seen] + 1
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return len(self.lines)
                self.cond.wait(min(remaining, 0.05))

    def lines_since(self, mark=0):
        with self.cond:
            return list(self.lines[mark:])

    def wait_for(self, pattern, since=0, timeout=10.0):
        """First line at or after index `since` that contains `pattern` (a str) or matches it
        (a compiled regex); fails after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[since:]:
                    if _matches(pattern, line):
                        return line
                remaining = deadline - time.monotonic()
                exited = self.proc.poll() is not None and not self.reader.is_alive()
                if remaining <= 0 or exited:
                    pytest.fail(f"no log line {pattern!r} within {timeout} s:\n" + "\n".join(self.lines))
                self.cond.wait(min(remaining, 0.2))

    def find(self, pattern, since=0):
        return [line for line in self.lines_since(since) if _matches(pattern, line)]

    # -- zone store ---------------------------------------------------------------------

    def add_rows(self, rows, ignore_checks=False):
        with contextlib.closing(sqlite3.connect(self.db_path, timeout=5)) as db:
            if ignore_checks:
                db.execute("PRAGMA ignore_check_constraints = ON")
            db.executemany(
                "INSERT OR REPLACE INTO dns_records (domain, record_type, value, ttl) "
                "VALUES (?, ?, ?, ?)",
                rows,
            )
            db.commit()

    def delete_rows(self, domain):
        with contextlib.closing(sqlite3.connect(self.db_path, timeout=5)) as db:
            db.execute("DELETE FROM dns_records WHERE domain = ?", (domain,))
            db.commit()

    # -- queries ------------------------------------------------------------------------

    def query(self, q, transport, timeout=QUERY_TIMEOUT):
        return send_query(q, transport, self.host, self.port, timeout)


def _matches(pattern, line):
    if isinstance(pattern, str):
        return pattern in line
    return pattern.search(line) is not None


@contextlib.contextmanager
def running_server(workdir, env=None, rows=None, ready="log", host="127.0.0.1"):
    server = Server(workdir, env=env, rows=rows, host=host)
    try:
        server.start(ready=ready)
        yield server
    except BaseException:
        server.kill()
        raise
    server.finish()


@pytest.fixture
def start_server(tmp_path):
    """Factory: start_server(env=..., rows=..., ready="log"|"poll"|None, host=..., port=...). Every server
    still running at the end is stopped with SIGINT and must exit 0 without sanitizer reports."""
    servers = []

    def factory(env=None, rows=None, ready="log", host="127.0.0.1", name=None, nofile=None, port=None):
        workdir = tmp_path / (name or f"server{len(servers)}")
        server = Server(workdir, env=env, rows=rows, host=host, port=port, nofile=nofile)
        servers.append(server)
        return server.start(ready=ready)

    yield factory
    failures = []
    for server in servers:
        try:
            server.finish()
        except BaseException as e:  # stop the others before reporting
            server.kill()
            failures.append(e)
    if failures:
        raise failures[0]


# -- queries ------------------------------------------------------------------------------

TRANSPORTS = ("udp", "tcp")


def make_query(name, rdtype, rd=True, payload=None, do=False, qid=None, rdclass="IN"):
    q = dns.message.make_query(name, rdtype, rdclass=rdclass)
    if not rd:
        q.flags &= ~dns.flags.RD
    if payload is not None:
        q.use_edns(0, dns.flags.DO if do else 0, payload)
    if qid is not None:
        q.id = qid
    return q


def send_query(q, transport, host, port, timeout=QUERY_TIMEOUT):
    if transport == "udp":
        return dns.query.udp(q, host, port=port, timeout=timeout)
    return dns.query.tcp(q, host, port=port, timeout=timeout)


def udp_send_raw(host, port, data, timeout=QUERY_TIMEOUT):
    """Sends one datagram and returns (first reply or None, the client's port)."""
    with socket.socket(family_of(host), socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        s.settimeout(timeout)
        s.sendto(data, (host, port))
        try:
            reply, _ = s.recvfrom(65535)
        except socket.timeout:
            reply = None
        return reply, s.getsockname()[1]


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            break
        buf += chunk
    return buf


def tcp_send_raw(host, port, data, timeout=QUERY_TIMEOUT, half_close=False, on_connect=None):
    """Writes raw bytes on a fresh connection and returns everything read until the server
    closes it (a reset after data counts as a close). on_connect gets the client's port."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        if on_connect:
            on_connect(s.getsockname()[1])
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65535)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        else:
            pytest.fail("server kept the TCP connection open")
        return out


def tcp_frames(host, port, data, count, timeout=QUERY_TIMEOUT, half_close=False):
    """Writes raw bytes on a fresh connection and returns the first `count` framed replies; fewer
    only if the server closes the connection first. The connection may stay open after them."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_frames(s, count)


def read_frames(sock, count):
    frames = []
    while len(frames) < count:
        head = recv_exact(sock, 2)
        if len(head) < 2:
            break
        body = recv_exact(sock, struct.unpack("!H", head)[0])
        frames.append(body)
    return frames


def tcp_frame(message):
    return struct.pack("!H", len(message)) + message


def split_frames(data):
    frames = []
    while len(data) >= 2:
        (length,) = struct.unpack("!H", data[:2])
        frames.append(data[2 : 2 + length])
        data = data[2 + length :]
    assert data == b"", f"trailing bytes after the frames: {data!r}"
    return frames


def exchange_raw(q_wire, transport, host, port, timeout=QUERY_TIMEOUT):
    """One query as raw bytes; returns the raw reply (which must come)."""
    if transport == "udp":
        reply, _ = udp_send_raw(host, port, q_wire, timeout)
        assert reply is not None, "no UDP reply"
        return reply
    frames = tcp_frames(host, port, tcp_frame(q_wire), 1, timeout)
    assert len(frames) == 1, "no TCP reply"
    return frames[0]


# -- comparing sections ------------------------------------------------------------------


def rrsets(section):
    """A section as [(owner, ttl, type, sorted rdata texts)], owners lower case and absolute."""
    out = []
    for rrset in section:
        out.append(
            (
                rrset.name.to_text().lower(),
                rrset.ttl,
                dns.rdatatype.to_text(rrset.rdtype),
                sorted(rd.to_text() for rd in rrset),
            )
        )
    return out


SECTION_INDEX = {"answer": 0, "authority": 1, "additional": 2}


def wire_records(wire, section="answer"):
    """The records of one section exactly as written, in order, one entry per record (dnspython
    merges an RRset into one TTL): [(owner text with its case, ttl, type, rdata text)]. The OPT
    record is left out."""
    qdcount, *counts = struct.unpack("!HHHH", wire[4:12])
    offset = 12
    for _ in range(qdcount):
        _, used = dns.name.from_wire(wire, offset)
        offset += used + 4
    out = []
    for index, count in enumerate(counts):
        for _ in range(count):
            owner, used = dns.name.from_wire(wire, offset)
            offset += used
            rdtype, rdclass, ttl, rdlen = struct.unpack("!HHIH", wire[offset : offset + 10])
            offset += 10
            if index == SECTION_INDEX[section] and rdtype != dns.rdatatype.OPT:
                rd = dns.rdata.from_wire(rdclass, rdtype, wire, offset, rdlen)
                out.append((owner.to_text(), ttl, dns.rdatatype.to_text(rdtype), rd.to_text()))
            offset += rdlen
    return out


def flag_names(msg):
    return set(dns.flags.to_text(msg.flags).split())


def assert_header(msg, query, rcode, flags):
    assert msg.id == query.id
    assert dns.rcode.to_text(msg.rcode()) == rcode
    assert flag_names(msg) == set(flags), f"flags {flag_names(msg)} != {set(flags)}"
    assert len(msg.question) == 1
    assert msg.question[0].name == query.question[0].name
    assert msg.question[0].rdtype == query.question[0].rdtype
    assert msg.question[0].rdclass == query.question[0].rdclass


# -- fake upstream -----------------------------------------------------------------------

BOGUS_ADDRESS = "203.0.113.66"


class FakeUpstream:
    """A resolver on loopback, UDP and TCP on one port, whose behaviour each test sets.

    udp_mode: answer | silent | tc | wrong_id | wrong_source | wrong_name | wrong_type | type_case |
              not_response | case_changed | opcode_update | opt_in_answer | two_opts
      (the wrong_* and not_response modes send a bogus reply first, then the good one; the
      last three send only a reply that no client may be given)
    tcp_mode: answer | silent | one_byte | close | wrong_id
    """

    def __init__(self, host="127.0.0.1", answer_ip="198.51.100.1"):
        self.host = host
        self.family = family_of(host)
        self.port = free_port(host)
        self.answer_ip = answer_ip
        self.records = 1
        self.udp_mode = "answer"
        self.tcp_mode = "answer"
        self.lock = threading.Lock()
        self.received = []  # (transport, wire)
        self.udp_sources = []  # (address, port) each UDP query came from
        self.sent = []  # (transport, wire) of good replies
        self.udp = socket.socket(self.family, socket.SOCK_DGRAM)
        self.udp.bind((host, self.port))
        self.tcp = socket.socket(self.family, socket.SOCK_STREAM)
        self.tcp.bind((host, self.port))
        self.tcp.listen(16)
        self.other = socket.socket(self.family, socket.SOCK_DGRAM)
        self.other.bind((host, 0))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return sockaddr_text(self.host, self.port)

    def reset(self, udp_mode="answer", tcp_mode="answer", records=1):
        with self.lock:
            self.udp_mode = udp_mode
            self.tcp_mode = tcp_mode
            self.records = records
            self.received.clear()
            self.udp_sources.clear()
            self.sent.clear()

    def transports_seen(self):
        with self.lock:
            return [t for t, _ in self.received]

    def questions_seen(self):
        """[(transport, lower-case name, type text)] of every query received."""
        with self.lock:
            wires = list(self.received)
        out = []
        for transport, wire in wires:
            q = dns.message.from_wire(wire).question[0]
            out.append((transport, q.name.to_text().lower(), dns.rdatatype.to_text(q.rdtype)))
        return out

    def close(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        for s in (self.udp, self.tcp, self.other):
            s.close()

    # -- replies ------------------------------------------------------------------------

    def reply_for(self, query_wire, tc=False):
        q = dns.message.from_wire(query_wire)
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        if tc:
            r.flags |= dns.flags.TC
            return r.to_wire()
        question = q.question[0]
        if question.rdtype == dns.rdatatype.A:
            base = self.answer_ip.rsplit(".", 1)[0]
            last = int(self.answer_ip.rsplit(".", 1)[1])
            addrs = [self.answer_ip] + [f"{base}.{(last + i) % 256}" for i in range(1, self.records)]
            r.answer.append(dns.rrset.from_text_list(question.name, 300, "IN", "A", addrs))
        elif question.rdtype == dns.rdatatype.AAAA:
            r.answer.append(dns.rrset.from_text(question.name, 300, "IN", "AAAA", "2001:db8::53"))
        return r.to_wire()

    def bogus_reply(self, query_wire, kind):
        q = dns.message.from_wire(query_wire)
        question = q.question[0]
        name, rdtype = question.name, question.rdtype
        if kind == "wrong_name":
            name = dns.name.from_text("bogus.example.")
        elif kind == "wrong_type":
            rdtype = dns.rdatatype.AAAA if rdtype != dns.rdatatype.AAAA else dns.rdatatype.A
        elif kind == "type_case":
            # The type's low byte with the ASCII case bit flipped: HTTPS (65, "A") becomes 97 ("a").
            rdtype = rdtype ^ 0x20
        fake_q = dns.message.make_query(name, rdtype)
        fake_q.id = q.id ^ 0x5A5A if kind == "wrong_id" else q.id
        fake_q.flags = q.flags
        r = dns.message.make_response(fake_q)
        r.answer.append(dns.rrset.from_text(question.name, 300, "IN", "A", BOGUS_ADDRESS))
        if kind == "not_response":
            r.flags &= ~dns.flags.QR
        return r.to_wire()

    def unfit_reply(self, query_wire, kind):
        """The good reply made unfit to relay: opcode UPDATE (RFC 2136), an OPT record in the
        answer section, or two OPT records (RFC 6891 6.1.1)."""
        good = self.reply_for(query_wire)
        r = dns.message.from_wire(good)
        header = bytearray(good[:12])
        question = good[12 : 12 + len(r.question[0].name.to_wire()) + 4]
        opt = b"\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"
        out = io.BytesIO()
        ancount = sum(rrset.to_wire(out) for rrset in r.answer)
        answer = out.getvalue()
        if kind == "opcode_update":
            header[2] = (header[2] & ~0x78 & 0xFF) | (5 << 3)
            struct.pack_into("!HHH", header, 6, ancount, 0, 0)
            return bytes(header) + question + answer
        if kind == "opt_in_answer":
            struct.pack_into("!HHH", header, 6, ancount + 1, 0, 0)
            return bytes(header) + question + answer + opt
        struct.pack_into("!HHH", header, 6, ancount, 0, 2)
        return bytes(header) + question + answer + opt + opt

    def case_changed_reply(self, query_wire):
        q = dns.message.from_wire(query_wire)
        upper = dns.name.from_text(q.question[0].name.to_text().upper())
        q2 = dns.message.make_query(upper, q.question[0].rdtype)
        q2.id = q.id
        q2.flags = q.flags
        return self.reply_for(q2.to_wire())

    # -- serving ------------------------------------------------------------------------

    def _serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.udp, selectors.EVENT_READ, "udp")
        sel.register(self.tcp, selectors.EVENT_READ, "tcp")
        while not self.stopping.is_set():
            for key, _ in sel.select(timeout=0.1):
                if key.data == "udp":
                    data, addr = self.udp.recvfrom(65535)
                    self._udp_query(data, addr)
                else:
                    conn, _ = self.tcp.accept()
                    threading.Thread(target=self._tcp_conn, args=(conn,), daemon=True).start()
        sel.close()

    def _udp_query(self, data, addr):
        with self.lock:
            self.received.append(("udp", data))
            self.udp_sources.append(addr[:2])
            mode = self.udp_mode
        if mode == "silent":
            return
        if mode == "case_changed":
            good = self.case_changed_reply(data)
        elif mode in ("opcode_update", "opt_in_answer", "two_opts"):
            good = self.unfit_reply(data, mode)
        else:
            good = self.reply_for(data, tc=(mode == "tc"))
        if mode in ("wrong_id", "wrong_name", "wrong_type", "type_case", "not_response"):
            self.udp.sendto(self.bogus_reply(data, mode), addr)
            time.sleep(0.1)
        elif mode == "wrong_source":
            self.other.sendto(self.bogus_reply(data, mode), addr)
            time.sleep(0.1)
        with self.lock:
            self.sent.append(("udp", good))
        self.udp.sendto(good, addr)

    def _tcp_conn(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                head = recv_exact(conn, 2)
                if len(head) < 2:
                    return
                data = recv_exact(conn, struct.unpack("!H", head)[0])
                with self.lock:
                    self.received.append(("tcp", data))
                    mode = self.tcp_mode
                if mode == "silent":
                    self.stopping.wait(8)
                elif mode == "one_byte":
                    conn.sendall(struct.pack("!H", 40)[:1])
                elif mode == "close":
                    pass
                elif mode == "wrong_id":
                    conn.sendall(tcp_frame(self.bogus_reply(data, "wrong_id")))
                else:
                    good = self.reply_for(data)
                    with self.lock:
                        self.sent.append(("tcp", good))
                    conn.sendall(tcp_frame(good))
            except OSError:
                pass


@pytest.fixture
def fake_upstream():
    fakes = []

    def factory(host="127.0.0.1", answer_ip="198.51.100.1"):
        fake = FakeUpstream(host, answer_ip)
        fakes.append(fake)
        return fake

    yield factory
    for fake in fakes:
        fake.close()


def http_get(port, path, timeout=5):
    """(status, body) of one HTTP GET on loopback."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def metric_samples(port):
    """Every sample of a scrape: {'name{labels}': value}."""
    status, body = http_get(port, "/metrics")
    assert status == 200
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out
