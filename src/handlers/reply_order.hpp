// The order in which one batch's UDP replies are sent.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>

namespace orvik {

// Longest batch group_by_destination orders; a longer one is sent as it stands.
inline constexpr std::size_t kMaxGroupedReplies = 64;

// Puts the replies to one client address and port next to each other, keeping their order
// otherwise (a stable sort). A client that sleeps until a reply comes is woken by the first of
// them and finds the rest when it runs; spread through the batch, each could wake it again, and
// the sender pays for every wake-up. Each entry's `msg_name` must hold an IPv4 or IPv6 address.
void group_by_destination(std::span<mmsghdr> replies) noexcept;

}  // namespace orvik
