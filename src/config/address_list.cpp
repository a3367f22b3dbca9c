#include "config/address_list.hpp"

#include <array>
#include <string>

#include "utils/text.hpp"

namespace orvik {

namespace {

template <std::size_t N>
bool prefix_match(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                  unsigned length) noexcept {
  for (std::size_t i = 0; i < N && length > 0; ++i) {
    const unsigned bits = length >= 8 ? 8 : length;
    const auto mask = static_cast<unsigned char>(0xFF00u >> bits);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    length -= bits;
  }
  return true;
}

std::expected<ClientList, BadPiece> parse_pieces(std::string_view text, bool any_allowed) {
  ClientList out;
  if (trim_unicode_space(text).empty()) return out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_unicode_space(text.substr(0, comma));
    if (any_allowed && piece == "any") {
      out.everyone = true;
    } else if (auto p = parse_address_prefix(piece)) {
      out.prefixes.push_back(*p);
    } else {
      return std::unexpected(p.error());
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

bool AddressPrefix::contains(const asio::ip::address& peer) const noexcept {
  asio::ip::address p = peer;
  if (p.is_v6() && p.to_v6().is_v4_mapped()) {
    p = asio::ip::make_address_v4(asio::ip::v4_mapped, p.to_v6());
  }
  if (p.is_v4() != addr.is_v4()) return false;
  if (p.is_v4()) return prefix_match(p.to_v4().to_bytes(), addr.to_v4().to_bytes(), length);
  return prefix_match(p.to_v6().to_bytes(), addr.to_v6().to_bytes(), length);
}

std::expected<AddressPrefix, BadPiece> parse_address_prefix(std::string_view piece) {
  using Fault = BadPiece::Fault;
  if (piece.empty()) return std::unexpected(BadPiece{piece, Fault::Empty});
  const auto slash = piece.find('/');
  asio::error_code ec;
  const auto addr = asio::ip::make_address(std::string(piece.substr(0, slash)), ec);
  if (ec) return std::unexpected(BadPiece{piece, Fault::NotAddress});
  const unsigned max = addr.is_v4() ? 32 : 128;
  unsigned length = max;
  if (slash != std::string_view::npos) {
    const auto digits = piece.substr(slash + 1);
    const auto n =
        digits.empty() || digits.front() == '+' ? std::nullopt : parse_unsigned(digits, max);
    if (!n) return std::unexpected(BadPiece{piece, Fault::BadLength, max});
    length = static_cast<unsigned>(*n);
  }
  return AddressPrefix{addr, length};
}

std::expected<std::vector<AddressPrefix>, BadPiece> parse_address_list(std::string_view text) {
  auto list = parse_pieces(text, false);
  if (!list) return std::unexpected(list.error());
  return std::move(list->prefixes);
}

std::expected<ClientList, BadPiece> parse_client_list(std::string_view text) {
  return parse_pieces(text, true);
}

bool any_contains(std::span<const AddressPrefix> list, const asio::ip::address& peer) noexcept {
  // Unmapped once, not once per block: every query of a UDP batch is matched.
  const asio::ip::address p = peer.is_v6() && peer.to_v6().is_v4_mapped()
                                  ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6())
                                  : peer;
  for (const auto& block : list) {
    if (block.contains(p)) return true;
  }
  return false;
}

}  // namespace orvik
