#include "log/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <vector>

namespace orvik::log {

namespace {

struct Directive {
  std::string prefix;  // empty: every target
  Level level;
};

struct State {
  std::vector<Directive> directives;  // longest prefix first
  std::optional<std::regex> pattern;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// Set once at start-up (tests may set it again between cases); read-only while serving.
State& state() {
  static State s;
  return s;
}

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

const char* level_name(Level level) {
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

const char* level_colour(Level level) {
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

std::string rfc3339_micros(spdlog::log_clock::time_point tp) {
  using namespace std::chrono;
  const auto since = tp.time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (micros < 0) {
    micros += 1000000;
    --t;
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// spdlog's pattern language has no upper-case padded level names and no continuation indent.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line =
        format_line(rfc3339_micros(msg.time), from_spdlog(msg.level),
                    std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

}  // namespace

std::string format_line(std::string_view time_stamp, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  std::string out;
  out.reserve(message.size() + target.size() + 48);
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  out += dim;
  out += '[';
  out += reset;
  out += time_stamp;
  out += ' ';
  if (colour) out += level_colour(level);
  out += level_name(level);
  out += reset;
  out += ' ';
  out += target;
  out += dim;
  out += ']';
  out += reset;
  out += ' ';
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void init(std::string_view filter, Style style, std::shared_ptr<spdlog::sinks::sink> sink) {
  State s;
  std::string_view rest = filter;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    try {
      s.pattern.emplace(std::string(rest.substr(slash + 1)));
    } catch (const std::regex_error&) {
      // An unusable pattern filters nothing, as an unknown directive does.
      s.pattern.reset();
    }
    rest = rest.substr(0, slash);
  }
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (auto eq = piece.find('='); eq != std::string_view::npos) {
        if (auto level = parse_level(trim(piece.substr(eq + 1)))) {
          s.directives.push_back({std::string(trim(piece.substr(0, eq))), *level});
        }
      } else if (auto level = parse_level(piece)) {
        s.directives.push_back({"", *level});
      } else {
        s.directives.push_back({std::string(piece), Level::Trace});
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (s.directives.empty()) s.directives.push_back({"", Level::Error});
  std::stable_sort(
      s.directives.begin(), s.directives.end(),
      [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });

  bool colour = style == Style::Always;
  if (style == Style::Auto) colour = isatty(STDERR_FILENO) == 1;
  if (!sink) sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>(colour));
  sink->set_level(spdlog::level::trace);
  s.sink = std::move(sink);
  state() = std::move(s);
}

void init_from_env() {
  const char* filter = std::getenv("DNS_LOG");
  const char* style_text = std::getenv("DNS_LOG_STYLE");
  Style style = Style::Auto;
  if (style_text != nullptr) {
    const std::string_view v = style_text;
    if (v == "always") style = Style::Always;
    if (v == "never") style = Style::Never;
  }
  init(filter != nullptr ? filter : "info", style);
}

bool enabled(std::string_view target, Level level) {
  const State& s = state();
  if (!s.sink) return false;
  for (const auto& d : s.directives) {
    if (target.starts_with(d.prefix)) return level <= d.level;
  }
  return false;
}

void write(std::string_view target, Level level, std::string_view message) {
  const State& s = state();
  if (!s.sink) return;
  if (s.pattern && !std::regex_search(message.begin(), message.end(), *s.pattern)) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  s.sink->log(msg);
  s.sink->flush();
}

}  // namespace orvik::log
