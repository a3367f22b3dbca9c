// UTF-8 checks and Unicode white-space handling shared by configuration and record parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Trims Unicode white space (ASCII blanks and controls 9-13, NEL, NBSP, the U+2000 block and the
// rest) from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// Splits at runs of Unicode white space; no empty pieces.
[[nodiscard]] std::vector<std::string_view> split_unicode_space(std::string_view text);

// The first piece of `rest` as split_unicode_space cuts it, or nothing when only white space is
// left; `rest` then starts after it.
[[nodiscard]] std::optional<std::string_view> take_word(std::string_view& rest);

// ASCII upper-case letters to lower case; every other byte as it is (RFC 4343 3).
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Equal but for ASCII letter case, as DNS compares names (RFC 4343 3).
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b);

// The next dot at or after `from` (a label's start) that ends a label of a name in presentation
// form: a dot after a backslash is part of its label (RFC 1035 5.1). npos when none.
[[nodiscard]] std::size_t find_label_dot(std::string_view name, std::size_t from) noexcept;
// The name directly above: the text after the first dot that ends a label, or the root "" for a
// name of one label.
[[nodiscard]] std::string_view parent_name(std::string_view name) noexcept;
// `name` is `apex` or lies below it, label by label (both folded, no final dot); every name lies
// below the root "".
[[nodiscard]] bool at_or_below(std::string_view name, std::string_view apex) noexcept;

// "+"? digits, value at most `max`. Nothing else is accepted.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace orvik
