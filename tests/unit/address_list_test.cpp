// The address lists that DNS_FORWARD_ALLOW and DNS_TRANSFER_ALLOW are read into, and how a
// client's address is matched against them.
#include "config/address_list.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace orvik {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(ClientList, PiecesAndMatches) {
  struct Case {
    std::string_view why;
    std::string_view text;
    std::string_view bad;  // the piece given back; empty when the text is read
    bool valid;
    const char* peer;
    bool contained;
  };
  const Case cases[] = {
      {"empty: nobody", "", "", true, "127.0.0.1", false},
      {"blank: nobody", " \t ", "", true, "::1", false},
      {"one v4 address", "127.0.0.1", "", true, "127.0.0.1", true},
      {"the next address", "127.0.0.1", "", true, "127.0.0.2", false},
      {"a v4 block", "10.0.0.0/8", "", true, "10.255.1.2", true},
      {"just outside a v4 block", "172.16.0.0/12", "", true, "172.32.0.1", false},
      {"last address of a v4 block", "172.16.0.0/12", "", true, "172.31.255.255", true},
      {"a length that cuts a byte", "192.0.2.128/25", "", true, "192.0.2.127", false},
      {"host bits set in the block", "192.0.2.77/24", "", true, "192.0.2.1", true},
      {"v4 /0: every v4 client", "0.0.0.0/0", "", true, "203.0.113.9", true},
      {"v4 /0 is no v6 block", "0.0.0.0/0", "", true, "2001:db8::1", false},
      {"v6 /0: every v6 client", "::/0", "", true, "2001:db8::1", true},
      {"v6 /0 is no v4 block", "::/0", "", true, "192.0.2.1", false},
      {"one v6 address", "::1", "", true, "::1", true},
      {"a v6 block", "fc00::/7", "", true, "fdab:1::5", true},
      {"outside a v6 block", "fc00::/7", "", true, "fe00::1", false},
      {"link-local v6", "fe80::/10", "", true, "febf::1", true},
      {"a v4-mapped client matches its v4 address", "127.0.0.0/8", "", true, "::ffff:127.0.0.2",
       true},
      {"a v4-mapped client outside the v4 block", "10.0.0.0/8", "", true, "::ffff:11.0.0.1", false},
      {"several pieces, blanks around them", " 10.0.0.0/8 ,\t::1 , 192.0.2.1", "", true, "::1",
       true},
      {"any", "any", "", true, "203.0.113.1", true},
      {"any holds v6 clients", "any", "", true, "2001:db8::1", true},
      {"any beside blocks", "10.0.0.0/8, any", "", true, "198.51.100.1", true},
      {"a host name", "10.0.0.0/8, localhost", "localhost", false, "", false},
      {"an empty piece", "127.0.0.1,,::1", "", false, "", false},
      {"a trailing comma", "127.0.0.1,", "", false, "", false},
      {"a v4 length too long", "10.0.0.0/33", "10.0.0.0/33", false, "", false},
      {"a v6 length too long", "::/129", "::/129", false, "", false},
      {"a signed length", "10.0.0.0/+8", "10.0.0.0/+8", false, "", false},
      {"a slash without a length", "10.0.0.0/", "10.0.0.0/", false, "", false},
      {"a port", "127.0.0.1:53", "127.0.0.1:53", false, "", false},
      {"a short v4 form", "10/8", "10/8", false, "", false},
      {"any in capitals is no word of the list", "ANY", "ANY", false, "", false},
      {"a word that starts with any", " anybody ", "anybody", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto list = parse_client_list(c.text);
    ASSERT_EQ(list.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(list.error().piece, c.bad);
      continue;
    }
    EXPECT_EQ(list->contains(ip(c.peer)), c.contained);
  }
}

TEST(AddressList, AnyIsNoBlock) {
  // Zone transfers name their peers: "any" is no word of their list.
  const auto list = parse_address_list("192.0.2.1, any");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().piece, "any");
  const auto read = parse_address_list("192.0.2.0/24, ::1");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(any_contains(*read, ip("192.0.2.200")));
  EXPECT_FALSE(any_contains(*read, ip("::2")));
}

}  // namespace
}  // namespace orvik
