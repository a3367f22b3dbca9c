/*
 * Reads, checks and creates TSIG records, using OpenSSL for the HMAC. To check a message, its TSIG
 * record is first located and parsed, then the bytes its sender signed are rebuilt from the rest
 * of the message and the record's fields, and the MACs are compared. To sign, the finished message
 * is hashed, the record is appended and the new MAC is kept for the next message. Messages of one
 * exchange must therefore be signed in sending order and left unaltered afterwards. Both
 * directions write the hashed fields through the same helper, which keeps their layout identical.
 */
#include "xfr/tsig.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "dns/builders.hpp"
#include "utils/dns_utils.hpp"
#include "utils/text.hpp"

namespace orvik::tsig {

namespace {

constexpr std::uint16_t kClassAny = 255;
constexpr std::size_t kArcountAt = 10;

// Names must match exactly, in lower case and without a trailing dot. An unknown one ends as an
// empty HMAC, which never compares equal to a MAC.
const EVP_MD* digest_of(std::string_view algorithm) {
  if (algorithm == "hmac-sha1") return EVP_sha1();
  if (algorithm == "hmac-sha224") return EVP_sha224();
  if (algorithm == "hmac-sha256") return EVP_sha256();
  if (algorithm == "hmac-sha384") return EVP_sha384();
  if (algorithm == "hmac-sha512") return EVP_sha512();
  return nullptr;
}

// The name at the reader's position as folded text without a trailing dot; the reader ends
// after the name as written.
std::optional<std::string> read_name(WireReader& r) {
  NameCursor c(r.data(), r.pos());
  std::string text;
  Bytes label;
  while (c.next(label)) {
    if (!text.empty()) text.push_back('.');
    for (const std::uint8_t b : label) text.push_back(ascii_lower(static_cast<char>(b)));
  }
  // The loop also stops at a malformed name, and done() tells that from a proper end. The root is
  // valid and gives an empty string, not nullopt.
  if (!c.done()) return std::nullopt;
  r.skip(c.end() - r.pos());
  if (!r.ok()) return std::nullopt;
  return text;
}

// Writes the high 16 bits, then the low 32: 0x000165A0BC00 goes out as 0x0001 and 0x65A0BC00. Bits
// above the 48th are dropped.
void put_u48(WireWriter& w, std::uint64_t v) {
  w.put_u16(static_cast<std::uint16_t>(v >> 32));
  w.put_u32(static_cast<std::uint32_t>(v));
}

// Time Signed through Other Data, or the timers alone (RFC 8945 4.3.3, 5.3.1).
void put_variables(WireWriter& w, std::string_view key_name, std::string_view algorithm,
                   std::uint64_t time_signed, std::uint16_t fudge, std::uint16_t error, Bytes other,
                   bool timers_only) {
  // Class ANY and TTL 0 are the fixed values of a TSIG record. Its type and RDLENGTH are not part
  // of the hashed data.
  if (!timers_only) {
    w.put_bytes(encode_dns_name(key_name));
    w.put_u16(kClassAny);
    w.put_u32(0);
    w.put_bytes(encode_dns_name(algorithm));
  }
  put_u48(w, time_signed);
  w.put_u16(fudge);
  if (timers_only) return;
  w.put_u16(error);
  w.put_u16(static_cast<std::uint16_t>(other.size()));
  w.put_bytes(other);
}

void put_mac(WireWriter& w, Bytes mac) {
  w.put_u16(static_cast<std::uint16_t>(mac.size()));
  w.put_bytes(mac);
}

// The message as it was before its TSIG record was added: ID the original one, ARCOUNT one less.
void put_unsigned_message(WireWriter& w, Bytes msg, const Record& record) {
  // Cutting at the record's start removes nothing else, because find() accepts a TSIG record only
  // in last place. It also guarantees an ARCOUNT of at least 1, so the subtraction below cannot
  // wrap.
  Message copy(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(record.start));
  copy[0] = static_cast<std::uint8_t>(record.original_id >> 8);
  copy[1] = static_cast<std::uint8_t>(record.original_id);
  const auto ar = static_cast<std::uint16_t>(((copy[kArcountAt] << 8) | copy[kArcountAt + 1]) - 1);
  copy[kArcountAt] = static_cast<std::uint8_t>(ar >> 8);
  copy[kArcountAt + 1] = static_cast<std::uint8_t>(ar);
  w.put_bytes(copy);
}

bool same_mac(Bytes a, Bytes b) {
  // An empty MAC never matches; otherwise a failed HMAC, which is empty too, would equal a record
  // sent without one. Equal length is required, so shortened MACs fail, and CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool in_time(const Record& record, std::uint64_t now) {
  // The smaller time is taken from the larger, as the unsigned difference would wrap. The window
  // is the one stated in the record: signed at 1000 with fudge 300, it holds from 700 to 1300.
  const std::uint64_t diff =
      now > record.time_signed ? now - record.time_signed : record.time_signed - now;
  return diff <= record.fudge;
}

// The TSIG record itself (RFC 8945 4.2), counted in ARCOUNT; Original ID is the message's.
void append_record(Message& msg, std::string_view key_name, std::string_view algorithm,
                   std::uint64_t time_signed, Bytes mac, std::uint16_t error, Bytes other) {
  WireWriter w(256 + mac.size() + other.size());
  w.put_bytes(encode_dns_name(key_name));
  w.put_u16(kTypeTsig);
  w.put_u16(kClassAny);
  w.put_u32(0);
  const std::size_t rdlength_at = w.size();
  w.put_u16(0);
  w.put_bytes(encode_dns_name(algorithm));
  put_u48(w, time_signed);
  w.put_u16(kFudge);
  put_mac(w, mac);
  w.put_u8(msg[0]);
  w.put_u8(msg[1]);
  w.put_u16(error);
  w.put_u16(static_cast<std::uint16_t>(other.size()));
  w.put_bytes(other);
  // RDLENGTH is known only now and excludes its own two octets. With hmac-sha256 and no other data
  // it is 13 for the name, 6 + 2 for the timers, 2 + 32 for the MAC and 6 for the ID, error and
  // length, 61 in all.
  w.patch_u16(rdlength_at, static_cast<std::uint16_t>(w.size() - rdlength_at - 2));
  const Bytes record = w.view();
  msg.insert(msg.end(), record.begin(), record.end());
  const auto ar = static_cast<std::uint16_t>(((msg[kArcountAt] << 8) | msg[kArcountAt + 1]) + 1);
  msg[kArcountAt] = static_cast<std::uint8_t>(ar >> 8);
  msg[kArcountAt + 1] = static_cast<std::uint8_t>(ar);
}

}  // namespace

Result<std::optional<Record>> find(Bytes msg) {
  WireReader r(msg, 4);
  const std::uint16_t qd = r.u16();
  const std::uint16_t an = r.u16();
  const std::uint16_t ns = r.u16();
  const std::uint16_t ar = r.u16();
  const auto bad = [] { return fail(DnsError::protocol("Unreadable TSIG record")); };
  if (!r.ok()) return bad();
  for (std::uint16_t i = 0; i < qd; ++i) {
    if (!read_name(r)) return bad();
    r.skip(4);
  }
  // The three record sections are walked as one run, so the last index overall is the only place a
  // TSIG record may take.
  const std::size_t total = std::size_t{an} + ns + ar;
  for (std::size_t i = 0; i < total; ++i) {
    // Taken before the owner name is read, since the signed part of the message ends here.
    const std::size_t start = r.pos();
    auto owner = read_name(r);
    const std::uint16_t type = r.u16();
    r.skip(6);
    const std::uint16_t rdlength = r.u16();
    if (!owner || !r.ok() || r.remaining() < rdlength) return bad();
    if (type != kTypeTsig) {
      r.skip(rdlength);
      continue;
    }
    // RFC 8945 5.1: only as the last record of the additional section.
    if (i + 1 != total || ar == 0) return bad();
    const std::size_t end = r.pos() + rdlength;
    Record rec;
    rec.start = start;
    rec.key_name = std::move(*owner);
    auto alg = read_name(r);
    if (!alg) return bad();
    rec.algorithm = std::move(*alg);
    // The high half is read in a statement of its own, as the operands of | have no fixed
    // evaluation order, and is held in 64 bits so that the shift keeps it.
    const std::uint64_t hi = r.u16();
    rec.time_signed = (hi << 32) | r.u32();
    rec.fudge = r.u16();
    const std::uint16_t mac_size = r.u16();
    const Bytes mac = r.bytes(mac_size);
    rec.mac.assign(mac.begin(), mac.end());
    rec.original_id = r.u16();
    rec.error = r.u16();
    const std::uint16_t other_len = r.u16();
    const Bytes other = r.bytes(other_len);
    rec.other.assign(other.begin(), other.end());
    // The fields must fill the RDATA exactly, which catches a MAC or other-data length that
    // disagrees with RDLENGTH.
    if (!r.ok() || r.pos() != end) return bad();
    return std::optional<Record>(std::move(rec));
  }
  if (!r.ok()) return bad();
  return std::optional<Record>{};
}

// Returns an empty message for an unsupported algorithm or a failed HMAC. Otherwise the buffer is
// trimmed to the digest's size, 32 octets for SHA-256.
Message hmac(const TsigKey& key, Bytes data) {
  const EVP_MD* md = digest_of(key.algorithm);
  if (md == nullptr) return {};
  Message out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.secret.data(), static_cast<int>(key.secret.size()), data.data(), data.size(),
           out.data(), &len) == nullptr) {
    return {};
  }
  out.resize(len);
  return out;
}

Check verify_request(Bytes msg, const Record& record, std::span<const TsigKey> keys,
                     std::uint64_t now) {
  Check check;
  // Name and algorithm must both match, so a known key name used with another algorithm is BADKEY.
  // The result points into `keys`, which must outlive it.
  for (const auto& k : keys) {
    if (k.name == record.key_name && k.algorithm == record.algorithm) check.key = &k;
  }
  if (check.key == nullptr) {
    check.error = kBadKey;
    return check;
  }
  WireWriter w(msg.size() + 128);
  put_unsigned_message(w, msg, record);
  put_variables(w, record.key_name, record.algorithm, record.time_signed, record.fudge,
                record.error, record.other, false);
  // RFC 8945 5.2.2, 5.2.3: the MAC first, then the time.
  if (!same_mac(hmac(*check.key, w.view()), record.mac)) {
    check.error = kBadSig;
  } else if (!in_time(record, now)) {
    check.error = kBadTime;
  }
  return check;
}

std::uint16_t verify_response(Bytes msg, const Record& record, const TsigKey& key,
                              Bytes request_mac, std::uint64_t now) {
  if (record.key_name != key.name || record.algorithm != key.algorithm) return kBadKey;
  WireWriter w(msg.size() + 128);
  // The request's MAC comes first, with its length, so a valid reply to some other request fails
  // here. The full variables are hashed, as in the first message of an exchange.
  put_mac(w, request_mac);
  put_unsigned_message(w, msg, record);
  put_variables(w, record.key_name, record.algorithm, record.time_signed, record.fudge,
                record.error, record.other, false);
  if (!same_mac(hmac(key, w.view()), record.mac)) return kBadSig;
  if (!in_time(record, now)) return kBadTime;
  return 0;
}

Signer::Signer(const TsigKey& key, Message request_mac)
    : key_(&key), prior_(std::move(request_mac)) {}

void Signer::sign(Message& msg, std::uint64_t now, std::uint16_t error, Bytes other) {
  WireWriter data(msg.size() + 160);
  // A request of our own starts with no earlier MAC and gets no prefix; a reply starts with the
  // request's MAC, and later messages take the one before.
  if (!first_ || !prior_.empty()) put_mac(data, prior_);
  data.put_bytes(msg);
  put_variables(data, key_->name, key_->algorithm, now, kFudge, error, other, !first_);
  first_ = false;
  // The MAC is computed before the record is appended, since it does not cover the record as a
  // whole. It is then kept as the prefix for the next message.
  prior_ = hmac(*key_, data.view());
  append_record(msg, key_->name, key_->algorithm, now, prior_, error, other);
}

Message error_reply(const Query& q, const Record& request, std::uint16_t error, const TsigKey* key,
                    std::uint64_t now) {
  Message msg = build_rcode_response(q, kRcodeNotAuth);
  // By the time BADTIME is found the MAC has already matched, so the key is known to be shared and
  // the reply can be signed. The six octets of server time travel as other data under that
  // signature.
  if (error == kBadTime && key != nullptr) {
    WireWriter time(6);
    put_u48(time, now);
    Signer(*key, request.mac).sign(msg, now, error, time.view());
    return msg;
  }
  append_record(msg, request.key_name, request.algorithm, request.time_signed, {}, error, {});
  return msg;
}

// TSIG compares clocks of two hosts, so this needs wall-clock time; a steady clock has no epoch in
// common with the peer.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace orvik::tsig
