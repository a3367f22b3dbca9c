/*
 * Records events through the metrics functions, then checks what totals() sums and what render()
 * prints as Prometheus text. The counters belong to the whole process and are not reset between
 * tests, so the thread test compares two snapshots. The upstream test expects exact counts, which
 * holds only while nothing else in the process reports failures for its resolver.
 */
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/http.hpp"

namespace orvik::metrics {
namespace {

// Position in the flat query array: protocol first, then type, with the RCODE varying fastest.
std::size_t at(Proto p, std::uint16_t qtype, std::size_t rcode) {
  return (static_cast<std::size_t>(p) * kTypeNames.size() + type_index(qtype)) *
             kRcodeNames.size() +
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

TEST(Metrics, PageIsPrometheusText) {
  const std::string page = render(
      {[] { return std::uint64_t{3}; }, [] { return std::uint64_t{2}; }, [] { return false; }});
  EXPECT_NE(page.find("# TYPE orvik_dns_queries_total counter\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_forwards_in_flight 3\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_tcp_connections_open 2\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_store_readable 0\n"), std::string::npos) << page;
  EXPECT_NE(page.find("orvik_dns_answer_duration_seconds_bucket{le=\"+Inf\"}"), std::string::npos)
      << page;
}

}  // namespace
}  // namespace orvik::metrics
