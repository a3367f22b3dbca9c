// The fields the per-query lines give after the name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "handlers/query.hpp"

namespace orvik {
namespace {

sockaddr_storage v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, ip, &a.sin_addr), 1);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

sockaddr_storage v6(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  EXPECT_EQ(::inet_pton(AF_INET6, ip, &a.sin6_addr), 1);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

TEST(QueryFields, TypeTransportAndClient) {
  struct Case {
    std::string_view why;
    std::uint16_t qtype;
    Transport transport;
    sockaddr_storage client;
    std::string_view expected;
  };
  const Case cases[] = {
      {"A over UDP", 1, Transport::Udp, v4("127.0.0.1", 40000), " A udp 127.0.0.1:40000"},
      {"AAAA over TCP from v6", 28, Transport::Tcp, v6("::1", 5555), " AAAA tcp [::1]:5555"},
      {"widest IPv4 and port", 16, Transport::Udp, v4("255.255.255.255", 65535),
       " TXT udp 255.255.255.255:65535"},
      {"zeros", 6, Transport::Udp, v4("0.0.0.0", 0), " SOA udp 0.0.0.0:0"},
      {"a type of the table without an answer of its own", 43, Transport::Udp, v4("10.0.0.1", 53),
       " DS udp 10.0.0.1:53"},
      {"query-only types", 255, Transport::Tcp, v4("10.0.0.1", 53), " ANY tcp 10.0.0.1:53"},
      {"AXFR", 252, Transport::Tcp, v4("10.0.0.1", 53), " AXFR tcp 10.0.0.1:53"},
      {"IXFR", 251, Transport::Udp, v4("10.0.0.1", 53), " IXFR udp 10.0.0.1:53"},
      {"unknown type, RFC 3597 form", 65280, Transport::Udp, v4("10.0.0.1", 53),
       " TYPE65280 udp 10.0.0.1:53"},
      {"type 0", 0, Transport::Udp, v4("10.0.0.1", 53), " TYPE0 udp 10.0.0.1:53"},
      {"widest type number", 65535, Transport::Udp, v4("10.0.0.1", 53),
       " TYPE65535 udp 10.0.0.1:53"},
      {"v4-mapped client of a dual-stack socket", 1, Transport::Udp, v6("::ffff:192.0.2.7", 1024),
       " A udp [::ffff:192.0.2.7]:1024"},
      {"link-local with its scope", 1, Transport::Udp, v6("fe80::1", 5353, 2),
       " A udp [fe80::1%2]:5353"},
      {"widest IPv6 text", 65535, Transport::Tcp,
       v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, 4294967295u),
       " TYPE65535 tcp [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    handlers::FieldsRoom room;
    EXPECT_EQ(handlers::query_fields(c.qtype, c.transport,
                                     reinterpret_cast<const sockaddr*>(&c.client), room),
              c.expected);
    EXPECT_EQ(" " + handlers::client_text(reinterpret_cast<const sockaddr*>(&c.client)),
              c.expected.substr(c.expected.rfind(' ')));
  }
  handlers::FieldsRoom room;
  EXPECT_EQ(handlers::query_fields(1, Transport::Udp, nullptr, room), " A udp ?");
}

}  // namespace
}  // namespace orvik
