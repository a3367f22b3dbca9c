#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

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

TEST_F(TsigKeyFile, FileOthersMayReadIsLoadedWithAWarnLine) {
  struct Case {
    std::filesystem::perms mode;
    bool warned;
  };
  using P = std::filesystem::perms;
  const Case cases[] = {
      {P::owner_read | P::owner_write, false},
      {P::owner_read, false},
      {P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {P::owner_read | P::group_read, true},
      {P::owner_read | P::owner_write | P::others_write, true},
  };
  for (const auto& c : cases) {
    const auto path = write("k1 hmac-sha256 AQID\n");
    std::filesystem::permissions(path, c.mode);
    const auto mode = static_cast<unsigned>(c.mode);
    SCOPED_TRACE(mode);
    logs_.str("");
    auto keys = load_tsig_keys(path);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->size(), 1u);
    const std::string line = fmt::format(
        "WARN  orvik_dns_server::config] TSIG key file {} has mode {:04o}, open to group or "
        "others: make it readable by the service alone (install -m 600, or chmod 600 {})\n",
        path, mode, path);
    EXPECT_EQ(logs_.str().find(line) != std::string::npos, c.warned) << logs_.str();
    if (!c.warned) {
      EXPECT_EQ(logs_.str(), "");
    }
    std::filesystem::permissions(path, P::owner_read | P::owner_write);
  }
}

// A few rows: a zone with a delegation to a zone held below and data under it.
std::vector<ZoneSnapshot::Row> fixture_rows() {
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
  return rows;
}

std::shared_ptr<const ZoneSnapshot> fixture() {
  return ZoneSnapshot::from_rows(fixture_rows());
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

// One walk for every zone gives what collecting each alone gives: own data, delegations, glue
// (also glue that lies in a zone two levels down), the DNSKEY, rows left out.
TEST(CollectZone, EveryZoneInOneWalkAsEachAlone) {
  auto rows = fixture_rows();
  const auto add = [&](const char* owner, const char* type, const char* value) {
    rows.push_back({owner, stored_record(value, 300, type)});
  };
  add("c.z.test", "SOA", "ns.c.z.test h 1 1 1 1 1");
  add("c.z.test", "NS", "ns.deep.c.z.test");
  add("deep.c.z.test", "NS", "ns.deep.c.z.test");
  add("deep.c.z.test", "SOA", "ns.deep.c.z.test h 1 1 1 1 1");
  add("ns.deep.c.z.test", "A", "192.0.2.66");
  add("bad.deep.c.z.test", "A", "no address");
  add("nosoa.z.test", "NS", "ns.nosoa.z.test");
  add("ns.nosoa.z.test", "A", "192.0.2.67");
  const auto snap = ZoneSnapshot::from_rows(std::move(rows));
  const std::string key = "c.z.test. IN DNSKEY 257 3 8 AwEAAQ==";
  const auto all = xfr::collect_zones(*snap, &key);
  std::size_t held = 0;
  for (const ZoneInfo& zone : snap->zones()) {
    SCOPED_TRACE(zone.name);
    const auto alone = xfr::collect_zone(*snap, zone, &key);
    const auto it = all.find(owner_key(zone.name));
    ASSERT_EQ(alone.has_value(), it != all.end());
    if (!alone) continue;
    ++held;
    EXPECT_EQ(it->second.soa, alone->soa);
    EXPECT_EQ(it->second.body, alone->body);
    EXPECT_EQ(it->second.digest, alone->digest);
    EXPECT_EQ(it->second.skipped, alone->skipped);
  }
  EXPECT_EQ(held, 3u);  // z.test, c.z.test, deep.c.z.test; not nosoa.z.test
  EXPECT_EQ(all.size(), held);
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
    xfr::ZoneContent z;
    z.name = "z.test";
    z.serial = serial;
    // Root MNAME and RNAME, then the serial.
    z.soa = rr("z.test", kTypeSoa, {0, 0, 0, 0, 0, static_cast<std::uint8_t>(serial)});
    z.body = std::move(body);
    std::sort(z.body.begin(), z.body.end());
    z.digest = serial * 7919 + z.body.size();
    return z;
  };
  const auto a = rr("a.z.test", kTypeA, {1, 2, 3, 4});
  const auto b = rr("b.z.test", kTypeA, {1, 2, 3, 5});
  const auto v1 = version(1, {a});
  EXPECT_TRUE(h.observe(v1).first);
  EXPECT_FALSE(h.observe(version(1, {a}), &v1).changed);
  const auto v2 = version(2, {b});
  auto c = h.observe(v2, &v1);
  EXPECT_TRUE(c.changed && c.serial_raised);
  const auto v3 = version(3, {a, b});
  (void)h.observe(v3, &v2);
  auto d = h.since("z.test", v3.soa, 1, v3.digest);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0]->removed, std::vector{a});
  EXPECT_EQ((*d)[0]->added, std::vector{b});
  EXPECT_TRUE((*d)[1]->removed.empty());
  EXPECT_EQ((*d)[1]->added, std::vector{a});
  EXPECT_FALSE(h.since("z.test", v3.soa, 9, std::nullopt));
  EXPECT_FALSE(h.since("z.test", v3.soa, 1, v3.digest + 1));  // another content
  // Bounded: a fourth version drops the oldest delta.
  const auto v4 = version(4, {a});
  (void)h.observe(v4, &v3);
  EXPECT_FALSE(h.since("z.test", v4.soa, 1, std::nullopt));
  EXPECT_TRUE(h.since("z.test", v4.soa, 2, std::nullopt));
  // Content changed, serial kept: no delta leads to it any more.
  const auto same_serial = version(4, {b});
  auto change = h.observe(same_serial, &v4);
  EXPECT_TRUE(change.changed && !change.serial_raised);
  EXPECT_FALSE(h.since("z.test", same_serial.soa, 3, std::nullopt));
  // A change whose records are known only by the zone's new digest: no delta leads to it.
  const auto v5 = version(5, {a, b});
  EXPECT_TRUE(h.observe(v5).changed);
  EXPECT_FALSE(h.since("z.test", v5.soa, 4, std::nullopt));
  // Records removed and added, applied to the version held.
  const auto v7 = version(7, {a, b});
  auto applied = h.apply("z.test", v7.soa, {}, {});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->changed && applied->serial_raised);
  EXPECT_EQ(h.since("z.test", v7.soa, 5, std::nullopt)->size(), 1u);
  EXPECT_FALSE(h.apply("other.test", v7.soa, {}, {}));
}

// The transfer watcher, which looks only at the owners a commit replaced, against one that
// collects every zone again: the same changes, the same deltas, the same digest as a fresh
// collect. Over the fixture's rows with a SOA for the zone held below, and a DNSKEY.
struct Edit {
  const char* owner;                             // folded: every spelling's rows are replaced
  std::vector<std::array<const char*, 3>> rows;  // domain, type, value
};

std::vector<ZoneSnapshot::Row> fixture_rows();

ZoneSnapshot::Row row_of(const std::array<const char*, 3>& r) {
  return {r[0], stored_record(r[2], 300, r[1])};
}

void sort_rows(std::vector<ZoneSnapshot::Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.record.record_type, a.record.value) <
           std::tie(b.domain, b.record.record_type, b.record.value);
  });
}

void expect_same_deltas(const std::optional<std::vector<std::shared_ptr<const xfr::Delta>>>& got,
                        const std::optional<std::vector<std::shared_ptr<const xfr::Delta>>>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t i = 0; i < got->size(); ++i) {
    const xfr::Delta& g = *(*got)[i];
    const xfr::Delta& w = *(*want)[i];
    EXPECT_EQ(g.from_serial, w.from_serial);
    EXPECT_EQ(g.from_soa, w.from_soa);
    EXPECT_EQ(g.to_soa, w.to_soa);
    EXPECT_EQ(g.removed, w.removed);
    EXPECT_EQ(g.added, w.added);
  }
}

TEST(ZoneWatch, CommitsLookedAtWhereTheyChangedAsAWholeComparisonSeesThem) {
  const char* const soa6 = "ns.z.test h.z.test 6 1 1 1 1";
  const std::vector<std::array<const char*, 3>> apex6 = {
      {"z.test", "SOA", soa6}, {"z.test", "NS", "ns.z.test"}, {"Z.TEST", "NS", "ns.z.test"}};
  const auto with_apex6 = [&](std::vector<Edit> edits) {
    edits.push_back({"z.test", apex6});
    return edits;
  };
  struct Case {
    const char* why;
    std::vector<Edit> edits;
    bool whole;  // a whole walk is the only way to know
    std::vector<std::string> changed;
  } cases[] = {
      {"a row of the zone added, serial raised",
       with_apex6({{"new.z.test", {{"new.z.test", "A", "192.0.2.7"}}}}),
       false,
       {"z.test"}},
      {"a row added, serial kept",
       {{"new.z.test", {{"new.z.test", "TXT", "\"t\""}}}},
       false,
       {"z.test"}},
      {"a row removed", with_apex6({{"ns.z.test", {}}}), false, {"z.test"}},
      {"an address changed",
       with_apex6({{"ns.z.test", {{"ns.z.test", "A", "192.0.2.2"}}}}),
       false,
       {"z.test"}},
      {"glue changed: both zones",
       with_apex6({{"ns.c.z.test", {{"ns.c.z.test", "A", "192.0.2.40"}}}}),
       false,
       {"c.z.test", "z.test"}},
      {"a row below the cut that is no glue: the zone below only",
       {{"deep.c.z.test", {{"deep.c.z.test", "A", "192.0.2.50"}}}},
       false,
       {"c.z.test"}},
      {"a delegation's name servers changed: its NS set and glue",
       with_apex6({{"c.z.test",
                    {{"c.z.test", "NS", "ns.c.z.test"},
                     {"c.z.test", "NS", "deep.c.z.test"},
                     {"c.z.test", "SOA", "ns.c.z.test h 2 1 1 1 1"}}}}),
       false,
       {"c.z.test", "z.test"}},
      {"an owner with an escaped dot",
       with_apex6({{"a\\.b.z.test", {{"a\\.b.z.test", "A", "192.0.2.8"}}}}),
       false,
       {"z.test"}},
      {"a faulty row mended",
       with_apex6({{"www.z.test", {{"www.z.test", "A", "192.0.2.9"}}}}),
       false,
       {"z.test"}},
      {"outside every zone", {{"other.test", {{"other.test", "A", "192.0.2.99"}}}}, false, {}},
      {"the same rows again", {{"ns.z.test", {{"ns.z.test", "A", "192.0.2.1"}}}}, false, {}},
      {"a zone made below: owners change zones",
       with_apex6(
           {{"sub.z.test",
             {{"sub.z.test", "NS", "ns.z.test"}, {"sub.z.test", "SOA", "ns.z.test h 1 1 1 1 1"}}}}),
       true,
       {"z.test"}},
      {"a zone gone", with_apex6({{"c.z.test", {}}}), true, {"z.test"}},
  };
  const std::string key = "z.test. IN DNSKEY 257 3 8 AwEAAQ==";
  auto base = fixture_rows();
  base.push_back(row_of({"c.z.test", "SOA", "ns.c.z.test h 1 1 1 1 1"}));
  sort_rows(base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto edited = base;
    std::vector<ZoneSnapshot::OwnerRows> patch;
    for (const Edit& e : c.edits) {
      std::erase_if(edited, [&](const auto& r) { return owner_key(r.domain) == e.owner; });
      ZoneSnapshot::OwnerRows change{e.owner, {}};
      for (const auto& r : e.rows) {
        edited.push_back(row_of(r));
        change.rows.push_back(row_of(r));
      }
      sort_rows(change.rows);
      patch.push_back(std::move(change));
    }
    sort_rows(edited);
    const auto before = ZoneSnapshot::from_rows(base);
    const auto patched = ZoneSnapshot::patched(*before, std::move(patch));
    const auto reread = ZoneSnapshot::from_rows(edited);

    xfr::History h_patch;
    xfr::History h_whole;
    xfr::ZoneWatch w_patch;
    xfr::ZoneWatch w_whole;
    EXPECT_TRUE(w_patch.update(before, &key, h_patch).empty());
    EXPECT_TRUE(w_whole.update(before, &key, h_whole).empty());
    const auto got = w_patch.update(patched, &key, h_patch);
    const auto want = w_whole.update(reread, &key, h_whole);
    EXPECT_EQ(w_patch.whole_walks(), c.whole ? 2u : 1u);
    EXPECT_EQ(w_whole.whole_walks(), 2u);
    EXPECT_TRUE(w_patch.current(*patched, &key));
    EXPECT_FALSE(w_patch.current(*patched, nullptr));

    std::vector<std::string> names;
    for (const auto& e : got) names.push_back(owner_key(e.zone));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.changed);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].zone, want[i].zone);
      EXPECT_EQ(got[i].soa, want[i].soa);
      EXPECT_EQ(got[i].change.serial_raised, want[i].change.serial_raised);
      EXPECT_EQ(got[i].change.old_serial, want[i].change.old_serial);
    }
    for (const ZoneInfo& zone : reread->zones()) {
      SCOPED_TRACE(zone.name);
      const std::string apex = owner_key(zone.name);
      const auto content = xfr::collect_zone(*reread, zone, &key);
      ASSERT_TRUE(content);
      for (const std::uint32_t from : {1u, 5u}) {
        expect_same_deltas(h_patch.since(apex, content->soa, from, content->digest),
                           h_whole.since(apex, content->soa, from, content->digest));
      }
      EXPECT_EQ(h_patch.skipped(apex), content->skipped);
    }
  }
}

TEST(ZoneWatch, AnotherDnskeyIsAWholeWalk) {
  const std::string key = "z.test. IN DNSKEY 257 3 8 AwEAAQ==";
  const auto snap = fixture();
  xfr::History h;
  xfr::ZoneWatch w;
  (void)w.update(snap, nullptr, h);
  std::vector<ZoneSnapshot::OwnerRows> patch;
  patch.push_back({"z.test",
                   {row_of({"z.test", "NS", "ns.z.test"}),
                    row_of({"z.test", "SOA", "ns.z.test h.z.test 6 1 1 1 1"})}});
  const auto next = ZoneSnapshot::patched(*snap, std::move(patch));
  const auto events = w.update(next, &key, h);
  EXPECT_EQ(w.whole_walks(), 2u);
  ASSERT_EQ(events.size(), 1u);
  const auto zone = next->closest_zone("z.test");
  const auto content = xfr::collect_zone(*next, *zone, &key);
  const auto deltas = h.since("z.test", content->soa, 5, content->digest);
  ASSERT_TRUE(deltas);
  ASSERT_EQ(deltas->size(), 1u);
  ASSERT_EQ((*deltas)[0]->added.size(), 1u);
  EXPECT_EQ((*deltas)[0]->added[0].type, kTypeDnskey);
  // The NS row of the other spelling, gone, was the same record: nothing removed.
  EXPECT_TRUE((*deltas)[0]->removed.empty());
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
