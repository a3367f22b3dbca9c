/*
 * Compares whole messages, byte for byte, with what the builders of negative and error replies
 * return. Small helpers join wire fragments into queries and into the expected replies, and each
 * test hands a table of cases to run(), which names the case that fails. Builders with an optional
 * result are also checked for giving none where the question cannot be read. The zone constants
 * are shared by several tests, so changing one shifts the expected bytes in many cases.
 */
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/query.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/builders.hpp"

namespace orvik {
namespace {

using test::cat;
using test::ParsedQuery;

// ID 0x4242, flags byte 2 as given, one question of type A, class IN.
Message query(std::uint8_t flags_hi, const Message& name, std::uint8_t arcount = 0) {
  // The last argument only fills ARCOUNT; a caller passing 1 has to append the additional record
  // itself.
  return cat({{0x42, 0x42, flags_hi, 0, 0, 1, 0, 0, 0, 0, 0, arcount}, name, {0, 1, 0, 1}});
}

// Header for replies and for hand-made queries, with ANCOUNT fixed at 0. In b2 the bits are QR
// 0x80, opcode 0x78, AA 0x04, TC 0x02 and RD 0x01; b3 has RA 0x80 and the RCODE in its low four
// bits. So 0x84, 0x03 reads as an authoritative NXDOMAIN with RD clear.
Message head(std::uint8_t b2, std::uint8_t b3, std::uint8_t nscount, std::uint8_t arcount = 0,
             std::uint8_t qdcount = 1) {
  return {0x42, 0x42, b2, b3, 0, qdcount, 0, 0, 0, nscount, 0, arcount};
}

Message be32(std::uint32_t v) {
  // Network byte order, high byte first: 600 becomes 0, 0, 2, 0x58.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// An authority record of class IN.
Message rr(const Message& owner, std::uint8_t type, std::uint32_t ttl, const Message& rdata) {
  // Type and data length each get one byte below a fixed zero, so this fits types under 256 and
  // data of at most 255 bytes; a longer rdata would get a wrong length.
  return cat(
      {owner, {0, type, 0, 1}, be32(ttl), {0, static_cast<std::uint8_t>(rdata.size())}, rdata});
}

// SERIAL 1, REFRESH 10800, RETRY 3600, EXPIRE 604800, MINIMUM 86400: what a made-up SOA holds.
const Message kMadeUpNumbers = {0,    0,    0, 1, 0,    0,    0x2A, 0x30, 0,    0,
                                0x0E, 0x10, 0, 9, 0x3A, 0x80, 0,    1,    0x51, 0x80};
// Constants in one file are initialised in the order written, and the SOA and authority below are
// built from these names, so the names have to stay above them.
const Message kEx = {2, 'e', 'x', 0};
const Message kWwwEx = {3, 'w', 'w', 'w', 2, 'e', 'x', 0};
const Message kNs1Ex = {3, 'n', 's', '1', 2, 'e', 'x', 0};
const Message kNs2Ex = {3, 'n', 's', '2', 2, 'e', 'x', 0};
// A single label with no closing zero, because a zone name follows it wherever it is used: with
// kEx it reads hostmaster.ex.
const Message kHostmaster = {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r'};
// The stored SOA of "ex": every field from the text.
const Message kExSoaRdata =
    cat({kNs1Ex, {5, 'a', 'd', 'm', 'i', 'n', 2, 'e', 'x', 0}, {0, 0, 0, 7, 0, 0, 0, 1, 0, 0,
                                                                0, 2, 0, 0, 0, 3, 0, 0, 0, 4}});
// The stored SOA's TTL is the lesser of the row's 3600 and MINIMUM 4, then both NS with 600.
const Message kExAuthority = cat({
    rr(kEx, 6, 4, kExSoaRdata),
    rr(kEx, 2, 600, kNs1Ex),
    rr(kEx, 2, 600, kNs2Ex),
});
// An OPT record uses the class field for the UDP size, here 0x05DC or 1500, and the TTL field for
// the extended RCODE, version and flags, where 0x80 in the third byte is DO.
const Message kOptDo = {0, 0, 41, 0x05, 0xDC, 0, 0, 0x80, 0, 0, 0};
// Size 0x04D0 is 1232. It differs from the 1500 in the query on purpose for these checks: a
// builder that echoed the client's size would fail.
const Message kReplyOptDo = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};

// The TTL is 64 bits wide, which lets a case hold a row whose TTL does not fit the wire field.
ZoneInfo zone(std::string name, std::vector<std::string> nameservers,
              std::optional<std::string> soa, std::uint64_t soa_ttl = 3600) {
  return ZoneInfo{std::move(name), std::move(nameservers), std::move(soa), soa_ttl};
}

// The row TTL is the default 3600 and MINIMUM is the last number, 4, so the SOA goes out with TTL
// 4.
const ZoneInfo kExZone = zone("ex", {"ns1.ex.", "ns2.ex."}, "ns1.ex. admin.ex. 7 1 2 3 4");

// The reply is built by a callable, not stored, so the builder runs inside run() while the trace
// with the case's name is active. An empty expected value means that no reply may be produced.
struct NegativeCase {
  std::string_view why;
  std::function<std::optional<Message>()> build;
  std::optional<Message> expected;
};

// A failed EXPECT does not stop the loop, so one run reports every failing case in the table.
void run(std::span<const NegativeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.build(), c.expected);
  }
}

// The expected authority spells its owner names out, so these cases also fix that the records
// carry full names and not compression pointers. A query byte of 0x01 turns into 0x81, and into
// 0x85 once the answer is authoritative.
TEST(NegativeAnswer, NxdomainAndNodataCarryTheZoneAuthority) {
  const NegativeCase cases[] = {
      {"NXDOMAIN: the stored SOA, then NS",
       [] { return build_nxdomain_response(ParsedQuery(query(0x01, kWwwEx)), &kExZone, false); },
       cat({head(0x81, 0x03, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"authoritative sets AA, RD clear stays clear",
       [] { return build_nxdomain_response(ParsedQuery(query(0x00, kWwwEx)), &kExZone, true); },
       cat({head(0x84, 0x03, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"NODATA: same authority, RCODE 0",
       [] { return build_nodata_response(ParsedQuery(query(0x01, kWwwEx)), &kExZone, false); },
       cat({head(0x81, 0x00, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"NODATA at the apex, authoritative",
       [] { return build_nodata_response(ParsedQuery(query(0x01, kEx)), &kExZone, true); },
       cat({head(0x85, 0x00, 3), kEx, {0, 1, 0, 1}, kExAuthority})},
      {"class ANY: no AA even when authoritative",
       [] {
         // The question is written out by hand because query() fixes the class at IN; 255 is class
         // ANY.
         return build_nxdomain_response(
             ParsedQuery(
                 cat({{0x42, 0x42, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0}, kWwwEx, {0, 1, 0, 255}})),
             &kExZone, true);
       },
       cat({head(0x81, 0x03, 3), kWwwEx, {0, 1, 0, 255}, kExAuthority})},
      {"QDCOUNT 2 written as 1",
       [] {
         // The header claims two questions but only one follows. The reply carries one, so its
         // count has to say 1.
         return build_nxdomain_response(
             ParsedQuery(
                 cat({{0x42, 0x42, 0x01, 0, 0, 2, 0, 0, 0, 0, 0, 0}, kWwwEx, {0, 1, 0, 1}})),
             &kExZone, false);
       },
       cat({head(0x81, 0x03, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority})},
      {"OPT after the authority records: the server's size, DO echoed",
       [] {
         // ARCOUNT is 1 in both directions, and the reply's OPT has to come after all three
         // authority records.
         return build_nxdomain_response(ParsedQuery(cat({query(0x01, kWwwEx, 1), kOptDo})),
                                        &kExZone, false);
       },
       cat({head(0x81, 0x03, 3, 1), kWwwEx, {0, 1, 0, 1}, kExAuthority, kReplyOptDo})},
      {"no zone: no authority",
       [] { return build_nxdomain_response(ParsedQuery(query(0x01, kWwwEx)), nullptr, false); },
       cat({head(0x81, 0x03, 0), kWwwEx, {0, 1, 0, 1}})},
      {"no zone, NODATA",
       [] { return build_nodata_response(ParsedQuery(query(0x00, kWwwEx)), nullptr, true); },
       cat({head(0x84, 0x00, 0), kWwwEx, {0, 1, 0, 1}})},
      {"reserved label type in the name: no response",
       [] {
         // Length byte 0x42 has top bits 01, which is neither a plain label (00) nor a pointer
         // (11), so the name cannot be walked.
         return build_nxdomain_response(ParsedQuery(query(0x01, {0x42, 0xC3, 0x28, 0})), &kExZone,
                                        false);
       },
       std::nullopt},
      {"header only: no response",
       [] { return build_nodata_response(ParsedQuery(head(0x01, 0, 0)), &kExZone, false); },
       std::nullopt},
      {"QCLASS cut short: no response",
       [] {
         // Type and class need four bytes after the name and only three are there.
         return build_nxdomain_response(ParsedQuery(cat({head(0x01, 0, 0), kWwwEx, {0, 1, 0}})),
                                        &kExZone, false);
       },
       std::nullopt},
  };
  run(cases);
}

// The zone's records go in whole or not at all: a limit one byte short leaves TC and no records
// (the OPT record still counted), the same as record by record.
TEST(NegativeAnswer, AuthorityCutAtTheLimit) {
  // Sizes in bytes: header 12, question 12, SOA record 52 and two NS records of 22 each, 120 in
  // all. The OPT record adds 11.
  const Message full = cat({head(0x81, 0x03, 3), kWwwEx, {0, 1, 0, 1}, kExAuthority});
  // 0x83 is 0x81 with TC added, and NSCOUNT falls to 0 along with the records.
  const Message cut = cat({head(0x83, 0x03, 0), kWwwEx, {0, 1, 0, 1}});
  const Message full_opt =
      cat({head(0x81, 0x03, 3, 1), kWwwEx, {0, 1, 0, 1}, kExAuthority, kReplyOptDo});
  const Message cut_opt = cat({head(0x83, 0x03, 0, 1), kWwwEx, {0, 1, 0, 1}, kReplyOptDo});
  const Message plain = query(0x01, kWwwEx);
  const Message with_opt = cat({query(0x01, kWwwEx, 1), kOptDo});
  // The messages are references to the locals above, which outlive the table.
  struct Case {
    std::string_view why;
    const Message& query;
    std::size_t limit;
    const Message& expected;
  };
  const Case cases[] = {
      {"exactly room", plain, full.size(), full},
      {"one byte short", plain, full.size() - 1, cut},
      {"room for the SOA only", plain, cut.size() + rr(kEx, 6, 4, kExSoaRdata).size(), cut},
      {"with OPT, exactly room", with_opt, full_opt.size(), full_opt},
      {"with OPT, one byte short", with_opt, full_opt.size() - 1, cut_opt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // With nothing for the answer section this is a plain NXDOMAIN, so the limit alone decides
    // between the whole and the cut form.
    EXPECT_EQ(build_chain_response(ParsedQuery(c.query), {}, false, kRcodeNxDomain, {}, &kExZone,
                                   {}, c.limit),
              c.expected);
  }
}

// One zone and the authority section expected from it; ttl applies to the SOA record only.
struct SoaCase {
  std::string_view why;
  ZoneInfo held;
  Message name;   // the question name, inside the zone
  Message owner;  // the zone name in wire form
  Message soa;    // SOA RDATA expected in authority
  std::uint32_t ttl;
  std::vector<Message> ns;  // NS RDATA expected after it, TTL 600 each
};

// A stored SOA that parses goes out with the lesser of its row's TTL and MINIMUM, capped at 2^31 -
// 1: row 60 with MINIMUM 4000 gives 60. Where the text is absent or does not parse, an SOA is made
// up with TTL 600. The cap touches the record's TTL only; the MINIMUM inside the data keeps its
// stored 0xFFFFFFFF.
TEST(NegativeAnswer, SoaFromTheZoneOrMadeUp) {
  const Message sub = {3, 's', 'u', 'b', 2, 'e', 'x', 0};
  const Message ns_sub = {2, 'n', 's', 3, 's', 'u', 'b', 2, 'e', 'x', 0};
  const Message fallback_ns = {3,   'n', 's', '1', 6,   's', 'e', 'r', 'v', 'e',
                               'r', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  // Upper-case E shows whether the zone's spelling survives into the owner, the hostmaster name
  // and the NS owner.
  const Message mixed = {2, 'E', 'x', 0};
  // A made-up SOA is the first name server, then hostmaster in front of the zone name, then the
  // fixed numbers.
  const Message made_up_ex = cat({kNs1Ex, kHostmaster, kEx, kMadeUpNumbers});
  const SoaCase cases[] = {
      {"stored SOA, its TTL below MINIMUM",
       zone("ex", {"ns1.ex."}, "ns1.ex. admin.ex. 7 1 2 3 4000", 60),
       kWwwEx,
       kEx,
       cat({kNs1Ex,
            {5, 'a', 'd', 'm', 'i', 'n', 2, 'e', 'x', 0},
            {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0x0F, 0xA0}}),
       60,
       {kNs1Ex}},
      {"stored SOA, TTL above 32 bits and MINIMUM above 2^31 - 1: 2^31 - 1 (RFC 2181 8)",
       zone("ex", {"ns1.ex."}, "ns1.ex. admin.ex. 7 1 2 3 4294967295", 1ULL << 40),
       kWwwEx,
       kEx,
       cat({kNs1Ex,
            {5, 'a', 'd', 'm', 'i', 'n', 2, 'e', 'x', 0},
            {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}}),
       0x7FFFFFFF,
       {kNs1Ex}},
      {"stored SOA, MINIMUM 0",
       zone("ex", {}, "a b 1 2 3 4 0", 300),
       kWwwEx,
       kEx,
       cat({{1, 'a', 0, 1, 'b', 0}, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}}),
       0,
       {}},
      {"no SOA: made from the first name server",
       zone("sub.ex", {"ns.sub.ex"}, std::nullopt),
       cat({{3, 'w', 'w', 'w'}, sub}),
       sub,
       cat({ns_sub, kHostmaster, sub, kMadeUpNumbers}),
       600,
       {ns_sub}},
      {"SOA text of three words: made up",
       zone("ex", {"ns1.ex.", "ns2.ex."}, "a b c"),
       kWwwEx,
       kEx,
       made_up_ex,
       600,
       {kNs1Ex, kNs2Ex}},
      {"SOA with a number that does not parse: made up",
       zone("ex", {"ns1.ex.", "ns2.ex."}, "ns1.ex. admin.ex. 7 x 2 3 4"),
       kWwwEx,
       kEx,
       made_up_ex,
       600,
       {kNs1Ex, kNs2Ex}},
      {"no name servers: the fallback name server, no NS",
       zone("ex", {}, std::nullopt),
       kWwwEx,
       kEx,
       cat({fallback_ns, kHostmaster, kEx, kMadeUpNumbers}),
       600,
       {}},
      {"zone name as stored, letter case kept",
       zone("Ex", {"ns1.ex."}, std::nullopt),
       cat({{3, 'w', 'w', 'w'}, mixed}),
       mixed,
       cat({kNs1Ex, kHostmaster, mixed, kMadeUpNumbers}),
       600,
       {kNs1Ex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The records are gathered first because the header needs their number: an SOA and two NS make
    // NSCOUNT 3.
    std::vector<Message> authority{rr(c.owner, 6, c.ttl, c.soa)};
    for (const Message& ns : c.ns) authority.push_back(rr(c.owner, 2, 600, ns));
    Message expected =
        cat({head(0x81, 0x03, static_cast<std::uint8_t>(authority.size())), c.name, {0, 1, 0, 1}});
    for (const Message& r : authority) expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(build_nxdomain_response(ParsedQuery(query(0x01, c.name)), &c.held, false), expected);
  }
}

const Message kQuestion = {1, 'a', 0, 0, 1, 0, 1};

// Byte 2 of the reply is QR plus the query's opcode and RD, that is 0x80 | (query & 0x79): 0x8E
// gives 0x88 and 0x11 gives 0x91. Byte 3 is the RCODE 4 alone.
TEST(NotImplemented, OpcodeAndRdEchoed) {
  // Enough bytes to fill a label of length 192, so a walk that took 192 for a plain length would
  // find a well-formed question and wrongly reply.
  const Message a192(192, 'a');
  // 192 is a pointer, and from the question none leads anywhere.
  const Message pointer_192 = cat({{192}, a192, {0, 0, 1, 0, 1}});
  // The label walk copies past a zero byte inside a label.
  const Message zero_inside = {3, 'a', 0, 'b', 0, 0, 1, 0, 1};
  // The returned callable owns the bytes, so a case can be written with temporaries and still be
  // built later in run().
  auto notimp = [](Message wire) {
    return [wire = std::move(wire)] { return build_not_implemented_response(ParsedQuery(wire)); };
  };
  // Two kinds of short input differ here: a header with nothing after it gets a bare header back,
  // while a question that starts but cannot be read gets no reply.
  const NegativeCase cases[] = {
      {"STATUS with RD", notimp(cat({head(0x11, 0, 0), kQuestion})),
       cat({head(0x91, 0x04, 0), kQuestion})},
      {"query's QR, AA and TC dropped, no AA of its own (RFC 8906 8.1.4)",
       notimp(cat({head(0x8E, 0, 0), kQuestion})), cat({head(0x88, 0x04, 0), kQuestion})},
      {"OPT with the server's size, DO echoed",
       notimp(cat({head(0x28, 0, 0, 1), kQuestion, kOptDo})),
       cat({head(0xA8, 0x04, 0, 1), kQuestion, kReplyOptDo})},
      {"length byte 192: no question, so no reply", notimp(cat({head(0x08, 0, 0), pointer_192})),
       std::nullopt},
      {"labels walked, not scanned for zero", notimp(cat({head(0x08, 0, 0), zero_inside})),
       cat({head(0x88, 0x04, 0), zero_inside})},
      {"header only: a bare header, counts 0", notimp(head(0x09, 0, 0)), head(0x89, 0x04, 0, 0, 0)},
      {"header only with ARCOUNT 1: still no OPT", notimp(head(0x10, 0, 0, 1)),
       head(0x90, 0x04, 0, 0, 0)},
      {"name runs past the end", notimp(cat({head(0x08, 0, 0), {3, 'a', 'b'}})), std::nullopt},
      {"three bytes after the name", notimp(cat({head(0x08, 0, 0), {0, 0, 1, 0}})), std::nullopt},
  };
  run(cases);
}

// Opcode and RD are carried over as for NOTIMP: 0x7E has opcode bits 0x78 plus AA and TC, and
// comes back as 0xF8. Unlike NOTIMP, a query that is only a header gets no reply at all.
TEST(ServFail, BitsQuestionAndOpt) {
  auto servfail = [](Message wire) {
    return [wire = std::move(wire)] { return build_servfail_response(ParsedQuery(wire)); };
  };
  const NegativeCase cases[] = {
      {"RD copied, RA set, RCODE 2", servfail(cat({head(0x01, 0, 0), kQuestion})),
       cat({head(0x81, 0x02, 0), kQuestion})},
      {"Opcode kept (RFC 1035 4.1.1); the query's AA, TC, RA and RCODE dropped",
       servfail(cat({head(0x7E, 0x8F, 0), kQuestion})), cat({head(0xF8, 0x02, 0), kQuestion})},
      {"QDCOUNT 3 written as 1", servfail(cat({head(0x01, 0, 0, 0, 3), kQuestion})),
       cat({head(0x81, 0x02, 0), kQuestion})},
      {"OPT with the server's size, DO echoed",
       servfail(cat({head(0x00, 0, 0, 1), kQuestion, kOptDo})),
       cat({head(0x80, 0x02, 0, 1), kQuestion, kReplyOptDo})},
      {"header only", servfail(head(0x01, 0, 0)), std::nullopt},
      {"no zero byte", servfail(cat({head(0x01, 0, 0), {3, 'a', 'b', 'c'}})), std::nullopt},
      {"three bytes after the zero byte", servfail(cat({head(0x01, 0, 0), {0, 0, 1, 0}})),
       std::nullopt},
  };
  run(cases);
}

// The expected reply is not optional: the builders used with this table return a message even for
// a lone header.
struct BareCase {
  std::string_view why;
  Message query;
  Message expected;
};

// Takes the builder as a plain function pointer, since the cases of one table differ in their
// query and not in the function called.
void run(std::span<const BareCase> cases, Message (*build)(const Query&)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(build(ParsedQuery(c.query)), c.expected);
  }
}

// The question is copied back when there is one; with a lone header the reply drops to a header
// with QDCOUNT 0.
TEST(Refused, RcodeFiveWithTheQuestion) {
  // Type 16 is TXT and class 3 is CH.
  const Message chaos = {1, 'a', 0, 0, 16, 0, 3};
  const BareCase cases[] = {
      {"class CH: RD copied, RA set, RCODE 5", cat({head(0x01, 0, 0), chaos}),
       cat({head(0x81, 0x05, 0), chaos})},
      {"Opcode kept, the query's other bits dropped", cat({head(0x7E, 0x8F, 0), chaos}),
       cat({head(0xF8, 0x05, 0), chaos})},
      {"OPT with the server's size, DO echoed", cat({head(0x00, 0, 0, 1), chaos, kOptDo}),
       cat({head(0x80, 0x05, 0, 1), chaos, kReplyOptDo})},
      {"no question: header alone", head(0x01, 0, 0), head(0x81, 0x05, 0, 0, 0)},
  };
  run(cases, &build_refused_response);
}

// The reply is the 12-byte header and nothing else, with every count 0, however much follows the
// header in the query. Opcode and RD still come through: 0xEE loses QR, AA and TC, leaving 0x68,
// and QR set again gives 0xE8.
TEST(FormErr, BareHeader) {
  const BareCase cases[] = {
      {"QDCOUNT 2: counts 0, RD copied", cat({head(0x01, 0, 0, 0, 2), kQuestion, kQuestion}),
       head(0x81, 0x01, 0, 0, 0)},
      {"QDCOUNT 0 with a question: still not copied", cat({head(0x00, 0, 0, 0, 0), kQuestion}),
       head(0x80, 0x01, 0, 0, 0)},
      {"opcode copied; QR, AA and TC dropped", cat({head(0xEE, 0x0F, 0, 0, 2), kQuestion}),
       head(0xE8, 0x01, 0, 0, 0)},
      {"query's OPT not answered with one", cat({head(0x01, 0, 0, 1, 2), kQuestion, kOptDo}),
       head(0x81, 0x01, 0, 0, 0)},
      {"header only", head(0x01, 0, 0, 0, 0), head(0x81, 0x01, 0, 0, 0)},
  };
  run(cases, &build_formerr_response);
}

// BADVERS is 16, too large for the header's four bits. The low four bits, 0, stay in the header
// and the upper eight, 1, go in the first byte of the OPT TTL. The version byte of the reply is 0
// whatever the query asked for.
TEST(BadVers, ExtendedRcodeInTheOpt) {
  const BareCase cases[] = {
      {"version 1: RCODE 0 in the header, 1 in the OPT TTL, version 0",
       cat({head(0x01, 0, 0, 1), kQuestion, {0, 0, 41, 0x10, 0x00, 0, 1, 0, 0, 0, 0}}),
       cat({head(0x81, 0x00, 0, 1), kQuestion, {0, 0, 41, 0x04, 0xD0, 1, 0, 0, 0, 0, 0}})},
      {"version 255 with DO",
       cat({head(0x00, 0, 0, 1), kQuestion, {0, 0, 41, 2, 0, 0, 255, 0x80, 0, 0, 0}}),
       cat({head(0x80, 0x00, 0, 1), kQuestion, {0, 0, 41, 0x04, 0xD0, 1, 0, 0x80, 0, 0, 0}})},
  };
  run(cases, &build_badvers_response);
}

}  // namespace
}  // namespace orvik
