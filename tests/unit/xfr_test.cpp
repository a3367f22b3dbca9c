#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/transfer.hpp"
#include "db/snapshot.hpp"
#include "log/log.hpp"
#include "rr/rrtype.hpp"
#include "utils/dns_utils.hpp"
#include "utils/query.hpp"
#include "xfr/messages.hpp"
#include "xfr/zone.hpp"

namespace orvik {
namespace {

asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(TransferAllow, PiecesAndMatches) {
  struct Case {
    const char* why;
    const char* text;
    bool valid;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"empty: nobody", "", true, "127.0.0.1", false},
      {"one address", "127.0.0.1", true, "127.0.0.1", true},
      {"another address", "127.0.0.1", true, "127.0.0.2", false},
      {"a block", "10.1.0.0/16", true, "10.1.255.9", true},
      {"outside the block", "10.1.0.0/16", true, "10.2.0.1", false},
      {"an odd length", "192.0.2.128/25", true, "192.0.2.127", false},
      {"every address", "0.0.0.0/0", true, "203.0.113.1", true},
      {"v4 client on a v6 socket", "127.0.0.1", true, "::ffff:127.0.0.1", true},
      {"v6 block", "2001:db8::/32, ::1", true, "2001:db8:1::5", true},
      {"v6 does not match v4", "::/0", true, "127.0.0.1", false},
      {"blanks around pieces", " 127.0.0.1 , ::1 ", true, "::1", true},
      {"empty piece", "127.0.0.1,", false, "", false},
      {"length too long", "127.0.0.1/33", false, "", false},
      {"v6 length too long", "::1/129", false, "", false},
      {"signed length", "127.0.0.1/+8", false, "", false},
      {"no length after slash", "127.0.0.1/", false, "", false},
      {"a host name", "localhost", false, "", false},
      {"a port", "127.0.0.1:53", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto allow = parse_transfer_allow(c.text);
    ASSERT_EQ(allow.has_value(), c.valid);
    if (!c.valid) continue;
    TransferConfig cfg;
    cfg.allow = *allow;
    EXPECT_EQ(cfg.allowed(ip(c.peer)), c.allowed);
  }
}

TEST(NotifyTargets, PiecesAndKeys) {
  const std::vector<TsigKey> keys{{"k1", "hmac-sha256", {1, 2, 3}}};
  const auto ok = parse_notify("127.0.0.1:5300, [::1]:5301 key=k1,127.0.0.2:53 key=K1.", keys);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].addr.to_string(), "127.0.0.1:5300");
  EXPECT_EQ((*ok)[0].key, "");
  EXPECT_EQ((*ok)[1].addr.to_string(), "[::1]:5301");
  EXPECT_EQ((*ok)[1].key, "k1");
  EXPECT_EQ((*ok)[2].key, "k1");
  EXPECT_TRUE(parse_notify("", keys) && parse_notify("", keys)->empty());
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:53,", "127.0.0.1:53 key=", "127.0.0.1:53 key=other",
        "127.0.0.1:53 k1", "127.0.0.1:53 key=k1 x", "host:53"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_notify(bad, keys));
  }
}

class TsigKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("orvik_tsig_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_);
    log::init("info", log::Style::Never, sink_);
  }
  void TearDown() override {
    log::init("off", log::Style::Never, sink_);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& text) {
    const auto path = (dir_ / "keys").string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(TsigKeyFile, ReadsKeysAndSkipsComments) {
  const auto path = write("# comment\n\nXfr.Key. HMAC-SHA256 AQID\nk2 hmac-sha512. BAUG\n");
  auto keys = load_tsig_keys(path);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], (TsigKey{"xfr.key", "hmac-sha256", {1, 2, 3}}));
  EXPECT_EQ((*keys)[1], (TsigKey{"k2", "hmac-sha512", {4, 5, 6}}));
}

TEST_F(TsigKeyFile, BadLinesNameFileAndLineNeverTheSecret) {
  struct Case {
    const char* why;
    const char* line;
  } cases[] = {
      {"two words", "k1 hmac-sha256"},
      {"four words", "k1 hmac-sha256 c2VjcmV0 more"},
      {"unknown algorithm", "k1 hmac-md5 c2VjcmV0"},
      {"not Base64", "k1 hmac-sha256 c2VjcmV0!"},
      {"empty label", "a..b hmac-sha256 c2VjcmV0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs_.str("");
    const auto path = write(std::string("ok hmac-sha256 AQID\n") + c.line + "\n");
    auto keys = load_tsig_keys(path);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().debug(), "Config(\"Invalid DNS_TSIG_KEYS\")");
    EXPECT_NE(logs_.str().find(path + " line 2"), std::string::npos) << logs_.str();
    EXPECT_EQ(logs_.str().find("c2VjcmV0"), std::string::npos);
  }

  EXPECT_FALSE(load_tsig_keys(write("k hmac-sha1 AQID\nK. hmac-sha1 AQID\n")).has_value());
  logs_.str("");
  EXPECT_FALSE(load_tsig_keys((dir_ / "missing").string()).has_value());
  EXPECT_NE(logs_.str().find((dir_ / "missing").string()), std::string::npos);
}

// A few rows: a zone with a delegation to a zone held below and data under it.
std::shared_ptr<const ZoneSnapshot> fixture() {
  std::vector<ZoneSnapshot::Row> rows;
  const auto add = [&](const char* owner, const char* type, const char* value) {
    rows.push_back({owner, stored_record(value, 300, type)});
  };
  add("z.test", "SOA", "ns.z.test h.z.test 5 1 1 1 1");
  add("z.test", "NS", "ns.z.test");
  add("Z.TEST", "NS", "ns.z.test");  // the same record under another spelling
  add("ns.z.test", "A", "192.0.2.1");
  add("www.z.test", "A", "not an address");
  add("c.z.test", "NS", "ns.c.z.test");
  add("c.z.test", "NS", "ns.elsewhere.test");
  add("c.z.test", "A", "192.0.2.3");
  add("ns.c.z.test", "A", "192.0.2.4");
  add("ns.c.z.test", "TXT", "\"not glue\"");
  add("deep.c.z.test", "A", "192.0.2.5");
  add("other.test", "A", "192.0.2.9");
  return ZoneSnapshot::from_rows(std::move(rows));
}

std::vector<std::string> texts(const xfr::ZoneContent& z) {
  std::vector<std::string> out;
  for (const auto& rr : z.body) {
    std::string name;
    for (std::size_t i = 0; rr.owner[i] != 0; i += 1 + rr.owner[i]) {
      name.append(reinterpret_cast<const char*>(&rr.owner[i + 1]), rr.owner[i]);
      name.push_back('.');
    }
    out.push_back(name + " " + std::to_string(rr.type));
  }
  return out;
}

TEST(CollectZone, DelegationGlueAndNothingBelow) {
  const auto snap = fixture();
  const ZoneInfo* zone = snap->closest_zone("z.test");
  ASSERT_NE(zone, nullptr);
  auto content = xfr::collect_zone(*snap, *zone, nullptr);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->serial, 5u);
  auto got = texts(*content);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c.z.test. 2", "c.z.test. 2", "ns.c.z.test. 1",
                                           "ns.z.test. 1", "z.test. 2"}));
  EXPECT_EQ(content->skipped, 1u);  // the A row that is no address
  const std::string key = "z.test. IN DNSKEY 257 3 8 AwEAAQ==";
  auto with_key = xfr::collect_zone(*snap, *zone, &key);
  ASSERT_TRUE(with_key.has_value());
  EXPECT_EQ(with_key->body.size(), content->body.size() + 1);
  EXPECT_NE(with_key->digest, content->digest);
  const std::string other_key = "c.z.test. IN DNSKEY 257 3 8 AwEAAQ==";
  EXPECT_EQ(xfr::collect_zone(*snap, *zone, &other_key)->body.size(), content->body.size());
}

TEST(CollectZone, NoSoaNoTransfer) {
  ZoneInfo zone{"c.z.test", {"ns.c.z.test"}, std::nullopt, 0};
  EXPECT_FALSE(xfr::collect_zone(*fixture(), zone, nullptr).has_value());
  zone.soa = "ns.c.z.test h 1 2";
  EXPECT_FALSE(xfr::collect_zone(*fixture(), zone, nullptr).has_value());
}

TEST(SerialArithmetic, Rfc1982) {
  EXPECT_TRUE(xfr::serial_greater(2, 1));
  EXPECT_FALSE(xfr::serial_greater(1, 1));
  EXPECT_FALSE(xfr::serial_greater(1, 2));
  EXPECT_TRUE(xfr::serial_greater(0, 0xFFFFFFFF));  // wrapped
  EXPECT_TRUE(xfr::serial_greater(0x7FFFFFFF, 0));
  EXPECT_FALSE(xfr::serial_greater(0x80000000, 0));  // undefined: not greater
}

xfr::Rr rr(const char* owner, std::uint16_t type, Message rdata) {
  return {encode_dns_name(owner), type, 60, std::move(rdata)};
}

TEST(History, DeltasBetweenVersions) {
  xfr::History h(2);
  const auto version = [](std::uint32_t serial, std::vector<xfr::Rr> body) {
    auto z = std::make_shared<xfr::ZoneContent>();
    z->name = "z.test";
    z->serial = serial;
    z->soa = rr("z.test", kTypeSoa, {static_cast<std::uint8_t>(serial)});
    z->body = std::move(body);
    std::sort(z->body.begin(), z->body.end());
    z->digest = serial * 7919 + z->body.size();
    return std::shared_ptr<const xfr::ZoneContent>(z);
  };
  const auto a = rr("a.z.test", kTypeA, {1, 2, 3, 4});
  const auto b = rr("b.z.test", kTypeA, {1, 2, 3, 5});
  EXPECT_TRUE(h.observe(version(1, {a})).first);
  EXPECT_FALSE(h.observe(version(1, {a})).changed);
  auto c = h.observe(version(2, {b}));
  EXPECT_TRUE(c.changed && c.serial_raised);
  auto v3 = version(3, {a, b});
  (void)h.observe(v3);
  auto d = h.since("z.test", v3->soa, 1, v3->digest);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0]->removed, std::vector{a});
  EXPECT_EQ((*d)[0]->added, std::vector{b});
  EXPECT_TRUE((*d)[1]->removed.empty());
  EXPECT_EQ((*d)[1]->added, std::vector{a});
  EXPECT_FALSE(h.since("z.test", v3->soa, 9, std::nullopt));
  EXPECT_FALSE(h.since("z.test", v3->soa, 1, v3->digest + 1));  // another content
  // Bounded: a fourth version drops the oldest delta.
  auto v4 = version(4, {a});
  (void)h.observe(v4);
  EXPECT_FALSE(h.since("z.test", v4->soa, 1, std::nullopt));
  EXPECT_TRUE(h.since("z.test", v4->soa, 2, std::nullopt));
  // Content changed, serial kept: no delta leads to it any more.
  auto same_serial = version(4, {b});
  auto change = h.observe(same_serial);
  EXPECT_TRUE(change.changed && !change.serial_raised);
  EXPECT_FALSE(h.since("z.test", same_serial->soa, 3, std::nullopt));
}

TEST(PackRecords, CompressesAndSplits) {
  // AXFR z.test, ID 0xABCD, RD clear.
  const Message query{0xAB, 0xCD, 0, 0,   0,   1,   0,   0, 0, 0,   0, 0,
                      1,    'z',  4, 't', 'e', 's', 't', 0, 0, 252, 0, 1};
  const auto q = parse_query(query);
  ASSERT_TRUE(q);
  const auto ns = rr("z.test", kTypeNs, encode_dns_name("ns.z.test"));
  const xfr::Rr* one[] = {&ns};
  const auto msgs = xfr::pack_records(*q, one, 65535);
  ASSERT_EQ(msgs.size(), 1u);
  const Message expected{
      0xAB, 0xCD, 0x84, 0,    0,   1,   0,   1, 0, 0,   0, 0,  // QR AA, one question, one answer
      1,    'z',  4,    't',  'e', 's', 't', 0, 0, 252, 0, 1,
      0xC0, 12,   0,    2,    0,   1,   0,   0, 0, 60,  0, 5,  // owner points at the question name
      2,    'n',  's',  0xC0, 12};                             // so does the NS name's tail
  EXPECT_EQ(msgs[0], expected);
  // Three records of 110 bytes at most (104 compressed) to messages of 240: two in the first,
  // beside the question, one in the second.
  const auto txt = rr("t.z.test", kTypeTxt, Message(90, 'x'));
  const xfr::Rr* three[] = {&txt, &txt, &txt};
  const auto split = xfr::pack_records(*q, three, 240);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0][5], 1);  // QDCOUNT
  EXPECT_EQ(split[0][7], 2);  // ANCOUNT
  EXPECT_EQ(split[1][5], 0);
  EXPECT_EQ(split[1][7], 1);
  EXPECT_LE(split[0].size(), 240u);
}

}  // namespace
}  // namespace orvik
