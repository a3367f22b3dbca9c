#include <gtest/gtest.h>

#include <sqlite3.h>
#include "support/bytes.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/builders.hpp"

namespace orvik {
namespace {

using test::cat;

// Sets an environment variable for the life of the object and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
}

// Zones: "ex" with an SOA text and two name servers; "sub.ex" below it without SOA; "short" whose
// SOA text has too few words; "blob" whose only NS value is not text.
constexpr const char* kRows = R"(
CREATE TABLE dns_records (domain TEXT NOT NULL, record_type TEXT NOT NULL, value TEXT NOT NULL,
  ttl INTEGER DEFAULT 3600, PRIMARY KEY (domain, record_type, value)) WITHOUT ROWID;
INSERT INTO dns_records VALUES ('ex', 'NS', 'ns2.ex.', 3600), ('ex', 'NS', 'ns1.ex.', 3600),
  ('ex', 'SOA', 'ns1.ex. admin.ex. 7 1 2 3 4', 3600), ('www.ex', 'A', '192.0.2.1', 3600),
  ('sub.ex', 'NS', 'ns.sub.ex', 3600),
  ('short', 'NS', 'ns.short', 3600), ('short', 'SOA', 'a b c', 3600),
  ('blob', 'NS', X'00', 3600);
)";

class NegativeAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/orvik_negative_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    db_path_ = dir_ / "zones.db";
    std::ofstream(dir_ / "key").close();

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    exec(db.get(), kRows);

    set("DNS_DB_PATH", db_path_.string());
    set("DNS_DEFAULT_DOMAIN", "fallback.test");
    set("DNS_NS_RECORDS", "ns1.fallback.test.");
    set("DNSSEC_KEY_FILE", (dir_ / "key").string());
  }
  void TearDown() override {
    env_.clear();
    std::filesystem::remove_all(dir_);
  }
  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::filesystem::path dir_;
  std::filesystem::path db_path_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// ID 0x4242, RD as given, one question of type A.
Message query(std::uint8_t flags_hi, const Message& name, std::uint8_t arcount = 0) {
  return cat({{0x42, 0x42, flags_hi, 0, 0, 1, 0, 0, 0, 0, 0, arcount}, name, {0, 1, 0, 1}});
}

Message head(std::uint8_t b2, std::uint8_t b3, std::uint8_t nscount, std::uint8_t arcount = 0) {
  return {0x42, 0x42, b2, b3, 0, 1, 0, 0, 0, nscount, 0, arcount};
}

// An authority record with TTL 600.
Message rr(const Message& owner, std::uint8_t type, const Message& rdata) {
  return cat({owner,
              {0, type, 0, 1, 0, 0, 0x02, 0x58, 0, static_cast<std::uint8_t>(rdata.size())},
              rdata});
}

const Message kSoaNumbers = {0,    0,    0, 1, 0,    0,    0x2A, 0x30, 0,    0,
                             0x0E, 0x10, 0, 9, 0x3A, 0x80, 0,    1,    0x51, 0x80};
const Message kEx = {2, 'e', 'x', 0};
const Message kWwwEx = {3, 'w', 'w', 'w', 2, 'e', 'x', 0};
const Message kExAuthority = cat({
    rr(kEx, 6,
       cat({{3, 'n', 's', '1', 2, 'e', 'x', 0, 5, 'a', 'd', 'm', 'i', 'n', 2, 'e', 'x', 0},
            kSoaNumbers})),
    rr(kEx, 2, {3, 'n', 's', '1', 2, 'e', 'x', 0}),
    rr(kEx, 2, {3, 'n', 's', '2', 2, 'e', 'x', 0}),
});
const Message kOptDo = {0, 0, 41, 0x05, 0xDC, 0, 0, 0x80, 0, 0, 0};

struct NegativeCase {
  std::string_view why;
  std::function<std::optional<Message>()> build;
  std::optional<Message> expected;
};

void run(std::span<const NegativeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.build(), c.expected);
  }
}

TEST_F(NegativeAnswer, NxdomainAndNodataCarryTheZoneAuthority) {
  const Message sub = {3, 's', 'u', 'b', 2, 'e', 'x', 0};
  const Message www_sub = cat({{3, 'w', 'w', 'w'}, sub});
  const Message short_zone = {5, 's', 'h', 'o', 'r', 't', 0};
  const Message blob = {4, 'b', 'l', 'o', 'b', 0};
  const Message x_short = cat({{1, 'x'}, short_zone});
  const Message x_blob = cat({{1, 'x'}, blob});
  const Message www_other = {3, 'w', 'w', 'w', 5, 'o', 't', 'h', 'e', 'r', 0};
  const Message hostmaster = {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r'};
  const NegativeCase cases[] = {
      {"NXDOMAIN: SOA names from the text, fixed numbers, then NS",
       [&] { return build_nxdomain_response(query(0x01, kWwwEx), false); },
       cat({head(0x81, 0x83, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"authoritative sets AA, RD clear stays clear",
       [&] { return build_nxdomain_response(query(0x00, kWwwEx), true); },
       cat({head(0x84, 0x83, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"NODATA: same authority, RCODE 0",
       [&] { return build_nodata_response(query(0x01, kWwwEx), false); },
       cat({head(0x81, 0x80, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"the apex finds its own zone", [&] { return build_nodata_response(query(0x01, kEx), true); },
       cat({head(0x85, 0x80, 3), kEx, {0, 1, 0, 1}, kExAuthority})},
      {"OPT after the authority records, DO echoed",
       [&] {
         return build_nxdomain_response(cat({query(0x01, kWwwEx, 1), kOptDo}), false);
       },
       cat({head(0x81, 0x83, 3, 1), kWwwEx, {0, 1, 0, 1}, kExAuthority, kOptDo})},
      {"deeper zone without SOA: SOA made from its name server",
       [&] { return build_nxdomain_response(query(0x01, www_sub), false); },
       cat({head(0x81, 0x83, 2),
            www_sub,
            {0, 1, 0, 1},
            rr(sub, 6,
               cat({{2, 'n', 's', 3, 's', 'u', 'b', 2, 'e', 'x', 0},
                    hostmaster,
                    sub,
                    kSoaNumbers})),
            rr(sub, 2, {2, 'n', 's', 3, 's', 'u', 'b', 2, 'e', 'x', 0})})},
      {"SOA text of three words: SOA made from the name server",
       [&] { return build_nodata_response(query(0x01, x_short), false); },
       cat({head(0x81, 0x80, 2),
            x_short,
            {0, 1, 0, 1},
            rr(short_zone, 6,
               cat({{2, 'n', 's', 5, 's', 'h', 'o', 'r', 't', 0},
                    hostmaster,
                    short_zone,
                    kSoaNumbers})),
            rr(short_zone, 2, {2, 'n', 's', 5, 's', 'h', 'o', 'r', 't', 0})})},
      {"zone without name servers: the fallback name server",
       [&] { return build_nxdomain_response(query(0x01, x_blob), false); },
       cat({head(0x81, 0x83, 1),
            x_blob,
            {0, 1, 0, 1},
            rr(blob, 6,
               cat({{3,   'n', 's', '1', 6,   's', 'e', 'r', 'v', 'e',
                     'r', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
                    hostmaster,
                    blob,
                    kSoaNumbers}))})},
      {"outside every zone: no authority",
       [&] { return build_nxdomain_response(query(0x01, www_other), false); },
       cat({head(0x81, 0x83, 0), www_other, {0, 1, 0, 1}})},
      {"name not UTF-8: no response",
       [&] { return build_nxdomain_response(query(0x01, {2, 0xC3, 0x28, 0}), false); },
       std::nullopt},
      {"header only: no response", [&] { return build_nodata_response(head(0x01, 0, 0), false); },
       std::nullopt},
      {"QCLASS cut short: no response",
       [&] { return build_nxdomain_response(cat({head(0x01, 0, 0), kWwwEx, {0, 1, 0}}), false); },
       std::nullopt},
  };
  run(cases);
}

TEST_F(NegativeAnswer, EmptyStoreAnswersFromTheConfiguredZone) {
  set("DNS_DB_PATH", (dir_ / "empty.db").string());
  const Message fallback = {8, 'f', 'a', 'l', 'l', 'b', 'a', 'c', 'k', 4, 't', 'e', 's', 't', 0};
  const Message ns1 = cat({{3, 'n', 's', '1'}, fallback});
  const Message name = cat({{1, 'a'}, fallback});
  const auto got = build_nxdomain_response(query(0x01, name), false);
  EXPECT_EQ(got, cat({head(0x81, 0x83, 2),
                      name,
                      {0, 1, 0, 1},
                      rr(fallback, 6,
                         cat({ns1,
                              {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r'},
                              fallback,
                              kSoaNumbers})),
                      rr(fallback, 2, ns1)}));
}

TEST_F(NegativeAnswer, NoResponseWithoutAValidConfiguration) {
  set("DNS_BIND", "not an address");
  EXPECT_EQ(build_nxdomain_response(query(0x01, kWwwEx), false), std::nullopt);
  EXPECT_EQ(build_nodata_response(query(0x01, kWwwEx), false), std::nullopt);
}

const Message kQuestion = {1, 'a', 0, 0, 1, 0, 1};

TEST(NotImplemented, OpcodeAndRdEchoed) {
  const Message a192(192, 'a');
  const Message long_label = cat({{192}, a192, {0, 0, 1, 0, 1}});
  // The label walk copies past a zero byte inside a label.
  const Message zero_inside = {3, 'a', 0, 'b', 0, 0, 1, 0, 1};
  const NegativeCase cases[] = {
      {"STATUS with RD",
       [&] {
         return build_not_implemented_response(cat({head(0x11, 0, 0), kQuestion}), false);
       },
       cat({{0x42, 0x42, 0x91, 0x84, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"query's QR, AA and TC dropped, AA from the input",
       [&] {
         return build_not_implemented_response(cat({head(0x8E, 0, 0), kQuestion}), true);
       },
       cat({{0x42, 0x42, 0x8C, 0x84, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"OPT echoed",
       [&] {
         return build_not_implemented_response(cat({head(0x28, 0, 0, 1), kQuestion, kOptDo}),
                                               false);
       },
       cat({{0x42, 0x42, 0xA8, 0x84, 0, 1, 0, 0, 0, 0, 0, 1}, kQuestion, kOptDo})},
      {"label of 192 walked",
       [&] {
         return build_not_implemented_response(cat({head(0x08, 0, 0), long_label}), false);
       },
       cat({{0x42, 0x42, 0x88, 0x84, 0, 1, 0, 0, 0, 0, 0, 0}, long_label})},
      {"labels walked, not scanned for zero",
       [&] {
         return build_not_implemented_response(cat({head(0x08, 0, 0), zero_inside}), false);
       },
       cat({{0x42, 0x42, 0x88, 0x84, 0, 1, 0, 0, 0, 0, 0, 0}, zero_inside})},
      {"12 bytes: no response",
       [&] { return build_not_implemented_response(head(0x08, 0, 0), false); }, std::nullopt},
      {"shorter than a header",
       [&] {
         return build_not_implemented_response(Message{0x42, 0x42, 0x08}, false);
       },
       std::nullopt},
      {"name runs past the end",
       [&] {
         return build_not_implemented_response(cat({head(0x08, 0, 0), {3, 'a', 'b'}}), false);
       },
       std::nullopt},
      {"three bytes after the name",
       [&] {
         return build_not_implemented_response(cat({head(0x08, 0, 0), {0, 0, 1, 0}}), false);
       },
       std::nullopt},
  };
  run(cases);
}

TEST(ServFail, BitsQuestionAndOpt) {
  const NegativeCase cases[] = {
      {"RD copied, RA set, RCODE 2",
       [&] {
         return build_servfail_response(cat({head(0x01, 0, 0), kQuestion}));
       },
       cat({head(0x81, 0x82, 0), kQuestion})},
      {"only RD kept from the query's flags",
       [&] {
         return build_servfail_response(cat({head(0x7E, 0x8F, 0), kQuestion}));
       },
       cat({head(0x80, 0x82, 0), kQuestion})},
      {"QDCOUNT copied",
       [&] {
         return build_servfail_response(
             cat({{0x42, 0x42, 0x01, 0, 0, 3, 0, 0, 0, 0, 0, 0}, kQuestion}));
       },
       cat({{0x42, 0x42, 0x81, 0x82, 0, 3, 0, 0, 0, 0, 0, 0}, kQuestion})},
      {"OPT echoed",
       [&] {
         return build_servfail_response(cat({head(0x00, 0, 0, 1), kQuestion, kOptDo}));
       },
       cat({head(0x80, 0x82, 0, 1), kQuestion, kOptDo})},
      {"header only", [&] { return build_servfail_response(head(0x01, 0, 0)); }, std::nullopt},
      {"no zero byte",
       [&] {
         return build_servfail_response(cat({head(0x01, 0, 0), {3, 'a', 'b', 'c'}}));
       },
       std::nullopt},
      {"three bytes after the zero byte",
       [&] {
         return build_servfail_response(cat({head(0x01, 0, 0), {0, 0, 1, 0}}));
       },
       std::nullopt},
  };
  run(cases);
}

}  // namespace
}  // namespace orvik
