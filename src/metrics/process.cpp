#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace orvik::metrics {

namespace {

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Entries of /proc/self/fd, the one this count holds open included.
std::optional<std::size_t> open_descriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Field 3 (the state) is the first after the name.
  std::uint64_t values[25] = {};
  int field = 2;
  while (field < 24) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    const auto end = std::min(text.find_first_of(" \n"), text.size());
    ++field;
    if (field >= 14) {
      const auto n = number(text.substr(0, end));
      if (!n) return std::nullopt;
      values[field] = *n;
    }
    text.remove_prefix(end);
  }
  return ProcStat{values[14], values[15], values[22], values[23], values[24]};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  while (!text.empty()) {
    const auto eol = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(std::min(eol + 1, text.size()));
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    while (line.starts_with(' ')) line.remove_prefix(1);
    return number(line);
  }
  return std::nullopt;
}

std::optional<ProcessFigures> read_process_figures() {
  const auto stat_text = read_file("/proc/self/stat");
  const auto boot_text = read_file("/proc/stat");
  if (!stat_text || !boot_text) return std::nullopt;
  const auto stat = parse_proc_stat(*stat_text);
  const auto boot = parse_boot_time(*boot_text);
  const auto fds = open_descriptors();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  rlimit limit{};
  if (!stat || !boot || !fds || ticks <= 0 || page <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::nullopt;
  const auto per_tick = 1.0 / static_cast<double>(ticks);
  ProcessFigures f;
  f.cpu_seconds = static_cast<double>(stat->utime + stat->stime) * per_tick;
  f.resident_memory_bytes = static_cast<double>(stat->rss) * static_cast<double>(page);
  f.virtual_memory_bytes = static_cast<double>(stat->vsize);
  f.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->starttime) * per_tick;
  f.open_fds = static_cast<double>(*fds);
  f.max_fds = static_cast<double>(limit.rlim_cur);
  return f;
}

}  // namespace orvik::metrics
