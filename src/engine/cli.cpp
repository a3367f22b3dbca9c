#include "engine/cli.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "engine/version.hpp"

namespace orvik::cli {

namespace {

constexpr std::array kSettings = {
    Setting{"DNS_BIND", "0.0.0.0:53", "address for UDP and TCP: a.b.c.d:port or [v6]:port"},
    Setting{"DNS_FORWARDERS", "8.8.8.8:53,1.1.1.1:53,9.9.9.9:53",
            "upstream resolvers, comma-separated a.b.c.d:port or [v6]:port; empty: none"},
    Setting{"DNS_FORWARD_ALLOW",
            "loopback, 10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7, fe80::/10",
            "clients whose queries may be forwarded: addr or addr/len, any, or empty (nobody)"},
    Setting{"DNS_DB_PATH", "dns.db", "SQLite database file, created and seeded when missing"},
    Setting{"DNSSEC_KEY_FILE", "Kserver.example.+008+24550.key",
            "key file with the DNSKEY record to serve, read again on SIGHUP; empty: none"},
    Setting{"DNS_MAX_PACKET_SIZE", "4096", "UDP receive buffer in bytes"},
    Setting{"DNS_AUTHORITATIVE", "false",
            "1 or true: NXDOMAIN for missing names in held zones instead of forwarding"},
    Setting{"DNS_NS_RECORDS", "ns1.server.example.,ns2.server.example.",
            "name servers of the zone that stands in when the table holds none"},
    Setting{"DNS_DEFAULT_DOMAIN", "server.example", "zone seeded into an empty table"},
    Setting{"DNS_DEFAULT_IP", "<your-public-ip4-here>",
            "address of the seeded A records; empty: nothing is seeded"},
    Setting{"DNS_UDP_PAYLOAD_SIZE", "1232",
            "EDNS payload size advertised and the largest UDP reply, 512 to 4096"},
    Setting{"DNS_MAX_FORWARDS", "the lesser of 1024 and what the descriptor limit leaves",
            "queries waiting on upstream resolvers at once"},
    Setting{"DNS_TCP_MAX_CLIENTS", "half of the descriptor limit less 64, at least 8",
            "TCP connections open at once"},
    Setting{"DNS_TCP_MAX_PER_CLIENT", "the greater of 64 and DNS_TCP_MAX_CLIENTS / 8",
            "TCP connections open at once from one address"},
    Setting{"DNS_TRANSFER_ALLOW", "nobody",
            "who may take a zone by AXFR or IXFR: addr or addr/len, comma-separated"},
    Setting{"DNS_NOTIFY", "none",
            "secondaries sent a NOTIFY: a.b.c.d:port or [v6]:port, each with an optional key=NAME"},
    Setting{"DNS_SERIAL_POLICY", "keep",
            "serial the server writes after an edit that did not raise it: keep (none), increment, "
            "unixtime or dateserial"},
    Setting{"DNS_TSIG_KEYS", "no keys",
            "file of TSIG keys, one \"name algorithm base64-secret\" per line"},
    Setting{"DNS_METRICS_BIND", "no listener",
            "HTTP address for /metrics and /health: a.b.c.d:port or [v6]:port"},
    Setting{"DNS_LOG", "info", "log filter: level or target=level, comma-separated, then /regex"},
    Setting{"DNS_LOG_STYLE", "auto",
            "always or never: colour; journal: syslog priorities; else colour on a terminal"},
};

constexpr std::string_view kSynopsis =
    "Usage: orvik_dns_server                  serve, configured by the environment\n"
    "       orvik_dns_server -h | --help      print this text\n"
    "       orvik_dns_server --version        print the version\n"
    "       orvik_dns_server COMMAND ...      work on the records table\n";

struct Command {
  std::string_view synopsis;
  std::string_view meaning;
};
constexpr std::array kCommands = {
    Command{"check", "report rows, names and zones that cannot be served as stored"},
    Command{"import ZONEFILE [--zone NAME] [--replace] [--force]",
            "load a master file in one transaction"},
    Command{"export ZONE", "print a zone's rows as a master file"},
};

}  // namespace

Action action(std::span<char* const> args) noexcept {
  if (args.size() <= 1) return Action::Serve;
  const std::string_view first = args[1];
  if (first == "check" || first == "import" || first == "export") return Action::RecordsTool;
  if (args.size() != 2) return Action::Unknown;
  if (first == "-h" || first == "--help") return Action::Help;
  if (first == "--version") return Action::Version;
  return Action::Unknown;
}

std::span<const Setting> settings() noexcept {
  return kSettings;
}

std::string usage() {
  std::string out(kSynopsis);
  out += "\nCommands:\n";
  for (const Command& c : kCommands) out += fmt::format("  {:<52} {}\n", c.synopsis, c.meaning);
  out += "\nSettings (environment variables):\n";
  for (const Setting& s : kSettings) {
    out += fmt::format("  {:<23} {} (default: {})\n", s.name, s.meaning, s.default_text);
  }
  out += fmt::format(
      "\nSignals: SIGINT and SIGTERM stop the server, SIGHUP reads DNSSEC_KEY_FILE again.\n"
      "Documentation: man 8 orvik_dns_server, and README.md in the source tree (installed as "
      "{}/README.md).\n",
      doc_dir());
  return out;
}

int run_without_serving(Action what, std::span<char* const> args) {
  switch (what) {
    case Action::Help:
      std::fputs(usage().c_str(), stdout);
      return 0;
    case Action::Version:
      std::fputs((version_text() + "\n").c_str(), stdout);
      return 0;
    case Action::Serve:
    case Action::RecordsTool:
    case Action::Unknown:
      break;
  }
  if (what == Action::Unknown && args.size() > 1) {
    // "--help extra": the option is known, what follows it is not.
    const std::string_view first = args[1];
    const bool option = first == "-h" || first == "--help" || first == "--version";
    fmt::print(stderr, "orvik_dns_server: unknown argument \"{}\"\n\n",
               option && args.size() > 2 ? args[2] : args[1]);
  }
  std::fputs(usage().c_str(), stderr);
  return 2;
}

}  // namespace orvik::cli
