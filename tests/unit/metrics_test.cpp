#include "metrics/counters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/http.hpp"
#include "metrics/process.hpp"
#include "rr/rrtype.hpp"

namespace orvik::metrics {
namespace {

std::size_t at(Proto p, std::uint16_t qtype, std::size_t rcode) {
  return (static_cast<std::size_t>(p) * kTypeLabels + type_index(qtype)) * kRcodeNames.size() +
         rcode;
}

// Counts of threads that have exited stay in the sum; every thread's own block is summed.
TEST(Metrics, ThreadCountsAreSummedAtScrapeTime) {
  const Totals before = totals();
  // The RCODE is the low four bits of the fourth byte: 0x83 gives 3, while 0x09 gives 9, which is
  // counted in slot 6.
  const std::uint8_t nxdomain[] = {0, 0, 0x81, 0x83};
  const std::uint8_t weird[] = {0, 0, 0x81, 0x09};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        query(Proto::Tcp, 15, nxdomain);
        query(Proto::Udp, 99, weird);
        answered(Source::Negative);
        latency(std::chrono::microseconds(30));
      }
      // The second argument is a count: one call of 2 in each of four threads makes the 8 expected
      // below.
      latency(std::chrono::seconds(10), 2);
    });
  }
  for (auto& th : threads) th.join();
  const Totals after = totals();
  const auto moved = [&](std::size_t i) { return after.queries[i] - before.queries[i]; };
  EXPECT_EQ(moved(at(Proto::Tcp, 15, 3)), 4000u) << "MX, NXDOMAIN";
  EXPECT_EQ(moved(at(Proto::Udp, 99, 6)), 4000u) << "other type, other rcode";
  EXPECT_EQ(after.sources[3] - before.sources[3], 4000u);
  EXPECT_EQ(after.latency[0] - before.latency[0], 4000u) << "30 µs: the first bucket";
  EXPECT_EQ(after.latency.back() - before.latency.back(), 8u) << "10 s: above every bound";
}

TEST(Metrics, UpstreamFailuresByCause) {
  upstream_failed("192.0.2.53:53", DnsError::io(std::make_error_code(std::errc::timed_out)));
  upstream_failed("192.0.2.53:53", DnsError::protocol("Upstream reply is malformed"));
  upstream_failed("192.0.2.53:53",
                  DnsError::io(std::make_error_code(std::errc::connection_refused)));
  upstream_failed("192.0.2.53:53", DnsError::early_eof());
  const Totals t = totals();
  ASSERT_FALSE(t.upstreams.empty());
  const auto it = std::find_if(t.upstreams.begin(), t.upstreams.end(),
                               [](const auto& u) { return u.resolver == "192.0.2.53:53"; });
  ASSERT_NE(it, t.upstreams.end());
  // One failure of each cause, so two causes sharing a slot would show as a 2 beside a 0.
  EXPECT_EQ(it->causes, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
}

Gauges fixed_gauges() {
  return {[] { return std::uint64_t{3}; },
          [] { return std::uint64_t{2}; },
          [] { return false; },
          [] {
            return std::vector<Gauges::ZoneSerial>{{"example.", 2024010101}, {".", 7}};
          },
          [] { return true; },
          "0.9.0",
          "abc1234"};
}

TEST(Metrics, PageIsPrometheusText) {
  const std::string page = render(fixed_gauges());
  EXPECT_NE(page.find("# TYPE orvik_dns_queries_total counter\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_forwards_in_flight 3\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_tcp_connections_open 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_store_readable 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_dnssec_key_loaded 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_zone_serial{zone=\"example.\"} 2024010101\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("orvik_dns_zone_serial{zone=\".\"} 7\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_answer_duration_seconds_bucket{le=\"+Inf\"}"), std::string::npos)
      << page;
  EXPECT_NE(page.find("orvik_dns_build_info{version=\"0.9.0\",commit=\"abc1234\"} 1\n"),
            std::string::npos)
      << page;
  for (const char* name :
       {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
        "process_max_fds ", "process_start_time_seconds "}) {
    EXPECT_NE(page.find(std::string("\n") + name), std::string::npos) << name;
  }
}

// Gauges a test leaves unset read as none and no key.
TEST(Metrics, UnsetGaugesReadAsNothing) {
  Gauges g = fixed_gauges();
  g.zone_serials = nullptr;
  g.dnssec_key_loaded = nullptr;
  const std::string page = render(g);
  EXPECT_NE(page.find("orvik_dns_dnssec_key_loaded 0\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("orvik_dns_zone_serial{"), std::string::npos) << page;
}

TEST(Metrics, EachTypeOfTheTableHasItsOwnLabel) {
  for (const RrType& t : rr_types()) {
    SCOPED_TRACE(t.mnemonic);
    EXPECT_EQ(type_label(type_index(t.code)), t.mnemonic);
  }
  EXPECT_EQ(type_label(type_index(kTypeAny)), "ANY");
  EXPECT_EQ(type_label(type_index(99)), "other");
  EXPECT_EQ(type_index(99), kTypeLabels - 1);
}

// Every label combination is on the page before anything is counted in it.
TEST(Metrics, EveryQueryLabelIsOnThePage) {
  const std::string page = render(fixed_gauges());
  for (const char* transport : {"udp", "tcp"}) {
    for (std::size_t ty = 0; ty < kTypeLabels; ++ty) {
      for (const auto rcode : kRcodeNames) {
        const std::string series =
            fmt::format("\norvik_dns_queries_total{{transport=\"{}\",type=\"{}\",rcode=\"{}\"}} ",
                        transport, type_label(ty), rcode);
        EXPECT_NE(page.find(series), std::string::npos) << series;
      }
    }
  }
}

TEST(Metrics, KnownResolversShowBeforeTheirFirstFailure) {
  upstream_known("192.0.2.54:53");
  const Totals t = totals();
  const auto it = std::find_if(t.upstreams.begin(), t.upstreams.end(),
                               [](const auto& u) { return u.resolver == "192.0.2.54:53"; });
  ASSERT_NE(it, t.upstreams.end());
  EXPECT_EQ(it->causes, (std::array<std::uint64_t, 4>{0, 0, 0, 0}));
}

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string_view why;
    std::string_view text;
    std::optional<ProcStat> want;
  };
  const std::string_view tail =
      " R 30531 30531 4579 0 -1 4194304 100 0 0 0 12 34 0 0 20 0 1 0 88481 3133440 408 "
      "18446744073709551615 94708548677632 0\n";
  const ProcStat want{12, 34, 88481, 3133440, 408};
  const std::string plain = "30533 (cat)" + std::string(tail);
  const std::string odd_name = "30533 (a) b) (c d)" + std::string(tail);
  const Case cases[] = {
      {"as the kernel writes it", plain, want},
      {"a name with spaces and parentheses", odd_name, want},
      {"cut before the rss",
       "30533 (cat) R 1 1 1 0 -1 4194304 100 0 0 0 12 34 0 0 20 0 1 0 88481 "
       "3133440",
       std::nullopt},
      {"no name", "30533 cat R 1", std::nullopt},
      {"a letter in a time", "1 (x) R 1 1 1 0 -1 0 0 0 0 0 1x 2 0 0 20 0 1 0 5 6 7 8\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_proc_stat(c.text), c.want);
  }
}

TEST(ProcStat, BootTimeIsTheBtimeLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1799089069\nprocesses 9\n"),
            std::optional<std::uint64_t>(1799089069));
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtimes 5\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("btime \n"), std::nullopt);
}

// What this very process reads: sane figures, not a parse that went astray.
TEST(ProcStat, ThisProcessReadsSanely) {
  const auto f = read_process_figures();
  ASSERT_TRUE(f.has_value());
  EXPECT_GT(f->resident_memory_bytes, 1e5);
  EXPECT_GE(f->open_fds, 3);
  EXPECT_GE(f->max_fds, f->open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(f->start_time_seconds, now + 1);
  EXPECT_GT(f->start_time_seconds, now - 3600);
}

}  // namespace
}  // namespace orvik::metrics
