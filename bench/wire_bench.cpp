// The per-query work that needs no database: reading the question and OPT record, writing an
// address answer, and deciding an answer from a snapshot in memory. Run: build/bench/wire_bench
#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "dns/builders.hpp"
#include "dns/pipeline.hpp"
#include "utils/dns_utils.hpp"
#include "utils/query.hpp"

namespace {

// www.example.com A IN, RD, with an OPT record advertising 1232 and DO.
const orvik::Message kQuery = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x01, 3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',
                               'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01,
                               0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};

void BM_QuestionSection(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::question_section(kQuery));
}
BENCHMARK(BM_QuestionSection);

void BM_ScanOpt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::scan_opt(kQuery));
}
BENCHMARK(BM_ScanOpt);

void BM_ParseQuery(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::parse_query(kQuery));
}
BENCHMARK(BM_ParseQuery);

const std::vector<orvik::Record> kRecords = {orvik::stored_record("192.0.2.10", 300, "A")};

// With a reused buffer, as the UDP loop writes its replies.
void BM_AddressAnswer(benchmark::State& state) {
  const auto q = orvik::parse_query(kQuery).value();
  orvik::Message buffer;
  for (auto _ : state) {
    auto reply = orvik::build_dns_response(q, kRecords, false, orvik::kTypeA, std::move(buffer));
    benchmark::DoNotOptimize(reply);
    buffer = std::move(*reply);
  }
}
BENCHMARK(BM_AddressAnswer);

// One whole decision over a snapshot, for a name with one TXT row and one with 5,000: building
// stops at the UDP limit, so the big set costs a few times the small one, not 5,000 times.
void BM_DecideTxtRows(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  std::vector<orvik::ZoneSnapshot::Row> table = {
      {"example", orvik::Record{"ns.example. admin.example. 1 2 3 4 5", 3600, "SOA"}},
      {"example", orvik::Record{"ns.example", 3600, "NS"}},
  };
  for (int i = 0; i < rows; ++i) {
    table.push_back(
        {"www.example", orvik::Record{"\"text " + std::to_string(i) + "\"", 300, "TXT"}});
  }
  const auto snap = orvik::ZoneSnapshot::from_rows(std::move(table));
  orvik::ServerContext ctx;
  ctx.cache = orvik::DnsCache::create();
  // www.example TXT with OPT 1232.
  const orvik::Message wire = {0x12, 0x34, 0x01, 0,   0,    1,    0,   0,   0,   0,   0, 1, 3,  'w',
                               'w',  'w',  7,    'e', 'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 16, 0,
                               1,    0,    0,    41,  0x04, 0xD0, 0,   0,   0,   0,   0, 0};
  const auto q = orvik::parse_query(wire).value();
  for (auto _ : state) {
    auto d = orvik::decide_from_store(q, orvik::Transport::Udp, *snap, ctx);
    benchmark::DoNotOptimize(d.reply);
  }
}
BENCHMARK(BM_DecideTxtRows)->Arg(1)->Arg(5000);

void BM_TruncateForUdp(benchmark::State& state) {
  const auto q = orvik::parse_query(kQuery).value();
  const auto reply = orvik::build_dns_response(q, kRecords, false, orvik::kTypeA).value();
  for (auto _ : state) benchmark::DoNotOptimize(orvik::truncate_for_udp(reply, 512));
}
BENCHMARK(BM_TruncateForUdp);

}  // namespace
