#include "engine/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/version.hpp"

namespace orvik::cli {
namespace {

Action action_of(std::vector<std::string> words) {
  words.insert(words.begin(), "orvik_dns_server");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return action(argv);
}

TEST(CommandLine, ArgumentsChooseWhatIsDone) {
  struct Case {
    std::string_view why;
    std::vector<std::string> args;
    Action want;
  };
  const Case cases[] = {
      {"no arguments serve", {}, Action::Serve},
      {"--help", {"--help"}, Action::Help},
      {"-h", {"-h"}, Action::Help},
      {"--version", {"--version"}, Action::Version},
      {"an option with more after it", {"--help", "x"}, Action::Unknown},
      {"two options", {"--version", "--help"}, Action::Unknown},
      {"one dash", {"-help"}, Action::Unknown},
      {"upper case", {"--HELP"}, Action::Unknown},
      {"an empty argument", {""}, Action::Unknown},
      {"a word", {"serve"}, Action::Unknown},
      {"check", {"check"}, Action::RecordsTool},
      {"import with its options",
       {"import", "z.zone", "--zone", "z.", "--replace"},
       Action::RecordsTool},
      {"export without its zone, for the tool to refuse", {"export"}, Action::RecordsTool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(action_of(c.args), c.want);
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every DNS_* (and DNSSEC_KEY_FILE) name that the sources hold as a string literal of its own:
// what the server reads from the environment.
std::set<std::string> settings_read() {
  const std::regex literal("\"(DNS_[A-Z0-9_]+|DNSSEC_KEY_FILE)\"");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(ORVIK_SOURCE_DIR) / "src")) {
    if (e.path().filename() == "cli.cpp") continue;
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string text = read_file(e.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
         it != std::sregex_iterator(); ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

TEST(CommandLine, UsageListsEverySettingTheServerReads) {
  const auto read = settings_read();
  ASSERT_GE(read.size(), 10u) << "the scan of the sources found too little";
  std::set<std::string> listed;
  for (const Setting& s : settings()) listed.emplace(s.name);
  EXPECT_EQ(listed, read) << "settings() and the variables the sources read differ";
  const std::string text = usage();
  for (const Setting& s : settings()) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.default_text.empty());
    // One line each: name, meaning and default.
    const std::string line = "\n  " + std::string(s.name) + " ";
    const auto at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find('\n', at + 1);
    EXPECT_NE(text.substr(at, end - at).find("(default: " + std::string(s.default_text) + ")"),
              std::string::npos);
  }
}

TEST(CommandLine, UsageNamesTheCommandsAndTheDocumentation) {
  const std::string text = usage();
  for (const char* want :
       {"\n  check ", "\n  import ZONEFILE [--zone NAME] [--replace] [--force] ",
        "\n  export ZONE ", "man 8 orvik_dns_server", "README.md", "--version", "--help"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

TEST(ManPage, ListsEverySettingAndTheVersion) {
  const std::string page =
      read_file(std::filesystem::path(ORVIK_SOURCE_DIR) / "dist" / "orvik_dns_server.8");
  ASSERT_FALSE(page.empty());
  const auto env = page.find("\n.SH ENVIRONMENT\n");
  ASSERT_NE(env, std::string::npos);
  const auto next = page.find("\n.SH ", env + 1);
  const std::string section = page.substr(env, next - env);
  for (const Setting& s : settings()) {
    EXPECT_NE(section.find("\n.TP\n.B " + std::string(s.name) + "\n"), std::string::npos) << s.name;
  }
  EXPECT_NE(page.find("\"orvik_dns_server " + std::string(version()) + "\""), std::string::npos)
      << "the .TH line names another version";
  for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS",
                              "ENVIRONMENT", "SIGNALS", "FILES", "EXIT STATUS", "SEE ALSO"}) {
    EXPECT_NE(page.find(std::string("\n.SH ") + heading + "\n"), std::string::npos) << heading;
  }
}

TEST(Version, TextNamesTheProjectVersion) {
  const std::string text = version_text();
  EXPECT_TRUE(text.starts_with("orvik_dns_server " + std::string(version())));
  EXPECT_FALSE(version().empty());
  if (commit().empty()) {
    EXPECT_EQ(text.find("commit"), std::string::npos);
  } else {
    EXPECT_TRUE(text.ends_with(" (commit " + std::string(commit()) + ")"));
  }
}

}  // namespace
}  // namespace orvik::cli
