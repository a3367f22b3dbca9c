// What the fuzz targets check about the messages they are given and the ones the server writes.
// A failed check names itself on standard error and aborts, so libFuzzer keeps the input and
// prints the stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/builders.hpp"
#include "utils/dns_utils.hpp"
#include "utils/query.hpp"
#include "utils/wire.hpp"

namespace orvik::fuzz {

[[noreturn]] inline void fail(const char* check) {
  std::fprintf(stderr, "fuzz check failed: %s\n", check);
  std::fflush(stderr);
  std::abort();
}

// Checks named in ORVIK_FUZZ_SKIP (comma-separated, whole names) do not abort, so that a long
// run goes on past a fault already reported; each is still named once on standard error.
inline bool skipped(std::string_view check) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    const char* env = std::getenv("ORVIK_FUZZ_SKIP");
    std::string_view rest = env == nullptr ? "" : env;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (comma != 0) out.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }();
  static std::vector<std::string> seen;
  if (std::find(names.begin(), names.end(), check) == names.end()) return false;
  if (std::find(seen.begin(), seen.end(), check) == seen.end()) {
    seen.emplace_back(check);
    std::fprintf(stderr, "fuzz check skipped: %.*s\n", static_cast<int>(check.size()),
                 check.data());
  }
  return true;
}

// False only for a skipped check that failed; the caller stops where going on would misread.
inline bool require(bool ok, const char* check) {
  if (!ok && !skipped(check)) fail(check);
  return ok;
}

inline std::uint16_t u16_at(Bytes m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

inline std::string_view as_text(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The labels of a name in presentation form, as written out: split at dots that no backslash
// escapes, `\DDD` (at most 255) and `\X` read, other backslashes kept; empty labels and labels
// of 64 bytes or more left out (RFC 1035 5.1, 2.3.4).
inline std::vector<std::string> presentation_labels(std::string_view text) {
  std::vector<std::string> out;
  std::string label;
  const auto digit = [&](std::size_t i) {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
  };
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!label.empty() && label.size() <= 63) out.push_back(label);
      label.clear();
      continue;
    }
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v <= 255) {
          label.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      } else if (!digit(i + 1)) {
        label.push_back(text[++i]);
        continue;
      }
    }
    label.push_back(text[i]);
  }
  return out;
}

// A name as a client decodes it (RFC 1035 4.1.4): pointers followed, each to an earlier offset
// past the header, at most `max_name` (255) bytes in all. Gives the offset after the name as it
// sits at `at`.
inline std::optional<std::size_t> decode_name(Bytes msg, std::size_t at,
                                              std::vector<std::string>* labels = nullptr,
                                              std::size_t max_name = 255) {
  std::optional<std::size_t> end;
  std::size_t pos = at;
  std::size_t total = 0;
  // Each pointer leads before every byte read so far, as dnspython requires; at most 128 of them.
  std::size_t lowest = at;
  std::size_t jumps = 0;
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    const std::uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return std::nullopt;
      const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8) | msg[pos + 1];
      if (!end) end = pos + 2;
      if (target >= lowest || target < kHeaderSize || ++jumps > 128) return std::nullopt;
      pos = target;
      lowest = target;
      continue;
    } else if ((len & 0xC0) != 0) {
      return std::nullopt;
    }
    total += 1 + std::size_t{len};
    if (total > max_name || msg.size() - pos - 1 < len) return std::nullopt;
    if (len == 0) return end ? *end : pos + 1;
    if (labels != nullptr) labels->emplace_back(as_text(msg.subspan(pos + 1, len)));
    pos += 1 + std::size_t{len};
  }
}

struct Rr {
  std::size_t owner = 0;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::size_t rdata_at = 0;
  Bytes rdata;
};

struct Parsed {
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
  Bytes question;  // every question, as one run of bytes
  std::vector<Rr> records;
  std::size_t end = 0;
  [[nodiscard]] std::optional<Rr> opt() const {
    for (std::size_t i = std::size_t{ancount} + nscount; i < records.size(); ++i) {
      if (records[i].type == kTypeOpt) return records[i];
    }
    return std::nullopt;
  }
};

// RDATA of the types this server writes must be exactly their fields.
inline bool rdata_exact(Bytes msg, const Rr& rr, std::size_t max_name) {
  const std::size_t end = rr.rdata_at + rr.rdata.size();
  auto name_then = [&](std::size_t at, std::size_t fixed) {
    const auto after = decode_name(msg, at, nullptr, max_name);
    return after && *after <= end && end - *after == fixed;
  };
  switch (rr.type) {
    case kTypeA:
      return rr.rdata.size() == 4;
    case kTypeAaaa:
      return rr.rdata.size() == 16;
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
      return name_then(rr.rdata_at, 0);
    case kTypeMx:
      return rr.rdata.size() > 2 && name_then(rr.rdata_at + 2, 0);
    case kTypeSoa: {
      const auto mname = decode_name(msg, rr.rdata_at, nullptr, max_name);
      return mname && *mname < end && name_then(*mname, 20);
    }
    case kTypeTxt: {
      if (rr.rdata.empty()) return false;
      std::size_t i = 0;
      while (i < rr.rdata.size()) i += 1 + std::size_t{rr.rdata[i]};
      return i == rr.rdata.size();
    }
    case kTypeOpt: {
      // RFC 6891 6.1.2: options are CODE, LENGTH, DATA to the end.
      std::size_t i = 0;
      while (rr.rdata.size() - i >= 4) i += 4 + std::size_t{u16_at(rr.rdata, i + 2)};
      return i == rr.rdata.size();
    }
    case kTypeDs:
    case kTypeDnskey:
      return rr.rdata.size() >= 4;
    default:
      return true;
  }
}

// The message as a strict client reads it: every name decodes, and with `exact` the RDATA of
// every type above is exactly its fields and nothing follows the last record.
inline std::optional<Parsed> parse_message(Bytes msg, bool exact, std::size_t max_name = 255) {
  if (msg.size() < kHeaderSize) return std::nullopt;
  Parsed p;
  p.qdcount = u16_at(msg, 4);
  p.ancount = u16_at(msg, 6);
  p.nscount = u16_at(msg, 8);
  p.arcount = u16_at(msg, 10);
  std::size_t pos = kHeaderSize;
  for (std::uint32_t i = 0; i < p.qdcount; ++i) {
    const auto after = decode_name(msg, pos, nullptr, max_name);
    if (!after || msg.size() - *after < 4) return std::nullopt;
    pos = *after + 4;
  }
  p.question = msg.subspan(kHeaderSize, pos - kHeaderSize);
  const std::uint32_t records = std::uint32_t{p.ancount} + p.nscount + p.arcount;
  for (std::uint32_t i = 0; i < records; ++i) {
    Rr rr;
    rr.owner = pos;
    const auto after = decode_name(msg, pos, nullptr, max_name);
    if (!after || msg.size() - *after < 10) return std::nullopt;
    pos = *after;
    rr.type = u16_at(msg, pos);
    rr.cls = u16_at(msg, pos + 2);
    rr.ttl = (std::uint32_t{u16_at(msg, pos + 4)} << 16) | u16_at(msg, pos + 6);
    const std::size_t rdlength = u16_at(msg, pos + 8);
    pos += 10;
    if (msg.size() - pos < rdlength) return std::nullopt;
    rr.rdata_at = pos;
    rr.rdata = msg.subspan(pos, rdlength);
    pos += rdlength;
    if (exact && !rdata_exact(msg, rr, max_name)) return std::nullopt;
    p.records.push_back(rr);
  }
  if (exact && pos != msg.size()) return std::nullopt;
  p.end = pos;
  return p;
}

// truncate_for_udp as documented, for any bytes: never above the limit, the input itself when
// it fits, else header with TC and no answer or authority, keeping what fits of question and OPT.
inline void check_truncation(Bytes in, std::size_t limit) {
  const Message out = truncate_for_udp(Message(in.begin(), in.end()), limit);
  require(out.size() <= limit, "truncate: over the limit");
  if (in.size() <= limit) {
    require(std::equal(out.begin(), out.end(), in.begin(), in.end()), "truncate: fitting changed");
    return;
  }
  if (in.size() < kHeaderSize || limit < kHeaderSize) {
    require(out.empty(), "truncate: no header, yet bytes");
    return;
  }
  require(out.size() >= kHeaderSize, "truncate: cut below a header");
  require(out[0] == in[0] && out[1] == in[1] && out[3] == in[3], "truncate: header changed");
  require(out[2] == (in[2] | 0x02), "truncate: TC not set when cut");
  require(u16_at(out, 6) == 0 && u16_at(out, 8) == 0, "truncate: answer or authority kept");
  require(u16_at(out, 10) <= 1, "truncate: more than OPT kept");
  if (!is_well_formed_message(in)) return;
  require(is_well_formed_message(out), "truncate: well-formed input, malformed output");
  const auto before = parse_message(in, false);
  if (!before) return;
  const std::size_t question_end = kHeaderSize + before->question.size();
  if (question_end > limit) return;
  // A question that a pointer carries on into the records cannot stand without them.
  Message alone(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(question_end));
  std::fill(alone.begin() + 6, alone.begin() + kHeaderSize, std::uint8_t{0});
  if (!is_well_formed_message(alone)) {
    require(out.size() == kHeaderSize && u16_at(out, 4) == 0,
            "truncate: kept a question that cannot stand alone");
    return;
  }
  require(u16_at(out, 4) == before->qdcount, "truncate: question dropped though it fits");
  require(out.size() >= question_end &&
              std::equal(out.begin() + kHeaderSize,
                         out.begin() + static_cast<std::ptrdiff_t>(question_end),
                         before->question.begin()),
          "truncate: question changed");
  const auto opt = before->opt();
  if (opt && in[opt->owner] == 0 && question_end + 11 + opt->rdata.size() <= limit) {
    require(u16_at(out, 10) == 1 && out.size() == question_end + 11 + opt->rdata.size(),
            "truncate: OPT dropped though it fits");
    require(std::equal(out.begin() + static_cast<std::ptrdiff_t>(question_end), out.end(),
                       in.begin() + static_cast<std::ptrdiff_t>(opt->owner)),
            "truncate: OPT changed");
  }
}

// What every response built for the query `q` holds, whichever builder wrote it: a message
// strictly parseable, answering `q` (ID, RD, question), with an OPT record exactly when the
// query had one, and fit to be truncated for UDP.
inline std::optional<Parsed> check_reply(const Query& q, Bytes reply, bool echoes_question = true,
                                         bool echoes_edns = true) {
  require(reply.size() >= kHeaderSize, "reply: shorter than a header");
  require(u16_at(reply, 0) == q.id, "reply: ID not copied");
  require((reply[2] & 0x80) != 0, "reply: QR clear");
  // A reply cut to its size limit keeps no answer or authority record (RFC 2181 9).
  require((reply[2] & 0x02) == 0 || (u16_at(reply, 6) == 0 && u16_at(reply, 8) == 0),
          "reply: TC with records");
  require((reply[2] & 0x01) == (q.flags_hi & 0x01), "reply: RD not copied");
  if (q.qclass == 255 && q.has_question()) {
    require((reply[2] & 0x04) == 0, "reply: AA for class ANY");
  }
  check_truncation(reply, udp_reply_limit(q));
  check_truncation(reply, 512);

  const auto p = parse_message(reply, true);
  if (!p) {
    // Told apart, as the one fault may hide the other.
    const bool only_long = parse_message(reply, true, 0xFFFF).has_value();
    require(!only_long, "reply: name over 255 bytes");
    require(only_long, "reply: not a strict message");
    return std::nullopt;
  }
  require(is_well_formed_message(reply), "reply: not well formed");
  if (echoes_question) {
    require(p->qdcount == (q.has_question() ? 1 : 0), "reply: QDCOUNT");
    require(
        std::equal(p->question.begin(), p->question.end(), q.question.begin(), q.question.end()),
        "reply: question not copied");
  }
  for (std::size_t i = 0; i < p->records.size(); ++i) {
    const Rr& rr = p->records[i];
    if (rr.type == kTypeOpt) {
      require(i + 1 == p->records.size(), "reply: OPT not last");
      require(reply[rr.owner] == 0, "reply: OPT not owned by the root");
      require(rr.cls == q.advertised_payload, "reply: OPT payload size");
      require(((rr.ttl >> 15) & 1) == (q.edns && q.edns->do_bit ? 1U : 0U), "reply: DO");
      require(((rr.ttl >> 16) & 0xFF) == 0, "reply: EDNS version");
    } else {
      require(rr.cls == 1, "reply: record outside class IN");
    }
  }
  if (echoes_edns) require(p->opt().has_value() == q.edns.has_value(), "reply: OPT presence");
  return p;
}

}  // namespace orvik::fuzz
