// The standard process figures of Prometheus clients (process_cpu_seconds_total and the rest),
// read from /proc/self when a scrape asks for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvik::metrics {

// The fields of /proc/self/stat the figures need (proc(5)): times in clock ticks, sizes in bytes
// and pages.
struct ProcStat {
  std::uint64_t utime = 0;      // field 14
  std::uint64_t stime = 0;      // field 15
  std::uint64_t starttime = 0;  // field 22: ticks after boot
  std::uint64_t vsize = 0;      // field 23: bytes
  std::uint64_t rss = 0;        // field 24: pages
  friend bool operator==(const ProcStat&, const ProcStat&) = default;
};
// None when the text is not of that form. The command name (field 2) may hold spaces and
// parentheses, so the fields are counted from its last ')'.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
[[nodiscard]] std::optional<std::uint64_t> parse_boot_time(std::string_view text);

struct ProcessFigures {
  double cpu_seconds = 0;
  double resident_memory_bytes = 0;
  double virtual_memory_bytes = 0;
  double start_time_seconds = 0;
  double open_fds = 0;
  double max_fds = 0;  // the soft limit
};
// None when /proc cannot be read (the figures are then left out of the page).
[[nodiscard]] std::optional<ProcessFigures> read_process_figures();

}  // namespace orvik::metrics
