// has_descendants on a zone store of 100,000 rows.
//
// No index-friendly form exists: the only index is the primary key (domain, record_type, value),
// which orders names by their first bytes, and "ends in '.' + name" is a suffix test. An index on
// the reversed name would need a custom SQL function, which the schema may not depend on, so the
// query scans the table and stops at the first hit. It runs only for names that own no record of
// their own (the negative path of the pipeline), on one connection per call.
//
// Measured: RelWithDebInfo, SQLite 3.40.1, 15-core shared VM, file in the OS page cache; medians of
// 5 repetitions, ranges over three runs (the machine was noisy).
//   BM_OpenConnection                      0.04-0.06 ms  open and close only
//   BM_LookupRecords                       0.13-0.18 ms  one name by the key, for comparison
//   BM_HasDescendants/root                 0.13-0.20 ms  any row at all
//   BM_HasDescendants/first_in_order       0.13-0.18 ms  the hit is the first row scanned
//   BM_HasDescendants/last_in_order        23-24 ms      the hit is the last row scanned
//   BM_HasDescendants/absent               14-24 ms      no hit: the whole table
//   BM_ScanOnly/blob_suffix_then_type      14-22 ms      the scan alone, the form used
//   BM_ScanOnly/type_then_blob_suffix      29-45 ms      typeof() tested first: twice the cost
//   BM_ScanOnly/text_suffix_then_type      15-25 ms      no faster, and not byte for byte
//   BM_ScanOnly/reference_trivial_test     11-15 ms      the bare cost of visiting 100,000 rows
// So a miss costs some 150-250 ns per row, most of it SQLite visiting the rows: about 2 ms for
// 10,000 rows and well under a millisecond for the hundreds of rows a hand-edited store holds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/sqlite.hpp"
#include "db/zone_store.hpp"

namespace {

constexpr int kRows = 100'000;

// One fixture file for the whole run, written with the C API: 100 zones of 1,000 names each.
class Fixture {
 public:
  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvik-zone-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = (dir_ / "zone.db").string();
    if (!orvik::init_db(path_, "seed.bench", "")) std::abort();  // the table, empty

    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO dns_records VALUES (?, 'A', ?, 3600)", -1, &st, nullptr);
    const auto add = [&](const std::string& name) {
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, "192.0.2.1", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    };
    add("aaaa.first.bench");  // sorts before every other name
    add("zzzz.last.bench");   // sorts after every other name
    for (int i = 2; i < kRows; ++i) {
      add("host" + std::to_string(i) + ".zone" + std::to_string(i % 100) + ".bench");
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

const std::string& db_path() {
  static const Fixture fixture;
  return fixture.path();
}

void BM_OpenConnection(benchmark::State& state) {
  const std::string& path = db_path();
  for (auto _ : state) {
    auto conn = orvik::db::Connection::open(path);
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMillisecond);

void BM_LookupRecords(benchmark::State& state) {
  const std::string& path = db_path();
  for (auto _ : state) {
    auto records = orvik::lookup_records(path, "host50000.zone0.bench");
    if (records.size() != 1) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_LookupRecords)->Unit(benchmark::kMillisecond);

void has_descendants_case(benchmark::State& state, const std::string& name, bool expected) {
  const std::string& path = db_path();
  for (auto _ : state) {
    const bool found = orvik::has_descendants(path, name);
    if (found != expected) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK_CAPTURE(has_descendants_case, root, std::string(), true)
    ->Name("BM_HasDescendants/root")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(has_descendants_case, first, std::string("first.bench"), true)
    ->Name("BM_HasDescendants/first_in_order")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(has_descendants_case, last, std::string("last.bench"), true)
    ->Name("BM_HasDescendants/last_in_order")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(has_descendants_case, absent, std::string("absent.bench"), false)
    ->Name("BM_HasDescendants/absent")
    ->Unit(benchmark::kMillisecond);

// The scan alone, on one open connection: the form used, the same tests in the other order, the
// suffix taken on TEXT, and a scan with a trivial test for reference.
void scan_only(benchmark::State& state, const char* where) {
  auto conn = orvik::db::Connection::open(db_path());
  if (!conn) return state.SkipWithError("open failed");
  const std::string sql = std::string("SELECT 1 FROM dns_records WHERE ") + where + " LIMIT 1";
  for (auto _ : state) {
    auto st = conn->prepare(sql);
    if (!st || !st->bind_text(1, ".absent.bench")) return state.SkipWithError("prepare failed");
    const bool found = st->step() == orvik::db::Step::Row;
    if (found) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK_CAPTURE(scan_only, used,
                  "substr(CAST(domain AS BLOB), -length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB) "
                  "AND typeof(domain) = 'text'")
    ->Name("BM_ScanOnly/blob_suffix_then_type")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_only, type_first,
                  "typeof(domain) = 'text' AND "
                  "substr(CAST(domain AS BLOB), -length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)")
    ->Name("BM_ScanOnly/type_then_blob_suffix")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_only, text, "substr(domain, -length(?1)) = ?1 AND typeof(domain) = 'text'")
    ->Name("BM_ScanOnly/text_suffix_then_type")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan_only, reference, "length(domain) > 1000 AND ?1 IS NOT NULL")
    ->Name("BM_ScanOnly/reference_trivial_test")
    ->Unit(benchmark::kMillisecond);

}  // namespace
