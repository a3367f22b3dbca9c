#include "utils/text.hpp"

namespace orvik {

namespace {

// A sequence of two to four bytes at `pos`; its length, or 0 when invalid.
std::size_t decode_multibyte(std::string_view s, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    // The smallest code point that needs this length. It catches overlong forms: C0 AF carries
    // 0x2F, below 0x80, and is refused.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // Callers pass `pos` inside `s`, so the subtraction cannot wrap.
  if (len > s.size() - pos) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    // Six bits per continuation byte: for C2 A0, 0x02 shifted to 0x80 and joined with 0x20 gives
    // 0xA0.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Decodes one UTF-8 sequence at `pos`; returns its length, or 0 when invalid. ASCII, nearly all
// the text this server reads, is decided here without the call.
inline std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  return decode_multibyte(s, pos, cp);
}

inline bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the character at `pos` (1 for a byte that is not UTF-8, which is never white
// space) and whether it is white space.
inline std::size_t next_char(std::string_view s, std::size_t pos, bool& space) {
  char32_t cp = 0;
  const std::size_t len = decode_utf8(s, pos, cp);
  space = len != 0 && is_unicode_space(cp);
  return len == 0 ? 1 : len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::optional<std::string_view> take_word(std::string_view& rest) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < rest.size()) {
    bool space = false;
    const std::size_t len = next_char(rest, pos, space);
    // Space before the word is skipped; the first space after it stops the loop with `pos` still
    // on it, so " ab c" gives "ab" and leaves " c".
    if (space && start != std::string_view::npos) break;
    if (!space && start == std::string_view::npos) start = pos;
    pos += len;
  }
  if (start == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  const std::string_view word = rest.substr(start, pos - start);
  rest.remove_prefix(pos);
  return word;
}

// `text` is a copy of the view, so take_word can consume it without moving the caller's.
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (const auto word = take_word(text)) pieces.push_back(*word);
  return pieces;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t pos = 0;
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  while (pos < text.size()) {
    bool space = false;
    const std::size_t len = next_char(text, pos, space);
    if (!space) {
      if (first == std::string_view::npos) first = pos;
      // Moved past each character that is not white space, so inner space stays: " a b " ends with
      // `first` 1 and `end` 4.
      end = pos + len;
    }
    pos += len;
  }
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, end - first);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::size_t find_label_dot(std::string_view name, std::size_t from) noexcept {
  for (std::size_t i = from; i < name.size(); ++i) {
    if (name[i] == '\\') {
      // Steps over the escaped character: in `a\.b.c` the dot at 2 is passed and 4 is returned. A
      // backslash at the very end just ends the loop.
      ++i;
    } else if (name[i] == '.') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view parent_name(std::string_view name) noexcept {
  const auto dot = find_label_dot(name, 0);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

bool at_or_below(std::string_view name, std::string_view apex) noexcept {
  // Label by label: an escaped dot (`a\.ex`) ends no label, so that name is not below `ex`.
  while (name.size() > apex.size()) name = parent_name(name);
  return name == apex;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is gone, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace orvik
