/*
 * Checks the DNS reply builders, the UDP size limit and the truncation of replies against wire
 * bytes written out by hand. The small helpers put together headers, answers, stored rows and
 * queries, and the test tables pair a deferred builder call with the exact message or error it
 * must give. One pair of runner functions walks those tables, while the flag, limit and truncation
 * tests have loops of their own. Expected replies are mostly compared whole, so a change to one
 * header bit, TTL or length byte shows up as a failure. The shared constants are built from one
 * another at start-up, so a constant must stay below those it uses.
 */
#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/query.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dns/builders.hpp"
#include "rr/rrtype.hpp"

namespace orvik {
namespace {

using test::cat;
using test::ParsedQuery;

// ID 0xABCD and the given flag bytes and counts.
Message header(std::uint8_t b2, std::uint8_t b3, std::uint8_t qd, std::uint8_t an, std::uint8_t ns,
               std::uint8_t ar) {
  // Each count is 16 bits on the wire with its high byte fixed at zero here, so a test can state
  // at most 255 records in a section. The order is question, answer, authority, additional.
  return {0xAB, 0xCD, b2, b3, 0, qd, 0, an, 0, ns, 0, ar};
}

// One answer owned by the pointer to the question name, class IN.
Message answer(std::uint8_t type, Message ttl, const Message& rdata) {
  // 0xC0 12 points at offset 12, the first byte after the header, so this fits only messages whose
  // question name starts there. The TTL must be handed in as four bytes, high byte first. RDLENGTH
  // is taken from the RDATA: 302 bytes give 0x01 0x2E.
  return cat(
      {{0xC0, 12, 0, type, 0, 1},
       ttl,
       {static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())},
       rdata});
}

// Gives wire bytes; the overload further down takes its arguments the other way round and gives
// text.
Message repeat(std::size_t n, char c) {
  return Message(n, static_cast<std::uint8_t>(c));
}

// Stored rows of one type, as the zone store hands them over.
std::vector<Record> rows(const std::string& type,
                         std::initializer_list<std::pair<std::string, std::uint64_t>> values) {
  // Keeps the order of the values, which the expected answers rely on. The TTL is 64 bits wide so
  // that a row can hold more than the wire's TTL field can.
  std::vector<Record> out;
  for (const auto& [value, ttl] : values) out.push_back(stored_record(value, ttl, type));
  return out;
}

// www.example.com A IN.
const Message kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                           'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
// The same name, class ANY.
const Message kAnyQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                              'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   255};
// Upper and lower case are mixed on purpose: a builder that folded the name while copying the
// question would change these bytes.
const Message kMixedQuestion = {3, 'W', 'w', 'W', 2, 'E', 'x', 0, 0, 1, 0, 1};
// OPT records of queries.
const Message kOpt512 = {0, 0, 41, 0x02, 0x00, 0, 0, 0x00, 0, 0, 0};
// An OPT record reuses the fixed fields: CLASS holds the sender's UDP size, 0x1000 = 4096, and the
// 0x80 in the TTL field is the DO bit. The root name and an empty RDATA make it 11 bytes.
const Message kOpt4096Do = {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};
// OPT records of replies: this server's 1232, version 0, DO as the query had it.
const Message kReplyOpt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x00, 0, 0, 0};
// 0x04D0 is 1232, the size the reply states whatever the client's own OPT said.
const Message kReplyOptDo = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};
// 0x0E10 = 3600, high byte first.
const Message kTtl3600 = {0, 0, 0x0E, 0x10};

// Byte 2 of 0x01 is RD alone; QR and the opcode are zero, as in a standard query.
const Message kQueryRd = cat({header(0x01, 0, 1, 0, 0, 0), kQuestion});
const Message kQueryPlain = cat({header(0x00, 0, 1, 0, 0, 0), kQuestion});
const Message kQueryAnyClass = cat({header(0x01, 0, 1, 0, 0, 0), kAnyQuestion});
// The additional count is 1 because the OPT record follows the question; a query without OPT
// leaves it at zero.
const Message kQueryOpt512 = cat({header(0x00, 0, 1, 0, 0, 1), kQuestion, kOpt512});
const Message kQueryOptDo = cat({header(0x01, 0, 1, 0, 0, 1), kQuestion, kOpt4096Do});

// Names inside RDATA are expected in full, label by label, without pointers back into the
// question.
const Message kMailWire = {4, 'm', 'a', 'i', 'l', 2, 'e', 'x', 0};
const Message kNs1Wire = {3, 'n', 's', '1', 2, 'e', 'x', 0};
const Message kNs2Wire = {3, 'n', 's', '2', 2, 'e', 'x', 0};

// The call is wrapped in a function so that it runs inside the loop, under the trace that names
// the case, and not while the table is being filled. `why` is only a view, so it must refer to
// text that outlives the table, as a literal does.
struct BuildCase {
  std::string_view why;
  std::function<Result<Message>()> build;
  Message expected;
};

// Both the kind and the whole text must match, so rewording a message in the builders means
// changing these tables too.
struct ErrorCase {
  std::string_view why;
  std::function<Result<Message>()> build;
  DnsError::Kind kind;
  std::string text;
};

// A build that fails unexpectedly ends this function through ASSERT_TRUE, since the value cannot
// be read then, and the later cases of the table are not run. Wrong bytes only mark the case as
// failed and the loop goes on.
void run(std::span<const BuildCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.build();
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.expected);
  }
}

// The element type of the table picks between the two overloads. The check for a missing value
// comes first because the error may be read only when there is no value.
void run(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.build();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// Queries whose question cannot be read.
const Message kBadQuestions[] = {
    header(0x01, 0, 1, 0, 0, 0),
    cat({header(0x01, 0, 1, 0, 0, 0), {3, 'w', 'w', 'w'}}),
    cat({header(0x01, 0, 1, 0, 0, 0), {1, 'a', 0, 0, 1, 0}}),
    cat({header(0x01, 0, 1, 0, 0, 0), {0x40, 'a', 0, 0, 1, 0, 1}}),
};

// RDATA of an A record is the bare four address bytes, so its RDLENGTH is 4.
const Message kA10001 = {10, 0, 0, 1};

// Covers the address builder's replies from the first header byte to the last: flags, the copied
// question, address text turned into bytes, TTL limits and the OPT record at the end.
TEST(AddressAnswer, HeaderQuestionAndRdata) {
  // The label walk copies past a zero byte inside a label.
  const Message zero_inside = {3, 'a', 0, 'b', 0, 0, 1, 0, 1};
  const BuildCase cases[] = {
      {"RD copied, RA set, AA clear",
       [] {
         // Byte 2 becomes 0x81, which is QR (0x80) with the query's RD (0x01). The TTL of 300 is
         // written as 0x0000012C.
         return build_dns_response(ParsedQuery(kQueryRd), rows("A", {{"10.0.0.1", 300}}), false,
                                   kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, kA10001)})},
      {"RD clear, authoritative sets AA",
       [] {
         // 0x84 is QR with AA (0x04); RD stays clear because the query did not set it.
         return build_dns_response(ParsedQuery(kQueryPlain), rows("A", {{"10.0.0.1", 300}}), true,
                                   kTypeA);
       },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, kA10001)})},
      {"class ANY: no AA even when authoritative",
       [] {
         return build_dns_response(ParsedQuery(kQueryAnyClass), rows("A", {{"10.0.0.1", 300}}),
                                   true, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kAnyQuestion, answer(1, {0, 0, 1, 0x2C}, kA10001)})},
      {"whole set: one answer per record, in order, each with its own TTL",
       [] {
         // The addresses are deliberately not in numeric order, so sorting the set would fail
         // here. A TTL of 0 is served as 0.
         return build_dns_response(ParsedQuery(kQueryRd),
                                   rows("A", {{"10.0.0.1", 300}, {"10.0.0.3", 60}, {"10.0.0.2", 0}}),
                                   false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 3, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, kA10001),
            answer(1, {0, 0, 0, 60}, {10, 0, 0, 3}), answer(1, {0, 0, 0, 0}, {10, 0, 0, 2})})},
      {"empty set: NOERROR without answers",
       [] { return build_dns_response(ParsedQuery(kQueryRd), {}, false, kTypeA); },
       cat({header(0x81, 0x00, 1, 0, 0, 0), kQuestion})},
      {"plus sign and leading zeros",
       [] {
         // Each piece is read as a decimal number, so "000" is 0 and "01" is 1, not octal or an
         // error. The TTL 86400 is 0x00015180, written here as 0, 1, 81, 128.
         return build_dns_response(ParsedQuery(kQueryRd), rows("A", {{"+10.000.255.01", 86400}}),
                                   false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kQuestion,
            answer(1, {0, 1, 81, 128}, {10, 0, 255, 1})})},
      {"TTL above 2^31 - 1 served as that (RFC 2181 8)",
       [] {
         // The top bit of the TTL is never set on the wire: 0xFFFFFFFF is lowered to 0x7FFFFFFF
         // instead of being sent as it is or refused.
         return build_dns_response(ParsedQuery(kQueryRd), rows("A", {{"1.2.3.4", 0xFFFFFFFF}}),
                                   false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kQuestion,
            answer(1, {0x7F, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4})})},
      {"TYPE as handed in whatever was asked, QDCOUNT 2 written as 1",
       [] {
         // The question asks for type 15 while the answer's TYPE comes from the last argument. The
         // query claims two questions but holds one, and the reply counts only the one it copies.
         return build_dns_response(
             ParsedQuery(cat({header(0x01, 0, 2, 0, 0, 0), {1, 'a', 0, 0, 15, 0, 1}})),
             rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), {1, 'a', 0, 0, 15, 0, 1},
            answer(1, {0, 0, 0, 1}, {1, 2, 3, 4})})},
      {"mixed case question copied unchanged",
       [] {
         return build_dns_response(ParsedQuery(cat({header(0x01, 0, 1, 0, 0, 0), kMixedQuestion})),
                                   rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kMixedQuestion,
            answer(1, {0, 0, 0, 1}, {1, 2, 3, 4})})},
      {"question copied by its labels, past a zero byte inside one",
       [&] {
         // A search for the first zero byte would end the name after 'a' and take 'b', 0, 0, 1 for
         // TYPE and CLASS. Stepping by label length, 3 and then 0, finds the true end.
         return build_dns_response(ParsedQuery(cat({header(0x01, 0, 1, 0, 0, 0), zero_inside})),
                                   rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), zero_inside, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4})})},
      {"query's OPT 512 answered with the server's 1232",
       [] {
         return build_dns_response(ParsedQuery(kQueryOpt512), rows("A", {{"1.2.3.4", 1}}), false,
                                   kTypeA);
       },
       cat({header(0x80, 0x00, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            kReplyOpt})},
      {"server advertising 4096",
       [] {
         // The second argument of the parsed query is the size this server states: 4096 comes out
         // as 0x10 0x00 in the reply's OPT, though the client said 512.
         return build_dns_response(ParsedQuery(kQueryOpt512, 4096), rows("A", {{"1.2.3.4", 1}}),
                                   false, kTypeA);
       },
       cat({header(0x80, 0x00, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0}})},
      {"DO echoed",
       [] {
         return build_dns_response(ParsedQuery(kQueryOptDo), rows("A", {{"1.2.3.4", 1}}), false,
                                   kTypeA);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            kReplyOptDo})},
      {"query's OPT ending inside CLASS still answered with an OPT",
       [] {
         // The record stops after one byte of CLASS, so the client's size cannot be read. That the
         // client sent an OPT at all is enough for the reply to carry a complete one.
         return build_dns_response(
             ParsedQuery(cat({header(0x00, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 2}})),
             rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
       },
       cat({header(0x80, 0x00, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            kReplyOpt})},
      {"AAAA writes TYPE 28 and 16 bytes",
       [] {
         return build_dns_response(ParsedQuery(kQueryRd), rows("AAAA", {{"2001:db8::1", 3600}}),
                                   false, kTypeAaaa);
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kQuestion,
            answer(28, kTtl3600, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})},
      {"AAAA with an embedded IPv4 form",
       [] {
         // The dotted tail fills the last four bytes, after ten zero bytes and 0xFF 0xFF. Byte 2
         // is 0x85 as QR, AA and RD are all set, and the OPT comes after the answer.
         return build_dns_response(ParsedQuery(kQueryOptDo),
                                   rows("AAAA", {{"::ffff:192.0.2.1", 3600}}), true, kTypeAaaa);
       },
       cat({header(0x85, 0x00, 1, 1, 0, 1), kQuestion,
            answer(28, kTtl3600, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}),
            kReplyOptDo})},
      {"a reused buffer's old bytes are gone",
       [] {
         // The last argument is a buffer for the reply to be built in. It comes in longer than the
         // reply and filled with 0xEE, so leftover content or length would break the comparison.
         return build_dns_response(ParsedQuery(kQueryRd), rows("A", {{"10.0.0.1", 300}}), false,
                                   kTypeA, Message(700, 0xEE));
       },
       cat({header(0x81, 0x00, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, kA10001)})},
  };
  run(cases);
}

// An address that cannot be read in full fails the build with a Config error quoting the stored
// text, while a question that cannot be read gives a Protocol error.
TEST(AddressAnswer, Errors) {
  // One value of type `type`.
  auto one = [](std::string value, std::uint16_t type = kTypeA) {
    // The value is moved into the returned function, so it lives as long as the table entry. The
    // stored type name follows the numeric type, which keeps row and request in agreement.
    return [value = std::move(value), type] {
      return build_dns_response(ParsedQuery(kQueryRd),
                                rows(type == kTypeA ? "A" : "AAAA", {{value, 1}}), false, type);
    };
  };
  // A vector, not an array, because the unreadable questions are appended below. The case with a
  // NUL gives lengths by hand, 5 for the value and 22 + 5 = 27 for the message, since a plain
  // literal would end at the NUL.
  std::vector<ErrorCase> cases = {
      {"too few numbers", one("10.0.0"), DnsError::Kind::Config, "Invalid IPv4 address: 10.0.0"},
      // Served exactly or not at all: such pieces were once passed over.
      {"a piece that is not a number", one("10.0.0.x.1"), DnsError::Kind::Config,
       "Invalid IPv4 address: 10.0.0.x.1"},
      {"a word before the numbers", one("one.1.2.3.4"), DnsError::Kind::Config,
       "Invalid IPv4 address: one.1.2.3.4"},
      {"an empty piece", one("1.2..3.4"), DnsError::Kind::Config, "Invalid IPv4 address: 1.2..3.4"},
      {"number above 255", one("10.0.0.256"), DnsError::Kind::Config,
       "Invalid IPv4 address: 10.0.0.256"},
      {"five numbers", one("1.2.3.4.5"), DnsError::Kind::Config, "Invalid IPv4 address: 1.2.3.4.5"},
      {"IPv6 text for A", one("::1"), DnsError::Kind::Config, "Invalid IPv4 address: ::1"},
      {"IPv4 text for AAAA", one("10.0.0.1", kTypeAaaa), DnsError::Kind::Config,
       "Invalid IPv6 address: 10.0.0.1"},
      {"not hexadecimal", one("2001:db8::g", kTypeAaaa), DnsError::Kind::Config,
       "Invalid IPv6 address: 2001:db8::g"},
      {"NUL ends nothing", one(std::string("::1\0x", 5), kTypeAaaa), DnsError::Kind::Config,
       std::string("Invalid IPv6 address: ::1\0x", 27)},
      {"one bad value fails the whole set",
       [] {
         // The bad value sits between two good ones: neither the answers before it nor those after
         // it may be sent as a partial set.
         return build_dns_response(ParsedQuery(kQueryRd),
                                   rows("A", {{"1.2.3.4", 1}, {"bad", 1}, {"5.6.7.8", 1}}), false,
                                   kTypeA);
       },
       DnsError::Kind::Config, "Invalid IPv4 address: bad"},
      {"bad question wins over a bad address",
       [] {
         // Both inputs are wrong here, and the error kind shows which one is reported: the
         // question's.
         return build_dns_response(ParsedQuery(header(1, 0, 1, 0, 0, 0)), rows("A", {{"bad", 1}}),
                                   false, kTypeA);
       },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  // Adds one case per shape: no question at all, a name without its end, a CLASS one byte short,
  // and a label starting with the reserved bits 0x40.
  for (const Message& q : kBadQuestions) {
    cases.push_back(
        {"question cannot be read",
         [q] {
           return build_dns_response(ParsedQuery(q), rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
         },
         DnsError::Kind::Protocol, "Invalid question format"});
  }
  run(cases);
}

// Every builder of an answer from stored or configured data, and the header bits it writes.
struct FlagsCase {
  // The function takes the query as an argument, unlike the other tables, because each builder is
  // run against several queries.
  std::string_view why;
  std::function<Result<Message>(const Query&)> build;
  std::uint8_t with_rd;     // byte 2 for a query with RD, class IN
  std::uint8_t without_rd;  // the same query without RD
  std::uint8_t class_any;   // class ANY with RD
  // Holds just the response code, such as 3 for NXDOMAIN or 0 for an answer; the test adds the RA
  // and CD bits itself.
  std::uint8_t low;         // byte 3 without forwarders and without CD
};

// One policy for every builder: AA as the caller says (never for class ANY), RD and CD copied,
// RA exactly when the server has forwarders.
TEST(AnswerFlags, OnePolicyForEveryBuilder) {
  // Byte 2 is a sum of QR 0x80, AA 0x04 and RD 0x01, so 0x85 has all three and 0x81 lacks AA.
  // Entries whose second and third values are 0x84 and 0x81 lose RD in the one case and AA in the
  // other.
  const FlagsCase cases[] = {
      {"address, no held zone",
       [](const Query& q) {
         return build_dns_response(q, rows("A", {{"1.2.3.4", 1}}), false, kTypeA);
       },
       0x81, 0x80, 0x81, 0x00},
      {"address, held zone",
       [](const Query& q) {
         return build_dns_response(q, rows("A", {{"1.2.3.4", 1}}), true, kTypeA);
       },
       0x85, 0x84, 0x81, 0x00},
      {"generic",
       [](const Query& q) {
         // This builder is given no authority flag and sets AA by itself for class IN, as the SOA,
         // NS, DS and DNSKEY builders below do.
         return build_generic_record_response(q, rows("TXT", {{"t", 1}}), kTypeTxt);
       },
       0x85, 0x84, 0x81, 0x00},
      {"SOA", [](const Query& q) { return build_soa_response(q, "a. b. 1 2 3 4 5", 1); }, 0x85,
       0x84, 0x81, 0x00},
      {"NS",
       [](const Query& q) {
         return build_ns_response(q, rows("NS", {{"ns.ex", 1}}));
       },
       0x85, 0x84, 0x81, 0x00},
      {"DS", [](const Query& q) { return build_ds_response(q, "ex. IN DS 1 8 2 abcdef", 1); }, 0x85,
       0x84, 0x81, 0x00},
      {"DNSKEY",
       [](const Query& q) { return build_dnskey_response(q, "ex. IN DNSKEY 257 3 8 AwEA", 1); },
       0x85, 0x84, 0x81, 0x00},
      {"NODATA, held zone",
       [](const Query& q) { return Result<Message>(*build_nodata_response(q, nullptr, true)); },
       0x85, 0x84, 0x81, 0x00},
      {"NXDOMAIN, held zone",
       [](const Query& q) { return Result<Message>(*build_nxdomain_response(q, nullptr, true)); },
       0x85, 0x84, 0x81, 0x03},
      {"SERVFAIL: never AA",
       [](const Query& q) { return Result<Message>(*build_servfail_response(q)); }, 0x81, 0x80,
       0x81, 0x02},
      {"REFUSED: never AA",
       [](const Query& q) { return Result<Message>(build_refused_response(q)); }, 0x81, 0x80, 0x81,
       0x05},
      {"NOTIMP: never AA",
       [](const Query& q) { return Result<Message>(*build_not_implemented_response(q)); }, 0x81,
       0x80, 0x81, 0x04},
  };
  // The same query with CD (0x10) set in byte 3, to see that bit copied into the reply.
  Message cd = kQueryRd;
  cd[3] = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The query is held by pointer, so it must outlive the loop; `hi` and `lo` are the expected
    // bytes 2 and 3.
    struct Variant {
      const Message* query;
      bool forwarders;
      std::uint8_t hi;
      std::uint8_t lo;
    };
    // RA is 0x80 and CD is 0x10, and both are joined to the response code without disturbing it:
    // NXDOMAIN with forwarders and CD gives 0x03 | 0x90 = 0x93. Byte 2 must not depend on
    // forwarders or CD, so `with_rd` is expected in four of the rows.
    const Variant variants[] = {
        {&kQueryRd, false, c.with_rd, c.low},
        {&kQueryPlain, false, c.without_rd, c.low},
        {&kQueryAnyClass, false, c.class_any, c.low},
        {&kQueryRd, true, c.with_rd, static_cast<std::uint8_t>(c.low | 0x80)},
        {&cd, false, c.with_rd, static_cast<std::uint8_t>(c.low | 0x10)},
        {&cd, true, c.with_rd, static_cast<std::uint8_t>(c.low | 0x90)},
    };
    for (const auto& v : variants) {
      const auto got = c.build(ParsedQuery(*v.query, 1232, v.forwarders));
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      // The two flag bytes are read by index, so the length has to be checked first.
      ASSERT_GE(got->size(), 4u);
      EXPECT_EQ((*got)[2], v.hi);
      EXPECT_EQ((*got)[3], v.lo);
    }
  }
}

// When a set does not fit the limit, the reply carries none of it and sets TC, so that a client
// never takes part of a set for the whole.
TEST(AnswerFlags, SetsCutAtTheLimitCarryTcAndNoRecords) {
  std::vector<Record> many;
  // All the records are equal, and the size checked below counts each one, so the builder must not
  // merge duplicates.
  for (int i = 0; i < 5000; ++i) many.push_back(stored_record("192.0.2.1", 60, "A"));
  // 12 + 21 question bytes, 16 per A record: 29 records fit 512 bytes, 30 do not.
  const ParsedQuery q(kQueryRd);
  // 0x87 is 0x85 with TC (0x02) added. The answer count falls to zero and only the header and
  // question remain.
  const auto cut = build_dns_response(q, many, true, kTypeA, {}, 512);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, cat({header(0x87, 0x00, 1, 0, 0, 0), kQuestion}));
  // 33 + 29 * 16 = 497 bytes fit in 512; one more record would make 513.
  const auto fits = build_dns_response(q, std::span(many).first(29), true, kTypeA, {}, 512);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 33u + 29 * 16);
  EXPECT_EQ((*fits)[2], 0x85);
  // With OPT, its 11 bytes are kept room for.
  const ParsedQuery with_opt(kQueryOptDo);
  // The same 29 records need 497 bytes, which would fit in 500 alone, but 497 + 11 = 508 does not.
  // The OPT stays in the cut reply and the answers go.
  const auto opt_cut =
      build_dns_response(with_opt, std::span(many).first(29), true, kTypeA, {}, 500);
  ASSERT_TRUE(opt_cut.has_value());
  EXPECT_EQ(*opt_cut, cat({header(0x87, 0x00, 1, 0, 0, 1), kQuestion, kReplyOptDo}));
}

// Checks how stored text becomes RDATA for names, MX and TXT, and that a set keeps its order and
// its separate TTLs.
TEST(RecordAnswer, TypedRdata) {
  const Message target = {6, 't', 'a', 'r', 'g', 'e', 't', 2, 'e', 'x', 0};
  // One stored value of the type asked, TTL 3600, for the RD query.
  auto one = [](std::string value, std::uint16_t type, const Message& query = kQueryRd) {
    // The query is captured by reference, so it must outlive the case; the ones passed here are
    // constants of this namespace. The row's type text is looked up from the number, which
    // therefore has to be a type the table knows.
    return [value = std::move(value), type, &query] {
      return build_generic_record_response(
          ParsedQuery(query), rows(std::string(rr_type(type)->mnemonic), {{value, 3600}}), type);
    };
  };
  // Text over 255 bytes is split into strings that each have a length byte: 300 bytes become 255 +
  // 45 with an RDLENGTH of 302, and 510 become two full strings with 512. In the white space case,
  // 0xC2 0xA0 is a no-break space in UTF-8, and it separates words as a tab does.
  const BuildCase cases[] = {
      {"CNAME: QR, AA and RD copied, RA clear", one("target.ex", kTypeCname),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion, answer(5, kTtl3600, target)})},
      {"CNAME with a trailing dot: same RDATA", one("target.ex.", kTypeCname),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion, answer(5, kTtl3600, target)})},
      {"PTR answers TYPE 12", one("target.ex", kTypePtr, kQueryPlain),
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(12, kTtl3600, target)})},
      {"MX preference then exchange, third word ignored", one("10 mail.ex extra", kTypeMx),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(15, kTtl3600, cat({{0, 10}, kMailWire}))})},
      {"MX words split at any white space", one("\t+65535\xC2\xA0\nmail.ex ", kTypeMx),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(15, kTtl3600, cat({{0xFF, 0xFF}, kMailWire}))})},
      {"unquoted TXT loses its trailing quotes, keeps inner ones", one("a\"b\"\"", kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {3, 'a', '"', 'b'})})},
      {"empty TXT is one empty string", one("", kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {0})})},
      {"TXT of an empty quoted string is one empty string", one("\"\"", kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {0})})},
      {"TXT of 255 bytes fits one string", one(std::string(255, 'x'), kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x')}))})},
      {"TXT of 300 bytes split, not cut",
       one(std::string(255, 'x') + std::string(45, 'y'), kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x'), {45}, repeat(45, 'y')}))})},
      {"TXT of 510 bytes: two full strings, no empty third", one(std::string(510, 'x'), kTypeTxt),
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x'), {255}, repeat(255, 'x')}))})},
      {"OPT with the server's size, DO echoed", one("a", kTypeTxt, kQueryOptDo),
       cat({header(0x85, 0x00, 1, 1, 0, 1), kQuestion, answer(16, kTtl3600, {1, 'a'}),
            kReplyOptDo})},
      {"whole set: one answer per record, each with its own TTL",
       [] {
         // The value "a" is stored twice with different TTLs, and both copies are answered, in
         // stored order.
         return build_generic_record_response(
             ParsedQuery(kQueryRd), rows("TXT", {{"a", 3600}, {"bc", 60}, {"a", 1}}), kTypeTxt);
       },
       cat({header(0x85, 0x00, 1, 3, 0, 0), kQuestion, answer(16, kTtl3600, {1, 'a'}),
            answer(16, {0, 0, 0, 60}, {2, 'b', 'c'}), answer(16, {0, 0, 0, 1}, {1, 'a'})})},
      {"empty set: NOERROR without answers",
       [] { return build_generic_record_response(ParsedQuery(kQueryRd), {}, kTypeMx); },
       cat({header(0x85, 0x00, 1, 0, 0, 0), kQuestion})},
  };
  run(cases);
}

// Repeats a piece of text, for building names too long to write out.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
// Each "a." takes two bytes on the wire and the root one more: 128 * 2 + 1 = 257. With 127 labels
// the name would be 255 bytes, the longest allowed.
const std::string kName257 = repeat("a.", 128);

TEST(RecordAnswer, Errors) {
  auto one = [](std::string value, std::uint16_t type) {
    return [value = std::move(value), type] {
      return build_generic_record_response(
          ParsedQuery(kQueryRd), rows(std::string(rr_type(type)->mnemonic), {{value, 1}}), type);
    };
  };
  // A value with too few words is quoted whole, blanks included, while a bad preference is quoted
  // as that one word. The preference has to fit 16 bits, so 65536 is the first number refused.
  const ErrorCase cases[] = {
      {"MX of one word", one(" 10 ", kTypeMx), DnsError::Kind::Config,
       "Invalid MX record format:  10 "},
      {"empty MX", one("", kTypeMx), DnsError::Kind::Config, "Invalid MX record format: "},
      {"MX preference too large", one("65536 mail.ex", kTypeMx), DnsError::Kind::Config,
       "Invalid MX preference: 65536"},
      {"negative MX preference", one("-1 mail.ex", kTypeMx), DnsError::Kind::Config,
       "Invalid MX preference: -1"},
      {"hexadecimal MX preference", one("0xA mail.ex", kTypeMx), DnsError::Kind::Config,
       "Invalid MX preference: 0xA"},
      {"TXT longer than RDLENGTH can state", one(std::string(70000, 't'), kTypeTxt),
       DnsError::Kind::Config, "Text longer than 65535 bytes of record data"},
      // 128 labels of one byte and the root: 257 bytes, more than a name may hold.
      {"CNAME target over 255 bytes", one(kName257, kTypeCname), DnsError::Kind::Config,
       "Name longer than 255 bytes: " + kName257},
      {"MX exchange over 255 bytes", one("10 " + kName257, kTypeMx), DnsError::Kind::Config,
       "Name longer than 255 bytes: " + kName257},
      {"one bad record fails the whole set",
       [] {
         return build_generic_record_response(
             ParsedQuery(kQueryRd), rows("MX", {{"10 mail.ex", 1}, {"x mail.ex", 1}}), kTypeMx);
       },
       DnsError::Kind::Config, "Invalid MX preference: x"},
      {"bad question wins over a bad type",
       [] {
         // Type 999 and the empty type text are never complained about, because the unreadable
         // question is reported first.
         return build_generic_record_response(ParsedQuery(header(1, 0, 1, 0, 0, 0)),
                                              rows("", {{"x", 1}}), 999);
       },
       DnsError::Kind::Protocol, "Invalid question format"},
      {"question without its zero byte",
       [] {
         return build_generic_record_response(ParsedQuery(kBadQuestions[1]), rows("", {{"x", 1}}),
                                              kTypeTxt);
       },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  run(cases);
}

// The words are the two names, then serial, refresh, retry, expire and minimum. The numbers all
// differ, so two swapped fields would show in the RDATA.
const std::string kSoaText = "ns1.ex. host.ex. 1 10800 3600 604800 86400";
// The two names stand back to back, 8 and 9 bytes. With five 32-bit numbers behind them the RDATA
// is 17 + 20 = 37 bytes.
const Message kSoaNames = {3, 'n', 's', '1', 2, 'e', 'x', 0, 4, 'h', 'o', 's', 't', 2, 'e', 'x', 0};

// The record's TTL is the argument, 7200 = 0x1C20, while MINIMUM keeps the 86400 of the text,
// 0x00015180.
TEST(SoaAnswer, NumbersInOrder) {
  const BuildCase cases[] = {
      {"five numbers in order, TTL handed in, not MINIMUM",
       [] { return build_soa_response(ParsedQuery(kQueryRd), kSoaText, 7200); },
       cat({header(0x85, 0x00, 1, 1, 0, 0), kQuestion,
            answer(6, {0, 0, 0x1C, 0x20},
                   cat({kSoaNames, {0,    0,    0, 1,    0,    0,    0x2A, 0x30, 0,    0,
                                    0x0E, 0x10, 0, 0x09, 0x3A, 0x80, 0,    1,    0x51, 0x80}}))})},
      {"eighth word ignored, largest numbers, lines and tabs",
       [] {
         // Line breaks and tabs separate words like blanks do, and "+2" reads as 2. 4294967295 is
         // the largest 32-bit number and must come out as four 0xFF bytes.
         return build_soa_response(ParsedQuery(kQueryOptDo),
                                   "ns1.ex.\nhost.ex.\t4294967295 0 +2 3 4 trailing", 0);
       },
       cat({header(0x85, 0x00, 1, 1, 0, 1), kQuestion,
            answer(6, {0, 0, 0, 0}, cat({kSoaNames, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                                                     0,    2,    0,    0,    0, 3, 0, 0, 0, 4}})),
            kReplyOptDo})},
  };
  run(cases);
}

TEST(SoaAnswer, Errors) {
  auto soa = [](std::string text, const Message& query = kQueryRd) {
    return [text = std::move(text), &query] {
      return build_soa_response(ParsedQuery(query), text, 1);
    };
  };
  // The numbers are checked from left to right and the message names the field at fault, so with
  // both retry and expire bad only retry is reported. 4294967296 is one more than 32 bits can
  // hold.
  const ErrorCase cases[] = {
      {"six words", soa("a b 1 2 3 4"), DnsError::Kind::Config,
       "Invalid SOA record format: a b 1 2 3 4"},
      {"serial too large", soa("a b 4294967296 2 3 4 5"), DnsError::Kind::Config,
       "Invalid serial: 4294967296"},
      {"refresh not a number", soa("a b 1 x 3 4 5"), DnsError::Kind::Config, "Invalid refresh: x"},
      {"negative retry", soa("a b 1 2 -3 4 5"), DnsError::Kind::Config, "Invalid retry: -3"},
      {"expire in exponent form", soa("a b 1 2 3 1e3 5"), DnsError::Kind::Config,
       "Invalid expire: 1e3"},
      {"minimum a lone plus", soa("a b 1 2 3 4 +"), DnsError::Kind::Config, "Invalid minimum: +"},
      {"first bad number wins", soa("a b 1 2 x y 5"), DnsError::Kind::Config, "Invalid retry: x"},
      {"MNAME over 255 bytes", soa(kName257 + " b 1 2 3 4 5"), DnsError::Kind::Config,
       "Name longer than 255 bytes: " + kName257},
      {"bad question", soa(kSoaText, kBadQuestions[0]), DnsError::Kind::Protocol,
       "Invalid question format"},
  };
  run(cases);
}

// The NS builder receives rows of mixed types and picks out its own, so the answer count is that
// of the rows taken, not of those handed in.
TEST(NsAnswer, OneAnswerPerNsRecordWithItsOwnTtl) {
  // The type must match "NS" exactly, so the "ns" row is passed over along with the A row. One
  // name ends in a dot and another does not, and both give the same form of RDATA.
  const std::vector<Record> mixed = {
      stored_record("ns1.ex.", 3600, "NS"),
      stored_record("1.2.3.4", 60, "A"),
      stored_record("ns3.ex.", 60, "ns"),
      stored_record("ns2.ex", 7200, "NS"),
  };
  // This is 2^32 + 16: keeping only the low 32 bits would serve a TTL of 16 seconds in place of
  // the upper limit.
  const std::vector<Record> wide_ttl = {stored_record("ns1.ex", 0x100000010ULL, "NS")};
  const std::vector<Record> none = {stored_record("1.2.3.4", 60, "A")};
  const BuildCase cases[] = {
      {"NS kept in order, others and lower case passed over",
       [&] { return build_ns_response(ParsedQuery(kQueryRd), mixed); },
       cat({header(0x85, 0x00, 1, 2, 0, 0), kQuestion, answer(2, kTtl3600, kNs1Wire),
            answer(2, {0, 0, 0x1C, 0x20}, kNs2Wire)})},
      {"a stored TTL above 32 bits served as 2^31 - 1, not wrapped",
       [&] { return build_ns_response(ParsedQuery(kQueryOpt512), wide_ttl); },
       cat({header(0x84, 0x00, 1, 1, 0, 1), kQuestion,
            answer(2, {0x7F, 0xFF, 0xFF, 0xFF}, kNs1Wire), kReplyOpt})},
      {"no NS records: NOERROR without answers",
       [&] { return build_ns_response(ParsedQuery(kQueryRd), none); },
       cat({header(0x85, 0x00, 1, 0, 0, 0), kQuestion})},
  };
  run(cases);

  // The rows are good in this case, so the error can only come from the question, whose CLASS is
  // one byte short.
  const ErrorCase errors[] = {
      {"bad question", [&] { return build_ns_response(ParsedQuery(kBadQuestions[2]), mixed); },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  run(errors);
}

// `advertised` is the server's own size, handed to the parsed query; `limit` is the largest UDP
// reply that must follow from the two sizes.
struct LimitCase {
  std::string_view why;
  Message query;
  std::uint16_t advertised;
  std::size_t limit;
};

TEST(UdpLimit, ClientsSizeCappedAtTheServersOwn) {
  // A query with an OPT record of the given bytes after TYPE.
  auto with_opt = [](const Message& tail) {
    // The prefix is the root name and TYPE 41, so `tail` starts at CLASS, where the client's size
    // stands. A complete tail is 8 bytes: size 2, TTL field 4, RDLENGTH 2.
    return cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41}, tail});
  };
  const Message opt1232 = with_opt({0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  const Message opt65535 = with_opt({0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
  // The limit is the smaller of the two sizes but at least 512: a client of 100 gets 512, and one
  // of 65535 gets the server's 1232. Without any OPT it is 512 whatever the server's size. An OPT
  // cut short counts as present without a size, so the tail 0x02 0x00 gives the server's 4096 and
  // not 512.
  const LimitCase cases[] = {
      {"no OPT", kQueryRd, 1232, 512},
      {"no OPT, larger server size", kQueryRd, 4096, 512},
      {"client 1232, server 1232", opt1232, 1232, 1232},
      {"client 512", kQueryOpt512, 1232, 512},
      {"client below 512 raised to 512", with_opt({0, 100, 0, 0, 0, 0, 0, 0}), 1232, 512},
      {"client larger than the server: the server's size", opt65535, 1232, 1232},
      {"client 1232 under a server of 4096", opt1232, 4096, 1232},
      {"largest client under a server of 4096", opt65535, 4096, 4096},
      {"OPT without its size: the server's size", with_opt({}), 1232, 1232},
      {"OPT cut right after CLASS: size absent", with_opt({0x02, 0x00}), 4096, 4096},
      {"server size below 512 counts as 512", opt65535, 100, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(udp_reply_limit(ParsedQuery(c.query, c.advertised)), c.limit);
  }
}

// A TXT answer whose whole record is `size` bytes.
Message txt_answer_of(std::size_t size) {
  // The fixed part of a record with a pointer as its owner is 12 bytes, and the TXT string has one
  // length byte; the rest is text. `size` must be at least 13, or the subtraction wraps. A size of
  // 250 leaves 237 bytes of text and an RDLENGTH of 238.
  const std::size_t text = size - 12 - 1;
  return cat({{0xC0, 12, 0, 16, 0, 1, 0, 0, 0x0E, 0x10, static_cast<std::uint8_t>((text + 1) >> 8),
               static_cast<std::uint8_t>(text + 1), static_cast<std::uint8_t>(text)},
              repeat(text, 't')});
}

// `expected` is the whole cut message, including the counts rewritten in its header.
struct TruncateCase {
  std::string_view why;
  Message reply;
  std::size_t limit;
  Message expected;
};

// A reply over the limit loses all its records but the OPT. Finding that OPT means stepping over
// the records before it, so a reply that cannot be walked is cut down to the header.
TEST(Truncate, KeepsHeaderQuestionAndOpt) {
  // 33 bytes of header and question, 556 of answer, 11 of OPT.
  const Message big_with_opt = cat({header(0x81, 0x80, 1, 2, 0, 1),
                                    kQuestion,
                                    txt_answer_of(250),
                                    txt_answer_of(306),
                                    {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0}});
  // The first answer is 11 bytes longer than in the reply above, which makes up for the missing
  // OPT: 33 + 261 + 306 = 600.
  const Message big_without_opt =
      cat({header(0x81, 0x80, 1, 2, 0, 0), kQuestion, txt_answer_of(261), txt_answer_of(306)});
  // The cases below rely on exactly 600 bytes, above all the one whose limit is 600, so the sizes
  // are checked before they are used.
  ASSERT_EQ(big_with_opt.size(), 600u);
  ASSERT_EQ(big_without_opt.size(), 600u);

  // As an upstream writes it: CNAME to web.example.com, its address, the zone's NS in authority,
  // glue and an OPT record with a cookie option in additional.
  const Message relayed = cat({
      header(0x81, 0x80, 1, 2, 1, 3),
      kQuestion,
      {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'e', 'b', 0xC0, 16},
      {0xC0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1},
      {0xC0, 16, 0, 2, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'n', 's', '1', 0xC0, 16},
      {3, 'n', 's', '1', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53},
      txt_answer_of(500),
      {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8},
  });
  // The OPT survives with its 12 bytes of option data, 23 bytes in all, and only TC is added to
  // the flags (0x81 to 0x83). In the relayed reply, pointer 45 is the CNAME target, 33 + 12 bytes
  // in, and pointer 16 is "example.com" inside the question; records holding such pointers must
  // still be stepped over correctly.
  const Message relayed_cut =
      cat({header(0x83, 0x80, 1, 0, 0, 1), kQuestion, {0,  0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0,
                                                       10, 0, 8,  1,    2,    3, 4, 5, 6, 7, 8}});
  // Every count is zero, the question's too, because no question follows; ID and flags are kept
  // and TC is set.
  const Message header_alone = {0xAB, 0xCD, 0x83, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};

  // In the pointer case the name at offset 12 is one label, then a pointer to 13. Read from there,
  // lengths 3, 1 and 1 lead past offset 20, where the answer starts, to a zero at 21. In the last
  // case eight labels of 64 bytes, five closing bytes and the header make 529, over the limit of
  // 512.
  const TruncateCase cases[] = {
      {"fits: unchanged", big_with_opt, 600, big_with_opt},
      {"600 bytes for a 512 client without OPT", big_without_opt, 512,
       cat({header(0x83, 0x80, 1, 0, 0, 0), kQuestion})},
      {"600 bytes for a 512 client, the reply's OPT kept", big_with_opt, 512,
       cat({header(0x83, 0x80, 1, 0, 0, 1),
            kQuestion,
            {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0}})},
      {"relayed reply with pointers: OPT found after glue", relayed, 512, relayed_cut},
      {"answer RDLENGTH past the end: header alone",
       cat({header(0x81, 0x80, 1, 1, 0, 1),
            kQuestion,
            {0xC0, 12, 0, 16, 0, 1, 0, 0, 0, 1, 2, 0},
            repeat(500, 'x')}),
       512, header_alone},
      {"reserved label type in an owner: header alone",
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion, {0x40, 1}, repeat(600, 'x')}), 512,
       header_alone},
      {"question whose pointer reads on into the answer: header alone",
       cat({header(0x81, 0x80, 1, 1, 0, 0),
            {1, 3, 0xC0, 13, 0, 1, 0, 1},
            {0, 0, 16, 0, 1, 0, 0, 0, 60, 1, 0, 255},
            repeat(255, 't')}),
       200, header_alone},
      {"question runs past the end: header alone",
       cat({header(0x81, 0x80, 1, 0, 0, 0), {63}, repeat(600, 'q')}), 512, header_alone},
      {"question larger than the limit: header alone",
       cat({header(0x81, 0x80, 1, 0, 0, 0),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {63},
            repeat(63, 'q'),
            {0, 0, 1, 0, 1}}),
       512, header_alone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Message got = truncate_for_udp(c.reply, c.limit);
    EXPECT_EQ(got, c.expected);
    // Checked apart from the expected bytes, so that a table entry written too long for its own
    // limit fails as well.
    EXPECT_LE(got.size(), c.limit);
  }
}

// Joins the two steps a UDP reply goes through: the limit is taken from the query, then the reply
// is cut to it.
TEST(Truncate, WholeWithTheClientsOptLimit) {
  const Message query =
      cat({header(0x01, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
  const Message reply = cat({header(0x81, 0x80, 1, 2, 0, 1),
                             kQuestion,
                             txt_answer_of(250),
                             txt_answer_of(306),
                             {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
  ASSERT_EQ(reply.size(), 600u);
  // The client's OPT states 0x04D0 = 1232, so 600 bytes pass through untouched.
  EXPECT_EQ(truncate_for_udp(reply, udp_reply_limit(ParsedQuery(query))), reply);
  // Without an OPT the limit is 512, and what is left is the header and question, 33 bytes, and
  // the reply's own 11-byte OPT.
  EXPECT_EQ(truncate_for_udp(reply, udp_reply_limit(ParsedQuery(kQueryRd))).size(), 33u + 11u);
}

}  // namespace
}  // namespace orvik
