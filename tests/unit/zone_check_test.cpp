#include "db/zone_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/snapshot.hpp"
#include "tools/rdata_text.hpp"

namespace orvik {
namespace {

struct Row {
  std::string type;
  std::string value;
  std::uint64_t ttl = 300;
};

std::vector<Record> records(const std::vector<Row>& rows) {
  std::vector<Record> out;
  for (const Row& r : rows) out.push_back(stored_record(r.value, r.ttl, r.type));
  return out;
}

// A finding as the cases state it: kind, type, and the row's value or a piece of the detail.
struct Expect {
  Finding::Kind kind;
  std::string type;
  std::string text;
};

constexpr auto kUnservable = Finding::Kind::Unservable;
constexpr auto kBeside = Finding::Kind::CnameBesideData;
constexpr auto kApex = Finding::Kind::CnameAtApex;
constexpr auto kMixed = Finding::Kind::MixedTtl;
constexpr auto kSoa = Finding::Kind::BadSoa;

const std::string kSoaText = "ns.ex. host.ex. 1 2 3 4 5";

TEST(CheckOwner, FindsEachKindAndNothingElse) {
  struct Case {
    std::string_view why;
    std::vector<Row> rows;
    std::vector<Expect> found;
  };
  const Case cases[] = {
      {"a clean apex", {{"NS", "ns.ex."}, {"SOA", kSoaText}, {"A", "192.0.2.1"}}, {}},
      {"a clean leaf", {{"A", "192.0.2.1"}, {"A", "192.0.2.2"}, {"TXT", "\"t\""}}, {}},
      {"no rows", {}, {}},
      {"a value the encoder refuses", {{"A", "192.0.2.300"}}, {{kUnservable, "A", "192.0.2.300"}}},
      {"a type outside the table's list", {{"SPF", "v=spf1"}}, {{kUnservable, "SPF", "v=spf1"}}},
      {"DS and DNSKEY rows are kept, not served", {{"DS", "1 8 2 AB"}, {"DNSKEY", "x"}}, {}},
      {"CNAME beside an address",
       {{"CNAME", "a.ex."}, {"A", "192.0.2.1"}},
       {{kBeside, "CNAME", "A"}}},
      {"CNAME beside a row that cannot be served still stands beside data",
       {{"CNAME", "a.ex."}, {"MX", "x"}},
       {{kUnservable, "MX", "x"}, {kBeside, "CNAME", "MX"}}},
      {"two CNAME rows", {{"CNAME", "a.ex."}, {"CNAME", "b.ex."}}, {{kBeside, "CNAME", "2 CNAME"}}},
      // RFC 4035 2.5: signatures and NSEC beside a CNAME are allowed.
      {"CNAME beside RRSIG and NSEC", {{"CNAME", "a.ex."}, {"RRSIG", "x"}, {"NSEC", "y"}}, {}},
      {"CNAME at an apex",
       {{"CNAME", "a.ex."}, {"NS", "ns.ex."}, {"SOA", kSoaText}},
       {{kApex, "CNAME", "NS, SOA"}}},
      {"mixed TTLs in one RRset",
       {{"A", "192.0.2.1", 60}, {"A", "192.0.2.2", 3600}},
       {{kMixed, "A", "from 60 to 3600"}}},
      {"types of their own TTL each", {{"A", "192.0.2.1", 60}, {"TXT", "\"t\"", 3600}}, {}},
      {"a row that cannot be served takes no part in the TTLs",
       {{"A", "192.0.2.1", 60}, {"A", "bad", 3600}},
       {{kUnservable, "A", "bad"}}},
      // Served as 2^31 - 1 both (RFC 2181 8).
      {"TTLs equal once bounded",
       {{"A", "192.0.2.1", 0x80000000}, {"A", "192.0.2.2", 0xFFFFFFFF}},
       {}},
      {"an apex without SOA", {{"NS", "ns.ex."}}, {{kSoa, "SOA", "no SOA row"}}},
      {"an apex whose SOA cannot be served",
       {{"NS", "ns.ex."}, {"SOA", "ns.ex. host.ex. 1 2"}},
       {{kUnservable, "SOA", "ns.ex. host.ex. 1 2"}, {kSoa, "SOA", "Invalid SOA record format"}}},
      {"two SOA rows",
       {{"NS", "ns.ex."}, {"SOA", kSoaText}, {"SOA", "ns.ex. h.ex. 9 2 3 4 5"}},
       {{kSoa, "SOA", "2 SOA rows"}}},
      {"an SOA without NS is no zone", {{"SOA", kSoaText}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto found = check_owner("www.ex", records(c.rows));
    ASSERT_EQ(found.size(), c.found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE(found[i].line());
      EXPECT_EQ(found[i].kind, c.found[i].kind);
      EXPECT_EQ(found[i].owner, "www.ex");
      EXPECT_EQ(found[i].record_type, c.found[i].type);
      if (found[i].kind == kUnservable) {
        EXPECT_EQ(found[i].value, c.found[i].text);
      } else {
        EXPECT_NE(found[i].detail.find(c.found[i].text), std::string::npos);
      }
    }
  }
}

TEST(CheckOwner, LinesNameTheOwner) {
  const auto found = check_owner("bad.ex", records({{"A", "1.2.3.\x1b"}}));
  ASSERT_EQ(found.size(), 1u);
  // Control bytes never reach a line raw.
  EXPECT_EQ(found[0].line(),
            "Stored record cannot be served: bad.ex A \"1.2.3.\\027\": Invalid IPv4 address: "
            "1.2.3.\\027");
  const auto mixed = check_owner("m.ex", records({{"A", "192.0.2.1", 60}, {"A", "192.0.2.2"}}));
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].line(),
            "RRset with mixed TTLs: m.ex A: TTLs from 60 to 300; served with 60 (RFC 2181 5.2)");
}

TEST(LowerRrsetTtls, EachSetTakesItsLeast) {
  auto r = records({{"A", "192.0.2.1", 3600},
                    {"TXT", "\"t\"", 900},
                    {"A", "192.0.2.2", 60},
                    {"A", "bad", 5},
                    {"TXT", "\"u\"", 1200}});
  lower_rrset_ttls(r);
  const std::vector<std::uint64_t> ttls = {r[0].ttl, r[1].ttl, r[2].ttl, r[3].ttl, r[4].ttl};
  // The row that cannot be served keeps its own and lowers nothing.
  EXPECT_EQ(ttls, (std::vector<std::uint64_t>{60, 900, 60, 5, 900}));
}

Finding mixed_at(std::string owner) {
  return check_owner(owner, records({{"A", "192.0.2.1", 60}, {"A", "192.0.2.2"}})).at(0);
}

TEST(FindingLog, ReportsWhatAppearsOnceWhileItStays) {
  FindingLog log;
  EXPECT_EQ(log.whole({mixed_at("a"), mixed_at("b")}).size(), 2u);
  // Still there after a whole read: nothing new.
  EXPECT_TRUE(log.whole({mixed_at("a"), mixed_at("b")}).empty());
  // Worded anew (other TTLs), the same finding.
  Finding reworded = mixed_at("a");
  reworded.detail = "TTLs from 1 to 2";
  EXPECT_TRUE(log.owners(std::vector<std::string>{"a"}, {reworded}).empty());
  // Gone at `a`, then back: reported again. `b`, not checked, stands.
  EXPECT_TRUE(log.owners(std::vector<std::string>{"a"}, {}).empty());
  const auto back = log.owners(std::vector<std::string>{"a"}, {mixed_at("a")});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].owner, "a");
  EXPECT_TRUE(log.owners(std::vector<std::string>{"b"}, {mixed_at("b")}).empty());
  // A whole read without `b` forgets it.
  EXPECT_TRUE(log.whole({mixed_at("a")}).empty());
  EXPECT_EQ(log.whole({mixed_at("a"), mixed_at("b")}).size(), 1u);
}

TEST(SnapshotFindings, WholeReadChecksEveryOwnerAndPatchTheReplacedOnes) {
  using R = ZoneSnapshot::Row;
  const auto base = ZoneSnapshot::from_rows({
      R{"a.ex", stored_record("192.0.2.1", 60, "A")},
      R{"a.ex", stored_record("192.0.2.2", 300, "A")},
      R{"b.ex", stored_record("x.ex.", 300, "CNAME")},
      R{"b.ex", stored_record("\"t\"", 300, "TXT")},
  });
  ASSERT_EQ(base->findings().size(), 2u);
  // Served with the least TTL.
  EXPECT_EQ(base->records("a.ex")->at(1).ttl, 60u);
  std::vector<ZoneSnapshot::OwnerRows> change;
  change.push_back({"b.ex", {R{"b.ex", stored_record("x.ex.", 300, "CNAME")}}});
  const auto patched = ZoneSnapshot::patched(*base, std::move(change));
  EXPECT_TRUE(patched->findings().empty());
  EXPECT_EQ(patched->changed_since(base->id()), (std::vector<std::string>{"b.ex"}));
}

// Hand-written RDATA, as a master file's scanner gives it, and the text the store holds.
TEST(StoreText, WritesWhatTheServerReadsBack) {
  struct Case {
    std::string_view why;
    std::uint16_t type;
    Message rdata;
    std::string text;
  };
  const Case cases[] = {
      {"A", 1, {192, 0, 2, 1}, "192.0.2.1"},
      {"AAAA", 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"a name, absolute", 5, {3, 'w', 'w', 'w', 2, 'e', 'x', 0}, "www.ex."},
      {"the root", 12, {0}, "."},
      {"a dot and a blank inside labels", 2, {3, 'a', '.', ' ', 2, 'e', 'x', 0}, "a\\.\\032.ex."},
      {"MX", 15, {0, 10, 2, 'm', 'x', 0}, "10 mx."},
      {"TXT strings with quotes, backslash and a high byte",
       16,
       {3, 'a', '"', 'b', 2, '\\', 0xC8, 0},
       "\"a\\\"b\" \"\\\\\\200\" \"\""},
      {"SRV", 33, {0, 1, 0, 2, 0x13, 0xC4, 1, 's', 0}, "1 2 5060 s."},
      {"CAA", 257, {128, 5, 'i', 's', 's', 'u', 'e', 'c', 'a', '.'}, "128 issue \"ca.\""},
      {"NAPTR", 35, {0, 100, 0, 10, 1, 'U', 0, 1, '!', 0}, "100 10 \"U\" \"\" \"!\" ."},
      {"TLSA", 52, {3, 1, 1, 0xAB, 0xCD}, "3 1 1 ABCD"},
      {"SSHFP", 44, {4, 2, 0x0F}, "4 2 0F"},
      {"SOA",
       6,
       {1, 'n', 0, 1, 'h', 0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
       "n. h. 7 1 2 3 4"},
      {"DS", 43, {0x30, 0x39, 8, 2, 0xAB}, "12345 8 2 AB"},
      {"DNSKEY", 48, {1, 1, 3, 8, 'a', 'b'}, "257 3 8 YWI="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto text = tools::store_text(c.type, c.rdata);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(StoreText, RefusesWhatTheServerCouldNotServe) {
  struct Case {
    std::string_view why;
    std::uint16_t type;
    Message rdata;
  };
  const Case cases[] = {
      {"an address of three bytes", 1, {1, 2, 3}},
      {"a name running past the data", 5, {3, 'a', 'b'}},
      {"bytes after the name", 12, {0, 0}},
      {"a CAA tag the server refuses", 257, {0, 6, 'i', 's', '-', 's', 'u', 'e', 'x'}},
      {"a type the table does not take", 13, {1, 'a', 1, 'b'}},
      {"RRSIG, not written", 46, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(tools::store_text(c.type, c.rdata).has_value());
  }
}

}  // namespace
}  // namespace orvik
