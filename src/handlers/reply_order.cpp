#include "handlers/reply_order.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orvik {

namespace {

// Family, port and address as one number of 56 bits. An IPv6 address is folded: two clients
// whose keys collide keep their replies interleaved, which costs only the grouping.
std::uint64_t destination_key(const mmsghdr& m) noexcept {
  sa_family_t family = AF_UNSPEC;
  std::memcpy(&family, m.msg_hdr.msg_name, sizeof family);
  if (family == AF_INET6 && m.msg_hdr.msg_namelen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, m.msg_hdr.msg_name, sizeof in6);
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::memcpy(&hi, in6.sin6_addr.s6_addr, 8);
    std::memcpy(&lo, in6.sin6_addr.s6_addr + 8, 8);
    const std::uint64_t folded = (hi ^ (lo * 0x9E3779B97F4A7C15ULL)) >> 25;
    return (std::uint64_t{1} << 55) | (folded << 16) | in6.sin6_port;
  }
  if (m.msg_hdr.msg_namelen < sizeof(sockaddr_in)) return 0;
  sockaddr_in in4{};
  std::memcpy(&in4, m.msg_hdr.msg_name, sizeof in4);
  return (std::uint64_t{in4.sin_port} << 32) | in4.sin_addr.s_addr;
}

}  // namespace

void group_by_destination(std::span<mmsghdr> replies) noexcept {
  static_assert(kMaxGroupedReplies <= 256, "a reply's place must fit in the key's low byte");
  const std::size_t n = replies.size();
  if (n < 2 || n > kMaxGroupedReplies) return;
  // Each key carries its reply's place below it, so equal destinations keep their order and the
  // sort moves eight bytes an entry, not a whole message header.
  std::array<std::uint64_t, kMaxGroupedReplies> order{};
  bool sorted = true;
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = (destination_key(replies[i]) << 8) | i;
    sorted = sorted && (i == 0 || order[i - 1] < order[i]);
  }
  if (sorted) return;
  // Insertion sort: no allocation, and a batch is short.
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t v = order[i];
    std::size_t j = i;
    for (; j > 0 && order[j - 1] > v; --j) order[j] = order[j - 1];
    order[j] = v;
  }
  std::array<mmsghdr, kMaxGroupedReplies> grouped;
  for (std::size_t i = 0; i < n; ++i) grouped[i] = replies[order[i] & 0xFF];
  std::copy_n(grouped.begin(), n, replies.begin());
}

}  // namespace orvik
