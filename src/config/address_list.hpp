// Address blocks that a client's address is matched against: who may take a zone transfer, and
// who may have queries forwarded.
#pragma once

#include <asio/ip/address.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

// An address block: `addr` with the first `length` bits significant.
struct AddressPrefix {
  asio::ip::address addr;
  unsigned length = 0;
  // IPv4 clients reaching an IPv6 socket (::ffff:a.b.c.d) match IPv4 blocks.
  [[nodiscard]] bool contains(const asio::ip::address& peer) const noexcept;
  friend bool operator==(const AddressPrefix&, const AddressPrefix&) = default;
};

// A piece that is no address block, and why.
struct BadPiece {
  enum class Fault { Empty, NotAddress, BadLength };
  std::string_view piece;  // trimmed
  Fault fault = Fault::NotAddress;
  unsigned max_length = 0;  // BadLength: the address's bits, 32 or 128
};

// "addr" or "addr/len", IPv4 or IPv6, nothing around it.
[[nodiscard]] std::expected<AddressPrefix, BadPiece> parse_address_prefix(std::string_view piece);

// Such pieces, comma-separated, blanks around each ignored; empty text: an empty list. The first
// unusable piece is given back.
[[nodiscard]] std::expected<std::vector<AddressPrefix>, BadPiece> parse_address_list(
    std::string_view text);

// True when a block of `list` holds `peer`.
[[nodiscard]] bool any_contains(std::span<const AddressPrefix> list,
                                const asio::ip::address& peer) noexcept;

// The clients a service is offered to: every one, or those of the listed blocks.
struct ClientList {
  std::vector<AddressPrefix> prefixes;
  bool everyone = false;
  [[nodiscard]] bool contains(const asio::ip::address& peer) const noexcept {
    return everyone || any_contains(prefixes, peer);
  }
  friend bool operator==(const ClientList&, const ClientList&) = default;
};

// As parse_address_list, and a piece may be the word `any`: every client.
[[nodiscard]] std::expected<ClientList, BadPiece> parse_client_list(std::string_view text);

}  // namespace orvik
