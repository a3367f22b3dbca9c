#include "rr/rrtype.hpp"

#include <array>

#include "rr/rdata.hpp"

namespace orvik {

namespace {

constexpr std::array kTypes = {
    RrType{"A", kTypeA, rdata::ipv4, false},
    RrType{"AAAA", kTypeAaaa, rdata::ipv6, false},
    RrType{"MX", kTypeMx, rdata::mx, true},
    RrType{"TXT", kTypeTxt, rdata::txt, false},
    RrType{"NS", kTypeNs, rdata::name, true},
    RrType{"CNAME", kTypeCname, rdata::name, true},
    RrType{"PTR", kTypePtr, rdata::name, true},
    RrType{"SOA", kTypeSoa, rdata::soa, true},
    RrType{"SRV", kTypeSrv, rdata::srv, true},
    RrType{"CAA", kTypeCaa, rdata::caa, false},
    RrType{"NAPTR", kTypeNaptr, rdata::naptr, true},
    RrType{"DS", kTypeDs, nullptr, false},
    RrType{"DNSKEY", kTypeDnskey, nullptr, false},
    RrType{"RRSIG", kTypeRrsig, nullptr, true},
    RrType{"NSEC", kTypeNsec, nullptr, true},
    RrType{"TLSA", kTypeTlsa, rdata::tlsa, false},
    RrType{"SSHFP", kTypeSshfp, rdata::sshfp, false},
};
static_assert(kTypes.size() == kRrTypeCount);

}  // namespace

std::span<const RrType> rr_types() noexcept {
  return kTypes;
}

const RrType* rr_type(std::string_view mnemonic) noexcept {
  for (const RrType& t : kTypes) {
    if (t.mnemonic == mnemonic) return &t;
  }
  return nullptr;
}

// Codes without an entry, such as kTypeOpt or kTypeAny, give nullptr.
const RrType* rr_type(std::uint16_t code) noexcept {
  for (const RrType& t : kTypes) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

}  // namespace orvik
