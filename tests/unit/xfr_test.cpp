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
#include "handlers/common.hpp"
#include "log/log.hpp"
#include "rr/rrtype.hpp"
#include "utils/dns_utils.hpp"
#include "utils/query.hpp"
#include "xfr/messages.hpp"
#include "xfr/zone.hpp"

namespace orvik {
namespace {

// make_address throws on text that is no address, so a row that gets as far as the check needs a
// real one.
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
    // Rows with bad text have an empty peer, on which ip() would throw.
    if (!c.valid) continue;
    TransferConfig cfg;
    cfg.allow = *allow;
    EXPECT_EQ(cfg.allowed(ip(c.peer)), c.allowed);
  }
}

// Targets are split at commas, with or without a blank after them. The port is required and may
// not be 0; key= may be left out, but when given it must name a key from the list. "K1." comes
// back as "k1", the form in which the key itself is listed.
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
  // Empty text is a valid list of no targets, unlike a trailing comma, which leaves an empty piece
  // and is refused.
  EXPECT_TRUE(parse_notify("", keys) && parse_notify("", keys)->empty());
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:53,", "127.0.0.1:53 key=", "127.0.0.1:53 key=other",
        "127.0.0.1:53 k1", "127.0.0.1:53 key=k1 x", "host:53"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_notify(bad, keys));
  }
}

// Gives the key file tests a directory of their own and a log they can read back. logs_ is
// declared before sink_ because the sink writes to it by reference and members are destroyed in
// reverse order.
class TsigKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side from sharing a file.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvik_tsig_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs_);
    log::init("info", log::Style::Never, sink_);
  }
  void TearDown() override {
    // Logging goes off before logs_ is destroyed: a logger still holding the sink could otherwise
    // write to a stream that is gone.
    log::init("off", log::Style::Never, sink_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream closes at the end of its statement, so the text is in the file before the
  // path is returned. The file name is fixed, so a second call in the same test replaces the first
  // text.
  std::string write(const std::string& text) {
    const auto path = (dir_ / "keys").string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
  std::ostringstream logs_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Names and algorithms are kept in lower case without their final dot, and the secret as decoded
// bytes: AQID gives 1, 2, 3. Comments and empty lines yield no key.
TEST_F(TsigKeyFile, ReadsKeysAndSkipsComments) {
  const auto path = write("# comment\n\nXfr.Key. HMAC-SHA256 AQID\nk2 hmac-sha512. BAUG\n");
  auto keys = load_tsig_keys(path);
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], (TsigKey{"xfr.key", "hmac-sha256", {1, 2, 3}}));
  EXPECT_EQ((*keys)[1], (TsigKey{"k2", "hmac-sha512", {4, 5, 6}}));
}

// One bad line fails the whole file. The error handed back says just that the setting is invalid;
// the place is told in the log.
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
    // Emptied for each row, or the message of an earlier row, which has the same path and line,
    // would satisfy the search.
    logs_.str("");
    const auto path = write(std::string("ok hmac-sha256 AQID\n") + c.line + "\n");
    auto keys = load_tsig_keys(path);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().debug(), "Config(\"Invalid DNS_TSIG_KEYS\")");
    EXPECT_NE(logs_.str().find(path + " line 2"), std::string::npos) << logs_.str();
    EXPECT_EQ(logs_.str().find("c2VjcmV0"), std::string::npos);
  }

  // "k" and "K." are one name once folded, so the second line repeats a key.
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
  // The rows hold what a transfer must tell apart. The cut at c.z.test has one server below it,
  // whose address is needed as glue, and one elsewhere, which has no address here. Beside the glue
  // lie rows that must stay out: another type at the same owner, an address at the cut itself and
  // an owner that serves nothing.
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

// Reads each owner back from wire form: a length byte and that many letters, up to the zero byte
// of the root. The bytes 1, 'z', 4, 't', 'e', 's', 't', 0 with type 2 become "z.test. 2". The loop
// relies on whole names without pointers.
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
  EXPECT_EQ(content->left_out.skipped, 1u);  // the A row that is no address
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
    EXPECT_EQ(it->second.left_out.skipped, alone->left_out.skipped);
  }
  EXPECT_EQ(held, 3u);  // z.test, c.z.test, deep.c.z.test; not nosoa.z.test
  EXPECT_EQ(all.size(), held);
}

TEST(CollectZone, NoSoaNoTransfer) {
  // The zone is built by hand so that the SOA text alone varies: first it is missing, then it has
  // two numbers where five belong.
  ZoneInfo zone{"c.z.test", {"ns.c.z.test"}, std::nullopt, 0};
  EXPECT_FALSE(xfr::collect_zone(*fixture(), zone, nullptr).has_value());
  zone.soa = "ns.c.z.test h 1 2";
  EXPECT_FALSE(xfr::collect_zone(*fixture(), zone, nullptr).has_value());
}

// The first serial is greater when the difference, taken modulo 2^32, lies between 1 and 2^31 - 1.
// 0 - 0xFFFFFFFF gives 1, so the wrap counts as one step forward, while a distance of exactly 2^31
// points neither way and gives false.
TEST(SerialArithmetic, Rfc1982) {
  EXPECT_TRUE(xfr::serial_greater(2, 1));
  EXPECT_FALSE(xfr::serial_greater(1, 1));
  EXPECT_FALSE(xfr::serial_greater(1, 2));
  EXPECT_TRUE(xfr::serial_greater(0, 0xFFFFFFFF));  // wrapped
  EXPECT_TRUE(xfr::serial_greater(0x7FFFFFFF, 0));
  EXPECT_FALSE(xfr::serial_greater(0x80000000, 0));  // undefined: not greater
}

// The TTL is fixed at 60, so records made here differ by owner, type and data alone.
xfr::Rr rr(const char* owner, std::uint16_t type, Message rdata) {
  return {encode_dns_name(owner), type, 60, std::move(rdata)};
}

xfr::ZoneContent version(std::uint32_t serial, std::vector<xfr::Rr> body) {
  xfr::ZoneContent z;
  z.name = "z.test";
  z.serial = serial;
  // Root MNAME and RNAME, then the serial.
  z.soa = rr("z.test", kTypeSoa,
             {0,
              0,
              static_cast<std::uint8_t>(serial >> 24),
              static_cast<std::uint8_t>(serial >> 16),
              static_cast<std::uint8_t>(serial >> 8),
              static_cast<std::uint8_t>(serial),
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0,
              0});
  std::sort(z.body.begin(), z.body.end());
  z.body = std::move(body);
  std::sort(z.body.begin(), z.body.end());
  std::uint64_t h = serial;
  for (const auto& r : z.body) h = h * 131 + r.owner.size() * 7 + r.rdata.back();
  z.digest = h;
  return z;
}

// The difference from serial `from`, as removed and added records; nothing when not known.
std::optional<std::pair<std::vector<xfr::Rr>, std::vector<xfr::Rr>>> diff(
    const xfr::History& h, const xfr::ZoneContent& now, std::uint32_t from) {
  auto d = h.since("z.test", now.soa, from, now.digest);
  if (!d) return std::nullopt;
  EXPECT_EQ(d->from_serial, from);
  EXPECT_EQ(xfr::soa_serial(d->from_soa.rdata), from);
  EXPECT_EQ(d->to_soa, now.soa);
  return std::pair{d->removed, d->added};
}

using Rrs = std::vector<xfr::Rr>;

TEST(History, DifferenceFromTheOneContentSeenUnderASerial) {
  xfr::History h;
  // Records of some size, so that the deltas of this test stay within the zone's size.
  const auto a = rr("a.z.test", kTypeTxt, Message(200, 'a'));
  const auto b = rr("b.z.test", kTypeTxt, Message(200, 'b'));
  const auto c = rr("c.z.test", kTypeTxt, Message(200, 'c'));
  const auto pad = rr("pad.z.test", kTypeTxt, Message(2000, 'p'));
  using P = std::pair<Rrs, Rrs>;
  const auto v1 = version(1, {a, pad});
  EXPECT_TRUE(h.observe(v1).first);
  EXPECT_FALSE(h.observe(version(1, {a, pad}), &v1).changed);
  const auto v2 = version(2, {b, pad});
  auto change = h.observe(v2, &v1);
  EXPECT_TRUE(change.changed && change.serial_raised);
  const auto v3 = version(3, {a, b, pad});
  (void)h.observe(v3, &v2);
  // One difference from the old content to the current one: a gone and back is in neither.
  EXPECT_EQ(diff(h, v3, 1), (P{{}, {b}}));
  EXPECT_EQ(diff(h, v3, 2), (P{{}, {a}}));
  EXPECT_FALSE(diff(h, v3, 9));                               // never seen
  EXPECT_FALSE(h.since("z.test", v3.soa, 1, v3.digest + 1));  // another content now

  // An edit under serial 3, then the raise: serial 3 names two contents, so nothing leads
  // from it; older serials still lead to the current content, the edit included.
  const auto v3b = version(3, {a, b, c, pad});
  change = h.observe(v3b, &v3);
  EXPECT_TRUE(change.changed && !change.serial_raised);
  const auto v4 = version(4, {a, b, c, pad});
  (void)h.observe(v4, &v3b);
  EXPECT_FALSE(diff(h, v4, 3));
  EXPECT_EQ(diff(h, v4, 2), (P{{}, {a, c}}));
  EXPECT_EQ(diff(h, v4, 1), (P{{}, {b, c}}));

  // A name deleted and added again under serial 4, back to the same content: serial 4 still
  // named two contents in between.
  const auto v4_gone = version(4, {a, b, pad});
  (void)h.observe(v4_gone, &v4);
  const auto v4_back = version(4, {a, b, c, pad});
  (void)h.observe(v4_back, &v4_gone);
  const auto v5 = version(5, {a, b, c, pad});
  (void)h.observe(v5, &v4_back);
  EXPECT_FALSE(diff(h, v5, 4));
  EXPECT_EQ(diff(h, v5, 2), (P{{}, {a, c}}));

  // A change whose records are not known: nothing leads to it, but it is where the next
  // delta starts.
  const auto v6 = version(6, {a, pad});
  EXPECT_TRUE(h.observe(v6).changed);
  EXPECT_FALSE(diff(h, v6, 5));
  EXPECT_FALSE(diff(h, v6, 1));
  const auto v7 = version(7, {a, b, pad});
  auto applied = h.apply("z.test", v7.soa, {}, {b});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->changed && applied->serial_raised);
  const auto d = h.since("z.test", v7.soa, 6, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->added, Rrs{b});
  EXPECT_FALSE(h.apply("other.test", v7.soa, {}, {}));
}

TEST(History, DeltasKeptWithinTheZonesSize) {
  // 20 records of about 130 bytes; each version rewrites some of them and raises the serial.
  const auto record = [](int i, int generation) {
    return rr(("h" + std::to_string(i) + ".z.test").c_str(), kTypeTxt,
              Message(120, static_cast<std::uint8_t>('a' + generation % 26)));
  };
  struct Case {
    const char* why;
    int rewritten;  // of 20, per version
  } cases[] = {{"a few records", 2}, {"a third", 7}, {"most", 15}, {"every record", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    xfr::History h;
    std::vector<int> generation(20, 0);
    const auto content = [&](std::uint32_t serial) {
      Rrs body;
      for (int i = 0; i < 20; ++i)
        body.push_back(record(i, generation[static_cast<std::size_t>(i)]));
      return version(serial, body);
    };
    auto last = content(1);
    (void)h.observe(last);
    for (std::uint32_t serial = 2; serial <= 12; ++serial) {
      for (int i = 0; i < c.rewritten; ++i) {
        ++generation[static_cast<std::size_t>((static_cast<int>(serial) * 3 + i) % 20)];
      }
      auto next = content(serial);
      (void)h.observe(next, &last);
      last = std::move(next);
      const auto kept = h.kept("z.test");
      EXPECT_LE(kept.delta_bytes, kept.zone_bytes);
      // The serials deltas start from, and the current one.
      EXPECT_LE(kept.serials, kept.deltas + 1);
      // What a reply would hold: the difference and the current SOA twice more; never more
      // than the whole zone and its SOA once more.
      for (std::uint32_t from = 1; from < serial; ++from) {
        if (const auto d = h.since("z.test", last.soa, from, last.digest)) {
          EXPECT_LE(d->bytes + 2 * xfr::wire_size(last.soa),
                    kept.zone_bytes + xfr::wire_size(last.soa));
        }
      }
    }
    // The newest delta is kept when it is smaller than the zone: records out and in.
    EXPECT_EQ(h.since("z.test", last.soa, 11, last.digest).has_value(), 2 * c.rewritten < 20);
    if (c.rewritten <= 2) {
      EXPECT_TRUE(h.since("z.test", last.soa, 8, last.digest));
    }
  }
}

// The transfer watcher, which looks only at the owners a commit replaced, against one that
// collects every zone again: the same changes, the same deltas, the same digest as a fresh
// collect. Over the fixture's rows with a SOA for the zone held below, and a DNSKEY.
struct Edit {
  const char* owner;                             // folded: every spelling's rows are replaced
  std::vector<std::array<const char*, 3>> rows;  // domain, type, value
};

std::vector<ZoneSnapshot::Row> fixture_rows();

// stored_record takes the value first and the type last, hence the order of the indices. The TTL
// is 300, as in fixture_rows.
ZoneSnapshot::Row row_of(const std::array<const char*, 3>& r) {
  return {r[0], stored_record(r[2], 300, r[1])};
}

// Puts rows in one order, by domain, type and value, so that a difference between the two watchers
// cannot come from the order of their input. The spelling counts here: Z.TEST sorts before z.test.
void sort_rows(std::vector<ZoneSnapshot::Row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.record.record_type, a.record.value) <
           std::tie(b.domain, b.record.record_type, b.record.value);
  });
}

void expect_same_delta(const std::optional<xfr::Delta>& got,
                       const std::optional<xfr::Delta>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->from_serial, want->from_serial);
  EXPECT_EQ(got->from_soa, want->from_soa);
  EXPECT_EQ(got->to_soa, want->to_soa);
  EXPECT_EQ(got->removed, want->removed);
  EXPECT_EQ(got->added, want->added);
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
        expect_same_delta(h_patch.since(apex, content->soa, from, content->digest),
                          h_whole.since(apex, content->soa, from, content->digest));
      }
      EXPECT_EQ(h_patch.left_out(apex).skipped, content->left_out.skipped);
      EXPECT_EQ(h_patch.left_out(apex).too_long, content->left_out.too_long);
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
  const auto delta = h.since("z.test", content->soa, 5, content->digest);
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->added.size(), 1u);
  EXPECT_EQ(delta->added[0].type, kTypeDnskey);
  // The NS row of the other spelling, gone, was the same record: nothing removed.
  EXPECT_TRUE(delta->removed.empty());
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
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const Message expected{
      0xAB, 0xCD, 0x84, 0,    0,   1,   0,   1, 0, 0,   0, 0,  // QR AA, one question, one answer
      1,    'z',  4,    't',  'e', 's', 't', 0, 0, 252, 0, 1,
      0xC0, 12,   0,    2,    0,   1,   0,   0, 0, 60,  0, 5,  // owner points at the question name
      2,    'n',  's',  0xC0, 12};                             // so does the NS name's tail
  EXPECT_EQ((*msgs)[0], expected);
  // Three records of 110 bytes at most (104 compressed) to messages of 240: two in the first,
  // beside the question, one in the second.
  const auto txt = rr("t.z.test", kTypeTxt, Message(90, 'x'));
  const xfr::Rr* three[] = {&txt, &txt, &txt};
  const auto split = xfr::pack_records(*q, three, 240);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0][5], 1);  // QDCOUNT
  EXPECT_EQ((*split)[0][7], 2);  // ANCOUNT
  EXPECT_EQ((*split)[1][5], 0);
  EXPECT_EQ((*split)[1][7], 1);
  EXPECT_LE((*split)[0].size(), 240u);
}

TEST(PackRecords, NeverStartsAMessageWithARecordThatCannotFit) {
  const Message query{0xAB, 0xCD, 0, 0,   0,   1,   0,   0, 0, 0,   0, 0,
                      1,    'z',  4, 't', 'e', 's', 't', 0, 0, 252, 0, 1};
  const auto q = parse_query(query);
  ASSERT_TRUE(q);
  // Header and question take 24 bytes; a record takes its owner (10 bytes here), 10 and its
  // RDATA, counted uncompressed.
  const auto record_of = [](std::size_t rdata) {
    return rr("t.z.test", kTypeTxt, Message(rdata, 'x'));
  };
  const auto small = record_of(10);
  struct Case {
    const char* why;
    std::size_t rdata;
    bool after_small;  // a small record first: the big one starts the second message
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"just fits beside the question", 65535 - 24 - 20, false, 65535, true},
      {"one byte more", 65535 - 24 - 19, false, 65535, false},
      {"a message of its own, no question", 65535 - 12 - 20, true, 65535, true},
      {"one byte more there", 65535 - 12 - 19, true, 65535, false},
      {"RDATA beyond what RDLENGTH states", 65536, false, 200000, false},
      {"a smaller limit", 196, false, 240, true},
      {"beyond the smaller limit", 197, false, 240, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto big = record_of(c.rdata);
    std::vector<const xfr::Rr*> list;
    if (c.after_small) list.push_back(&small);
    list.push_back(&big);
    const auto msgs = xfr::pack_records(*q, list, c.limit);
    ASSERT_EQ(msgs.has_value(), c.fits);
    if (!c.fits) continue;
    for (const Message& m : *msgs) EXPECT_LE(m.size(), c.limit);
    EXPECT_EQ(msgs->size(), c.after_small ? 2u : 1u);
  }
}

TEST(TcpFrame, LengthPrefixOnlyForWhatTwoBytesState) {
  EXPECT_EQ(handlers::tcp_length_prefix(0), (std::array<std::uint8_t, 2>{0, 0}));
  EXPECT_EQ(handlers::tcp_length_prefix(0x1234), (std::array<std::uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(handlers::tcp_length_prefix(65535), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
  // 65,571 would once have gone out as 35.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65571}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(handlers::tcp_length_prefix(size));
  }
}

TEST(StoredRow, RecordNoMessageCanHoldIsUnservable) {
  // A TXT of N characters takes N bytes and one per started 255 (RFC 1035 3.3.14).
  const auto txt_of = [](std::size_t chars) { return "\"" + std::string(chars, 'x') + "\""; };
  struct Case {
    const char* why;
    const char* owner;
    std::string type;
    std::string value;
    bool servable;
  } cases[] = {
      {"TXT of 65,534 bytes", "big.z.test", "TXT", txt_of(65278), false},
      // Owner b.z: 5 bytes, so 65,499 bytes of RDATA at most: 65,243 characters.
      {"TXT that just fits beside header, question and owner", "b.z", "TXT", txt_of(65243), true},
      {"a byte more", "b.z", "TXT", txt_of(65244), false},
      {"the same beside a longer owner", "longer.b.z", "TXT", txt_of(65243), false},
      {"CAA with a value near 64 KB", "z.test", "CAA",
       "0 issue \"" + std::string(65500, 'c') + "\"", false},
      {"TLSA with data near 64 KB", "_443._tcp.z.test", "TLSA", "3 1 1 " + std::string(131000, 'a'),
       false},
      {"an ordinary TXT", "z.test", "TXT", txt_of(10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Record r{c.value, 60, c.type};
    prepare_stored_row(c.owner, r);
    EXPECT_EQ(r.fault.empty(), c.servable) << r.fault;
    if (!c.servable) {
      EXPECT_EQ(r.fault, kFaultTooLong);
      EXPECT_TRUE(r.rdata.empty());
    }
  }
}

}  // namespace
}  // namespace orvik
