/*
 * Turns the text form of DNS records into the bytes of their record data. Each record function
 * splits its text into words or quoted strings, checks the fields and writes them in wire order
 * with a WireWriter, so numbers and names share the same range and length checks. Names are
 * written in full, without compression. Bad text gives a config error that quotes the offending
 * part or names the field, and no partial data is returned.
 */
#include "rr/rdata.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/encoding.hpp"
#include "utils/text.hpp"

namespace orvik::rdata {

namespace {

constexpr std::size_t kMaxLabel = 63;
// Counted on the wire: the length bytes and the final zero are included.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxCharacterString = 255;
// The length of record data is a 16-bit field in a DNS message.
constexpr std::size_t kMaxRdata = 0xFFFF;

DnsError bad(std::string text) {
  return DnsError::config(std::move(text));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// One escape at text[i] == '\\' (RFC 1035 5.1): `\DDD` is the byte of that decimal value, `\X`
// is X. Moves `i` past it.
Result<std::uint8_t> unescape_at(std::string_view text, std::size_t& i) {
  if (i + 1 >= text.size()) return fail(bad("Escape at the end of the text"));
  // Three digits must all be present: \065 gives 0 * 100 + 6 * 10 + 5 = 65, the letter A.
  if (i + 3 < text.size() && is_digit(text[i + 1]) && is_digit(text[i + 2]) &&
      is_digit(text[i + 3])) {
    const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    if (v > 255) return fail(bad("Escape above \\255: " + std::string(text.substr(i, 4))));
    i += 4;
    return static_cast<std::uint8_t>(v);
  }
  // A digit after the backslash starts a \DDD escape, so \6x is an error and not the character 6.
  if (is_digit(text[i + 1])) {
    return fail(bad("Escape with fewer than three digits: " + std::string(text.substr(i))));
  }
  const auto c = static_cast<std::uint8_t>(text[i + 1]);
  i += 2;
  return c;
}

Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    auto b = unescape_at(text, i);
    if (!b) return fail(std::move(b.error()));
    out += static_cast<char>(*b);
  }
  return out;
}

void put_text(WireWriter& w, std::string_view s) {
  w.put_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// One or more character-strings of at most 255 bytes each (RFC 1035 3.3.14): a longer text is
// split, never cut; an empty one is one empty string.
void put_split(WireWriter& w, std::string_view s) {
  // The body runs once even for empty text, which gives a single zero length byte. 300 bytes
  // become pieces of 255 and 45, 302 bytes with their length bytes.
  do {
    const std::string_view piece = s.substr(0, kMaxCharacterString);
    w.put_u8(static_cast<std::uint8_t>(piece.size()));
    put_text(w, piece);
    s.remove_prefix(piece.size());
  } while (!s.empty());
}

// A number field of at most `max`, or the error "Invalid <what>: <word>".
Result<std::uint64_t> number(std::optional<std::string_view> word, std::uint64_t max,
                             std::string_view what) {
  // A missing word takes the same path as a malformed one and is shown as empty in the error.
  const auto n = word ? parse_unsigned(*word, max) : std::nullopt;
  if (!n) return fail(bad("Invalid " + std::string(what) + ": " + std::string(word.value_or(""))));
  return *n;
}

Result<Message> hex_field(std::string_view rest, std::string_view what) {
  // Joined before decoding, so a break may fall anywhere, even between the two digits of a byte.
  // rest is a copy, so the caller's view does not move.
  std::string joined;
  while (const auto word = take_word(rest)) joined.append(*word);
  auto bytes = hex_decode(joined);
  if (!bytes) return fail(bad("Invalid " + std::string(what) + ": " + joined));
  return std::move(*bytes);
}

// One-byte numbers, then data in hex that may be split by white space (RFC 6698 2.2, RFC 4255 3.2).
Result<Message> bytes_then_hex(std::string_view text, std::span<const std::string_view> fields,
                               std::string_view data_what) {
  std::string_view rest = text;
  WireWriter w(text.size() / 2 + fields.size());
  for (const std::string_view field : fields) {
    auto n = number(take_word(rest), 0xFF, field);
    if (!n) return fail(std::move(n.error()));
    w.put_u8(static_cast<std::uint8_t>(*n));
  }
  auto data = hex_field(rest, data_what);
  if (!data) return data;
  w.put_bytes(*data);
  // Tested on the finished size, so the leading one-byte fields count towards the limit too.
  if (w.size() > kMaxRdata)
    return fail(bad(std::string(data_what) + " longer than record data can hold"));
  return std::move(w).take();
}

std::string format_error(std::string_view type, std::string_view value) {
  return "Invalid " + std::string(type) + " record format: " + std::string(value);
}

}  // namespace

// Three outcomes: an error, an empty optional when nothing but white space is left, or a string,
// which may itself be empty when written as "". On success rest starts just after the string: from
// "a b" c it yields a b and leaves the space and c. Callers rely on the difference between no
// string and an empty one.
Result<std::optional<std::string>> take_string(std::string_view& rest) {
  rest = trim_unicode_space(rest);
  if (rest.empty()) return std::optional<std::string>();
  if (rest.front() != '"') {
    const auto word = take_word(rest);
    auto text = unescape(*word);
    if (!text) return fail(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
  }
  std::string out;
  // Starts at 1 to skip the opening quote. unescape_at consumes a backslash together with what
  // follows, so an escaped quote does not end the string.
  for (std::size_t i = 1; i < rest.size();) {
    const char c = rest[i];
    if (c == '"') {
      rest.remove_prefix(i + 1);
      return std::optional<std::string>(std::move(out));
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    auto b = unescape_at(rest, i);
    if (!b) return fail(std::move(b.error()));
    out += static_cast<char>(*b);
  }
  return fail(bad("Quoted string without its closing quote"));
}

Result<Message> name(std::string_view text) {
  if (text.empty()) return fail(bad("Empty name"));
  if (text == ".") return Message{0};
  Message out;
  out.reserve(text.size() + 2);
  std::size_t label_at = 0;
  out.push_back(0);
  bool closed = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '.') {
      // Bytes since the placeholder: after www, out holds 4 bytes and label_at is 0, so the length
      // is 3. Zero means a leading dot or two dots in a row.
      const std::size_t len = out.size() - label_at - 1;
      if (len == 0) return fail(bad("Empty label in name: " + std::string(text)));
      out[label_at] = static_cast<std::uint8_t>(len);
      ++i;
      if (i == text.size()) {
        // A final dot ends the name. No further placeholder is pushed, and the last label already
        // has its length.
        closed = true;
        break;
      }
      label_at = out.size();
      out.push_back(0);
      continue;
    }
    std::uint8_t b = 0;
    // An escaped dot lands in the label as data, because separators are recognised only unescaped.
    if (text[i] == '\\') {
      auto e = unescape_at(text, i);
      if (!e) return fail(std::move(e.error()));
      b = *e;
    } else {
      b = static_cast<std::uint8_t>(text[i++]);
    }
    out.push_back(b);
    // Checked as bytes arrive, so a length stored later fits in six bits; the two high bits of a
    // length byte mark compression pointers.
    if (out.size() - label_at - 1 > kMaxLabel) {
      return fail(bad("Label longer than 63 bytes in name: " + std::string(text)));
    }
  }
  if (!closed) out[label_at] = static_cast<std::uint8_t>(out.size() - label_at - 1);
  out.push_back(0);
  if (out.size() > kMaxName) return fail(bad("Name longer than 255 bytes: " + std::string(text)));
  return out;
}

// Accepts exactly four decimal parts of 0 to 255. The size test in the loop rejects a fifth part,
// including the empty one after a trailing dot; the test after it rejects short forms such as
// 1.2.3.
Result<Message> ipv4(std::string_view text) {
  Message out;
  out.reserve(4);
  std::string_view rest = text;
  while (true) {
    const auto dot = rest.find('.');
    const auto v = parse_unsigned(rest.substr(0, dot), 255);
    if (!v || out.size() == 4) return fail(bad("Invalid IPv4 address: " + std::string(text)));
    out.push_back(static_cast<std::uint8_t>(*v));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (out.size() != 4) return fail(bad("Invalid IPv4 address: " + std::string(text)));
  return out;
}

Result<Message> ipv6(std::string_view text) {
  // inet_pton stops at a NUL, which would accept "::1\0junk"; no address text is longer than 45.
  std::array<char, 46> z{};
  Message out(16);
  // Strictly shorter than the buffer, so at least one of its zeros remains as the terminator
  // inet_pton needs.
  const bool fits = text.find('\0') == std::string_view::npos && text.size() < z.size();
  if (fits) std::copy(text.begin(), text.end(), z.begin());
  if (!fits || inet_pton(AF_INET6, z.data(), out.data()) != 1) {
    return fail(bad("Invalid IPv6 address: " + std::string(text)));
  }
  return out;
}

// Preference as 16 bits, then the exchange name: 10 mail.a becomes 0 10 4 m a i l 1 a 0. A missing
// exchange is reported as a format error before the preference is looked at.
Result<Message> mx(std::string_view text) {
  std::string_view rest = text;
  const auto first = take_word(rest);
  const auto second = take_word(rest);
  // Words after the exchange are ignored, as they always were.
  if (!second) return fail(bad(format_error("MX", text)));
  auto preference = number(first, 0xFFFF, "MX preference");
  if (!preference) return fail(std::move(preference.error()));
  auto exchange = name(*second);
  if (!exchange) return exchange;
  WireWriter w(2 + exchange->size());
  w.put_u16(static_cast<std::uint16_t>(*preference));
  w.put_bytes(*exchange);
  return std::move(w).take();
}

Result<Message> soa(std::string_view text) {
  const auto words = split_unicode_space(text);
  // Two names and five numbers are needed; words after the seventh are ignored.
  if (words.size() < 7) return fail(bad(format_error("SOA", text)));
  static constexpr std::string_view kFields[] = {"serial", "refresh", "retry", "expire", "minimum"};
  auto mname = name(words[0]);
  if (!mname) return mname;
  auto rname = name(words[1]);
  if (!rname) return rname;
  WireWriter w(mname->size() + rname->size() + 20);
  w.put_bytes(*mname);
  w.put_bytes(*rname);
  // The numbers start at word 2, after the names, and take 4 bytes each, the 20 reserved above.
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto n = number(words[i + 2], 0xFFFFFFFF, kFields[i]);
    if (!n) return fail(std::move(n.error()));
    w.put_u32(static_cast<std::uint32_t>(*n));
  }
  return std::move(w).take();
}

// The first character picks the mode. With a quote, the text is a series of quoted strings, each
// split on its own: "a" "b" gives 1 a 1 b, not one joined string. Otherwise the whole text is one
// value, in which backslashes and inner quotes stay as they are.
Result<Message> txt(std::string_view text) {
  WireWriter w(text.size() + text.size() / kMaxCharacterString + 1);
  if (text.starts_with('"')) {
    std::string_view rest = text;
    while (!trim_unicode_space(rest).empty()) {
      if (!trim_unicode_space(rest).starts_with('"')) {
        return fail(bad("Text outside quotes: " + std::string(trim_unicode_space(rest))));
      }
      auto s = take_string(rest);
      if (!s) return fail(std::move(s.error()));
      put_split(w, **s);
      // Stops reading once the data is too long; the check after the branches turns it into the
      // error.
      if (w.size() > kMaxRdata) break;
    }
  } else {
    // Unquoted: the text as it is, trailing quotes dropped (how such rows were always read).
    const auto last = text.find_last_not_of('"');
    // Text that is empty or made of quotes alone has no last character and is written as one empty
    // string.
    put_split(w, last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1));
  }
  if (w.size() > kMaxRdata) return fail(bad("Text longer than 65535 bytes of record data"));
  return std::move(w).take();
}

// Exactly four words, stricter than MX and SOA: priority, weight and port as 16 bits each, then
// the target name.
Result<Message> srv(std::string_view text) {
  const auto words = split_unicode_space(text);
  if (words.size() != 4) return fail(bad(format_error("SRV", text)));
  static constexpr std::string_view kFields[] = {"SRV priority", "SRV weight", "SRV port"};
  WireWriter w(6 + words[3].size() + 2);
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    auto n = number(words[i], 0xFFFF, kFields[i]);
    if (!n) return fail(std::move(n.error()));
    w.put_u16(static_cast<std::uint16_t>(*n));
  }
  // RFC 2782: "." says the service is not offered here.
  auto target = name(words[3]);
  if (!target) return target;
  w.put_bytes(*target);
  return std::move(w).take();
}

// Flags byte, tag length, tag, then the value. The value has no length byte, as it runs to the end
// of the record data, so the 255-byte limit of a character-string does not apply to it.
Result<Message> caa(std::string_view text) {
  std::string_view rest = text;
  const auto flags_word = take_word(rest);
  const auto tag = take_word(rest);
  if (!tag) return fail(bad(format_error("CAA", text)));
  auto flags = number(flags_word, 0xFF, "CAA flags");
  if (!flags) return fail(std::move(flags.error()));
  // RFC 8659 4.1.1: 1 to 15 ASCII letters and digits.
  const bool tag_ok = tag->size() <= 15 && std::all_of(tag->begin(), tag->end(), [](char c) {
                        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                      });
  if (!tag_ok) return fail(bad("Invalid CAA tag: " + std::string(*tag)));
  auto value = take_string(rest);
  if (!value) return fail(std::move(value.error()));
  // An empty value written as "" passes; a missing value, or anything after it, does not.
  if (!*value || !trim_unicode_space(rest).empty()) return fail(bad(format_error("CAA", text)));
  WireWriter w(2 + tag->size() + (*value)->size());
  w.put_u8(static_cast<std::uint8_t>(*flags));
  w.put_u8(static_cast<std::uint8_t>(tag->size()));
  put_text(w, *tag);
  put_text(w, **value);
  if (w.size() > kMaxRdata) return fail(bad("CAA value longer than record data can hold"));
  return std::move(w).take();
}

// Two 16-bit numbers, three character-strings and a name. For 100 10 "u" "E2U+sip" "" . the data
// is 0 100 0 10, then 1 u, 7 and the seven bytes of E2U+sip, 0 for the empty regexp, and 0 for the
// root name: 16 bytes.
Result<Message> naptr(std::string_view text) {
  std::string_view rest = text;
  const auto order_word = take_word(rest);
  const auto preference_word = take_word(rest);
  auto order = number(order_word, 0xFFFF, "NAPTR order");
  if (!order) return fail(std::move(order.error()));
  auto preference = number(preference_word, 0xFFFF, "NAPTR preference");
  if (!preference) return fail(std::move(preference.error()));
  WireWriter w(text.size() + 8);
  w.put_u16(static_cast<std::uint16_t>(*order));
  w.put_u16(static_cast<std::uint16_t>(*preference));
  static constexpr std::string_view kFields[] = {"flags", "services", "regexp"};
  for (const std::string_view field : kFields) {
    auto s = take_string(rest);
    if (!s) return fail(std::move(s.error()));
    if (!*s) return fail(bad(format_error("NAPTR", text)));
    // Measured after unescaping, as the length byte counts data bytes. A longer string is an error
    // here, not split as in TXT, since the fields are told apart by position.
    if ((*s)->size() > kMaxCharacterString) {
      return fail(bad("NAPTR " + std::string(field) + " longer than 255 bytes"));
    }
    w.put_u8(static_cast<std::uint8_t>((*s)->size()));
    put_text(w, **s);
  }
  const auto replacement = take_word(rest);
  // The replacement is required and must be the last word; the second take_word looks for
  // leftovers.
  if (!replacement || take_word(rest)) return fail(bad(format_error("NAPTR", text)));
  auto target = name(*replacement);
  if (!target) return target;
  w.put_bytes(*target);
  return std::move(w).take();
}

// Three one-byte numbers, then the data: 3 1 1 ab cd becomes 03 01 01 AB CD. The length of the
// data is not compared with the matching type.
Result<Message> tlsa(std::string_view text) {
  static constexpr std::string_view kFields[] = {"TLSA usage", "TLSA selector",
                                                 "TLSA matching type"};
  return bytes_then_hex(text, kFields, "TLSA certificate data");
}

// Like tlsa, with two leading numbers, so the fingerprint starts at the third byte.
Result<Message> sshfp(std::string_view text) {
  static constexpr std::string_view kFields[] = {"SSHFP algorithm", "SSHFP fingerprint type"};
  return bytes_then_hex(text, kFields, "SSHFP fingerprint");
}

}  // namespace orvik::rdata
