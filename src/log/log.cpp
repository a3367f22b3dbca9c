#include "log/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/text.hpp"

namespace orvik::log {

namespace {

// A thread's buffer this large is collected at once instead of at the next round.
constexpr std::size_t kEagerBytes = 64 * 1024;
// A thread waits for the writer beyond this, so that a slow standard error cannot eat memory: at
// most about twice this per thread is ever held (its buffer and the batch being written).
constexpr std::size_t kMaxThreadBytes = 1024 * 1024;
// Room a fresh buffer starts with, and the most a written batch buffer keeps for reuse.
constexpr std::size_t kStartBytes = 16 * 1024;
constexpr std::size_t kKeepBytes = 256 * 1024;
// How long the writer lets lines gather between rounds; bounds how late a line appears.
constexpr auto kBatchDelay = std::chrono::milliseconds(10);
// How far past a buffer's end its next line's room is fetched: about one line.
constexpr std::size_t kPrefetchAhead = 128;

constexpr std::array kKnownTargets = {kMain,  kConfig, kHandlers, kDns,
                                      kCache, kDb,     kXfr,      kLifecycle};

struct Directive {
  std::string prefix;  // empty: every target
  Level level;
};

struct Filter {
  std::vector<Directive> directives;  // longest prefix first
  std::optional<std::regex> pattern;
  // Shortcuts for enabled(): no target passes a level above `most`, every target passes `least`
  // and below (-1 without a catch-all directive), and the known targets' levels are looked up.
  int most = 0;
  int least = -1;
  std::array<int, kKnownTargets.size()> known{};
  bool colour = false;
  bool journal = false;                       // each line starts with its syslog priority
  std::shared_ptr<spdlog::sinks::sink> sink;  // set: lines bypass the writer thread
  bool active = false;                        // init() has run

  Filter() { known.fill(-1); }
};

// Lines of one thread that the writer has not taken yet. Only the owner appends and only the
// writer takes, a whole buffer at a time, so the mutex is hardly ever contended.
struct ThreadLines {
  std::mutex mutex;
  std::condition_variable room;  // the owner waits here while the buffer is full
  std::vector<char> lines;
  // Each line's place in the order of all threads' lines, and where it ends in `lines`.
  std::vector<std::pair<std::uint64_t, std::size_t>> marks;
  bool closed = false;  // no writer runs: the owner writes its lines itself
  bool orphan = false;  // the owner has exited: the writer frees this once it took the lines
};

// The writer thread and the buffers it collects. Locks are taken in the order `out`,
// `registry_mutex`, a buffer's mutex, `mutex`.
struct Writer {
  // Held for every write to standard error, so that lines stay whole.
  std::mutex out;

  std::mutex registry_mutex;
  std::vector<ThreadLines*> registry;
  bool accepting = false;  // buffers registered now are open

  std::mutex mutex;
  std::condition_variable work;  // the writer waits here
  std::condition_variable done;  // flushers wait here
  std::uint64_t started = 0;     // collection rounds begun
  std::uint64_t finished = 0;    // of those, rounds whose lines are written
  unsigned flushers = 0;
  bool wake = false;     // a buffer got its first line while the writer was idle
  bool hurry = false;    // a buffer is large: collect without waiting for the round
  bool running = false;  // the writer thread takes lines
  bool stop = false;
  std::thread thread;
  // Whether a buffer's first line must wake the writer; read by producers only then.
  std::atomic<bool> idle{false};
};

// A line's place in the order of all threads' lines: the monotonic clock, read under the line's
// buffer mutex, so that every line stamped below a value the writer read is in its buffer once
// the writer holds that buffer's mutex (a stamp read after that is no lower). A shared counter
// would do the same, but every loop's every line would pull its cache line to its own core.
// In ns; the line's time stamp is worked out from it, so that one clock read serves both.
std::uint64_t order_stamp() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::atomic<void (*)()> g_round_hook{nullptr};

// Neither is ever destroyed: static destructors and exiting threads may still log.
Filter& filter() {
  static Filter& f = *new Filter;
  return f;
}
Writer& writer() {
  static Writer& w = *new Writer;
  return w;
}

constexpr std::int64_t kNeverRead = INT64_MIN;
// How long a thread uses one reading of the wall clock's offset from the monotonic one. The two
// run at one rate (NTP slews both); only a step of the wall clock moves the offset, and lines
// show it this much later at most.
constexpr std::int64_t kOffsetNanos = 100'000'000;

// Per-thread formatting space, so that the steady state allocates nothing.
struct Scratch {
  fmt::memory_buffer message;
  fmt::memory_buffer line;
  std::int64_t second = -1;
  std::array<char, 19> date{};  // "YYYY-MM-DDTHH:MM:SS" of `second`
  // The wall clock less the monotonic one, as last read (ns), and the order stamp it was read at.
  std::int64_t wall_offset = 0;
  std::int64_t offset_read = kNeverRead;
  bool busy = false;             // a formatter of this thread's line is logging itself
  ThreadLines* lines = nullptr;  // registered on the thread's first line
  ~Scratch();
};
// Trivially destructible, so still readable while the thread's other objects are destroyed.
thread_local bool t_scratch_gone = false;
thread_local Scratch t_scratch;

// Hands what the exiting thread has not had written to the writer, which frees the buffer.
void release(ThreadLines* b) {
  Writer& w = writer();
  const std::lock_guard registry(w.registry_mutex);
  {
    const std::lock_guard lock(b->mutex);
    if (!b->lines.empty()) {
      b->orphan = true;
      return;
    }
  }
  std::erase(w.registry, b);
  delete b;
}

Scratch::~Scratch() {
  t_scratch_gone = true;
  if (lines != nullptr) release(lines);
}

class ScratchLease {
 public:
  ScratchLease() {
    if (!t_scratch_gone && !t_scratch.busy) {
      scratch_ = &t_scratch;
      scratch_->busy = true;
    }
  }
  ~ScratchLease() {
    if (scratch_ != nullptr) scratch_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* get() const { return scratch_; }

 private:
  Scratch* scratch_ = nullptr;
};

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "     ";
}

// The syslog priority (RFC 5424 6.2.1) journald takes from the start of a line (sd-daemon(3)).
std::string_view priority_prefix(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      return "<7>";
    case Level::Off:
      break;
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::debug:
      return Level::Debug;
    default:
      return Level::Trace;
  }
}

template <typename Buffer>
void append(Buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

char* put(char* at, std::string_view s) {
  return std::copy(s.begin(), s.end(), at);
}

bool one_line(std::string_view text) {
  return text.find('\n') == std::string_view::npos;
}

// A line without colour whose message (`message`, `tail` and `suffix`, so that callers need not
// join them first) has no line break: its size, and the line written at `at`.
constexpr std::size_t plain_size(std::string_view prefix, std::string_view time_stamp,
                                 std::string_view target, std::string_view message,
                                 std::string_view tail = {}, std::string_view suffix = {}) {
  return prefix.size() + time_stamp.size() + 5 + target.size() + message.size() + tail.size() +
         suffix.size() + 6;
}

// `stamp_later`: the time stamp's room is left as it is, to be written afterwards.
void put_plain_line(char* at, std::string_view prefix, std::string_view time_stamp,
                    bool stamp_later, Level level, std::string_view target,
                    std::string_view message, std::string_view tail = {},
                    std::string_view suffix = {}) {
  const std::string_view level_text = level_name(level);
  at = put(at, prefix);
  *at++ = '[';
  at = stamp_later ? at + time_stamp.size() : put(at, time_stamp);
  *at++ = ' ';
  // Every level name is five characters: a copy of known size needs no call.
  std::memcpy(at, level_text.data(), 5);
  at += 5;
  *at++ = ' ';
  at = put(at, target);
  *at++ = ']';
  *at++ = ' ';
  at = put(at, message);
  at = put(at, tail);
  at = put(at, suffix);
  *at = '\n';
}

template <typename Buffer>
void append_plain_line(Buffer& out, std::string_view prefix, std::string_view time_stamp,
                       Level level, std::string_view target, std::string_view message) {
  const std::size_t start = out.size();
  out.resize(start + plain_size(prefix, time_stamp, target, message));
  put_plain_line(out.data() + start, prefix, time_stamp, false, level, target, message);
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Where a line's time stamp starts: after the priority and "[", in colour inside the dim and
// reset codes.
constexpr std::size_t stamp_offset(bool colour, bool journal) {
  return (journal ? 3 : 0) + (colour ? kDim.size() + 1 + kReset.size() : 1);
}

template <typename Buffer>
void append_line(Buffer& out, std::string_view time_stamp, Level level, std::string_view target,
                 std::string_view message, bool colour, bool journal) {
  const std::string_view prefix = journal ? priority_prefix(level) : "";
  if (!colour && one_line(message)) {
    append_plain_line(out, prefix, time_stamp, level, target, message);
    return;
  }
  const std::string_view dim = colour ? kDim : "";
  const std::string_view reset = colour ? kReset : "";
  append(out, prefix);
  append(out, dim);
  out.push_back('[');
  append(out, reset);
  append(out, time_stamp);
  out.push_back(' ');
  if (colour) append(out, level_colour(level));
  append(out, level_name(level));
  append(out, reset);
  out.push_back(' ');
  append(out, target);
  append(out, dim);
  out.push_back(']');
  append(out, reset);
  out.push_back(' ');
  while (true) {
    const auto newline = message.find('\n');
    if (newline == std::string_view::npos) break;
    append(out, message.substr(0, newline + 1));
    // journald makes each line a record: a continuation keeps the priority of its first line.
    append(out, prefix);
    append(out, "    ");
    message.remove_prefix(newline + 1);
  }
  append(out, message);
  out.push_back('\n');
}

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ": RFC 3339 in UTC with microseconds.
using Stamp = std::array<char, 27>;

void fill_date(std::int64_t second, std::array<char, 19>& date) {
  const auto t = static_cast<std::time_t>(second);
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to_n(date.data(), date.size(), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// `cache` keeps the date of the last second seen, which is all most lines need.
std::string_view time_stamp(std::chrono::system_clock::time_point tp, Scratch* cache, Stamp& out) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(tp.time_since_epoch()).count();
  const std::int64_t second = micros >= 0 ? micros / 1000000 : (micros + 1) / 1000000 - 1;
  auto fraction = static_cast<unsigned>(micros - second * 1000000);
  std::array<char, 19> local{};
  std::array<char, 19>* date = &local;
  if (cache != nullptr) {
    if (cache->second != second) {
      fill_date(second, cache->date);
      cache->second = second;
    }
    date = &cache->date;
  } else {
    fill_date(second, local);
  }
  std::copy(date->begin(), date->end(), out.begin());
  out[19] = '.';
  // Two digits at a time: every line pays for this.
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243"
      "4445464748495051525354555657585960616263646566676869707172737475767778798081828384858687"
      "888990919293949596979899";
  for (std::size_t i = 24; i >= 20; i -= 2) {
    const unsigned pair = fraction % 100;
    fraction /= 100;
    out[i] = kPairs[2 * pair];
    out[i + 1] = kPairs[2 * pair + 1];
  }
  out[26] = 'Z';
  return {out.data(), out.size()};
}

// spdlog's pattern language has no upper-case padded level names and no continuation indent.
class LineFormatter final : public spdlog::formatter {
 public:
  LineFormatter(bool colour, bool journal) : colour_(colour), journal_(journal) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Stamp stamp;
    append_line(dest, time_stamp(msg.time, nullptr, stamp), from_spdlog(msg.level),
                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                std::string_view(msg.payload.data(), msg.payload.size()), colour_, journal_);
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_, journal_);
  }

 private:
  bool colour_;
  bool journal_;
};

// Writes everything unless standard error is gone, in which case nothing could take the lines.
void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking (a shared terminal, say): wait until it drains.
      pollfd p{STDERR_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

void write_out(std::string_view line) {
  const std::lock_guard lock(writer().out);
  write_all(line.data(), line.size());
}

// One thread's lines as the writer took them.
struct Batch {
  std::vector<char> lines;
  std::vector<std::pair<std::uint64_t, std::size_t>> marks;
};

// Takes every buffer's lines into `batches` (the first `n` returned; the rest are spare) and
// frees the buffers of exited threads. Closing, it also closes every buffer.
std::size_t collect(std::vector<Batch>& batches, bool closing) {
  Writer& w = writer();
  std::size_t n = 0;
  const std::lock_guard registry(w.registry_mutex);
  if (closing) w.accepting = false;
  for (std::size_t i = 0; i < w.registry.size();) {
    ThreadLines* b = w.registry[i];
    bool orphan = false;
    {
      const std::lock_guard lock(b->mutex);
      if (!b->lines.empty()) {
        if (n == batches.size()) batches.emplace_back().lines.reserve(kStartBytes);
        const bool full = b->lines.size() >= kMaxThreadBytes;
        b->lines.swap(batches[n].lines);
        b->marks.swap(batches[n].marks);
        ++n;
        if (full) b->room.notify_all();
      }
      if (closing) b->closed = true;
      orphan = b->orphan;
    }
    if (orphan) {
      w.registry[i] = w.registry.back();
      w.registry.pop_back();
      delete b;
    } else {
      ++i;
    }
  }
  return n;
}

// Writes, in the order they were logged, the lines stamped below `below`, and keeps the rest
// in `held` for the next round: those may still have earlier lines of another thread to come.
// Gives whether lines are held.
bool write_batches(std::vector<Batch>& batches, std::size_t n, Batch& held, std::uint64_t below) {
  struct Line {
    std::uint64_t seq;
    const char* data;
    std::size_t size;
  };
  static thread_local std::vector<Line> order;
  static thread_local std::vector<Line> merged;
  static thread_local std::vector<std::size_t> runs;
  static thread_local std::vector<std::size_t> next_runs;
  static thread_local std::vector<char> out;
  order.clear();
  runs.assign(1, 0);
  // Each thread's stamps never decrease, and `held` is kept in order too, so every batch is a
  // sorted run: merging them costs less than sorting all lines. The merge is stable, so lines
  // with one stamp keep the order they came in.
  auto add = [&](const Batch& b) {
    std::size_t start = 0;
    for (const auto& [seq, end] : b.marks) {
      order.push_back({seq, b.lines.data() + start, end - start});
      start = end;
    }
    if (order.size() != runs.back()) runs.push_back(order.size());
  };
  Batch previous;
  previous.lines.swap(held.lines);
  previous.marks.swap(held.marks);
  add(previous);
  for (std::size_t i = 0; i < n; ++i) add(batches[i]);
  const auto by_seq = [](const Line& a, const Line& b) { return a.seq < b.seq; };
  while (runs.size() > 2) {
    merged.resize(order.size());
    next_runs.assign(1, 0);
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
      const auto first = order.begin();
      const std::size_t mid = runs[r + 1];
      const std::size_t last = r + 2 < runs.size() ? runs[r + 2] : mid;
      std::merge(first + static_cast<std::ptrdiff_t>(runs[r]),
                 first + static_cast<std::ptrdiff_t>(mid), first + static_cast<std::ptrdiff_t>(mid),
                 first + static_cast<std::ptrdiff_t>(last),
                 merged.begin() + static_cast<std::ptrdiff_t>(runs[r]), by_seq);
      next_runs.push_back(last);
    }
    order.swap(merged);
    runs.swap(next_runs);
  }
  out.clear();
  for (const Line& l : order) {
    if (l.seq < below) {
      out.insert(out.end(), l.data, l.data + l.size);
    } else {
      held.lines.insert(held.lines.end(), l.data, l.data + l.size);
      held.marks.emplace_back(l.seq, held.lines.size());
    }
  }
  write_all(out.data(), out.size());
  if (out.capacity() > kKeepBytes) std::vector<char>().swap(out);
  for (std::size_t i = 0; i < n; ++i) {
    batches[i].lines.clear();
    batches[i].marks.clear();
    // A burst's buffer goes back to its usual size, since it is handed to a producer next.
    if (batches[i].lines.capacity() > kKeepBytes) {
      std::vector<char>().swap(batches[i].lines);
      batches[i].lines.reserve(kStartBytes);
    }
  }
  return !held.marks.empty();
}

// Collects in rounds about kBatchDelay apart while lines come, and sleeps while none do. Every
// line taken in a round is written before the next round begins.
void run_writer() {
  Writer& w = writer();
  std::vector<Batch> batches;
  Batch held;
  while (true) {
    std::uint64_t round = 0;
    bool closing = false;
    {
      const std::lock_guard lock(w.mutex);
      w.wake = false;
      w.hurry = false;
      closing = w.stop;
      round = ++w.started;
    }
    // A producer that puts a first line in its buffer after this round took that buffer (both
    // under the buffer's mutex) sees the flag and wakes the writer; one that did it before has
    // its line in this round. So an empty round may sleep.
    w.idle.store(true, std::memory_order_relaxed);
    std::unique_lock out(w.out, std::defer_lock);
    // Owners of closed buffers write their own lines from now on, after this round's.
    if (closing) out.lock();
    // Every line stamped below this is in a buffer by the time collect() holds its mutex.
    const std::uint64_t below = closing ? UINT64_MAX : order_stamp();
    if (auto* hook = g_round_hook.load()) hook();
    const std::size_t n = collect(batches, closing);
    bool holding = false;
    if (n > 0 || !held.marks.empty()) {
      // Producers need not wake a writer that comes back for another round anyway; one that
      // wrote only held lines may sleep next, so `idle` must stay set for it.
      if (n > 0) w.idle.store(false, std::memory_order_relaxed);
      if (!out.owns_lock()) out.lock();
      holding = write_batches(batches, n, held, below);
    }
    if (out.owns_lock()) out.unlock();

    std::unique_lock lock(w.mutex);
    w.finished = round;
    if (closing) w.running = false;
    w.done.notify_all();
    if (closing) break;
    if (n == 0 && !holding) {
      w.work.wait(lock, [&] { return w.wake || w.hurry || w.stop || w.flushers > 0; });
      w.idle.store(false, std::memory_order_relaxed);
    }
    w.work.wait_for(lock, kBatchDelay, [&] { return w.hurry || w.stop || w.flushers > 0; });
  }
}

void start_writer() {
  Writer& w = writer();
  {
    const std::lock_guard lock(w.mutex);
    if (w.running || w.thread.joinable()) return;
    // Signals are for the threads that serve; the writer never runs their handlers.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      w.thread = std::thread(run_writer);
      w.running = true;
      pthread_setname_np(w.thread.native_handle(), "orvik-log");
    } catch (const std::system_error&) {
      // No thread to be had: lines are written synchronously instead.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!w.running) return;
  }
  const std::lock_guard registry(w.registry_mutex);
  w.accepting = true;
  for (ThreadLines* b : w.registry) {
    const std::lock_guard lock(b->mutex);
    b->closed = false;
  }
}

void signal_writer(bool Writer::*flag) {
  Writer& w = writer();
  {
    const std::lock_guard lock(w.mutex);
    w.*flag = true;
  }
  w.work.notify_one();
}

// Blocks until the writer has written every line put in a buffer before the call.
void flush_writer() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  if (!w.running) return;
  // The next round to begin takes every buffer after this point.
  const std::uint64_t target = w.started + 1;
  ++w.flushers;
  w.work.notify_one();
  w.done.wait(lock, [&] { return w.finished >= target || !w.running; });
  --w.flushers;
}

// This thread's buffer, registered on first use; none once the thread's storage is destroyed.
ThreadLines* own_lines() {
  if (t_scratch_gone) return nullptr;
  Scratch& s = t_scratch;
  if (s.lines == nullptr) {
    auto* b = new ThreadLines;
    Writer& w = writer();
    const std::lock_guard registry(w.registry_mutex);
    b->closed = !w.accepting;
    w.registry.push_back(b);
    s.lines = b;
  }
  return s.lines;
}

// The wall-clock time of the order stamp `stamp`, from the thread's offset.
std::chrono::system_clock::time_point wall_time(std::uint64_t stamp, Scratch* scratch) {
  using namespace std::chrono;
  if (scratch == nullptr) return system_clock::now();
  const auto mono = static_cast<std::int64_t>(stamp);
  if (scratch->offset_read == kNeverRead || mono - scratch->offset_read > kOffsetNanos) {
    // Read after the stamp: the line's time may come out a few ns late, never before it.
    const auto wall = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    scratch->wall_offset = wall - mono;
    scratch->offset_read = mono;
  }
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(mono + scratch->wall_offset)));
}

// The time stamp of the order stamp `stamp`.
Stamp stamp_text(std::uint64_t stamp, Scratch* scratch) {
  Stamp text;
  (void)time_stamp(wall_time(stamp, scratch), scratch, text);
  return text;
}

// Submits a line of `size` bytes that `fill` writes at the address it is given, all but its time
// stamp, which goes at `stamp_at`. Where the line goes to a buffer, it is written there at once,
// and its time is that of its order stamp: one clock read for both.
template <typename Fill>
void submit(std::size_t size, std::size_t stamp_at, Scratch* scratch, const Fill& fill) {
  const auto write_now = [&] {
    fmt::memory_buffer line;
    line.resize(size);
    fill(line.data());
    const Stamp text = stamp_text(order_stamp(), scratch);
    std::memcpy(line.data() + stamp_at, text.data(), text.size());
    write_out({line.data(), size});
  };
  ThreadLines* b = own_lines();
  if (b == nullptr) {
    // Logged from a destructor at thread or process exit: the thread's earlier lines go first.
    flush_writer();
    write_now();
    return;
  }
  std::unique_lock lock(b->mutex);
  if (b->lines.size() >= kMaxThreadBytes && !b->closed) {
    signal_writer(&Writer::hurry);
    b->room.wait(lock, [&] { return b->lines.size() < kMaxThreadBytes; });
  }
  if (b->closed) {
    lock.unlock();
    write_now();
    return;
  }
  const std::size_t before = b->lines.size();
  const std::uint64_t order = order_stamp();
  // Before the room is made, which may allocate: the wall clock is read right after the stamp.
  const Stamp text = stamp_text(order, scratch);
  b->lines.resize(before + size);
  char* const line = b->lines.data() + before;
  fill(line);
  std::memcpy(line + stamp_at, text.data(), text.size());
  b->marks.emplace_back(order, b->lines.size());
  // The writer read this memory last, on its own core: asking for the next line's room now
  // lets that transfer overlap the work before the next line instead of stalling the unlock.
  if (const std::size_t next = b->lines.size() + kPrefetchAhead; next < b->lines.capacity()) {
    __builtin_prefetch(b->lines.data() + next, 1);
    __builtin_prefetch(b->lines.data() + next + 64, 1);
  }
  lock.unlock();
  // The writer sleeps until some buffer has a line, and collects early when one is large.
  if (before == 0) {
    if (writer().idle.load(std::memory_order_relaxed)) signal_writer(&Writer::wake);
  } else if (before < kEagerBytes && before + size >= kEagerBytes) {
    signal_writer(&Writer::hurry);
  }
}

// `always`: past the filter's pattern too (the level was checked by the caller, or not at all).
void deliver(Scratch* scratch, std::string_view target, Level level, std::string_view message,
             bool always = false, std::string_view tail = {}, std::string_view suffix = {}) {
  const Filter& f = filter();
  if (!f.active) return;
  const bool single = one_line(message);
  // A tail goes straight into a plain line; everything else sees the message whole. (Neither a
  // tail, a name as Name shows it, nor a suffix holds a line break.)
  if ((!tail.empty() || !suffix.empty()) &&
      (f.sink || (!always && f.pattern) || f.colour || !single)) {
    std::string joined(message);
    joined += tail;
    joined += suffix;
    deliver(scratch, target, level, joined, always);
    return;
  }
  if (!always && f.pattern && !std::regex_search(message.begin(), message.end(), *f.pattern)) {
    return;
  }
  if (f.sink) {
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level),
                                 spdlog::string_view_t(message.data(), message.size()));
    f.sink->log(msg);
    f.sink->flush();
    return;
  }
  // Room for the time stamp, written as the line is submitted.
  const Stamp blank{};
  const std::string_view ts(blank.data(), blank.size());
  const std::size_t stamp_at = stamp_offset(f.colour, f.journal);
  if (!f.colour && single) {
    // Written straight into the thread's buffer: no copy made first.
    const std::string_view prefix = f.journal ? priority_prefix(level) : "";
    submit(plain_size(prefix, ts, target, message, tail, suffix), stamp_at, scratch, [&](char* at) {
      put_plain_line(at, prefix, ts, true, level, target, message, tail, suffix);
    });
    return;
  }
  fmt::memory_buffer local;
  fmt::memory_buffer& line = scratch != nullptr ? scratch->line : local;
  line.clear();
  append_line(line, ts, level, target, message, f.colour, f.journal);
  submit(line.size(), stamp_at, scratch,
         [&](char* at) { std::copy(line.data(), line.data() + line.size(), at); });
}

int level_for(const std::vector<Directive>& directives, std::string_view target) {
  for (const auto& d : directives) {
    if (target.starts_with(d.prefix)) return static_cast<int>(d.level);
  }
  return -1;
}

}  // namespace

namespace {

bool plain_byte(unsigned char c) noexcept {
  return c > 0x20 && c < 0x7F;
}

}  // namespace

bool Throttle::due() noexcept {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  auto last = last_.load(std::memory_order_relaxed);
  return now > last && last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

bool is_printable_name(std::string_view text) noexcept {
  // Eight bytes at a time (every query's name passes here): some byte is below 0x21 when the
  // subtraction borrows into a high bit that the byte lacks, above 0x7E when adding one sets
  // a high bit or the byte had one already.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = 0;
  for (; text.size() - i >= 8; i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, text.data() + i, 8);
    const std::uint64_t below = (x - kOnes * 0x21) & ~x;
    const std::uint64_t above = (x + kOnes) | x;
    if (((below | above) & kHigh) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (!plain_byte(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string printable_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain_byte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A whole UTF-8 character above the C1 controls reads back as it is.
    if (c >= 0x80) {
      std::size_t n = 1;
      while (n < 4 && i + n < text.size() &&
             (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
        ++n;
      }
      const std::string_view ch = text.substr(i, n);
      const bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (n > 1 && !c1 && is_valid_utf8(ch)) {
        out += ch;
        i += n;
        continue;
      }
    }
    fmt::format_to(std::back_inserter(out), "\\{:03}", c);
    ++i;
  }
  return out;
}

std::string format_line(std::string_view time_stamp, Level level, std::string_view target,
                        std::string_view message, bool colour, bool journal) {
  fmt::memory_buffer out;
  append_line(out, time_stamp, level, target, message, colour, journal);
  return {out.data(), out.size()};
}

namespace {

bool names_known_target(std::string_view prefix) {
  return std::any_of(kKnownTargets.begin(), kKnownTargets.end(),
                     [&](std::string_view t) { return t.starts_with(prefix); });
}

// The directives and pattern of a filter text, and a note for each part that is not used as
// written (the filter still reads it as the rules say).
Filter parse_filter(std::string_view filter_text, std::vector<std::string>& notes) {
  Filter s;
  std::string_view rest = filter_text;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    try {
      s.pattern.emplace(std::string(rest.substr(slash + 1)));
    } catch (const std::regex_error& e) {
      // An unusable pattern filters nothing, as an unknown directive does.
      s.pattern.reset();
      notes.push_back(
          fmt::format("the regex \"{}\" does not compile ({})", rest.substr(slash + 1), e.what()));
    }
    rest = rest.substr(0, slash);
  }
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        const std::string_view target = trim(piece.substr(0, eq));
        if (auto level = parse_level(trim(piece.substr(eq + 1)))) {
          s.directives.push_back({std::string(target), *level});
          if (!names_known_target(target)) {
            notes.push_back(fmt::format("\"{}\" names no target of this server", piece));
          }
        } else {
          notes.push_back(fmt::format("\"{}\" names no level; the directive is ignored", piece));
        }
      } else if (auto level = parse_level(piece)) {
        s.directives.push_back({"", *level});
      } else {
        s.directives.push_back({std::string(piece), Level::Trace});
        if (!names_known_target(piece)) {
          notes.push_back(
              fmt::format("\"{}\" is neither a level nor a target of this server", piece));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return s;
}

}  // namespace

std::vector<std::string> filter_notes(std::string_view filter_text) {
  std::vector<std::string> notes;
  (void)parse_filter(filter_text, notes);
  return notes;
}

void init(std::string_view filter_text, Style style, std::shared_ptr<spdlog::sinks::sink> sink) {
  // Lines already queued belong to the old set-up. (A sink is flushed after every line.)
  flush_writer();

  std::vector<std::string> notes;
  Filter s = parse_filter(filter_text, notes);
  if (s.directives.empty()) s.directives.push_back({"", Level::Error});
  std::stable_sort(
      s.directives.begin(), s.directives.end(),
      [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });

  s.most = 0;
  for (const auto& d : s.directives) s.most = std::max(s.most, static_cast<int>(d.level));
  if (s.directives.back().prefix.empty()) {
    s.least = s.most;
    for (const auto& d : s.directives) s.least = std::min(s.least, static_cast<int>(d.level));
  }
  for (std::size_t i = 0; i < kKnownTargets.size(); ++i) {
    s.known[i] = level_for(s.directives, kKnownTargets[i]);
  }

  s.active = true;
  s.colour = style == Style::Always;
  if (style == Style::Auto) s.colour = isatty(STDERR_FILENO) == 1;
  s.journal = style == Style::Journal;
  if (sink) {
    sink->set_formatter(std::make_unique<LineFormatter>(s.colour, s.journal));
    sink->set_level(spdlog::level::trace);
    s.sink = std::move(sink);
  }
  filter() = std::move(s);

  start_writer();
  static const bool at_exit = std::atexit([] { shutdown(); }) == 0;
  (void)at_exit;
}

void init_from_env() {
  const char* filter_text = std::getenv("DNS_LOG");
  const char* style_text = std::getenv("DNS_LOG_STYLE");
  Style style = Style::Auto;
  if (style_text != nullptr) {
    const std::string_view v = style_text;
    if (v == "always") style = Style::Always;
    if (v == "never") style = Style::Never;
    if (v == "journal") style = Style::Journal;
  }
  // systemd names the stream it connects to standard error; a descriptor inherited from
  // something started by the service but pointed elsewhere does not match (systemd.exec(5)).
  if (stream_is_journal(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) style = Style::Journal;
  init(filter_text != nullptr ? filter_text : "info", style);
  if (filter_text == nullptr) return;
  // Whatever the filter lets through: a filter that silences everything is most often a typo.
  const ScratchLease lease;
  for (const auto& note : filter_notes(filter_text)) {
    deliver(lease.get(), kConfig, Level::Warn, fmt::format("DNS_LOG=\"{}\": {}", filter_text, note),
            true);
  }
}

bool stream_is_journal(const char* journal_stream, int fd) noexcept {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // Plain decimals only: from_chars alone would take a sign.
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc{} && end == digits.data() + digits.size();
  };
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!number(text.substr(0, colon), device) || !number(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

void flush() {
  if (const auto& sink = filter().sink) sink->flush();
  flush_writer();
}

void shutdown() {
  Writer& w = writer();
  std::thread thread;
  {
    std::unique_lock lock(w.mutex);
    if (w.thread.joinable() && !w.stop) {
      // The writer drains everything queued before it stops.
      w.stop = true;
      w.work.notify_one();
      thread = std::move(w.thread);
    } else {
      // Another caller is stopping it: wait for the same outcome.
      w.done.wait(lock, [&] { return !w.running; });
      return;
    }
  }
  thread.join();
  std::lock_guard lock(w.mutex);
  w.stop = false;
}

bool enabled(std::string_view target, Level level) {
  const Filter& f = filter();
  const int wanted = static_cast<int>(level);
  if (wanted > f.most) return false;
  if (wanted <= f.least) return true;
  for (std::size_t i = 0; i < kKnownTargets.size(); ++i) {
    // Same object, not just same text: no string comparison on the common path.
    if (target.data() == kKnownTargets[i].data() && target.size() == kKnownTargets[i].size()) {
      return wanted <= f.known[i];
    }
  }
  return wanted <= level_for(f.directives, target);
}

void write(std::string_view target, Level level, std::string_view message) {
  const ScratchLease lease;
  deliver(lease.get(), target, level, message);
}

void write_named(std::string_view target, Level level, std::string_view text, std::string_view name,
                 std::string_view suffix) {
  const ScratchLease lease;
  if (is_printable_name(name)) {
    // The name is the line's tail as it is: no message to put together first.
    deliver(lease.get(), target, level, text, false, name, suffix);
  } else {
    deliver(lease.get(), target, level, text, false, printable_name(name), suffix);
  }
}

namespace detail {

void set_round_hook(void (*hook)()) {
  g_round_hook.store(hook);
}

void vwrite(std::string_view target, Level level, fmt::string_view format, fmt::format_args args) {
  const ScratchLease lease;
  Scratch* scratch = lease.get();
  fmt::memory_buffer local;
  fmt::memory_buffer& message = scratch != nullptr ? scratch->message : local;
  message.clear();
  fmt::vformat_to(std::back_inserter(message), format, args);
  deliver(scratch, target, level, {message.data(), message.size()});
}

}  // namespace detail

}  // namespace orvik::log
