// Transaction signatures (RFC 8945) with HMAC keys: reading a message's TSIG record, checking a
// signed request, signing replies and requests, one message or a sequence of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config/transfer.hpp"
#include "errors/errors.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik::tsig {

inline constexpr std::uint16_t kTypeTsig = 250;
inline constexpr std::uint8_t kRcodeNotAuth = 9;
// TSIG error codes (RFC 8945 3).
inline constexpr std::uint16_t kBadSig = 16;
inline constexpr std::uint16_t kBadKey = 17;
inline constexpr std::uint16_t kBadTime = 18;
// Seconds of clock difference accepted either way (RFC 8945 10 recommends 300).
inline constexpr std::uint16_t kFudge = 300;

// The TSIG record of a message, as read.
struct Record {
  std::size_t start = 0;  // where the record (its owner name) begins
  std::string key_name;   // folded, no trailing dot
  std::string algorithm;  // folded, no trailing dot
  std::uint64_t time_signed = 0;
  std::uint16_t fudge = 0;
  Message mac;
  std::uint16_t original_id = 0;
  std::uint16_t error = 0;
  Message other;
};

// Nothing when the message has no TSIG record; an error when one cannot be read or is not the
// last record of the message (RFC 8945 5.1: FORMERR).
[[nodiscard]] Result<std::optional<Record>> find(Bytes msg);

// The HMAC of `data` under `key` (OpenSSL libcrypto).
[[nodiscard]] Message hmac(const TsigKey& key, Bytes data);

// The outcome of checking a signed request (RFC 8945 5.2): `error` 0, kBadKey, kBadSig or
// kBadTime; `key` when the key is known (so that a BADTIME reply can be signed).
struct Check {
  std::uint16_t error = 0;
  const TsigKey* key = nullptr;
};
[[nodiscard]] Check verify_request(Bytes msg, const Record& record, std::span<const TsigKey> keys,
                                   std::uint64_t now);

// Signs the messages of one exchange in order: the first with the request's MAC (when it
// answers one) and every TSIG variable, each later one with the MAC before it and the timers
// only (RFC 8945 4.3.1, 5.3.1).
class Signer {
 public:
  explicit Signer(const TsigKey& key, Message request_mac = {});
  // Appends the TSIG record to a complete message and counts it in ARCOUNT.
  void sign(Message& msg, std::uint64_t now, std::uint16_t error = 0, Bytes other = {});
  [[nodiscard]] const Message& last_mac() const noexcept { return prior_; }

 private:
  const TsigKey* key_;
  Message prior_;
  bool first_ = true;
};

// Checks the signature on a reply to a request this server signed, whose MAC was `request_mac`:
// 0 or the TSIG error that applies.
[[nodiscard]] std::uint16_t verify_response(Bytes msg, const Record& record, const TsigKey& key,
                                            Bytes request_mac, std::uint64_t now);

// The error reply of RFC 8945 5.2: NOTAUTH with the question and a TSIG record carrying
// `error`. BADKEY and BADSIG replies are unsigned (empty MAC); BADTIME is signed with `key` and
// carries this server's time.
[[nodiscard]] Message error_reply(const Query& q, const Record& request, std::uint16_t error,
                                  const TsigKey* key, std::uint64_t now);

// Seconds since the epoch, as Time Signed counts them.
[[nodiscard]] std::uint64_t now_seconds();

}  // namespace orvik::tsig
