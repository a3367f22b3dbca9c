#include "config/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "log/log.hpp"
#include "utils/dnssec_rdata.hpp"
#include "utils/owned_fd.hpp"
#include "utils/text.hpp"

namespace orvik {

namespace {

// A key file is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxKeyFile = 1 << 20;

std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The whole file, or why it cannot be had. A directory or a device is refused before reading.
// `missing` says whether nothing is at the path.
Result<std::string> read_file(const std::string& path, bool& missing) {
  const OwnedFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f.valid()) {
    const int err = errno;
    missing = err == ENOENT;
    return fail(DnsError::config(os_error(err)));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(DnsError::config(os_error(errno)));
  if (S_ISDIR(st.st_mode)) return fail(DnsError::config(os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(DnsError::config("not a regular file"));
  std::string contents;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(f.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DnsError::config(os_error(errno)));
    }
    contents.append(chunk, static_cast<std::size_t>(n));
    if (contents.size() > kMaxKeyFile) return fail(DnsError::config(os_error(EFBIG)));
  }
  return contents;
}

bool is_class(std::string_view t) {
  static constexpr std::string_view kClasses[] = {"IN", "CH", "CS", "HS", "NONE", "ANY"};
  for (const auto c : kClasses) {
    if (ascii_iequal(t, c)) return true;
  }
  // RFC 3597 5: CLASSnnn.
  return t.size() > 5 && ascii_iequal(t.substr(0, 5), "CLASS") &&
         t.substr(5).find_first_not_of("0123456789") == std::string_view::npos;
}

// A TTL as zone files write it: seconds, or BIND's units ("1h30m").
bool is_ttl(std::string_view t) {
  // The leading digit matters: the type "DS" is made up of unit letters alone and would otherwise
  // pass for a TTL.
  if (t.empty() || !std::isdigit(static_cast<unsigned char>(t.front()))) return false;
  return t.find_first_not_of("0123456789sSmMhHdDwW") == std::string_view::npos;
}

// Cuts the text into records (RFC 1035 5.1): `;` starts a comment to the end of the line,
// parentheses join lines, a line break outside them ends a record.
std::optional<std::vector<std::vector<std::string_view>>> records_of(std::string_view text) {
  // Starts with one empty record so that back() is valid. Blank lines add none, but a text ending
  // in a line break leaves an empty record last, which callers must expect. The words are views
  // into `text`.
  std::vector<std::vector<std::string_view>> records(1);
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Stops at the line break without taking it, so that the next round can end the record there.
    if (c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\n') {
      if (depth == 0 && !records.back().empty()) records.emplace_back();
      ++i;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ';' && text[i] != '(' && text[i] != ')' &&
             !std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
      }
      records.back().push_back(text.substr(start, i - start));
    }
  }
  if (depth != 0) return std::nullopt;
  return records;
}

bool is_base64_piece(std::string_view t) {
  return t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string_view::npos;
}

}  // namespace

// For example, "server.example. 3600 IN DNSKEY 257 3 8 ( AwEA ; note" with "AQ== )" on the next
// line gives "server.example. IN DNSKEY 257 3 8 AwEA AQ==". The TTL is dropped, and a missing
// class becomes IN.
Result<std::string> dnskey_record_text(std::string_view contents) {
  const auto records = records_of(contents);
  if (!records) return fail(DnsError::config("unbalanced parentheses"));
  for (std::size_t n = 0; n < records->size(); ++n) {
    const auto& r = (*records)[n];
    // Directives ($TTL, $ORIGIN) and blank records.
    if (r.empty() || r.front().starts_with('$')) continue;
    std::string_view klass = "IN";
    std::size_t at = 1;
    // Owner, then a TTL and a class in either order, then the type.
    for (int extra = 0; extra < 2 && at < r.size(); ++extra) {
      if (is_class(r[at])) {
        klass = r[at];
        ++at;
      } else if (is_ttl(r[at])) {
        ++at;
      }
    }
    // Also passes over a record that ends before its type, which would otherwise be read out of
    // bounds.
    if (at >= r.size() || !ascii_iequal(r[at], "DNSKEY")) continue;
    std::string line = fmt::format("{} {} DNSKEY", r.front(), klass);
    for (std::size_t k = at + 1; k < r.size(); ++k) {
      line += ' ';
      line += r[k];
    }
    // A bare record may go on over lines without parentheses, as the key's Base64 groups.
    while (++n < records->size() &&
           std::all_of((*records)[n].begin(), (*records)[n].end(), is_base64_piece)) {
      // An ordinary record ends the run because a dotted name or address is not Base64; an empty
      // last record passes the test and adds nothing.
      for (const auto piece : (*records)[n]) {
        line += ' ';
        line += piece;
      }
    }
    return line;
  }
  return fail(DnsError::config("no DNSKEY record"));
}

KeyFileRead read_key_file(const std::string& path) {
  KeyFileRead out;
  auto contents = read_file(path, out.missing);
  if (contents && !is_valid_utf8(*contents)) {
    contents = fail(DnsError::config("stream did not contain valid UTF-8"));
  }
  if (!contents) {
    out.problem = contents.error().text();
    return out;
  }
  auto record = dnskey_record_text(*contents);
  if (!record) {
    out.problem = record.error().text();
  } else if (auto rdata = dnskey_rdata(*record); !rdata) {
    out.problem = rdata.error().text();
  }
  out.texts.push_back(record ? std::move(*record) : std::string(trim_unicode_space(*contents)));
  return out;
}

std::vector<std::string> load_key_file(const std::string& path, bool default_path) {
  auto read = read_key_file(path);
  if (read.missing && default_path) {
    log::info(log::kConfig, "No DNSSEC key file at the default path {}: no DNSKEY served", path);
  } else if (!read.problem.empty()) {
    log::error(log::kConfig, "Failed to load DNSSEC key from {}: {}", path, read.problem);
  } else {
    log::info(log::kConfig, "Loaded DNSSEC key from {}", path);
  }
  return std::move(read.texts);
}

namespace {

bool usable(const DnssecKeys::Texts& texts) {
  return !texts.empty() && dnskey_rdata(texts.front()).has_value();
}

}  // namespace

DnssecKeys::DnssecKeys(Texts texts)
    : texts_(std::make_shared<const Texts>(std::move(texts))), loaded_(usable(*texts_)) {}

void DnssecKeys::replace(Texts texts) {
  const bool now_loaded = usable(texts);
  auto fresh = std::make_shared<const Texts>(std::move(texts));
  const std::lock_guard lock(mutex_);
  texts_ = std::move(fresh);
  loaded_.store(now_loaded, std::memory_order_relaxed);
  version_.fetch_add(1, std::memory_order_release);
}

// seen_ starts at 0 and version_ at 1, so the first get() always fetches and never dereferences a
// null pointer. `keys` must outlive the Reader.
DnssecKeys::Reader::Reader(const DnssecKeys& keys) : keys_(&keys) {}

// The reference holds until a later get() on the same Reader finds a newer version; the Reader's
// share keeps the old texts alive until then.
const DnssecKeys::Texts& DnssecKeys::Reader::get() {
  const std::uint64_t now = keys_->version_.load(std::memory_order_acquire);
  if (now != seen_) {
    const std::lock_guard lock(keys_->mutex_);
    texts_ = keys_->texts_;
    // Read again under the lock, since another replace may have come after the first load; keeping
    // `now` would cause a needless second fetch.
    seen_ = keys_->version_.load(std::memory_order_relaxed);
  }
  return *texts_;
}

}  // namespace orvik
