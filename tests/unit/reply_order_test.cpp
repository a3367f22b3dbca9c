#include "handlers/reply_order.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

namespace orvik {
namespace {

struct Dest {
  const char* address;
  std::uint16_t port;
};

// Replies to `dests`, each tagged by its place in msg_len; gives the tags in the order sent.
std::vector<unsigned> sent_order(const std::vector<Dest>& dests) {
  std::vector<sockaddr_storage> addrs(dests.size());
  std::vector<mmsghdr> replies(dests.size());
  for (std::size_t i = 0; i < dests.size(); ++i) {
    auto& m = replies[i];
    m.msg_len = static_cast<unsigned>(i);
    m.msg_hdr.msg_name = &addrs[i];
    if (std::string(dests[i].address).find(':') != std::string::npos) {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(dests[i].port);
      EXPECT_EQ(inet_pton(AF_INET6, dests[i].address, &in6.sin6_addr), 1);
      std::memcpy(&addrs[i], &in6, sizeof in6);
      m.msg_hdr.msg_namelen = sizeof in6;
    } else {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      in4.sin_port = htons(dests[i].port);
      EXPECT_EQ(inet_pton(AF_INET, dests[i].address, &in4.sin_addr), 1);
      std::memcpy(&addrs[i], &in4, sizeof in4);
      m.msg_hdr.msg_namelen = sizeof in4;
    }
  }
  group_by_destination(replies);
  std::vector<unsigned> order;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    order.push_back(replies[i].msg_len);
    // Each entry moved whole: its address is still the one its tag was made with.
    EXPECT_EQ(replies[i].msg_hdr.msg_name, &addrs[replies[i].msg_len]);
  }
  return order;
}

// Where each reply's client first came in the batch, for every reply in the order sent: grouped
// means each client's replies are consecutive and in the order they were made.
void expect_grouped(const std::vector<Dest>& dests, const std::vector<unsigned>& order) {
  ASSERT_EQ(order.size(), dests.size());
  auto same = [&](unsigned a, unsigned b) {
    return std::string(dests[a].address) == dests[b].address && dests[a].port == dests[b].port;
  };
  std::vector<bool> seen(dests.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_FALSE(seen[order[i]]) << "reply " << order[i] << " sent twice";
    seen[order[i]] = true;
    if (i > 0 && same(order[i - 1], order[i])) {
      EXPECT_LT(order[i - 1], order[i]) << "one client's replies out of their order";
    } else {
      // A new group: no reply to this client came before.
      for (std::size_t k = 0; k < i; ++k) {
        EXPECT_FALSE(same(order[k], order[i])) << "client's replies split at " << i;
      }
    }
  }
}

TEST(ReplyOrder, EachClientsRepliesGoTogetherInTheirOrder) {
  const std::vector<std::vector<Dest>> cases = {
      // Three clients interleaved, as a socket shared by several busy clients delivers them.
      {{"127.0.0.1", 4000},
       {"127.0.0.1", 4001},
       {"127.0.0.2", 4000},
       {"127.0.0.1", 4000},
       {"127.0.0.1", 4001},
       {"127.0.0.1", 4000},
       {"127.0.0.2", 4000}},
      // Same address, ports apart: each port is a client of its own.
      {{"10.0.0.1", 1}, {"10.0.0.1", 65535}, {"10.0.0.1", 1}, {"10.0.0.1", 65535}},
      // IPv6 addresses that differ only in the low half, and an IPv4-mapped one beside IPv4.
      {{"::1", 5000},
       {"::2", 5000},
       {"::1", 5000},
       {"::ffff:127.0.0.1", 5000},
       {"127.0.0.1", 5000},
       {"::2", 5000},
       {"2001:db8::1", 5000},
       {"::ffff:127.0.0.1", 5000}},
      // Already one client's, and already grouped.
      {{"127.0.0.1", 7}, {"127.0.0.1", 7}, {"127.0.0.1", 7}},
      {{"127.0.0.3", 9}, {"127.0.0.3", 9}, {"127.0.0.1", 9}},
      {{"127.0.0.1", 9}},
      {},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    expect_grouped(cases[c], sent_order(cases[c]));
  }
}

TEST(ReplyOrder, BatchLongerThanTheLimitIsSentAsItStands) {
  std::vector<Dest> dests;
  for (std::size_t i = 0; i <= kMaxGroupedReplies; ++i) {
    dests.push_back({i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", 53});
  }
  const auto order = sent_order(dests);
  for (unsigned i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace orvik
