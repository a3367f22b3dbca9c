// The DNSKEY record the server serves, read from a key file as dnssec-keygen and ldns-keygen
// write it, and the live copy that a SIGHUP replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace orvik {

// The file's DNSKEY record as one line, "owner class DNSKEY flags protocol algorithm key", from
// text that may hold `;` comments, a TTL, a class and parentheses over several lines (RFC 1035
// 5.1). Records of other types are passed over. A Config error names what is missing.
[[nodiscard]] Result<std::string> dnskey_record_text(std::string_view contents);

// One read of the key file at `path`, logging nothing.
struct KeyFileRead {
  // What to serve: nothing when the file cannot be read; otherwise the record's line, or the
  // trimmed text when no DNSKEY record stands in it, so that an unusable key is refused as it
  // always was.
  std::vector<std::string> texts;
  // Why the file gives no usable key; empty when it does.
  std::string problem;
  bool missing = false;  // there is no file at the path
};
[[nodiscard]] KeyFileRead read_key_file(const std::string& path);

// Reads the key file at `path` and logs the outcome: "Loaded DNSSEC key from <path>" when it
// holds a usable DNSKEY record, else "Failed to load DNSSEC key from <path>: <reason>" (Error).
// A missing file at the default path is a choice, not a fault: one Info line says no DNSKEY is
// served. Gives the texts to serve, as KeyFileRead has them.
[[nodiscard]] std::vector<std::string> load_key_file(const std::string& path,
                                                     bool default_path = false);

// The DNSKEY texts every worker serves. Replaced whole; a reader takes the lock only when they
// were replaced since its last look, so the query path takes none.
class DnssecKeys {
 public:
  using Texts = std::vector<std::string>;
  explicit DnssecKeys(Texts texts);
  void replace(Texts texts);
  // Whether a usable DNSKEY record is served (for its owner); cheap, from any thread.
  [[nodiscard]] bool loaded() const noexcept { return loaded_.load(std::memory_order_relaxed); }

  // One per thread.
  class Reader {
   public:
    explicit Reader(const DnssecKeys& keys);
    [[nodiscard]] const Texts& get();

   private:
    const DnssecKeys* keys_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<const Texts> texts_;
  };

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Texts> texts_;
  std::atomic<std::uint64_t> version_{1};
  std::atomic<bool> loaded_{false};
};

}  // namespace orvik
