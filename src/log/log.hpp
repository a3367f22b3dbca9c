// Levelled, targeted log records on standard error, filtered by DNS_LOG and coloured by
// DNS_LOG_STYLE. When standard error is the journal, each line starts with its syslog priority.
//
// Lines are formatted on the calling thread and put in a buffer of that thread, so that threads
// logging at once do not wait for each other. One writer thread takes every thread's buffer in
// rounds about 10 ms apart, while any holds lines, and writes each round with one write; a line
// thus appears within a few tens of milliseconds, even if its thread never logs again or exits.
// Lines stay whole and appear in the order they were logged, across threads too: each takes a
// number when it is put in its buffer, and the writer holds back lines until every line numbered
// before them has been taken.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace orvik::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kMain = "orvik_dns_server";
inline constexpr std::string_view kConfig = "orvik_dns_server::config";
inline constexpr std::string_view kHandlers = "orvik_dns_server::handlers";
inline constexpr std::string_view kDns = "orvik_dns_server::dns";
inline constexpr std::string_view kCache = "orvik_dns_server::cache";
inline constexpr std::string_view kDb = "orvik_dns_server::db";
inline constexpr std::string_view kXfr = "orvik_dns_server::xfr";
// Starting, listening, reloading and stopping: kept apart from the per-query lines, so that
// `warn,orvik_dns_server::lifecycle=info` shows them alone.
inline constexpr std::string_view kLifecycle = "orvik_dns_server::lifecycle";

// Journal: no colour, and each line (each line of a message of several, too) starts with its
// syslog priority, `<3>` to `<7>`, which journald reads as the record's priority.
enum class Style { Auto, Always, Never, Journal };

// Reads DNS_LOG (default "info") and DNS_LOG_STYLE and writes to standard error. The style is
// Journal when DNS_LOG_STYLE is "journal" or standard error is the journal.
void init_from_env();
// Whether `journal_stream` (JOURNAL_STREAM as systemd sets it: "device:inode", in decimal) names
// the file `fd` is open on.
[[nodiscard]] bool stream_is_journal(const char* journal_stream, int fd) noexcept;
// Filter directives: comma-separated `level`, `target_prefix=level` or `target_prefix`, then an
// optional `/regex` the message must match. The longest matching prefix wins.
// Without a sink, lines go to standard error through the writer thread, which this (re)starts;
// with one, each line goes to that sink synchronously. Not safe to call while other threads log.
void init(std::string_view filter, Style style, std::shared_ptr<spdlog::sinks::sink> sink = {});

// What of a filter text is not used as written: a directive naming no target of this server or
// no level, a regex that does not compile. init_from_env writes each as a Warn line that no
// filter holds back.
[[nodiscard]] std::vector<std::string> filter_notes(std::string_view filter);

// Blocks until every line logged before the call, by any thread, has been written.
void flush();
// Flushes and stops the writer thread; lines logged afterwards are written synchronously.
// Also runs at normal process exit.
void shutdown();

[[nodiscard]] bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);
// The line `emit(target, level, "{}{}{}", text, Name{name}, suffix)` writes, made without the
// formatter: the line every query logs. `suffix` holds no line break.
void write_named(std::string_view target, Level level, std::string_view text, std::string_view name,
                 std::string_view suffix = {});

namespace detail {
// Formats into a per-thread buffer, so that a line costs no allocation.
void vwrite(std::string_view target, Level level, fmt::string_view format, fmt::format_args args);
// For tests: called on the writer thread in each round, after it has read how far lines are
// numbered and before it takes the buffers, the narrowest point of its hand-over.
void set_round_hook(void (*hook)());
}  // namespace detail

template <typename... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, level)) detail::vwrite(target, level, f, fmt::make_format_args(args...));
}
template <typename... Args>
void error(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Error, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Warn, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Info, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view t, fmt::format_string<Args...> f, Args&&... a) {
  emit(t, Level::Debug, f, std::forward<Args>(a)...);
}

// Says when a line about repeated events is due: at most once per whole second, whichever
// thread asks. Callers count the events themselves and report the count with the line.
class Throttle {
 public:
  [[nodiscard]] bool due() noexcept;

 private:
  std::atomic<std::int64_t> last_{0};
};

// A DNS name as log lines show it: bytes that would not read back from a log (controls, space,
// DEL, bytes that are not UTF-8) written \DDD, as presentation form does (RFC 1035 5.1).
struct Name {
  std::string_view text;
};
[[nodiscard]] bool is_printable_name(std::string_view text) noexcept;
[[nodiscard]] std::string printable_name(std::string_view text);

// Formats one record exactly as written: "[time LEVEL target] message", after "<N>" when
// `journal`.
[[nodiscard]] std::string format_line(std::string_view time_stamp, Level level,
                                      std::string_view target, std::string_view message,
                                      bool colour, bool journal = false);

}  // namespace orvik::log

template <>
struct fmt::formatter<orvik::log::Name> : fmt::formatter<std::string_view> {
  auto format(orvik::log::Name n, fmt::format_context& ctx) const {
    if (orvik::log::is_printable_name(n.text)) {
      return fmt::formatter<std::string_view>::format(n.text, ctx);
    }
    return fmt::formatter<std::string_view>::format(orvik::log::printable_name(n.text), ctx);
  }
};
