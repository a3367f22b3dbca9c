/*
 * Pins the two text forms of DnsError: display, a readable sentence, and debug, which names the
 * kind and quotes its payload. Other tests compare these strings exactly, so a change of wording
 * here affects them too.
 */
#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvik {
namespace {

struct FormCase {
  std::string_view why;
  DnsError error;
  std::string display;
  std::string debug;
};

TEST(DnsError, DisplayAndDebugForms) {
  // Display passes the payload through unchanged, while debug escapes quotes, line feeds and
  // backslashes, which keeps it on one line.
  const FormCase cases[] = {
      {"protocol", DnsError::protocol("NXDOMAIN"), "Invalid DNS packet: NXDOMAIN",
       "Protocol(\"NXDOMAIN\")"},
      {"config", DnsError::config("Invalid DNS_BIND address"),
       "Configuration error: Invalid DNS_BIND address", "Config(\"Invalid DNS_BIND address\")"},
      {"base64", DnsError::base64("bad padding"), "Base64 error: bad padding",
       "Base64(\"bad padding\")"},
      {"shutdown has no payload", DnsError::shutdown(), "Shutdown signal received", "Shutdown"},
      {"quote and line feed escaped only in debug", DnsError::config("say \"hi\"\nnow\\"),
       "Configuration error: say \"hi\"\nnow\\", "Config(\"say \\\"hi\\\"\\nnow\\\\\")"},
      {"early eof", DnsError::early_eof(), "I/O error: early eof",
       "Io(Custom { message: \"early eof\" })"},
      {"parse", DnsError::parse(IntErrorKind::PosOverflow),
       "Parse error: number too large to fit in target type",
       "Parse(ParseIntError { kind: PosOverflow })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DnsError, IoAndDbCarryTheirCause) {
  const auto io = DnsError::io(std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(io.kind(), DnsError::Kind::Io);
  // Only the prefixes are checked, because the message and number of a system error depend on the
  // platform. The database error below is given both, so its text is compared in full.
  EXPECT_TRUE(io.display().starts_with("I/O error: "));
  EXPECT_TRUE(io.debug().starts_with("Io(Os { code: "));

  const auto db = DnsError::db(14, "unable to open database file");
  EXPECT_EQ(db.kind(), DnsError::Kind::Db);
  EXPECT_EQ(db.display(), "Database error: unable to open database file (code 14)");
  EXPECT_EQ(db.debug(),
            "Db(SqliteFailure { code: 14, message: \"unable to open database file\" })");
}

TEST(DnsError, ControlCharactersEscapedInDebug) {
  // The explicit length 4 covers a, tab, b and the byte 0x01. Tab has a short escape; 0x01 is
  // written as hexadecimal without leading zeros.
  EXPECT_EQ(debug_quote(std::string("a\tb\x01", 4)), "\"a\\tb\\u{1}\"");
}

}  // namespace
}  // namespace orvik
