// The address cache, on a clock the tests move by hand.
#include "cache/cache.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using Set = std::vector<CacheRecord>;
using Hit = std::optional<Set>;

constexpr std::uint16_t kA = 1;
constexpr std::uint16_t kAaaa = 28;

// An arbitrary fixed moment, well away from the epoch.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

// A set of one record.
Set one(std::string value, std::uint64_t ttl) {
  return {CacheRecord{std::move(value), ttl}};
}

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
  EXPECT_FALSE(cache.visit("example.com", kA, [](std::span<const CacheRecord>) {}));
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(CacheTest, LivenessInWholeSecondsOfTheLeastTtl) {
  struct Case {
    std::string_view why;
    Set set;
    std::chrono::system_clock::duration elapsed;
    bool live;
  };
  const Case cases[] = {
      {"at once", one("192.0.2.1", 300), 0s, true},
      {"100 s later", one("192.0.2.1", 300), 100s, true},
      {"exactly the TTL", one("192.0.2.1", 300), 300s, true},
      {"300.5 s: age truncates to 300", one("192.0.2.1", 300), 300s + 500ms, true},
      {"just before 301 s", one("192.0.2.1", 300), 301s - 1us, true},
      {"301 s", one("192.0.2.1", 300), 301s, false},
      {"long expired", one("192.0.2.1", 300), std::chrono::hours(24 * 365), false},
      {"TTL 0 at once", one("192.0.2.1", 0), 0s, true},
      {"TTL 0 within its first second", one("192.0.2.1", 0), 999ms, true},
      {"TTL 0 after one second", one("192.0.2.1", 0), 1s, false},
      {"largest TTL", one("192.0.2.1", UINT64_MAX), std::chrono::hours(24 * 365 * 100), true},
      {"clock set back an hour", one("192.0.2.1", 0), -1h, true},
      {"clock set back a microsecond", one("192.0.2.1", 0), -1us, true},
      {"set of three at the least TTL",
       {{"192.0.2.1", 300}, {"192.0.2.2", 10}, {"192.0.2.3", 60}},
       10s,
       true},
      {"set of three just past the least TTL",
       {{"192.0.2.1", 300}, {"192.0.2.2", 10}, {"192.0.2.3", 60}},
       11s,
       false},
      {"least TTL last in the set", {{"192.0.2.1", 300}, {"192.0.2.2", 20}}, 21s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    now_ = kStart;
    const auto cache = make_cache();
    cache.set("example.com", kA, c.set);
    now_ = kStart + c.elapsed;
    // Every record comes back with its own TTL, not the set's.
    EXPECT_EQ(cache.get("example.com", kA), c.live ? Hit(c.set) : std::nullopt);
    // get never removes an entry; cleanup applies the same rule.
    EXPECT_EQ(cache.size(), 1u);
    cache.cleanup();
    EXPECT_EQ(cache.size(), c.live ? 1u : 0u);
  }
}

TEST_F(CacheTest, VisitSeesTheLiveSetInPlace) {
  const auto cache = make_cache();
  const Set set = {{"192.0.2.1", 300}, {"192.0.2.2", 60}};
  cache.set("example.com", kA, set);
  Set seen;
  int calls = 0;
  auto collect = [&](std::span<const CacheRecord> records) {
    ++calls;
    seen.assign(records.begin(), records.end());
  };
  EXPECT_TRUE(cache.visit("EXAMPLE.com", kA, collect));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, set);
  EXPECT_FALSE(cache.visit("example.com", kAaaa, collect));
  now_ += 61s;
  EXPECT_FALSE(cache.visit("example.com", kA, collect));
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, ReplacementTakesTheNewSetAndRestartsTheAge) {
  const auto cache = make_cache();
  cache.set("example.com", kA, {{"192.0.2.1", 300}, {"192.0.2.3", 300}});
  now_ += 250s;
  cache.set("example.com", kA, one("192.0.2.2", 100));
  EXPECT_EQ(cache.size(), 1u);
  now_ += 100s;  // 350 s after the first set, 100 s after the second
  EXPECT_EQ(cache.get("example.com", kA), Hit(one("192.0.2.2", 100)));
  now_ += 1s;
  EXPECT_EQ(cache.get("example.com", kA), std::nullopt);
}

TEST_F(CacheTest, ExpiredEntryStaysUntilASetReplacesIt) {
  const auto cache = make_cache();
  cache.set("example.com", kA, one("192.0.2.1", 10));
  now_ += 60s;
  EXPECT_EQ(cache.get("example.com", kA), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
  cache.set("example.com", kA, one("192.0.2.3", 10));
  EXPECT_EQ(cache.get("example.com", kA), Hit(one("192.0.2.3", 10)));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, KeyIsTheNameWithoutAsciiCaseAndTheType) {
  struct Case {
    std::string_view why;
    std::string name;
    std::uint16_t type;
    Hit expected;
  };
  const auto cache = make_cache();
  cache.set("example.com", kA, one("192.0.2.1", 300));
  cache.set("example.com", kAaaa, one("2001:db8::1", 600));
  cache.set("only-a.example", kA, one("192.0.2.7", 60));
  cache.set("\xC3\xA9t\xC3\xA9.example", kA, one("192.0.2.8", 60));
  const Case cases[] = {
      {"A set", "example.com", kA, one("192.0.2.1", 300)},
      {"AAAA set beside it", "example.com", kAaaa, one("2001:db8::1", 600)},
      {"an A set never answers AAAA", "only-a.example", kAaaa, std::nullopt},
      {"upper case finds it", "EXAMPLE.COM", kA, one("192.0.2.1", 300)},
      {"mixed case finds it", "eXaMpLe.CoM", kAaaa, one("2001:db8::1", 600)},
      {"trailing dot counts", "example.com.", kA, std::nullopt},
      {"non-ASCII bytes compared as they are", "\xC3\xA9T\xC3\xA9.EXAMPLE", kA,
       one("192.0.2.8", 60)},
      {"no folding beyond ASCII", "\xC3\x89t\xC3\x89.example", kA, std::nullopt},
      {"a prefix is another name", "example.co", kA, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cache.get(c.name, c.type), c.expected);
  }
  EXPECT_EQ(cache.size(), 4u);
  // Another letter case replaces the same entry; the AAAA set stays as it was.
  cache.set("Example.COM", kA, one("192.0.2.2", 5));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.get("example.com", kA), Hit(one("192.0.2.2", 5)));
  EXPECT_EQ(cache.get("example.com", kAaaa), Hit(one("2001:db8::1", 600)));
}

TEST_F(CacheTest, CopiesShareOneMap) {
  const auto cache = make_cache();
  const DnsCache copy = cache;  // NOLINT(performance-unnecessary-copy-initialization): the point
  copy.set("example.com", kA, one("192.0.2.1", 300));
  EXPECT_EQ(cache.get("example.com", kA), Hit(one("192.0.2.1", 300)));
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
    cache.set("old.example", kA, one("192.0.2.1", 10));
    // Expires with its 3 s record although the other has an hour.
    cache.set("short.example", kAaaa, {{"2001:db8::3", 3600}, {"2001:db8::4", 3}});
    now_ += 30s;
    cache.set("new.example", kA, one("192.0.2.2", 10));
    cache.set("long.example", kAaaa, one("2001:db8::2", 3600));
    now_ += 5s;
    cache.cleanup();
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get("new.example", kA), Hit(one("192.0.2.2", 10)));
    EXPECT_EQ(cache.get("long.example", kAaaa), Hit(one("2001:db8::2", 3600)));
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

// Thousands of names through growth, replacement and cleanups that empty slots in the middle of
// probe runs: every name answers as a plain map of the same sets says, hits and misses alike.
TEST_F(CacheTest, ManyNamesAnswerAsAMapThroughGrowthAndCleanups) {
  const auto cache = make_cache();
  std::map<std::string, std::pair<Set, TimePoint>> want;  // name: set, expiry
  auto name_of = [](int i) { return std::string("h").append(std::to_string(i)).append(".ex"); };
  for (int round = 0; round < 6; ++round) {
    for (int i = round * 500; i < round * 500 + 3000; ++i) {
      // Every third name lives 5 s, the rest an hour; names seen before take a new value.
      const std::uint64_t ttl = i % 3 == 0 ? 5 : 3600;
      const Set set = one(std::string("10.0.").append(std::to_string(round)), ttl);
      cache.set(name_of(i), kA, set);
      want[name_of(i)] = {set, now_ + std::chrono::seconds(ttl)};
    }
    now_ += 10s;
    cache.cleanup();
    std::erase_if(want, [&](const auto& item) { return item.second.second < now_; });
    EXPECT_EQ(cache.size(), want.size());
    for (int i = 0; i < 6000; ++i) {
      const auto it = want.find(name_of(i));
      EXPECT_EQ(cache.get(name_of(i), kA), it == want.end() ? Hit() : Hit(it->second.first))
          << name_of(i) << " after round " << round;
    }
  }
}

TEST_F(CacheTest, ForgetRemovesTheNamedSetsOnly) {
  struct Case {
    std::string_view why;
    std::string name;
    std::uint16_t type;
    Hit expected;
  };
  const auto cache = make_cache();
  cache.set("www.example", kA, one("192.0.2.1", 300));
  cache.set("www.example", kAaaa, one("2001:db8::1", 300));
  cache.set("Mixed.Example", kA, one("192.0.2.2", 300));
  cache.set("sub.www.example", kA, one("192.0.2.3", 300));
  cache.set("other.example", kAaaa, one("2001:db8::2", 300));
  // Owners come folded, as the store keys them; one never cached is no error.
  const std::vector<std::string> changed = {"www.example", "mixed.example", "never.example"};
  cache.forget(changed, 1);
  const Case cases[] = {
      {"the A set of a changed owner", "www.example", kA, std::nullopt},
      {"its AAAA set too", "www.example", kAaaa, std::nullopt},
      {"cached in another letter case", "mixed.example", kA, std::nullopt},
      {"a name below a changed owner stays", "sub.www.example", kA, one("192.0.2.3", 300)},
      {"another name stays", "other.example", kAaaa, one("2001:db8::2", 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cache.get(c.name, c.type), c.expected);
  }
  EXPECT_EQ(cache.size(), 2u);
  cache.clear(2);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.get("other.example", kAaaa), std::nullopt);
  // Sets read at or after the removal's generation are taken again.
  cache.set("www.example", kA, one("192.0.2.4", 300), false, 2);
  EXPECT_EQ(cache.get("www.example", kA), Hit(one("192.0.2.4", 300)));
}

// A loop still answering from an older snapshot must not put back what a newer one removed.
TEST_F(CacheTest, SetReadBeforeTheLastRemovalIsRefused) {
  struct Case {
    std::string_view why;
    std::uint64_t generation;
    bool taken;
  };
  const auto cache = make_cache();
  const std::vector<std::string> changed = {"www.example"};
  cache.forget(changed, 10);
  cache.clear(20);
  // A removal of an older generation, coming late, does not lower the bar.
  cache.forget(changed, 15);
  const Case cases[] = {
      {"read before the first removal", 9, false},
      {"read between the two", 15, false},
      {"read from the generation that cleared", 20, true},
      {"read after it", 21, true},
      {"no generation given: read now", DnsCache::kNewest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    cache.clear(20);
    cache.set("www.example", kA, one("192.0.2.1", 300), true, c.generation);
    EXPECT_EQ(cache.get("www.example", kA).has_value(), c.taken);
  }
}

// Removals in the middle of probe runs move the entries after them back: every other name is
// still found, through growth and further removals.
TEST_F(CacheTest, ForgetKeepsEveryOtherNameFindable) {
  const auto cache = make_cache();
  std::map<std::string, Set> want;
  auto name_of = [](int i) { return std::string("h").append(std::to_string(i)).append(".ex"); };
  for (int round = 0; round < 5; ++round) {
    for (int i = round * 700; i < round * 700 + 2000; ++i) {
      const Set set = one(std::string("10.1.").append(std::to_string(round)), 3600);
      cache.set(name_of(i), kA, set);
      want[name_of(i)] = set;
    }
    std::vector<std::string> gone;
    for (int i = round; i < 6000; i += 3 + round) {
      gone.push_back(name_of(i));
      want.erase(name_of(i));
    }
    cache.forget(gone, static_cast<std::uint64_t>(round + 1));
    EXPECT_EQ(cache.size(), want.size());
    for (int i = 0; i < 6000; ++i) {
      const auto it = want.find(name_of(i));
      EXPECT_EQ(cache.get(name_of(i), kA), it == want.end() ? Hit() : Hit(it->second))
          << name_of(i) << " after round " << round;
    }
  }
}

// Loops writing sets of an old snapshot while the newer one's removal runs: once it has
// returned, none of them is left, however the threads met.
TEST_F(CacheTest, NoOlderSetOutlivesARemovalThatRacedIt) {
  const auto cache = DnsCache::create();
  const std::vector<std::string> names = {"a.example", "b.example", "c.example", "d.example"};
  for (std::uint64_t generation = 1; generation <= 200; ++generation) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        const std::string& name = names[static_cast<std::size_t>(t)];
        while (!stop.load(std::memory_order_relaxed)) {
          cache.set(name, kA, one("192.0.2.1", 300), true, generation - 1);
        }
      });
    }
    std::this_thread::yield();
    if (generation % 2 == 0) {
      cache.clear(generation);
    } else {
      cache.forget(names, generation);
    }
    for (const auto& name : names) EXPECT_EQ(cache.get(name, kA), std::nullopt) << generation;
    stop = true;
    for (auto& w : writers) w.join();
    for (const auto& name : names) EXPECT_EQ(cache.get(name, kA), std::nullopt) << generation;
  }
}

// The clock is set back by an hour.
TEST_F(CacheTest, ClockSetBackKeepsRecentEntriesLive) {
  const auto cache = make_cache();
  now_ = kStart - 2h;
  cache.set("old.example", kA, one("192.0.2.1", 3000));  // 50 minutes
  now_ = kStart - 30min;
  cache.set("recent.example", kA, one("192.0.2.2", 60));
  now_ = kStart - 1h;  // set back from kStart
  // The recent entry lies in the future: live. The old one is an hour old: expired.
  EXPECT_EQ(cache.get("recent.example", kA), Hit(one("192.0.2.2", 60)));
  EXPECT_EQ(cache.get("old.example", kA), std::nullopt);
  cache.cleanup();
  EXPECT_EQ(cache.size(), 1u);
  // Once the clock passes the entry's time again it ages as usual.
  now_ = kStart - 30min + 60s + 999ms;
  EXPECT_TRUE(cache.get("recent.example", kA).has_value());
  now_ = kStart - 30min + 61s;
  EXPECT_EQ(cache.get("recent.example", kA), std::nullopt);
}

TEST_F(CacheTest, DefaultClockIsTheSystemClock) {
  const auto cache = DnsCache::create();
  cache.set("example.com", kA, one("192.0.2.1", 300));
  EXPECT_EQ(cache.get("example.com", kA), Hit(one("192.0.2.1", 300)));

  CACHE.set("cache-test.example", kAaaa, one("2001:db8::5", 300));
  EXPECT_EQ(CACHE.get("cache-test.example", kAaaa), Hit(one("2001:db8::5", 300)));
  EXPECT_EQ(CACHE.get("cache-test.example", kA), std::nullopt);
}

// Many threads at once, more than readers have slots, so that some share one; the sanitizer
// build checks that nothing is touched unlocked.
TEST_F(CacheTest, ConcurrentUseFromManyThreads) {
  const auto cache = DnsCache::create();
  std::atomic<int> hits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&cache, &hits, t] {
      for (int i = 0; i < 2000; ++i) {
        // Upper case on odd threads: the same 50 names.
        const std::string name =
            std::string(t % 2 == 0 ? "n" : "N").append(std::to_string(i % 50)).append(".example");
        cache.set(name, (t % 4 < 2) ? kA : kAaaa,
                  {{std::string("v").append(std::to_string(t)), static_cast<std::uint64_t>(i % 3)},
                   {"w", 2}});
        if (cache.get(name, kA)) ++hits;
        cache.visit(name, kAaaa,
                    [](std::span<const CacheRecord> set) { EXPECT_EQ(set.size(), 2u); });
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
