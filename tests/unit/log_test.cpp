#include "log/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvik {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_); }
  void TearDown() override { log::init("off", log::Style::Never, sink_); }

  // Writes one record per target and level and returns which came out.
  std::string written(std::string_view filter) {
    out_.str("");
    log::init(filter, log::Style::Never, sink_);
    std::string seen;
    for (auto target : {log::kMain, log::kHandlers, log::kDns}) {
      log::debug(target, "d");
      log::info(target, "i");
      log::error(target, "e");
    }
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      const auto close = line.find("] ");
      const auto target = line.substr(35, close - 35);
      seen += (target == log::kMain ? "M" : target == log::kHandlers ? "H" : "D");
      seen += line.substr(close + 2);
      seen += ' ';
    }
    return seen;
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Points standard error at an unnamed temporary file for the test's lifetime, so that the
// writer thread's real output can be read back.
class StderrToFile {
 public:
  StderrToFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrToFile() {
    log::flush();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  std::string contents() const {
    struct stat st {};
    ::fstat(::fileno(file_), &st);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    const auto n = ::pread(::fileno(file_), data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
  }

 private:
  std::FILE* file_;
  int saved_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Seconds and microseconds since the epoch of an RFC 3339 UTC stamp with microseconds.
std::chrono::microseconds parse_stamp(const std::string& stamp) {
  std::tm tm{};
  int micros = 0;
  std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::seconds(timegm(&tm)) + std::chrono::microseconds(micros);
}

std::chrono::microseconds now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
}

TEST_F(LogTest, LineFormat) {
  log::init("info", log::Style::Never, sink_);
  log::info(log::kHandlers, "UDP DNS server listening on {}", "127.0.0.1:5353");
  log::warn(log::kMain, "two\nlines");
  const std::string out = out_.str();
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z INFO  orvik_dns_server::handlers\] )"
      R"(UDP DNS server listening on 127\.0\.0\.1:5353\n)"
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z WARN  orvik_dns_server\] two\n    lines\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// The line each query logs is made without the formatter; it must read as the formatter's.
TEST_F(LogTest, NamedLineReadsAsTheFormattedOne) {
  struct Case {
    std::string_view why;
    std::string_view name;
  };
  const Case cases[] = {
      {"plain", "www.example.com"},
      {"root", ""},
      {"space and control bytes", std::string_view("a b\x01.ex", 8)},
      {"UTF-8 and a stray byte", "b\xc3\xa9\xff.ex"},
  };
  for (const auto style : {log::Style::Never, log::Style::Always}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      log::init("info", style, sink_);
      out_.str("");
      log::info(log::kHandlers, "{}{}", "Processing query for domain: ", log::Name{c.name});
      log::write_named(log::kHandlers, log::Level::Info, "Processing query for domain: ", c.name);
      const auto lines = split_lines(out_.str());
      ASSERT_EQ(lines.size(), 2u);
      // Past the time stamps, which differ.
      EXPECT_EQ(lines[0].substr(lines[0].find("Z ")), lines[1].substr(lines[1].find("Z ")));
    }
  }
}

// The same through the writer thread, and a filter's pattern sees the name as part of the
// message, though the line is put together without joining them first.
TEST_F(LogTest, NamedLineOnStandardErrorAndUnderAPattern) {
  struct Case {
    std::string_view filter;
    std::string_view name;
    bool shown;
  };
  const Case cases[] = {
      {"info", "www.example.com", true},
      {"info", std::string_view("a b\x01.ex", 8), true},
      {"info/domain: www\\.ex", "www.example.com", true},
      {"info/domain: www\\.ex", "mail.example.com", false},
      {"info/^Processing query for domain: a\\\\032b", std::string_view("a b\x01.ex", 8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string out;
    {
      const StderrToFile capture;
      log::init(c.filter, log::Style::Never);
      log::write_named(log::kHandlers, log::Level::Info, "Processing query for domain: ", c.name);
      log::flush();
      out = capture.contents();
    }
    if (!c.shown) {
      EXPECT_EQ(out, "");
      continue;
    }
    const auto stamp = out.substr(1, 27);
    EXPECT_EQ(out, log::format_line(stamp, log::Level::Info, log::kHandlers,
                                    "Processing query for domain: " + log::printable_name(c.name),
                                    false));
  }
}

TEST_F(LogTest, ColourWrapsLevelAndDimsBrackets) {
  const auto plain = log::format_line("T", log::Level::Error, "t", "m", false);
  EXPECT_EQ(plain, "[T ERROR t] m\n");
  const auto coloured = log::format_line("T", log::Level::Error, "t", "m", true);
  EXPECT_EQ(coloured, "\x1b[2m[\x1b[0mT \x1b[31mERROR\x1b[0m t\x1b[2m]\x1b[0m m\n");
}

TEST_F(LogTest, FilterDirectives) {
  struct Case {
    std::string_view filter;
    std::string expected;
  };
  const Case cases[] = {
      {"info", "Mi Me Hi He Di De "},
      {"error", "Me He De "},
      {"debug", "Md Mi Me Hd Hi He Dd Di De "},
      {"warn,orvik_dns_server::handlers=debug", "Me Hd Hi He De "},
      // The longest matching prefix wins over the shorter one.
      {"orvik_dns_server=error,orvik_dns_server::dns=info", "Me He Di De "},
      {"orvik_dns_server::dns", "Dd Di De "},
      {"info/^e$", "Me He De "},
      {"off", ""},
      {"orvik_dns_server=verbose", "Me He De "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(written(c.filter), c.expected);
  }
}

// The target constants take a shortcut through the filter; the same text from elsewhere must
// be judged alike.
TEST_F(LogTest, TargetTextFiltersLikeTheConstant) {
  const std::string_view filters[] = {
      "info",
      "warn,orvik_dns_server::handlers=debug",
      "orvik_dns_server=error,orvik_dns_server::dns=trace",
      "orvik_dns_server::cache=debug",
      "debug,orvik_dns_server::db=off",
  };
  const log::Level levels[] = {log::Level::Off,  log::Level::Error, log::Level::Warn,
                               log::Level::Info, log::Level::Debug, log::Level::Trace};
  for (auto filter : filters) {
    log::init(filter, log::Style::Never, sink_);
    for (auto target :
         {log::kMain, log::kConfig, log::kHandlers, log::kDns, log::kCache, log::kDb}) {
      const std::string copy(target);
      for (auto level : levels) {
        SCOPED_TRACE(fmt::format("{} {} {}", filter, target, static_cast<int>(level)));
        EXPECT_EQ(log::enabled(target, level), log::enabled(copy, level));
      }
    }
  }
}

// What reaches standard error through the writer thread is byte for byte the documented line.
TEST_F(LogTest, StandardErrorLinesMatchFormatLine) {
  for (const auto style : {log::Style::Never, log::Style::Always}) {
    const bool colour = style == log::Style::Always;
    SCOPED_TRACE(colour);
    std::string out;
    {
      const StderrToFile capture;
      log::init("info", style);
      log::warn(log::kDns, "first {}\nsecond", 1);
      log::flush();
      out = capture.contents();
    }
    // After "[", dimmed when coloured.
    const auto stamp = out.substr(colour ? 9 : 1, 27);
    EXPECT_EQ(out, log::format_line(stamp, log::Level::Warn, log::kDns, "first 1\nsecond", colour));
  }
}

// The date part of the stamp is cached per second; a line in the next second must not reuse it.
// A second line right after the first reuses the thread's reading of the wall clock.
TEST_F(LogTest, TimeStampsFollowTheClockAcrossSeconds) {
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> bounds;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const auto before = now_micros();
      log::info(log::kMain, "tick {}.{}", i, j);
      bounds.emplace_back(before, now_micros());
    }
    if (i == 1) break;
    const auto next = std::chrono::time_point<std::chrono::system_clock>(
        std::chrono::duration_cast<std::chrono::seconds>(now_micros()) + std::chrono::seconds(1));
    std::this_thread::sleep_until(next + std::chrono::milliseconds(1));
  }
  log::flush();
  const auto lines = split_lines(capture.contents());
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto at = parse_stamp(lines[i].substr(1, 27));
    EXPECT_LE(bounds[i].first, at) << lines[i];
    EXPECT_LE(at, bounds[i].second) << lines[i];
  }
}

// Every thread's lines are whole and in its order, and flush() writes them while their threads
// still run, so from buffers that no thread exit handed over.
TEST_F(LogTest, ConcurrentLinesStayWholeInOrderAndComplete) {
  constexpr int kThreads = 16;
  constexpr int kLines = 3000;
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  std::latch logged(kThreads);
  std::latch checked(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &logged, &checked] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that lines straddle every buffer boundary.
        log::info(log::kHandlers, "thread {} line {} {}", t, i,
                  std::string((i * 7 + t) % 300, 'x'));
      }
      logged.count_down();
      checked.wait();
    });
  }
  logged.wait();
  log::flush();
  const std::string out = capture.contents();
  checked.count_down();
  for (auto& th : threads) th.join();

  const std::regex shape(
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z INFO  orvik_dns_server::handlers\] )"
      R"(thread (\d+) line (\d+) (x*))");
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& line : split_lines(out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << line;
    EXPECT_EQ(m[3].length(), (i * 7 + t) % 300) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// Lines come out in the order they were logged, whichever threads logged them: a test or an
// operator reads "after this line" as "logged after it". Each thread hands over to the next.
TEST_F(LogTest, LinesOfDifferentThreadsKeepTheOrderTheyWereLoggedIn) {
  constexpr int kThreads = 6;
  constexpr int kTurns = 300;
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  std::atomic<int> turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &turn] {
      for (int i = t; i < kThreads * kTurns; i += kThreads) {
        while (turn.load() != i) std::this_thread::yield();
        log::info(log::kMain, "step {}", i);
        turn.store(i + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  log::flush();
  int expected = 0;
  for (const auto& line : split_lines(capture.contents())) {
    EXPECT_TRUE(line.ends_with("] step " + std::to_string(expected))) << line;
    ++expected;
  }
  EXPECT_EQ(expected, kThreads * kTurns);
}

// Lost wake-ups hide where the writer goes to sleep while loggers come and go: threads log in
// bursts with pauses in between, so the writer keeps falling idle, while it is held up at random
// in the narrowest point of its round. Once the loggers stop, every line must appear without a
// flush (a flush would wake the writer and hide the fault), within a bounded wait.
TEST_F(LogTest, StressedWriterLosesNoLineAndLeavesNoneQueued) {
  constexpr int kThreads = 12;
  static constexpr int kLines = 1500;
  static constexpr int kLone = 4;
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  static std::atomic<unsigned> rounds{0};
  log::detail::set_round_hook([] {
    // A cheap mix of the round number picks how the writer is descheduled this time.
    const unsigned r = (rounds.fetch_add(1) * 2654435761u) >> 24;
    if (r % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 700));
    if (r % 4 == 1) std::this_thread::yield();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      unsigned seed = static_cast<unsigned>(t) * 7919u + 1;
      const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
      for (int i = 0; i < kLines;) {
        for (unsigned burst = 1 + next() % 40; burst > 0 && i < kLines; --burst, ++i) {
          log::info(log::kDns, "stress {} {}", t, i);
        }
        // Now and then long enough for the writer to find nothing and sleep.
        const unsigned pause = next() % 8;
        if (pause == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (pause == 1) std::this_thread::sleep_for(std::chrono::microseconds(next() % 2000));
        if (pause == 2) std::this_thread::yield();
      }
      // Lone last lines, each while the writer may be asleep.
      for (int i = kLines; i < kLines + kLone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 3 * t));
        log::info(log::kDns, "stress {} {}", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::size_t expected = std::size_t{kThreads} * (kLines + kLone);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string out = capture.contents();
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = capture.contents();
  }
  log::detail::set_round_hook(nullptr);

  std::vector<int> next(kThreads, 0);
  std::size_t total = 0;
  for (const auto& line : split_lines(out)) {
    int t = -1;
    int i = -1;
    const auto message = line.substr(line.find("] ") + 2);
    ASSERT_EQ(std::sscanf(message.c_str(), "stress %d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, expected) << "lines still queued 5 s after the last was logged";
}

// Logs from a thread's exit, after the logger's own per-thread state is gone (it was made later).
struct LogsAtThreadExit {
  int thread = -1;
  ~LogsAtThreadExit() {
    if (thread >= 0) log::info(log::kMain, "{} last", thread);
  }
};

// A thread's buffer outlives the thread until the writer took it; a line logged even later, by a
// thread-local destructor, still comes after the thread's earlier ones.
TEST_F(LogTest, ThreadsThatExitRightAfterLoggingLoseNothing) {
  constexpr int kThreads = 50;
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      thread_local LogsAtThreadExit tail;
      tail.thread = t;
      log::info(log::kMain, "{} first", t);
      log::info(log::kMain, "{} second", t);
    });
  }
  for (auto& th : threads) th.join();
  log::flush();

  std::vector<std::vector<std::string>> seen(kThreads);
  for (const auto& line : split_lines(capture.contents())) {
    int t = -1;
    char word[16] = {};
    const auto message = line.substr(line.find("] ") + 2);
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %15s", &t, word), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    seen[t].emplace_back(word);
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], (std::vector<std::string>{"first", "second", "last"})) << t;
  }
}

// Operators tail the log: an idle server's last line must not wait for more lines or a flush,
// whether its thread has exited or sleeps on.
TEST_F(LogTest, LoneLineAppearsWithoutFlush) {
  for (const bool exits : {true, false}) {
    SCOPED_TRACE(exits);
    const StderrToFile capture;
    log::init("info", log::Style::Never);
    std::latch done(1);
    std::thread thread([exits, &done] {
      log::info(log::kMain, "alone");
      if (!exits) done.wait();
    });
    if (exits) thread.join();
    std::string out;
    for (int i = 0; i < 200 && out.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = capture.contents();
    }
    done.count_down();
    if (thread.joinable()) thread.join();
    EXPECT_NE(out.find("] alone\n"), std::string::npos) << out;
  }
}

// A line numbered just as a round begins is held back to the next round, which then writes only
// that line and lets the writer sleep. The next line logged must still wake it.
TEST_F(LogTest, LineAfterARoundOfHeldLinesAppearsWithoutFlush) {
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  static std::atomic<bool> armed;
  armed = true;
  log::detail::set_round_hook([] {
    if (armed.exchange(false)) std::thread([] { log::info(log::kMain, "numbered late"); }).join();
  });
  auto wait_for = [&](std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (capture.contents().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  log::info(log::kMain, "first");
  EXPECT_TRUE(wait_for("] numbered late\n")) << capture.contents();
  // Long enough for the round that writes the held line and for the writer to fall asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  log::info(log::kMain, "after");
  EXPECT_TRUE(wait_for("] after\n")) << capture.contents();
  log::detail::set_round_hook(nullptr);
}

// After shutdown every thread writes at once: one that logged before, one new, and this one.
TEST_F(LogTest, AfterShutdownLinesAreWrittenAtOnce) {
  const StderrToFile capture;
  log::init("info", log::Style::Never);
  std::latch logged(1);
  std::latch stopped(1);
  std::thread old_thread([&logged, &stopped] {
    log::info(log::kMain, "old before");
    logged.count_down();
    stopped.wait();
    log::info(log::kMain, "old after");
  });
  log::info(log::kMain, "main before");
  logged.wait();
  log::shutdown();
  EXPECT_NE(capture.contents().find("] main before\n"), std::string::npos);
  stopped.count_down();
  old_thread.join();
  log::info(log::kMain, "main after");
  std::thread([] { log::info(log::kMain, "new after"); }).join();
  log::shutdown();
  const auto lines = split_lines(capture.contents());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].ends_with("] old after")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("] main after")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with("] new after")) << lines[4];
}

// Matches text in which every one of the patterns (ECMAScript) is found.
class ContainsAll final : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit ContainsAll(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    for (const auto& p : patterns_) {
      if (!std::regex_search(text, std::regex(p))) return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "contains";
    for (const auto& p : patterns_) *os << " /" << p << "/";
  }

 private:
  std::vector<std::string> patterns_;
};

// Logs from a static destructor.
struct LogsAtProcessExit {
  const char* text;
  ~LogsAtProcessExit() { log::info(log::kMain, "{}", text); }
};

// At exit the writer writes what is still buffered, also by a thread that never returns; static
// destructors that run before and after it stops still get their lines written, in order.
TEST_F(LogTest, ProcessExitWritesEveryLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Made before init() registers its exit handler, so destroyed after it ran.
        static const LogsAtProcessExit after{"after shutdown"};
        log::init("info", log::Style::Never);
        static const LogsAtProcessExit before{"before shutdown"};
        std::latch logged(1);
        std::thread([&logged] {
          log::info(log::kMain, "from a thread that never returns");
          logged.count_down();
          while (true) ::pause();
        }).detach();
        logged.wait();
        log::info(log::kMain, "last line of main");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::MakeMatcher(new ContainsAll({
          R"(\] from a thread that never returns\n)",
          R"(\] last line of main\n[^]*\] before shutdown\n[^]*\] after shutdown\n)",
      })));
}

// A reader slower than the producers holds them back; nothing is dropped meanwhile.
TEST_F(LogTest, SlowReaderLosesNoLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 12000;  // about 5 MB a thread, more than may wait in its buffer
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  std::string received;
  std::thread reader([&] {
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });

  log::init("info", log::Style::Never);
  std::vector<std::thread> threads;
  const std::string padding(400, 'p');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) log::info(log::kDns, "{} {} {}", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();
  log::flush();
  // The last write end closes: the reader sees the end.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& line : split_lines(received)) {
    const auto message = line.substr(line.find("] ") + 2);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]);
    EXPECT_TRUE(message.ends_with(padding));
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// journald takes the priority from the start of each line it reads, and makes each line a
// record: a message's following lines carry the priority too, or they would read as Info.
TEST_F(LogTest, JournalLinesStartWithTheirPriority) {
  struct Case {
    log::Level level;
    std::string_view message;
    std::string_view expected;
  };
  const Case cases[] = {
      {log::Level::Error, "m", "<3>[T ERROR t] m\n"},
      {log::Level::Warn, "m", "<4>[T WARN  t] m\n"},
      {log::Level::Info, "m", "<6>[T INFO  t] m\n"},
      {log::Level::Debug, "m", "<7>[T DEBUG t] m\n"},
      {log::Level::Trace, "m", "<7>[T TRACE t] m\n"},
      {log::Level::Error, "first\nsecond\nthird",
       "<3>[T ERROR t] first\n<3>    second\n<3>    third\n"},
      {log::Level::Warn, "ends\n", "<4>[T WARN  t] ends\n<4>    \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(log::format_line("T", c.level, "t", c.message, false, true), c.expected);
  }
  // Not in journal mode: the lines as they always were.
  EXPECT_EQ(log::format_line("T", log::Level::Error, "t", "a\nb", false, false),
            "[T ERROR t] a\n    b\n");
}

// Every way a line is written gives the same journal line: the sink, the writer thread, the
// per-query line made without the formatter (and its joined form under a pattern).
TEST_F(LogTest, JournalStyleOnEveryPath) {
  log::init("debug", log::Style::Journal, sink_);
  log::warn(log::kDns, "two\nlines");
  log::debug(log::kHandlers, "d");
  const auto lines = split_lines(out_.str());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("<4>[")) << lines[0];
  EXPECT_EQ(lines[1], "<4>    lines");
  EXPECT_TRUE(lines[2].starts_with("<7>[")) << lines[2];

  for (const std::string_view filter : {"info", "info/Processing"}) {
    SCOPED_TRACE(filter);
    std::string out;
    {
      const StderrToFile capture;
      log::init(filter, log::Style::Journal);
      log::write_named(log::kHandlers, log::Level::Info,
                       "Processing query for domain: ", "www.example.com",
                       " A udp 127.0.0.1:40000");
      log::error(log::kConfig, "bad\nvalue");
      log::flush();
      out = capture.contents();
    }
    ASSERT_GT(out.size(), 31u);
    const auto stamp = out.substr(4, 27);
    EXPECT_EQ(out,
              log::format_line(stamp, log::Level::Info, log::kHandlers,
                               "Processing query for domain: www.example.com A udp 127.0.0.1:40000",
                               false, true) +
                  (filter == "info"
                       ? log::format_line(out.substr(out.find("\n<3>[") + 5, 27), log::Level::Error,
                                          log::kConfig, "bad\nvalue", false, true)
                       : ""));
  }
}

// JOURNAL_STREAM names the stream systemd connected; a descriptor pointed elsewhere (a file the
// service's child opened, a pipe) must not take the journal's form.
TEST(JournalStream, MatchesOnlyTheNamedFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto dev = static_cast<unsigned long long>(st.st_dev);
  const auto ino = static_cast<unsigned long long>(st.st_ino);
  struct Case {
    std::string why;
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {"the file's device and inode", fmt::format("{}:{}", dev, ino), true},
      {"another inode", fmt::format("{}:{}", dev, ino + 1), false},
      {"another device", fmt::format("{}:{}", dev + 1, ino), false},
      {"the two swapped", fmt::format("{}:{}", ino, dev), dev == ino},
      {"empty", "", false},
      {"no inode", fmt::format("{}:", dev), false},
      {"no device", fmt::format(":{}", ino), false},
      {"no colon", fmt::format("{}", dev), false},
      {"a third field", fmt::format("{}:{}:1", dev, ino), false},
      {"a sign", fmt::format("+{}:{}", dev, ino), false},
      {"a space", fmt::format("{}: {}", dev, ino), false},
      {"trailing text", fmt::format("{}:{}x", dev, ino), false},
      {"too large", "99999999999999999999999:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + ": " + c.value);
    EXPECT_EQ(log::stream_is_journal(c.value.c_str(), fd), c.matches);
  }
  EXPECT_FALSE(log::stream_is_journal(nullptr, fd));
  const std::string own = fmt::format("{}:{}", dev, ino);
  EXPECT_FALSE(log::stream_is_journal(own.c_str(), -1));
  std::fclose(file);
}

// The advice for a service's journal: lifecycle lines without the per-query ones.
TEST_F(LogTest, LifecycleTargetKeepsItsLinesUnderAWarnFilter) {
  struct Case {
    std::string_view filter;
    bool lifecycle_info;
    bool handlers_info;
    bool main_info;
  };
  const Case cases[] = {
      {"warn,orvik_dns_server::lifecycle=info", true, false, false},
      {"info,orvik_dns_server::handlers=warn", true, false, true},
      {"warn,orvik_dns_server=info", true, true, true},
      {"info,orvik_dns_server::lifecycle=off", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    log::init(c.filter, log::Style::Never, sink_);
    EXPECT_EQ(log::enabled(log::kLifecycle, log::Level::Info), c.lifecycle_info);
    EXPECT_EQ(log::enabled(std::string(log::kLifecycle), log::Level::Info), c.lifecycle_info);
    EXPECT_EQ(log::enabled(log::kHandlers, log::Level::Info), c.handlers_info);
    EXPECT_EQ(log::enabled(log::kMain, log::Level::Info), c.main_info);
  }
  EXPECT_TRUE(log::filter_notes("warn,orvik_dns_server::lifecycle=info").empty());
  EXPECT_TRUE(log::filter_notes("orvik_dns_server::xfr=debug").empty());
}

}  // namespace
}  // namespace orvik
