#include "tools/zone_file.hpp"

#include <fmt/format.h>
// The scanner's header declares C functions without saying so.
extern "C" {
#include <libzscanner/scanner.h>
}

#include <algorithm>
#include <fstream>
#include <memory>

#include "db/snapshot.hpp"
#include "rr/rrtype.hpp"
#include "tools/rdata_text.hpp"
#include "utils/text.hpp"

namespace orvik::tools {

namespace {

constexpr std::uint16_t kTypeNsec3 = 50;
constexpr std::uint16_t kTypeNsec3param = 51;
constexpr std::uint32_t kDefaultTtl = 3600;  // the table's default, for a file without $TTL

struct ScannerFree {
  void operator()(zs_scanner_t* s) const noexcept {
    zs_deinit(s);
    delete s;
  }
};
using Scanner = std::unique_ptr<zs_scanner_t, ScannerFree>;

// Names of types a zone file may hold that the table does not take, for the error line.
std::string type_name(std::uint16_t code) {
  static constexpr std::pair<std::uint16_t, std::string_view> kNames[] = {
      {13, "HINFO"}, {29, "LOC"},        {37, "CERT"}, {39, "DNAME"},
      {50, "NSEC3"}, {51, "NSEC3PARAM"}, {59, "CDS"},  {60, "CDNSKEY"},
      {64, "SVCB"},  {65, "HTTPS"},      {99, "SPF"},  {256, "URI"}};
  if (const RrType* t = rr_type(code)) return std::string(t->mnemonic);
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return fmt::format("TYPE{}", code);
}

// The scanner takes only class IN and calls any other an unknown type: the line is looked at to
// say so plainly.
std::optional<std::string> class_word(const std::string& path, std::uint64_t line) {
  std::ifstream in(path);
  std::string text;
  for (std::uint64_t i = 0; i < line && std::getline(in, text); ++i) {
  }
  if (!in && text.empty()) return std::nullopt;
  const std::string before_comment = text.substr(0, text.find(';'));
  for (const auto word : split_unicode_space(before_comment)) {
    std::string upper(word);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CH" || upper == "HS" || upper == "CS" || upper == "NONE" ||
        (upper.starts_with("CLASS") && upper.size() > 5)) {
      return std::string(word);
    }
  }
  return std::nullopt;
}

std::string store_owner(const std::string& absolute) {
  if (absolute == ".") return absolute;
  return absolute.substr(0, absolute.size() - 1);
}

// Where each record begins. The scanner counts lines as it goes, so the count it gives for a
// record is that of its last line: a record over several lines (parentheses) is named by its
// first, the one that holds its owner and type. Follows the scanner's position in its input.
class RecordLines {
 public:
  explicit RecordLines(const zs_scanner_t& s) : start_(s.input.start), at_(s.input.current) {}

  // The first line of the record that ended at the scanner's position; `fallback` (the scanner's
  // own count) when the position cannot be followed.
  std::uint64_t record_start(const zs_scanner_t& s, std::uint64_t fallback) {
    const char* end = s.input.current;
    if (s.input.start != start_ || end == nullptr || at_ == nullptr || end < at_ ||
        end > s.input.end) {
      at_ = nullptr;
      return fallback;
    }
    std::uint64_t line = line_;
    std::optional<std::uint64_t> first;
    // The rest of the line the last record ended on is not this record's, but at the very start.
    bool skip = at_ != start_;
    for (const char* p = at_; p < end && !first;) {
      const char* eol = std::find(p, end, '\n');
      if (!skip) {
        const char* q = p;
        while (q < eol && (*q == ' ' || *q == '\t' || *q == '\r')) ++q;
        // Blank lines, comments and directives hold no record.
        if (q < eol && *q != ';' && !(q == p && *q == '$')) first = line;
      }
      skip = false;
      if (eol == end) break;
      ++line;
      p = eol + 1;
    }
    line_ += static_cast<std::uint64_t>(std::count(at_, end, '\n'));
    at_ = end;
    return first.value_or(fallback);
  }

 private:
  const char* start_;
  const char* at_;
  std::uint64_t line_ = 1;
};

struct Pass {
  const std::string& path;
  std::string origin;               // absolute
  std::optional<std::string> zone;  // folded; none: only the first SOA's owner is wanted
};

DnsError at(const std::string& path, std::uint64_t line, std::string_view what) {
  return DnsError::config(fmt::format("{}:{}: {}", path, line, what));
}

// One read of the file. Without a zone, stops at the first SOA and gives its owner as the zone.
Result<ZoneFile> scan(const Pass& p) {
  Scanner s(new zs_scanner_t{});
  if (zs_init(s.get(), p.origin.c_str(), 1, kDefaultTtl) != 0) {
    return fail(DnsError::config(fmt::format("{}: unusable origin {}", p.path, p.origin)));
  }
  if (zs_set_input_file(s.get(), p.path.c_str()) != 0) {
    return fail(DnsError::config(
        fmt::format("{}: cannot be read: {}", p.path, zs_strerror(s->error.code))));
  }
  ZoneFile out;
  if (p.zone) out.zone = *p.zone;
  RecordLines lines(*s);
  while (true) {
    (void)zs_parse_record(s.get());
    // A fault the scanner finds is where it found it; any other, where the record begins.
    const std::uint64_t scanned = s->line_counter;
    const std::uint64_t line = lines.record_start(*s, scanned);
    switch (s->state) {
      case ZS_STATE_DATA:
        break;
      case ZS_STATE_ERROR: {
        if (s->error.code == ZS_UNSUPPORTED_TYPE) {
          if (const auto word = class_word(p.path, scanned)) {
            return fail(at(p.path, scanned, "class " + *word + " is not IN"));
          }
        }
        return fail(at(p.path, scanned, zs_strerror(s->error.code)));
      }
      case ZS_STATE_INCLUDE:
        return fail(at(p.path, scanned, "$INCLUDE is not supported: put the records in one file"));
      default:
        return out;
    }
    const Bytes owner_wire(s->r_owner, s->r_owner_length);
    const std::string owner = name_text(owner_wire);
    const std::uint16_t type = s->r_type;
    if (s->r_class != 1)
      return fail(at(p.path, line, fmt::format("class {} is not IN", s->r_class)));
    if (!p.zone) {
      if (type != kTypeSoa) continue;
      out.zone = owner_key(owner);
      return out;
    }
    const std::string folded = owner_key(owner);
    if (!at_or_below(folded, out.zone)) {
      return fail(at(p.path, line, fmt::format("{} lies outside the zone {}.", owner, out.zone)));
    }
    // The server does not serve these from the table (DNSSEC records are not made here; the
    // apex DNSKEY comes from the key file).
    if (type == kTypeRrsig || type == kTypeNsec || type == kTypeNsec3 || type == kTypeNsec3param ||
        (type == kTypeDnskey && folded == out.zone)) {
      ++out.skipped;
      continue;
    }
    const RrType* t = rr_type(type);
    if (t == nullptr) {
      return fail(
          at(p.path, line, fmt::format("type {} is not one the table takes", type_name(type))));
    }
    auto value = store_text(type, Bytes(s->r_data, s->r_data_length));
    if (!value) {
      return fail(
          at(p.path, line,
             fmt::format("{} {} cannot be served: {}", owner, t->mnemonic, value.error().text())));
    }
    if (type == kTypeSoa) {
      if (folded != out.zone) {
        return fail(
            at(p.path, line,
               fmt::format("SOA record at {}, not at the zone's apex {}.", owner, out.zone)));
      }
      if (out.soa) return fail(at(p.path, line, "a second SOA record"));
      out.soa = out.records.size();
    }
    out.records.push_back(FileRecord{line, store_owner(owner), folded, std::string(t->mnemonic),
                                     std::move(*value), s->r_ttl});
  }
}

std::string absolute(const std::string& folded) {
  return folded.empty() ? "." : folded + ".";
}

}  // namespace

Result<ZoneFile> read_zone_file(const std::string& path, const std::optional<std::string>& zone) {
  if (zone) {
    const std::string folded = owner_key(*zone);
    return scan(Pass{path, absolute(folded), folded});
  }
  auto first = scan(Pass{path, ".", std::nullopt});
  if (!first) return first;
  if (first->zone.empty()) {
    return fail(DnsError::config(fmt::format(
        "{}: no SOA record naming the zone (or its owner is the root): give --zone", path)));
  }
  auto file = scan(Pass{path, absolute(first->zone), first->zone});
  if (!file) return file;
  if (!file->soa) {
    return fail(DnsError::config(
        fmt::format("{}: the SOA's owner depends on $ORIGIN, which the file does not set before "
                    "it: give --zone",
                    path)));
  }
  return file;
}

}  // namespace orvik::tools
