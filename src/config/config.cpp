#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "config/key_file.hpp"
#include "config/setting.hpp"
#include "log/log.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// The digest is a placeholder of the right shape; operators publish their real DS upstream.
constexpr const char* kBuiltinDs =
    "server.example. IN DS 24550 8 2 "
    "E2D3C916F6DEEAC73294E8268FB5885044A833FC5459588F4A9184CFC41A5766";

// Unset or not UTF-8 reads as absent.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // A variable set to the empty string is present, not absent, so the caller's default does not
  // apply: an empty DNS_FORWARDERS turns forwarding off instead of bringing the default resolvers
  // back.
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

// Gives one piece more than there are commas, empty ones included: "a,,b" gives "a", "" and "b",
// and an empty text gives one empty piece. The pieces are views into the caller's text, which must
// outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::uint64_t parse_max_packet_size(const std::string& value) {
  const auto size = parse_unsigned(value, UINT64_MAX);
  if (!size)
    setting_not_as_written("DNS_MAX_PACKET_SIZE", value, "not an unsigned decimal; 4096 used");
  return size.value_or(4096);
}

bool parse_authoritative(const std::string& value) {
  const bool yes = value == "1" || ascii_iequal(value, "true");
  if (!yes && !value.empty() && value != "0" && !ascii_iequal(value, "false")) {
    setting_not_as_written("DNS_AUTHORITATIVE", value, "not 1, true, 0 or false; read as false");
  }
  return yes;
}

// The piece with the port it lacks, when it is an address alone: "1.1.1.1" gives "1.1.1.1:53",
// "::1" and "[::1]" give "[::1]:53".
std::optional<std::string> with_dns_port(std::string_view piece) {
  const bool bracketed = piece.size() > 2 && piece.front() == '[' && piece.back() == ']';
  const std::string host(bracketed ? piece.substr(1, piece.size() - 2) : piece);
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec || (bracketed && !ip.is_v6())) return std::nullopt;
  return ip.is_v4() ? fmt::format("{}:53", host) : fmt::format("[{}]:53", host);
}

std::vector<SocketAddr> parse_forwarders(const std::string& value) {
  constexpr std::string_view kName = "DNS_FORWARDERS";
  std::vector<SocketAddr> out;
  // An empty list is a choice: nothing is forwarded.
  if (trim_unicode_space(value).empty()) return out;
  for (auto raw : split_commas(value)) {
    const auto piece = trim_unicode_space(raw);
    if (auto addr = parse_socket_addr(piece)) {
      out.push_back(*addr);
    } else if (auto fixed = with_dns_port(piece)) {
      setting_not_as_written(
          kName, value, fmt::format("{} has no port; dropped (write {})", quoted(piece), *fixed));
    } else {
      setting_not_as_written(kName, value,
                             fmt::format("{} is not an address with a port ({}); dropped",
                                         quoted(piece), kSocketAddrForm));
    }
  }
  if (out.empty()) setting_not_as_written(kName, value, "no resolver left; forwarding is off");
  return out;
}

// Loopback, the private blocks of RFC 1918 and RFC 4193, and link-local addresses. Not the
// shared block of RFC 6598 (100.64/10): a carrier's other subscribers share it.
constexpr const char* kDefaultForwardAllow =
    "127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7, "
    "fe80::/10";

Result<ClientList> parse_forward_allow(const std::string& value) {
  auto list = parse_client_list(value);
  if (!list) {
    return fail(invalid_setting(
        "DNS_FORWARD_ALLOW", value,
        fmt::format("{} is not an address, addr/len, any or empty", quoted(list.error().piece))));
  }
  return std::move(*list);
}

std::vector<std::string> parse_ns_records(const std::string& value) {
  std::vector<std::string> out;
  for (auto piece : split_commas(value)) out.emplace_back(trim_unicode_space(piece));
  return out;
}

// A plain decimal in [min, max]: digits only, no sign, no spaces. A value outside that stops
// start-up.
Result<std::uint32_t> parse_bounded(std::string_view name, const std::string& value,
                                    std::uint32_t min, std::uint32_t max) {
  if (!value.empty() && value.front() != '+') {
    const auto n = parse_unsigned(value, max);
    if (n && *n >= min) return static_cast<std::uint32_t>(*n);
  }
  return fail(invalid_setting(name, value,
                              fmt::format("expected a plain decimal from {} to {}", min, max)));
}

// An address with a port; anything else stops start-up.
Result<SocketAddr> parse_bind(std::string_view name, const std::string& value,
                              std::string_view final_text = {}) {
  if (auto addr = parse_socket_addr(value)) return *addr;
  return fail(
      invalid_setting(name, value, fmt::format("expected {}", kSocketAddrForm), final_text));
}

std::string default_key_file() {
  return std::string("K") + kDefaultDomain + ".+008+24550.key";
}

}  // namespace

std::vector<std::string> read_dnssec_keys() {
  auto path = env("DNSSEC_KEY_FILE");
  if (!path) return load_key_file(default_key_file(), true);
  if (path->empty()) {
    log::info(log::kConfig, "No DNSSEC key file (DNSSEC_KEY_FILE is empty): no DNSKEY served");
    return {};
  }
  return load_key_file(*path);
}

void reload_dnssec_keys(DnssecKeys& keys) {
  const auto path = env("DNSSEC_KEY_FILE");
  // Nothing that works is served: the file is taken as at start-up, whatever it holds.
  if (!keys.loaded() || (path && path->empty())) {
    keys.replace(read_dnssec_keys());
    return;
  }
  const std::string file = path.value_or(default_key_file());
  auto read = read_key_file(file);
  if (!read.problem.empty()) {
    log::error(log::kConfig, "Failed to load DNSSEC key from {}: {}; keeping the key loaded before",
               file, read.problem);
    return;
  }
  log::info(log::kConfig, "Loaded DNSSEC key from {}", file);
  keys.replace(std::move(read.texts));
}

Result<ServerConfig> ServerConfig::from_env() {
  ServerConfig cfg;
  const auto bind =
      parse_bind("DNS_BIND", env("DNS_BIND").value_or("0.0.0.0:53"), "Invalid DNS_BIND address");
  if (!bind) return fail(bind.error());
  cfg.bind_addr = *bind;
  cfg.forwarders =
      parse_forwarders(env("DNS_FORWARDERS").value_or("8.8.8.8:53,1.1.1.1:53,9.9.9.9:53"));
  auto allow = parse_forward_allow(env("DNS_FORWARD_ALLOW").value_or(kDefaultForwardAllow));
  if (!allow) return fail(std::move(allow.error()));
  cfg.forward_allow = std::move(*allow);
  if (cfg.forward_allow.everyone && !cfg.forwarders.empty()) {
    log::warn(log::kConfig,
              "DNS_FORWARD_ALLOW=any: this server is an open resolver, forwarding queries for "
              "every client");
  }
  cfg.dnssec_keys = read_dnssec_keys();
  cfg.db_path = env("DNS_DB_PATH").value_or("dns.db");
  cfg.max_packet_size = parse_max_packet_size(env("DNS_MAX_PACKET_SIZE").value_or("4096"));
  cfg.authoritative = parse_authoritative(env("DNS_AUTHORITATIVE").value_or(""));
  if (auto ns = env("DNS_NS_RECORDS")) {
    cfg.ns_records = parse_ns_records(*ns);
  } else {
    cfg.ns_records = {std::string("ns1.") + kDefaultDomain + ".",
                      std::string("ns2.") + kDefaultDomain + "."};
  }
  cfg.default_domain = env("DNS_DEFAULT_DOMAIN").value_or(kDefaultDomain);
  cfg.default_ip = env("DNS_DEFAULT_IP").value_or(std::string(kDefaultIpPlaceholder));
  cfg.ds_records = {kBuiltinDs};
  if (auto v = env("DNS_UDP_PAYLOAD_SIZE")) {
    const auto size = parse_bounded("DNS_UDP_PAYLOAD_SIZE", *v, 512, 4096);
    if (!size) return fail(size.error());
    cfg.udp_payload_size = static_cast<std::uint16_t>(*size);
  }
  if (auto v = env("DNS_MAX_FORWARDS")) {
    const auto limit = parse_bounded("DNS_MAX_FORWARDS", *v, 1, 65535);
    if (!limit) return fail(limit.error());
    cfg.max_forwards = *limit;
    cfg.max_forwards_set = true;
  }

  // Connection bounds.
  if (auto v = env("DNS_TCP_MAX_CLIENTS")) {
    const auto limit = parse_bounded("DNS_TCP_MAX_CLIENTS", *v, 1, 65535);
    if (!limit) return fail(limit.error());
    cfg.tcp_max_clients = *limit;
    cfg.tcp_max_clients_set = true;
  }
  if (auto v = env("DNS_TCP_MAX_PER_CLIENT")) {
    const auto limit = parse_bounded("DNS_TCP_MAX_PER_CLIENT", *v, 1, 65535);
    if (!limit) return fail(limit.error());
    cfg.tcp_max_per_client = *limit;
    cfg.tcp_max_per_client_set = true;
  }
  auto transfer = transfer_config_from_env();
  if (!transfer) return fail(std::move(transfer.error()));
  cfg.transfer = std::move(*transfer);
  if (auto v = env("DNS_SERIAL_POLICY")) {
    const auto policy = parse_serial_policy(*v);
    if (!policy) return fail(invalid_setting("DNS_SERIAL_POLICY", *v, policy.error()));
    cfg.serial_policy = *policy;
  }
  if (auto v = env("DNS_METRICS_BIND")) {
    const auto addr = parse_bind("DNS_METRICS_BIND", *v);
    if (!addr) return fail(addr.error());
    cfg.metrics_bind = *addr;
  }
  return cfg;
}

// With 4,096 descriptors, room is 4,032, the TCP total 2,016, the per-client bound 252 (an
// eighth), and 2,016 are left, which the default for forwards caps at 1,024.
void apply_descriptor_limit(ServerConfig& config, std::uint64_t descriptors) {
  constexpr std::uint64_t kLeast = 8;
  constexpr std::uint64_t kMost = 65535;
  // Both subtractions in this function are guarded because the numbers are unsigned: a limit below
  // the reserve would wrap round to a huge room. With room 0 the floors still give 8 connections
  // and 8 forwards.
  const std::uint64_t room =
      descriptors > kDescriptorReserve ? descriptors - kDescriptorReserve : 0;
  if (!config.tcp_max_clients_set) {
    config.tcp_max_clients = static_cast<std::uint32_t>(std::clamp(room / 2, kLeast, kMost));
  }
  // Must follow the total, since it is worked out from it, whether that total was set or derived.
  if (!config.tcp_max_per_client_set) {
    config.tcp_max_per_client = std::max<std::uint32_t>(64, config.tcp_max_clients / 8);
  }
  const std::uint64_t left = room > config.tcp_max_clients ? room - config.tcp_max_clients : 0;
  const auto forwards = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(left, kLeast, 1024));
  if (!config.max_forwards_set) {
    // The cap of 1,024 holds for the default only. A bound the operator set may be higher, as long
    // as the descriptors left cover it.
    config.max_forwards = forwards;
  } else if (config.max_forwards > std::max<std::uint64_t>(left, kLeast)) {
    const auto lowered = static_cast<std::uint32_t>(std::max<std::uint64_t>(left, kLeast));
    log::warn(log::kConfig,
              "DNS_MAX_FORWARDS of {} lowered to {}: the descriptor limit of {} leaves no more",
              config.max_forwards, lowered, descriptors);
    // Assigned after the warning, which still needs the old figure.
    config.max_forwards = lowered;
  }
}

}  // namespace orvik
