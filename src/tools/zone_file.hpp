// A master file (RFC 1035 5) read with Knot's zone scanner into the rows the store would hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace orvik::tools {

struct FileRecord {
  std::uint64_t line = 0;  // the file line the record begins on
  std::string domain;      // as the store holds owners: no final dot ("." for the root)
  std::string folded;      // owner_key(domain)
  std::string record_type;
  std::string value;  // store_text of its RDATA
  std::uint32_t ttl = 0;
};

struct ZoneFile {
  std::string zone;  // folded, no final dot
  std::vector<FileRecord> records;
  std::optional<std::size_t> soa;  // index into records
  std::size_t skipped = 0;         // RRSIG, NSEC, NSEC3, NSEC3PARAM, DNSKEY at the apex
};

// The file's records for `zone` (any spelling; none: the file's SOA owner). $INCLUDE, a class
// other than IN, a type the table does not take, a value the server could not serve, a record
// outside the zone and a second SOA are refused; the error's text is "PATH:LINE: what".
[[nodiscard]] Result<ZoneFile> read_zone_file(const std::string& path,
                                              const std::optional<std::string>& zone);

}  // namespace orvik::tools
