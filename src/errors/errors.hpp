// The one error type of the server and the result type that carries it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace orvik {

// An operating-system I/O failure. `code` is empty for failures that have no errno, such as an
// early end of stream.
struct IoFailure {
  std::error_code code;
  std::string message;
};

// An SQLite failure: the (extended) result code and the message SQLite supplied.
struct SqliteFailure {
  int code = 0;
  std::string message;
};

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow };

struct ParseIntFailure {
  IntErrorKind kind = IntErrorKind::InvalidDigit;
};

class DnsError {
 public:
  enum class Kind { Io, Db, Protocol, Config, Parse, Base64, Shutdown };

  [[nodiscard]] static DnsError io(std::error_code ec);
  [[nodiscard]] static DnsError io(std::error_code ec, std::string message);
  [[nodiscard]] static DnsError early_eof();
  [[nodiscard]] static DnsError db(int code, std::string message);
  [[nodiscard]] static DnsError protocol(std::string text);
  [[nodiscard]] static DnsError config(std::string text);
  [[nodiscard]] static DnsError parse(IntErrorKind kind);
  [[nodiscard]] static DnsError base64(std::string text);
  [[nodiscard]] static DnsError shutdown();

  DnsError(DnsError&&) noexcept = default;
  DnsError& operator=(DnsError&&) noexcept = default;
  // std::expected needs a copyable error for copyable results; nothing copies one on purpose.
  DnsError(const DnsError&) = default;
  DnsError& operator=(const DnsError&) = default;

  [[nodiscard]] Kind kind() const noexcept;
  // The text payload of Protocol, Config and Base64; empty for the other variants.
  [[nodiscard]] const std::string& text() const noexcept;
  [[nodiscard]] const IoFailure* io_failure() const noexcept;
  [[nodiscard]] const SqliteFailure* db_failure() const noexcept;

  // "Invalid DNS packet: NXDOMAIN" and the like; what log lines show.
  [[nodiscard]] std::string display() const;
  // Config("Invalid DNS_BIND address") and the like; what a failed start-up prints.
  [[nodiscard]] std::string debug() const;

 private:
  struct ProtocolText {
    std::string text;
  };
  struct ConfigText {
    std::string text;
  };
  struct Base64Text {
    std::string text;
  };
  struct ShutdownTag {};
  using Payload = std::variant<IoFailure, SqliteFailure, ProtocolText, ConfigText, ParseIntFailure,
                               Base64Text, ShutdownTag>;

  explicit DnsError(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// The quoted, escaped debug form of a text: backslash, quote and control characters escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);

template <typename T>
using Result = std::expected<T, DnsError>;

using Status = std::expected<void, DnsError>;

[[nodiscard]] inline std::unexpected<DnsError> fail(DnsError e) {
  return std::unexpected<DnsError>(std::move(e));
}

}  // namespace orvik
