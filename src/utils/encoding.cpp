#include "utils/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvik {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4648 4, the standard alphabet.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Message> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] below in range.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  Message out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

Result<Message> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail(DnsError::base64(fmt::format("length {} is not a multiple of 4", text.size())));
  }
  // "=" may only end the last group, once or twice (RFC 4648 3.2).
  std::size_t padding = 0;
  // Stops at two, so in "A===" the first "=" stays among the symbols and is refused at offset 1.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t symbols = text.size() - padding;

  Message out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) {
      return fail(DnsError::base64(fmt::format("invalid symbol at offset {}", i)));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits are left over between rounds. For "TQ==", 19 and 16 make 1232 in 12 bits:
    // 1232 >> 4 gives byte 77, and the 4 bits kept are zero. "TR==" would keep a 1 and be refused
    // after the loop.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1U << bits) - 1;
    }
  }
  // RFC 4648 3.5: the bits of the last symbol beyond the encoded bytes must be zero.
  if (acc != 0) {
    // A nonzero `acc` means at least one symbol was read, so `symbols - 1` cannot wrap.
    return fail(DnsError::base64(fmt::format("invalid last symbol at offset {}", symbols - 1)));
  }
  return out;
}

std::string hex_encode(Bytes bytes) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string base64_encode(Bytes bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) v |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace orvik
