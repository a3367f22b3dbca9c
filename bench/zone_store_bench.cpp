// The zone store's snapshot: what a rebuild costs, what it holds in memory, and what a query pays
// when nothing changed.
//
// Measured: RelWithDebInfo, SQLite 3.40.1, 15-core shared VM under load (load average 7-13), file
// in the OS page cache; one run.
//   BM_FromRows/1000                    0.45 ms   snapshot 0.43 MB
//   BM_FromRows/60012                   56 ms     snapshot 17.9 MB (one thread: below 100,000 rows)
//   BM_FromRows/100000                  48-59 ms  snapshot 29.5 MB (four threads; ~295 bytes a row
//                                                 with the prepared RDATA)
//   BM_RebuildAfterCommit/1000          0.10 ms   the journal read, one owner read again, a patch
//   BM_RebuildAfterCommit/100000        0.21 ms   the same: a commit costs what it changed
//   BM_PatchOneOwner/100000             73 us     the snapshot's shard table copied, one shard
//   BM_PatchOneOwner/1000000            183 us    copied (a few hundred owners), the rest shared
//   BM_CurrentNoChange                  2.3 us    the change counter read from the header
//   BM_SnapshotLookups                  105 ns    for the four lookups together
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/zone_store.hpp"

namespace {

using orvik::ZoneSnapshot;
using std::chrono::milliseconds;

// A table shaped like a hosting provider's: zones of 2 NS, SOA, MX and TXT rows, and host names
// with one A row each (every fifth also AAAA).
std::vector<ZoneSnapshot::Row> make_rows(int count) {
  std::vector<ZoneSnapshot::Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  const auto add = [&](std::string domain, std::string type, std::string value) {
    if (static_cast<int>(rows.size()) < count) {
      rows.push_back({std::move(domain), {std::move(value), 3600, std::move(type)}});
    }
  };
  for (int zone = 0; static_cast<int>(rows.size()) < count; ++zone) {
    const std::string apex = "zone" + std::to_string(zone) + ".example";
    add(apex, "MX", "10 mail." + apex);
    add(apex, "NS", "ns1." + apex + ".");
    add(apex, "NS", "ns2." + apex + ".");
    add(apex, "SOA", "ns1." + apex + ". hostmaster." + apex + ". 1 10800 3600 604800 86400");
    add(apex, "TXT", "\"v=spf1 a mx ~all\"");
    for (int host = 0; host < 1000; ++host) {
      const std::string name = "host" + std::to_string(host) + "." + apex;
      add(name, "A", "192.0.2." + std::to_string(host % 250));
      if (host % 5 == 0) add(name, "AAAA", "2001:db8::" + std::to_string(host));
    }
  }
  // Store order: the primary key, in byte order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.record.record_type, a.record.value) <
           std::tie(b.domain, b.record.record_type, b.record.value);
  });
  return rows;
}

// One database file per size for the whole run, written with the C API.
class Fixture {
 public:
  explicit Fixture(int count) {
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
    sqlite3_prepare_v2(db, "INSERT INTO dns_records VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    for (const auto& row : make_rows(count)) {
      sqlite3_bind_text(st, 1, row.domain.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, row.record.record_type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, row.record.value.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(row.record.ttl));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

const std::string& db_path(int count) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[count];
  if (!f) f = std::make_unique<Fixture>(count);
  return f->path();
}

// An operator's edit: one row in, or out again, committed without waiting for the disk.
class Editor {
 public:
  explicit Editor(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  }
  ~Editor() { sqlite3_close(db_); }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  void edit() {
    sqlite3_exec(db_,
                 present_ ? "DELETE FROM dns_records WHERE domain = 'edit.bench'"
                          : "INSERT INTO dns_records VALUES ('edit.bench', 'A', '192.0.2.1', 60)",
                 nullptr, nullptr, nullptr);
    present_ = !present_;
  }

 private:
  sqlite3* db_ = nullptr;
  bool present_ = false;
};

// Bytes handed out by malloc, small blocks and mapped ones alike (one thread: the main arena).
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The snapshot alone, from rows already read; the counter is the heap it holds.
void BM_FromRows(benchmark::State& state) {
  const auto rows = make_rows(static_cast<int>(state.range(0)));
  std::size_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Counted from before the copy: the texts the snapshot keeps are moved out of it, and the
    // rest of it is freed by the build.
    const auto before = heap_in_use();
    auto copy = rows;
    state.ResumeTiming();
    auto snapshot = ZoneSnapshot::from_rows(std::move(copy));
    state.PauseTiming();
    held = heap_in_use() - before;
    snapshot.reset();
    state.ResumeTiming();
  }
  state.counters["snapshot_MB"] = static_cast<double>(held) / 1e6;
}
BENCHMARK(BM_FromRows)->Arg(1'000)->Arg(60'012)->Arg(100'000)->Unit(benchmark::kMillisecond);

// What the first query after an outside commit pays: the journal read, the changed owner read
// again, and the patch (the whole table read only when the journal cannot vouch).
void BM_RebuildAfterCommit(benchmark::State& state) {
  const std::string& path = db_path(static_cast<int>(state.range(0)));
  orvik::StoreReader reader(orvik::open_zone_store(path));
  Editor editor(path);
  for (auto _ : state) {
    state.PauseTiming();
    editor.edit();
    state.ResumeTiming();
    auto snapshot = reader.current(milliseconds(5000));
    if (!snapshot) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_RebuildAfterCommit)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A one-owner patch of a big snapshot: the shard it falls in is copied, the rest is shared.
void BM_PatchOneOwner(benchmark::State& state) {
  const auto base = ZoneSnapshot::from_rows(make_rows(static_cast<int>(state.range(0))));
  int n = 0;
  for (auto _ : state) {
    std::vector<ZoneSnapshot::OwnerRows> change;
    const std::string name = "host" + std::to_string(n++ % 1000) + ".zone7.example";
    change.push_back({name, {{name, {"192.0.2.9", 60, "A"}}}});
    auto patched = ZoneSnapshot::patched(*base, std::move(change));
    benchmark::DoNotOptimize(patched);
  }
}
BENCHMARK(BM_PatchOneOwner)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// Rebuilds among the snapshots readers returned after one commit: every build is a new object,
// and every reader that did not build took the newest one.
double builds(const std::vector<std::shared_ptr<const ZoneSnapshot>>& snapshots) {
  std::set<const ZoneSnapshot*> distinct;
  for (const auto& s : snapshots) distinct.insert(s.get());
  return static_cast<double>(distinct.size());
}

// Eight readers, one per worker thread, called one after another after a commit: the first
// rebuilds, the others take its snapshot.
void BM_EightReadersAfterCommit(benchmark::State& state) {
  const std::string& path = db_path(static_cast<int>(state.range(0)));
  const auto store = orvik::open_zone_store(path);
  std::vector<orvik::StoreReader> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back(store);
  Editor editor(path);
  double built = 0;
  std::vector<std::shared_ptr<const ZoneSnapshot>> seen;
  for (auto _ : state) {
    state.PauseTiming();
    editor.edit();
    seen.clear();
    state.ResumeTiming();
    for (auto& reader : readers) {
      auto snapshot = reader.current(milliseconds(5000));
      if (!snapshot) return state.SkipWithError("read failed");
      seen.push_back(*snapshot);
    }
    state.PauseTiming();
    built += builds(seen);
    seen.clear();  // the old snapshots are freed by the readers, not here
    state.ResumeTiming();
  }
  state.counters["builds_per_commit"] =
      benchmark::Counter(built, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EightReadersAfterCommit)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The same on eight threads at once, as the server's loops call it: the time from the commit until
// every reader has a snapshot holding it. With a wait of 0 a reader that meets a rebuild in
// progress is told busy (the query takes the slow path) and calls again.
void BM_EightThreadsAfterCommit(benchmark::State& state) {
  constexpr std::ptrdiff_t kThreads = 8;
  const std::string& path = db_path(static_cast<int>(state.range(0)));
  const milliseconds wait(state.range(1));
  const auto store = orvik::open_zone_store(path);
  Editor editor(path);
  std::vector<std::shared_ptr<const ZoneSnapshot>> seen(kThreads);
  std::atomic<long> busy{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  // Thread 0 is this one; the others wait at `start` for each commit.
  std::barrier start(kThreads);
  std::barrier done(kThreads);
  const auto call = [&](orvik::StoreReader& reader, std::size_t i) {
    for (int attempt = 0; attempt < 1'000'000; ++attempt) {
      auto snapshot = reader.current(wait);
      if (snapshot) {
        seen[i] = std::move(*snapshot);
        return;
      }
      if (!orvik::is_busy(snapshot.error())) break;
      ++busy;
      std::this_thread::yield();
    }
    failed = true;
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < static_cast<std::size_t>(kThreads); ++i) {
    threads.emplace_back([&, i] {
      orvik::StoreReader reader(store);
      while (true) {
        start.arrive_and_wait();
        if (stop) return;
        call(reader, i);
        done.arrive_and_wait();
      }
    });
  }
  orvik::StoreReader reader(store);
  double built = 0;
  for (auto _ : state) {
    state.PauseTiming();
    editor.edit();
    state.ResumeTiming();
    start.arrive_and_wait();
    call(reader, 0);
    done.arrive_and_wait();
    state.PauseTiming();
    built += builds(seen);
    for (auto& s : seen) s.reset();  // the old snapshots are freed by the readers, not here
    state.ResumeTiming();
  }
  stop = true;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  if (failed) state.SkipWithError("read failed");
  state.counters["builds_per_commit"] =
      benchmark::Counter(built, benchmark::Counter::kAvgIterations);
  state.counters["busy_per_commit"] =
      benchmark::Counter(static_cast<double>(busy.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EightThreadsAfterCommit)
    ->ArgNames({"rows", "wait_ms"})
    ->Args({100'000, 5000})
    ->Args({100'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What every query pays when nothing changed: a stat of the file and PRAGMA data_version.
void BM_CurrentNoChange(benchmark::State& state) {
  orvik::StoreReader reader(orvik::open_zone_store(db_path(100'000)));
  if (!reader.current(milliseconds(5000))) return state.SkipWithError("read failed");
  for (auto _ : state) {
    auto snapshot = reader.current(milliseconds(0));
    if (!snapshot) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_CurrentNoChange)->Unit(benchmark::kMicrosecond);

// The lookups a query makes in the snapshot: its records, whether the name exists, its zone.
void BM_SnapshotLookups(benchmark::State& state) {
  const auto snapshot = ZoneSnapshot::from_rows(make_rows(100'000));
  const std::string hit = orvik::fold_name("host500.zone42.example");
  const std::string miss = "nohost.zone42.example";
  for (auto _ : state) {
    benchmark::DoNotOptimize(snapshot->records(hit));
    benchmark::DoNotOptimize(snapshot->records(miss));
    benchmark::DoNotOptimize(snapshot->exists(miss));
    benchmark::DoNotOptimize(snapshot->closest_zone(miss));
  }
}
BENCHMARK(BM_SnapshotLookups)->Unit(benchmark::kNanosecond);

}  // namespace
