// The address cache, on a clock the tests move by hand.
#include "cache/cache.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using Hit = std::optional<std::pair<std::string, std::uint64_t>>;

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kAaaa = 28;

// An arbitrary fixed moment, well away from the epoch.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

class CacheTest : public ::testing::Test {
 protected:
  void TearDown() override { log::init("off", log::Style::Never); }

  // A cache whose clock reads `now_`.
  DnsCache make_cache() {
    return DnsCache::create([this] { return now_; });
  }

  TimePoint now_ = kStart;
};

TEST_F(CacheTest, MissOnAnEmptyCache) {
  const auto cache = make_cache();
  EXPECT_EQ(cache.get("example.com", kA), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(CacheTest, LivenessInWholeSeconds) {
  struct Case {
    std::string_view why;
    std::uint64_t ttl;
    std::chrono::system_clock::duration elapsed;
    bool live;
  };
  const Case cases[] = {
      {"at once", 300, 0s, true},
      {"100 s later, still the stored TTL", 300, 100s, true},
      {"exactly the TTL", 300, 300s, true},
      {"300.5 s: age truncates to 300", 300, 300s + 500ms, true},
      {"just before 301 s", 300, 301s - 1us, true},
      {"301 s", 300, 301s, false},
      {"long expired", 300, std::chrono::hours(24 * 365), false},
      {"TTL 0 at once", 0, 0s, true},
      {"TTL 0 within its first second", 0, 999ms, true},
      {"TTL 0 after one second", 0, 1s, false},
      {"largest TTL", UINT64_MAX, std::chrono::hours(24 * 365 * 100), true},
      {"clock set back an hour", 0, -1h, true},
      {"clock set back a microsecond", 0, -1us, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    now_ = kStart;
    const auto cache = make_cache();
    cache.set("example.com", kA, "192.0.2.1", c.ttl);
    now_ = kStart + c.elapsed;
    EXPECT_EQ(cache.get("example.com", kA),
              c.live ? Hit(std::pair{std::string("192.0.2.1"), c.ttl}) : std::nullopt);
    // get never removes an entry; cleanup applies the same rule.
    EXPECT_EQ(cache.size(), 1u);
    cache.cleanup();
    EXPECT_EQ(cache.size(), c.live ? 1u : 0u);
  }
}

TEST_F(CacheTest, ReplacementTakesValueTtlAndRestartsTheAge) {
  const auto cache = make_cache();
  cache.set("example.com", kA, "192.0.2.1", 300);
  now_ += 250s;
  cache.set("example.com", kA, "192.0.2.2", 100);
  EXPECT_EQ(cache.size(), 1u);
  now_ += 100s;  // 350 s after the first set, 100 s after the second
  EXPECT_EQ(cache.get("example.com", kA), Hit(std::pair{std::string("192.0.2.2"), 100u}));
  now_ += 1s;
  EXPECT_EQ(cache.get("example.com", kA), std::nullopt);
}

TEST_F(CacheTest, ExpiredEntryStaysUntilASetReplacesIt) {
  const auto cache = make_cache();
  cache.set("example.com", kA, "192.0.2.1", 10);
  now_ += 60s;
  EXPECT_EQ(cache.get("example.com", kA), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  cache.set("example.com", kA, "192.0.2.3", 10);
  EXPECT_EQ(cache.get("example.com", kA), Hit(std::pair{std::string("192.0.2.3"), 10u}));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, KeyIsTheNameAndTheAddressType) {
  struct Case {
    std::string_view why;
    std::string name;
    std::uint16_t type;
    Hit expected;
  };
  const auto cache = make_cache();
  cache.set("example.com", kA, "192.0.2.1", 300);
  cache.set("example.com", kAaaa, "2001:db8::1", 600);
  cache.set("only-a.example", kA, "192.0.2.7", 60);
  cache.set("Example.com", kA, "192.0.2.9", 30);
  const Case cases[] = {
      {"A value", "example.com", kA, std::pair{std::string("192.0.2.1"), 300u}},
      {"AAAA value beside it", "example.com", kAaaa, std::pair{std::string("2001:db8::1"), 600u}},
      {"an A value never answers AAAA", "only-a.example", kAaaa, std::nullopt},
      {"other letter case is another entry", "Example.com", kA,
       std::pair{std::string("192.0.2.9"), 30u}},
      {"letter case counts", "EXAMPLE.COM", kA, std::nullopt},
      {"trailing dot counts", "example.com.", kA, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cache.get(c.name, c.type), c.expected);
  }
  EXPECT_EQ(cache.size(), 4u);
  // Replacing the A value leaves the AAAA value alone.
  cache.set("example.com", kA, "192.0.2.2", 5);
  EXPECT_EQ(cache.get("example.com", kAaaa), Hit(std::pair{std::string("2001:db8::1"), 600u}));
}

TEST_F(CacheTest, CopiesShareOneMap) {
  const auto cache = make_cache();
  const DnsCache copy = cache;  // NOLINT(performance-unnecessary-copy-initialization): the point
  copy.set("example.com", kA, "192.0.2.1", 300);
  EXPECT_EQ(cache.get("example.com", kA), Hit(std::pair{std::string("192.0.2.1"), 300u}));
  cache.cleanup();
  EXPECT_EQ(copy.size(), 1u);
}

TEST_F(CacheTest, CleanupKeepsLiveEntriesAndLogsAtDebugLevel) {
  struct Case {
    std::string_view why;
    std::string filter;
    bool logged;
  };
  const Case cases[] = {
      {"debug level", "debug", true},
      {"debug for the cache target only", "info,orvik_dns_server::cache=debug", true},
      {"info level", "info", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ostringstream out;
    log::init(c.filter, log::Style::Never, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    now_ = kStart;
    const auto cache = make_cache();
    cache.set("old.example", kA, "192.0.2.1", 10);
    now_ += 30s;
    cache.set("new.example", kA, "192.0.2.2", 10);
    cache.set("long.example", kAaaa, "2001:db8::2", 3600);
    now_ += 5s;
    cache.cleanup();
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("new.example", kA), Hit(std::pair{std::string("192.0.2.2"), 10u}));
    EXPECT_EQ(cache.get("long.example", kAaaa), Hit(std::pair{std::string("2001:db8::2"), 3600u}));
    const std::string text = out.str();
    if (c.logged) {
      EXPECT_NE(text.find("Z DEBUG orvik_dns_server::cache] Cache cleanup completed\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

// The clock is set back by an hour.
TEST_F(CacheTest, ClockSetBackKeepsRecentEntriesLive) {
  const auto cache = make_cache();
  now_ = kStart - 2h;
  cache.set("old.example", kA, "192.0.2.1", 3000);  // 50 minutes
  now_ = kStart - 30min;
  cache.set("recent.example", kA, "192.0.2.2", 60);
  now_ = kStart - 1h;  // set back from kStart
  // The recent entry lies in the future: live. The old one is an hour old: expired.
  EXPECT_EQ(cache.get("recent.example", kA), Hit(std::pair{std::string("192.0.2.2"), 60u}));
  EXPECT_EQ(cache.get("old.example", kA), std::nullopt);
  cache.cleanup();
  EXPECT_EQ(cache.size(), 1u);
  // Once the clock passes the entry's time again it ages as usual.
  now_ = kStart - 30min + 60s + 999ms;
  EXPECT_TRUE(cache.get("recent.example", kA).has_value());
  now_ = kStart - 30min + 61s;
  EXPECT_EQ(cache.get("recent.example", kA), std::nullopt);
}

// The Debug line is written while cleanup still holds the lock: a size() started from inside
// the log sink cannot finish until cleanup returns.
class ProbeSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ProbeSink(const DnsCache& cache) : cache_(cache) {}
  std::future<std::size_t> probe;
  bool finished_inside = false;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    probe = std::async(std::launch::async, [c = cache_] { return c.size(); });
    finished_inside = probe.wait_for(200ms) == std::future_status::ready;
  }
  void flush_() override {}

 private:
  DnsCache cache_;
};

TEST_F(CacheTest, CleanupLogsWhileHoldingTheLock) {
  const auto cache = make_cache();
  cache.set("example.com", kA, "192.0.2.1", 300);
  auto sink = std::make_shared<ProbeSink>(cache);
  log::init("debug", log::Style::Never, sink);
  cache.cleanup();
  log::init("off", log::Style::Never);
  ASSERT_TRUE(sink->probe.valid());
  EXPECT_FALSE(sink->finished_inside);
  EXPECT_EQ(sink->probe.get(), 1u);
}

TEST_F(CacheTest, DefaultClockIsTheSystemClock) {
  const auto cache = DnsCache::create();
  cache.set("example.com", kA, "192.0.2.1", 300);
  EXPECT_EQ(cache.get("example.com", kA), Hit(std::pair{std::string("192.0.2.1"), 300u}));

  CACHE.set("cache-test.example", kAaaa, "2001:db8::5", 300);
  EXPECT_EQ(CACHE.get("cache-test.example", kAaaa),
            Hit(std::pair{std::string("2001:db8::5"), 300u}));
  EXPECT_EQ(CACHE.get("cache-test.example", kA), std::nullopt);
}

// Many threads at once; the sanitizer build checks that nothing is touched unlocked.
TEST_F(CacheTest, ConcurrentUseFromManyThreads) {
  const auto cache = DnsCache::create();
  std::atomic<int> hits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, &hits, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "n" + std::to_string(i % 50) + ".example";
        cache.set(name, (t % 2 == 0) ? kA : kAaaa, "v" + std::to_string(t), i % 3);
        if (cache.get(name, kA)) ++hits;
        if (i % 500 == 0) cache.cleanup();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(hits.load(), 0);
  EXPECT_LE(cache.size(), 100u);
}

}  // namespace
}  // namespace orvik
