/*
 * Implements the error value that the Result-returning functions carry. Static factories store one
 * failure type in a variant, and kind() derives the category from which alternative is held.
 * display() and debug() switch on that category: the first gives the wording used in log lines,
 * the second a structured form with quoted text, which run_server() prints on exit.
 */
#include "errors/errors.hpp"

#include <fmt/format.h>

namespace orvik {

DnsError DnsError::io(std::error_code ec) {
  return io(ec, ec.message());
}
DnsError DnsError::io(std::error_code ec, std::string message) {
  return DnsError(IoFailure{ec, std::move(message)});
}
// The empty error code marks a failure that the system did not report, which debug() prints as
// Custom rather than Os.
DnsError DnsError::early_eof() {
  return DnsError(IoFailure{{}, "early eof"});
}
DnsError DnsError::db(int code, std::string message) {
  return DnsError(SqliteFailure{code, std::move(message)});
}
DnsError DnsError::protocol(std::string text) {
  return DnsError(ProtocolText{std::move(text)});
}
DnsError DnsError::config(std::string text) {
  return DnsError(ConfigText{std::move(text)});
}
DnsError DnsError::parse(IntErrorKind kind) {
  return DnsError(ParseIntFailure{kind});
}
DnsError DnsError::base64(std::string text) {
  return DnsError(Base64Text{std::move(text)});
}
DnsError DnsError::shutdown() {
  return DnsError(ShutdownTag{});
}

DnsError::Kind DnsError::kind() const noexcept {
  // The enumerators of Kind must stand in the same order as the alternatives of payload_. Adding
  // or moving one without the other would make the std::get calls below throw for a mismatched
  // kind.
  return static_cast<Kind>(payload_.index());
}

const std::string& DnsError::text() const noexcept {
  // Static, so that the returned reference stays valid for kinds without plain text. I/O and
  // database errors also end here, since their messages sit in their own structs. In the other
  // cases the reference points into this error and lives no longer than its payload.
  static const std::string empty;
  if (auto* p = std::get_if<ProtocolText>(&payload_)) return p->text;
  if (auto* c = std::get_if<ConfigText>(&payload_)) return c->text;
  if (auto* b = std::get_if<Base64Text>(&payload_)) return b->text;
  return empty;
}

const IoFailure* DnsError::io_failure() const noexcept {
  // Null for any other kind; otherwise a pointer into this error, not a copy.
  return std::get_if<IoFailure>(&payload_);
}
const SqliteFailure* DnsError::db_failure() const noexcept {
  return std::get_if<SqliteFailure>(&payload_);
}

namespace {

const char* int_kind_name(IntErrorKind k) {
  switch (k) {
    case IntErrorKind::Empty:
      return "Empty";
    case IntErrorKind::InvalidDigit:
      return "InvalidDigit";
    case IntErrorKind::PosOverflow:
      return "PosOverflow";
    case IntErrorKind::NegOverflow:
      return "NegOverflow";
  }
  // Reached only by a value outside the enumerators, as in int_kind_text() below.
  return "InvalidDigit";
}

const char* int_kind_text(IntErrorKind k) {
  switch (k) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

}  // namespace

std::string DnsError::display() const {
  switch (kind()) {
    case Kind::Io:
      return "I/O error: " + std::get<IoFailure>(payload_).message;
    case Kind::Db: {
      const auto& f = std::get<SqliteFailure>(payload_);
      return fmt::format("Database error: {} (code {})", f.message, f.code);
    }
    case Kind::Protocol:
      return "Invalid DNS packet: " + text();
    case Kind::Config:
      return "Configuration error: " + text();
    case Kind::Parse:
      return std::string("Parse error: ") + int_kind_text(std::get<ParseIntFailure>(payload_).kind);
    case Kind::Base64:
      return "Base64 error: " + text();
    case Kind::Shutdown:
      return "Shutdown signal received";
  }
  return {};
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up are not taken for negative values below 0x20. UTF-8 sequences
  // therefore pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Quoting the message keeps line breaks and control characters from splitting or garbling the
// output. A protocol error with the text bad "x" prints as Protocol("bad \"x\"").
std::string DnsError::debug() const {
  switch (kind()) {
    case Kind::Io: {
      const auto& f = std::get<IoFailure>(payload_);
      // True for a nonzero code. An error with code 2 prints as Os with that number and its
      // message, while early_eof() gives Io(Custom { message: "early eof" }).
      if (f.code) {
        return fmt::format("Io(Os {{ code: {}, message: {} }})", f.code.value(),
                           debug_quote(f.message));
      }
      return fmt::format("Io(Custom {{ message: {} }})", debug_quote(f.message));
    }
    case Kind::Db: {
      const auto& f = std::get<SqliteFailure>(payload_);
      return fmt::format("Db(SqliteFailure {{ code: {}, message: {} }})", f.code,
                         debug_quote(f.message));
    }
    case Kind::Protocol:
      return "Protocol(" + debug_quote(text()) + ")";
    case Kind::Config:
      return "Config(" + debug_quote(text()) + ")";
    case Kind::Parse:
      return fmt::format("Parse(ParseIntError {{ kind: {} }})",
                         int_kind_name(std::get<ParseIntFailure>(payload_).kind));
    case Kind::Base64:
      return "Base64(" + debug_quote(text()) + ")";
    case Kind::Shutdown:
      return "Shutdown";
  }
  return {};
}

}  // namespace orvik
