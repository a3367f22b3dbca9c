// Settings of zone transfer: who may take a zone, whom to notify of a change, and TSIG keys.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/address_list.hpp"
#include "config/setting.hpp"
#include "config/socket_addr.hpp"
#include "errors/errors.hpp"
#include "utils/wire.hpp"

namespace orvik {

// A shared secret of RFC 8945. `name` is folded, without a trailing dot; `algorithm` one of
// hmac-sha1, hmac-sha224, hmac-sha256, hmac-sha384, hmac-sha512.
struct TsigKey {
  std::string name;
  std::string algorithm;
  Message secret;
  friend bool operator==(const TsigKey&, const TsigKey&) = default;
};

struct NotifyTarget {
  SocketAddr addr;
  std::string key;  // a TsigKey name; empty: unsigned
  friend bool operator==(const NotifyTarget&, const NotifyTarget&) = default;
};

struct TransferConfig {
  std::vector<AddressPrefix> allow;  // empty: nobody may transfer
  std::vector<NotifyTarget> notify;
  std::vector<TsigKey> keys;  // when any: transfers must be signed with one

  [[nodiscard]] bool allowed(const asio::ip::address& peer) const;
  [[nodiscard]] const TsigKey* key(std::string_view folded_name) const;
};

// "addr" or "addr/len", IPv4 or IPv6, comma-separated; blanks around pieces ignored. Empty text:
// nobody. When any piece is unusable, what is wrong with the first such, quoting it.
[[nodiscard]] Parsed<std::vector<AddressPrefix>> parse_transfer_allow(std::string_view text);
// "a.b.c.d:port" or "[v6]:port", comma-separated, each optionally followed by " key=<name>" of
// one of `keys`. When any piece is unusable, what is wrong with the first such (an unknown key
// named as written).
[[nodiscard]] Parsed<std::vector<NotifyTarget>> parse_notify(std::string_view text,
                                                             const std::vector<TsigKey>& keys);
// Lines of "name algorithm secret" (Base64); blank lines and lines starting with '#' skipped.
// A file that cannot be read or a bad line logs an Error line naming the file and the line
// (never the secret) and fails with Config("Invalid DNS_TSIG_KEYS"). A file that group or others
// may read gets a Warn line and is loaded.
[[nodiscard]] Result<std::vector<TsigKey>> load_tsig_keys(const std::string& path);

// Reads DNS_TSIG_KEYS, DNS_TRANSFER_ALLOW and DNS_NOTIFY.
[[nodiscard]] Result<TransferConfig> transfer_config_from_env();

}  // namespace orvik
