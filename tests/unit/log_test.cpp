#include "log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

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

}  // namespace
}  // namespace orvik
