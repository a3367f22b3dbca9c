#include "config/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "log/log.hpp"
#include "utils/encoding.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

constexpr std::string_view kAlgorithms[] = {"hmac-sha1", "hmac-sha224", "hmac-sha256",
                                            "hmac-sha384", "hmac-sha512"};

// Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a,,b" gives
// "a", "", "b", and empty text gives one empty piece, so callers decide what an empty piece means.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

// A name of labels of 1 to 63 bytes, 253 bytes in all; one trailing dot allowed.
std::optional<std::string> key_name(std::string_view text) {
  // A lone "." is left as it is and then fails below, since it splits into two empty labels. "a.."
  // loses one dot and fails on the empty label that remains.
  if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string folded;
  for (auto label : split_on(text, '.')) {
    if (label.empty() || label.size() > 63) return std::nullopt;
  }
  for (char c : text) folded.push_back(ascii_lower(c));
  return folded;
}

std::optional<std::string> algorithm_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  for (auto a : kAlgorithms) {
    // Returns the table's spelling, not the caller's: "HMAC-SHA256." becomes "hmac-sha256".
    if (ascii_iequal(a, text)) return std::string(a);
  }
  return std::nullopt;
}

DnsError invalid_keys() {
  return DnsError::config("Invalid DNS_TSIG_KEYS");
}

}  // namespace

bool TransferConfig::allowed(const asio::ip::address& peer) const {
  return any_contains(allow, peer);
}

// The match is exact, so the caller must pass a name already folded and without its trailing dot.
// The pointer refers into `keys` and is valid only while that vector is unchanged.
const TsigKey* TransferConfig::key(std::string_view folded_name) const {
  for (const auto& k : keys) {
    if (k.name == folded_name) return &k;
  }
  return nullptr;
}

Parsed<std::vector<AddressPrefix>> parse_transfer_allow(std::string_view text) {
  auto list = parse_address_list(text);
  if (list) return std::move(*list);
  const BadPiece& bad = list.error();
  switch (bad.fault) {
    case BadPiece::Fault::Empty:
      return wrong("an empty piece is not addr or addr/len");
    case BadPiece::Fault::BadLength:
      return wrong(fmt::format("{} is not addr or addr/len (len a decimal from 0 to {})",
                               quoted(bad.piece), bad.max_length));
    case BadPiece::Fault::NotAddress:
      break;
  }
  return wrong(
      fmt::format("{} is not addr or addr/len (an IPv4 or IPv6 address, no host name or port)",
                  quoted(bad.piece)));
}

Parsed<std::vector<NotifyTarget>> parse_notify(std::string_view text,
                                               const std::vector<TsigKey>& keys) {
  std::vector<NotifyTarget> out;
  if (trim_unicode_space(text).empty()) return out;
  for (auto piece : split_on(text, ',')) {
    std::string_view rest = trim_unicode_space(piece);
    const auto addr_text = take_word(rest);
    if (!addr_text) {
      return wrong(fmt::format("an empty piece; expected {}, optionally followed by key=<name>",
                               kSocketAddrForm));
    }
    auto addr = parse_socket_addr(*addr_text);
    if (!addr) return wrong(fmt::format("{} is not {}", quoted(*addr_text), kSocketAddrForm));
    if (addr->port == 0) return wrong(fmt::format("{} has port 0", quoted(*addr_text)));
    NotifyTarget target{*addr, {}};
    if (const auto option = take_word(rest)) {
      constexpr std::string_view kKey = "key=";
      if (!option->starts_with(kKey)) {
        return wrong(fmt::format("{} after the address is not key=<name>", quoted(*option)));
      }
      const auto written = option->substr(kKey.size());
      auto name = key_name(written);
      if (!name) return wrong(fmt::format("{} is not a usable key name", quoted(written)));
      const bool known =
          std::any_of(keys.begin(), keys.end(), [&](const TsigKey& k) { return k.name == *name; });
      if (!known) return wrong(fmt::format("no key {} in DNS_TSIG_KEYS", quoted(written)));
      target.key = std::move(*name);
    }
    if (const auto extra = take_word(rest)) {
      return wrong(fmt::format("{} after the key is not understood", quoted(*extra)));
    }
    out.push_back(std::move(target));
  }
  return out;
}

Result<std::vector<TsigKey>> load_tsig_keys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string contents;
  if (in) contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    const int err = errno;
    log::error(log::kConfig, "Cannot read TSIG keys from {}: {} (os error {})", path,
               std::strerror(err), err);
    return fail(invalid_keys());
  }
  // Secrets for the service alone: a file that others may read is loaded all the same, as the
  // operator may not be able to mend it at once.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    log::warn(log::kConfig,
              "TSIG key file {} has mode {:04o}, open to group or others: make it readable by "
              "the service alone (install -m 600, or chmod 600 {})",
              path, st.st_mode & 07777, path);
  }
  std::vector<TsigKey> keys;
  std::size_t number = 0;
  for (auto raw : split_on(contents, '\n')) {
    ++number;
    const auto bad = [&](std::string_view why) {
      log::error(log::kConfig, "Invalid TSIG key in {} line {}: {}", path, number, why);
      return fail(invalid_keys());
    };
    std::string_view rest = trim_unicode_space(raw);
    if (rest.empty() || rest.front() == '#') continue;
    const auto name_text = take_word(rest);
    const auto alg_text = take_word(rest);
    const auto secret_text = take_word(rest);
    if (!secret_text || take_word(rest)) return bad("expected: name algorithm secret");
    auto name = key_name(*name_text);
    if (!name) return bad("unusable key name");
    auto alg = algorithm_name(*alg_text);
    if (!alg) return bad("unknown algorithm");
    auto secret = base64_decode(*secret_text);
    if (!secret || secret->empty()) return bad("secret is not Base64");
    const bool repeated =
        std::any_of(keys.begin(), keys.end(), [&](const TsigKey& k) { return k.name == *name; });
    if (repeated) return bad("key name given twice");
    keys.push_back(TsigKey{std::move(*name), std::move(*alg), std::move(*secret)});
  }
  return keys;
}

Result<TransferConfig> transfer_config_from_env() {
  TransferConfig cfg;
  if (auto path = env_text("DNS_TSIG_KEYS"); path && !path->empty()) {
    auto keys = load_tsig_keys(*path);
    if (!keys) return fail(std::move(keys.error()));
    cfg.keys = std::move(*keys);
  }
  if (auto v = env_text("DNS_TRANSFER_ALLOW")) {
    auto allow = parse_transfer_allow(*v);
    if (!allow) return fail(invalid_setting("DNS_TRANSFER_ALLOW", *v, allow.error()));
    cfg.allow = std::move(*allow);
  }
  if (auto v = env_text("DNS_NOTIFY")) {
    auto notify = parse_notify(*v, cfg.keys);
    if (!notify) return fail(invalid_setting("DNS_NOTIFY", *v, notify.error()));
    cfg.notify = std::move(*notify);
  }
  return cfg;
}

}  // namespace orvik
