#include "tools/rdata_text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <optional>

#include "rr/rrtype.hpp"
#include "utils/dnssec_rdata.hpp"
#include "utils/encoding.hpp"

namespace orvik::tools {

namespace {

DnsError bad(std::string text) {
  return DnsError::config(std::move(text));
}

void put_escaped(std::string& out, std::uint8_t b) {
  out += fmt::format("\\{:03}", b);
}

// A label's bytes: the ones a master file or the store's word splitting gives a meaning to are
// escaped, and so is every byte outside printable ASCII (the store keeps text as UTF-8).
void put_label(std::string& out, Bytes label) {
  for (const std::uint8_t b : label) {
    if (b <= 0x20 || b >= 0x7F) {
      put_escaped(out, b);
    } else if (std::string_view(".\\\"();@$").find(static_cast<char>(b)) !=
               std::string_view::npos) {
      out += '\\';
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(b);
    }
  }
}

// One <character-string>, quoted: quote and backslash escaped, bytes outside printable ASCII
// written \DDD.
void put_quoted(std::string& out, Bytes s) {
  out += '"';
  for (const std::uint8_t b : s) {
    if (b < 0x20 || b >= 0x7F) {
      put_escaped(out, b);
    } else {
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
    }
  }
  out += '"';
}

// An uncompressed name read off `r`; the reader fails on a pointer or a name past the end.
std::string take_name(WireReader& r) {
  const std::size_t start = r.pos();
  while (true) {
    const std::uint8_t len = r.u8();
    if (!r.ok()) return {};
    if (len == 0) break;
    if (len > 63) {
      r.fail();
      return {};
    }
    r.skip(len);
  }
  return name_text(r.data().subspan(start, r.pos() - start));
}

void take_string(WireReader& r, std::string& out) {
  const std::uint8_t len = r.u8();
  const Bytes s = r.bytes(len);
  if (r.ok()) put_quoted(out, s);
}

// The text of each type's fields, unchecked; nothing for a type without a text form here.
std::optional<std::string> field_text(std::uint16_t type, Bytes rdata) {
  WireReader r(rdata);
  std::string out;
  switch (type) {
    case kTypeA: {
      const Bytes a = r.bytes(4);
      if (r.ok()) out = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
      break;
    }
    case kTypeAaaa: {
      const Bytes a = r.bytes(16);
      std::array<char, INET6_ADDRSTRLEN> buf{};
      if (r.ok() && inet_ntop(AF_INET6, a.data(), buf.data(), buf.size()) != nullptr) {
        out = buf.data();
      }
      break;
    }
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
      out = take_name(r);
      break;
    case kTypeMx: {
      const std::uint16_t pref = r.u16();
      out = fmt::format("{} {}", pref, take_name(r));
      break;
    }
    case kTypeSoa: {
      const std::string mname = take_name(r);
      const std::string rname = take_name(r);
      out = mname + " " + rname;
      for (int i = 0; i < 5; ++i) out += fmt::format(" {}", r.u32());
      break;
    }
    case kTypeTxt:
      while (!r.at_end()) {
        if (!out.empty()) out += ' ';
        take_string(r, out);
      }
      break;
    case kTypeSrv: {
      const std::uint16_t prio = r.u16();
      const std::uint16_t weight = r.u16();
      const std::uint16_t port = r.u16();
      out = fmt::format("{} {} {} {}", prio, weight, port, take_name(r));
      break;
    }
    case kTypeCaa: {
      const std::uint8_t flags = r.u8();
      const std::uint8_t tag_len = r.u8();
      const Bytes tag = r.bytes(tag_len);
      const Bytes value = r.bytes(r.remaining());
      out = fmt::format("{} ", flags);
      put_label(out, tag);
      out += ' ';
      put_quoted(out, value);
      break;
    }
    case kTypeNaptr: {
      const std::uint16_t order = r.u16();
      const std::uint16_t pref = r.u16();
      out = fmt::format("{} {}", order, pref);
      for (int i = 0; i < 3; ++i) {
        out += ' ';
        take_string(r, out);
      }
      out += ' ' + take_name(r);
      break;
    }
    case kTypeTlsa: {
      const std::uint8_t usage = r.u8();
      const std::uint8_t selector = r.u8();
      const std::uint8_t matching = r.u8();
      out =
          fmt::format("{} {} {} {}", usage, selector, matching, hex_encode(r.bytes(r.remaining())));
      break;
    }
    case kTypeSshfp: {
      const std::uint8_t alg = r.u8();
      const std::uint8_t fp = r.u8();
      out = fmt::format("{} {} {}", alg, fp, hex_encode(r.bytes(r.remaining())));
      break;
    }
    case kTypeDs: {
      const std::uint16_t tag = r.u16();
      const std::uint8_t alg = r.u8();
      const std::uint8_t digest = r.u8();
      out = fmt::format("{} {} {} {}", tag, alg, digest, hex_encode(r.bytes(r.remaining())));
      break;
    }
    case kTypeDnskey: {
      const std::uint16_t flags = r.u16();
      const std::uint8_t protocol = r.u8();
      const std::uint8_t alg = r.u8();
      out = fmt::format("{} {} {} {}", flags, protocol, alg, base64_encode(r.bytes(r.remaining())));
      break;
    }
    default:
      return std::nullopt;
  }
  if (!r.ok() || !r.at_end()) return std::string();
  return out;
}

// What the server reads the text as: its encoder, or the configured texts' parsers for DS and
// DNSKEY (which take owner, class and type first).
std::optional<Result<Message>> read_back(std::string_view record_type, std::string_view text) {
  const RrType* t = rr_type(record_type);
  if (t == nullptr) return std::nullopt;
  if (t->encode != nullptr) return t->encode(text);
  if (t->code == kTypeDs) return ds_rdata(". IN DS " + std::string(text));
  if (t->code == kTypeDnskey) return dnskey_rdata(". IN DNSKEY " + std::string(text));
  return std::nullopt;
}

}  // namespace

std::string name_text(Bytes wire_name) {
  WireReader r(wire_name);
  std::string out;
  while (true) {
    const std::uint8_t len = r.u8();
    if (!r.ok() || len == 0) break;
    put_label(out, r.bytes(len));
    out += '.';
  }
  return out.empty() ? "." : out;
}

Result<std::string> store_text(std::uint16_t type, Bytes rdata) {
  const RrType* t = rr_type(type);
  auto text = t != nullptr ? field_text(type, rdata) : std::nullopt;
  if (!text) return fail(bad(fmt::format("no stored form for record type {}", type)));
  if (text->empty()) return fail(bad("record data that does not match its type"));
  auto back = read_back(t->mnemonic, *text);
  if (!back) return fail(bad(std::string(t->mnemonic) + " records are not stored"));
  if (!*back) return fail(std::move(back->error()));
  if (**back != Message(rdata.begin(), rdata.end())) {
    return fail(bad("the server would read \"" + *text + "\" as other data"));
  }
  return std::move(*text);
}

Result<std::string> canonical_text(std::string_view record_type, std::string_view value) {
  auto back = read_back(record_type, value);
  if (!back) return fail(bad(std::string(record_type) + " records are not written"));
  if (!*back) return fail(std::move(back->error()));
  const RrType* t = rr_type(record_type);
  return store_text(t->code, **back);
}

std::string data_key(std::string_view record_type, std::string_view value) {
  auto back = read_back(record_type, value);
  if (!back || !*back) return "text:" + std::string(value);
  return "wire:" + std::string((*back)->begin(), (*back)->end());
}

}  // namespace orvik::tools
