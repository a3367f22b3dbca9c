"""The first start in an empty folder: the quick start's settings give a screen without an Error
or Warn line and the seeded zone answered with AA; without DNS_DEFAULT_IP, one Warn line for the
placeholder rows; DNSSEC_KEY_FILE set to empty means no key file."""

import os

import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from conftest import TRANSPORTS, Server, make_query

PLACEHOLDER = "<your-public-ip4-here>"
PLACEHOLDER_LINE = (
    f'WARN  orvik_dns_server::db] Seeded A rows still hold the placeholder "{PLACEHOLDER}" and are not '
    "served: set DNS_DEFAULT_IP (it seeds an empty table only), or run, with your address for 192.0.2.1: "
    f"UPDATE dns_records SET value='192.0.2.1' WHERE value='{PLACEHOLDER}';"
)
DEFAULT_KEY_LINE = (
    "INFO  orvik_dns_server::config] No DNSSEC key file at the default path "
    "Kserver.example.+008+24550.key: no DNSKEY served"
)

# Every seeded record: (name, type, the answer's data).
SEEDED = [
    ("server.example", "SOA", ["ns1.server.example. hostmaster.server.example. 1 10800 3600 604800 86400"]),
    ("server.example", "NS", ["ns1.server.example.", "ns2.server.example."]),
    ("server.example", "MX", ["10 mail.server.example."]),
    ("server.example", "TXT", ['"v=spf1 a mx ~all"']),
    ("server.example", "A", ["192.0.2.1"]),
    ("www.server.example", "A", ["192.0.2.1"]),
    ("api.server.example", "A", ["192.0.2.1"]),
    ("mail.server.example", "A", ["192.0.2.1"]),
    ("ns1.server.example", "A", ["192.0.2.1"]),
    ("ns2.server.example", "A", ["192.0.2.1"]),
]


def first_start(tmp_path, env):
    """A server in an empty folder with nothing set but DNS_BIND and `env`: the database, the
    key file and the forwarders at their defaults. Only names of the seeded zone are asked, so
    the default forwarders are never reached."""
    folder = tmp_path / "empty"
    folder.mkdir()
    server = Server(folder, env=env)
    for name in ("DNS_FORWARDERS", "DNS_DB_PATH", "DNSSEC_KEY_FILE", "DNS_DEFAULT_IP", "DNS_LOG_STYLE"):
        server.env.pop(name, None)
    server.env.update(env)
    assert os.listdir(folder) == []
    return server.start()


def levels(server, level):
    return [l.split(" ", 2)[2] for l in server.lines_since() if f" {level} " in l]


def test_quick_start_first_screen_is_clean_and_the_seeded_zone_answers(tmp_path):
    server = first_start(tmp_path, {"DNS_DEFAULT_IP": "192.0.2.1"})
    try:
        assert sorted(os.listdir(server.workdir))[0] == "dns.db"
        for name, rdtype, want in SEEDED:
            for transport in TRANSPORTS:
                reply = server.query(make_query(name, rdtype), transport)
                why = f"{name} {rdtype} over {transport}"
                assert dns.rcode.to_text(reply.rcode()) == "NOERROR", why
                assert reply.flags & dns.flags.AA, why
                assert [(r.name.to_text(), dns.rdatatype.to_text(r.rdtype)) for r in reply.answer] == [
                    (name + ".", rdtype)
                ], why
                assert sorted(rd.to_text() for rd in reply.answer[0]) == want, why
        assert server.interrupt() == 0
    except BaseException:
        server.kill()
        raise
    server.assert_no_sanitizer_report()
    assert levels(server, "ERROR") == [], server.text()
    assert levels(server, "WARN ") == [], server.text()
    assert server.find(DEFAULT_KEY_LINE), server.text()
    assert not server.find("Forwarding"), server.text()


def test_first_start_without_an_address_has_one_placeholder_line(tmp_path):
    server = first_start(tmp_path, {})
    try:
        server.wait_for(PLACEHOLDER_LINE)
        # The zone itself is served: only the placeholder rows are not.
        reply = server.query(make_query("server.example", "SOA"), "udp")
        assert dns.rcode.to_text(reply.rcode()) == "NOERROR" and reply.answer
        # A commit read afterwards says nothing more about them.
        server.add_rows([("other.server.example", "TXT", '"x"', 60)])
        assert server.query(make_query("other.server.example", "TXT"), "tcp").answer
        assert server.interrupt() == 0
    except BaseException:
        server.kill()
        raise
    assert levels(server, "ERROR") == [], server.text()
    warns = levels(server, "WARN ")
    assert [w.endswith(PLACEHOLDER_LINE.split("] ", 1)[1]) for w in warns] == [True], server.text()
    assert not server.find("Stored record cannot be served"), server.text()


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_empty_key_file_setting_means_no_key(tmp_path, transport):
    server = first_start(tmp_path, {"DNS_DEFAULT_IP": "192.0.2.1", "DNSSEC_KEY_FILE": "", "DNS_FORWARDERS": ""})
    try:
        # Answered as without a key: from the store, NODATA at the apex with its SOA.
        reply = server.query(make_query("server.example", "DNSKEY"), transport)
        assert dns.rcode.to_text(reply.rcode()) == "NOERROR"
        assert reply.answer == []
        assert dns.rdatatype.to_text(reply.authority[0].rdtype) == "SOA"
        assert server.interrupt() == 0
    except BaseException:
        server.kill()
        raise
    assert levels(server, "ERROR") == [], server.text()
    assert server.find(
        "INFO  orvik_dns_server::config] No DNSSEC key file (DNSSEC_KEY_FILE is empty): no DNSKEY served"
    ), server.text()
    assert not server.find("DNSSEC key from"), server.text()
