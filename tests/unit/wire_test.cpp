#include <gtest/gtest.h>

#include "support/bytes.hpp"

#include <optional>
#include <string>

#include "utils/dns_utils.hpp"

namespace orvik {
namespace {

using test::cat;

Message header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  return {0x12, 0x34, 0x01, 0x00, hi(qd), lo(qd), hi(an), lo(an), hi(ns), lo(ns), hi(ar), lo(ar)};
}

// www.example.com, QTYPE A, QCLASS IN.
const Message kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                           'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
// OPT advertising 4096 with DO set.
const Message kOpt4096Do = {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};
// An A record owned by a pointer to the question name.
const Message kAnswerA = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 1};

struct QuestionCase {
  std::string_view why;
  Message msg;
  std::optional<std::string> domain;
  std::optional<std::uint16_t> type;
};

TEST(WireQuestion, NameAndTypeAtTheLimits) {
  const std::string a192(192, 'a');
  const QuestionCase cases[] = {
      {"header only", header(1, 0, 0, 0), std::nullopt, std::nullopt},
      {"shorter than a header", {0x12, 0x34, 0x01}, std::nullopt, std::nullopt},
      {"ordinary question", cat({header(1, 0, 0, 0), kQuestion}), "www.example.com", 1},
      {"root name with QTYPE and QCLASS", cat({header(1, 0, 0, 0), {0, 0, 2, 0, 1}}), "", 2},
      {"root name, QCLASS cut short: type still read", cat({header(1, 0, 0, 0), {0, 0, 28, 0}}),
       std::nullopt, 28},
      {"root name, only one type byte", cat({header(1, 0, 0, 0), {0, 0}}), std::nullopt,
       std::nullopt},
      {"QTYPE bytes combine big-endian", cat({header(1, 0, 0, 0), {1, 'a', 0, 0xFF, 0x01, 0, 1}}),
       "a", 0xFF01},
      {"letter case kept",
       cat({header(1, 0, 0, 0), {3, 'W', 'w', 'W', 3, 'C', 'o', 'M', 0, 0, 1, 0, 1}}), "WwW.CoM",
       1},
      {"label not UTF-8: no name, type unaffected",
       cat({header(1, 0, 0, 0), {2, 'a', 0xFF, 0, 0, 16, 0, 1}}), std::nullopt, 16},
      {"two-byte UTF-8 label", cat({header(1, 0, 0, 0), {2, 0xC3, 0xA9, 0, 0, 1, 0, 1}}),
       "\xC3\xA9", 1},
      {"UTF-8 sequence split across labels",
       cat({header(1, 0, 0, 0), {1, 0xC3, 1, 0xA9, 0, 0, 1, 0, 1}}), std::nullopt, 1},
      {"dot and zero byte inside a label copied",
       cat({header(1, 0, 0, 0), {3, 'a', '.', 'b', 2, 'c', 0, 0, 0, 1, 0, 1}}),
       std::string("a.b.c\0", 6), 1},
      {"192 is a label length, too few bytes follow",
       cat({header(1, 0, 0, 0), {192, 0, 0, 1, 0, 1}}), std::nullopt, std::nullopt},
      {"192 is a label length, enough bytes follow",
       cat({header(1, 0, 0, 0), {192}, Message(a192.begin(), a192.end()), {0, 0, 1, 0, 1}}), a192,
       1},
      {"label ends exactly at the end", cat({header(1, 0, 0, 0), {3, 'w', 'w', 'w'}}), std::nullopt,
       std::nullopt},
      {"label runs past the end", cat({header(1, 0, 0, 0), {5, 'w', 'w'}}), std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_domain(c.msg), c.domain);
    EXPECT_EQ(extract_query_type(c.msg), c.type);
  }
}

struct OptCase {
  std::string_view why;
  Message msg;
  bool found;
  std::optional<std::uint16_t> payload;
  bool do_bit;
  std::optional<std::uint8_t> version;
};

TEST(WireOpt, FindsTheOptRecordOnlyWhereItIs) {
  const Message q = cat({header(1, 0, 0, 1), kQuestion});
  const OptCase cases[] = {
      {"header only", header(1, 0, 0, 1), false, std::nullopt, false, std::nullopt},
      {"OPT 4096 with DO", cat({q, kOpt4096Do}), true, 4096, true, 0},
      {"version 1", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 1, 0, 0, 0, 0}}), true, 1232, false, 1},
      {"version 255, extended RCODE beside it",
       cat({q, {0, 0, 41, 0x04, 0xD0, 9, 255, 0, 0, 0, 0}}), true, 1232, false, 255},
      {"OPT 512 without DO", cat({q, {0, 0, 41, 0x02, 0x00, 0, 0, 0x00, 0, 0, 0}}), true, 512,
       false, 0},
      {"payload read unbounded", cat({q, {0, 0, 41, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}), true, 65535,
       false, 0},
      {"OPT present but ARCOUNT 0", cat({header(1, 0, 0, 0), kQuestion, kOpt4096Do}), false,
       std::nullopt, false, std::nullopt},
      {"no OPT, ARCOUNT 1, nothing after the question", q, false, std::nullopt, false,
       std::nullopt},
      {"another record before the OPT record",
       cat({header(1, 0, 0, 2), kQuestion, kAnswerA, kOpt4096Do}), true, 4096, true, 0},
      {"labelled owner before the OPT record",
       cat({header(1, 0, 0, 2),
            kQuestion,
            {1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 2, 9, 9},
            kOpt4096Do}),
       true, 4096, true, 0},
      {"OPT is second but ARCOUNT is 1", cat({q, kAnswerA, kOpt4096Do}), false, std::nullopt, false,
       std::nullopt},
      {"answer record skipped first", cat({header(1, 1, 0, 1), kQuestion, kAnswerA, kOpt4096Do}),
       true, 4096, true, 0},
      {"answer RDLENGTH runs past the end",
       cat({header(1, 1, 0, 1), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 40}, kOpt4096Do}),
       false, std::nullopt, false, std::nullopt},
      {"answer cut inside its fixed fields",
       cat({header(1, 1, 0, 1), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0}}), false, std::nullopt,
       false, std::nullopt},
      {"ANCOUNT plus NSCOUNT wraps to 0", cat({header(1, 0xFFFF, 1, 1), kQuestion, kOpt4096Do}),
       true, 4096, true, 0},
      {"QDCOUNT 2 still skips one question", cat({header(2, 0, 0, 1), kQuestion, kOpt4096Do}), true,
       4096, true, 0},
      {"type 41 with a non-root owner is not OPT",
       cat({q, {0xC0, 12, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0}}), false, std::nullopt, false,
       std::nullopt},
      {"question without its zero byte", cat({header(1, 0, 0, 1), {3, 'w', 'w', 'w'}}), false,
       std::nullopt, false, std::nullopt},
      {"OPT cut after CLASS", cat({q, {0, 0, 41, 0x04, 0xD0}}), true, std::nullopt, false,
       std::nullopt},
      {"OPT cut inside CLASS", cat({q, {0, 0, 41, 0x04}}), true, std::nullopt, false, std::nullopt},
      {"OPT cut after TYPE", cat({q, {0, 0, 41}}), true, std::nullopt, false, std::nullopt},
      {"OPT cut before the end of TYPE", cat({q, {0, 0}}), false, std::nullopt, false,
       std::nullopt},
      {"OPT cut before the version: size read, version absent", cat({q, {0, 0, 41, 0x04, 0xD0, 0}}),
       true, 1232, false, std::nullopt},
      {"OPT cut after version: size read, DO absent", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 3}}), true,
       1232, false, 3},
      {"OPT cut right after the DO byte", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80}}), true, 1232,
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(has_opt_record(c.msg), c.found);
    EXPECT_EQ(extract_edns_payload_size(c.msg), c.payload);
    EXPECT_EQ(extract_do_bit(c.msg), c.do_bit);
    EXPECT_EQ(opt_version(c.msg), c.version);
  }
}

struct SectionCase {
  std::string_view why;
  Message msg;
  std::optional<Message> question;
};

TEST(WireQuestion, SectionFoundByWalkingLabels) {
  const SectionCase cases[] = {
      {"ordinary question", cat({header(1, 0, 0, 0), kQuestion, kAnswerA}), kQuestion},
      {"zero byte inside a label is not the end",
       cat({header(1, 0, 0, 0), {3, 'a', 0, 'b', 0, 0, 1, 0, 1}}),
       Message{3, 'a', 0, 'b', 0, 0, 1, 0, 1}},
      {"root name", cat({header(1, 0, 0, 0), {0, 0, 2, 0, 1}}), Message{0, 0, 2, 0, 1}},
      {"header only", header(1, 0, 0, 0), std::nullopt},
      {"QCLASS cut short", cat({header(1, 0, 0, 0), {0, 0, 2, 0}}), std::nullopt},
      {"label runs past the end", cat({header(1, 0, 0, 0), {4, 'a', 'b', 'c'}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = question_section(c.msg);
    ASSERT_EQ(got.has_value(), c.question.has_value());
    if (got) {
      EXPECT_EQ(Message(got->begin(), got->end()), *c.question);
    }
  }
}

struct WellFormedCase {
  std::string_view why;
  Message msg;
  bool ok;
};

TEST(WireWellFormed, EverySectionWalkedInsideTheMessage) {
  const Message cname_www = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'e', 'b', 0xC0, 16};
  // web.example.com (offset 45) A 192.0.2.1.
  const Message web_a = {0xC0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  const Message ns = {0xC0, 16, 0, 2, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'n', 's', '1', 0xC0, 16};
  const Message glue = {3, 'n', 's', '1', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
  // Three labels of 63 bytes: 192 bytes of name before the last label.
  const Message labels192 = cat({Message{63}, Message(63, 'a'), Message{63}, Message(63, 'b'),
                                 Message{63}, Message(63, 'c')});
  const WellFormedCase cases[] = {
      {"12-byte header with zero counts", header(0, 0, 0, 0), true},
      {"shorter than a header", {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}, false},
      {"reply with compression pointers in every section",
       cat({header(1, 2, 1, 2), kQuestion, cname_www, web_a, ns, glue, kOpt4096Do}), true},
      {"pointer to a later offset",
       cat({header(1, 1, 0, 0),
            kQuestion,
            {0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4},
            {1, 'x', 0}}),
       false},
      {"pointer to itself",
       cat({header(1, 1, 0, 0), kQuestion, {0xC0, 33, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}),
       false},
      {"pointer in the question to itself", cat({header(1, 0, 0, 0), {0xC0, 12, 0, 1, 0, 1}}),
       false},
      // Found by fuzzing: the owner pointed at the header, which decodes to no name.
      {"pointer into the header",
       cat({header(1, 1, 0, 0), kQuestion, {0xC0, 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}),
       false},
      {"RDLENGTH past the end",
       cat({header(1, 1, 0, 0), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4}}),
       false},
      {"record cut inside its fixed fields",
       cat({header(1, 1, 0, 0), kQuestion, {0xC0, 12, 0, 1, 0, 1, 0, 0}}), false},
      {"ANCOUNT larger than the records present", cat({header(1, 3, 0, 0), kQuestion, kAnswerA}),
       false},
      {"ARCOUNT larger than the records present", cat({header(1, 1, 0, 2), kQuestion, kAnswerA}),
       false},
      {"QDCOUNT larger than the questions present", cat({header(2, 0, 0, 0), kQuestion}), false},
      {"reserved label type",
       cat({header(1, 1, 0, 0), kQuestion, {0x40, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}), false},
      {"name of 255 bytes with its root",
       cat({header(1, 0, 0, 0), labels192, {61}, Message(61, 'd'), {0, 0, 1, 0, 1}}), true},
      {"name of 256 bytes with its root",
       cat({header(1, 0, 0, 0), labels192, {62}, Message(62, 'd'), {0, 0, 1, 0, 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_well_formed_message(c.msg), c.ok);
  }
}

struct EncodeCase {
  std::string_view why;
  std::string name;
  Message wire;
};

TEST(WireEncode, NamesToUncompressedWireForm) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'b');
  const Message w63 = cat({{63}, Message(l63.begin(), l63.end())});
  const EncodeCase cases[] = {
      {"empty text", "", {0}},
      {"lone dot", ".", {0}},
      {"ordinary name", "ex.com", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"trailing dot", "ex.com.", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"two trailing dots", "ex.com..", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"two dots in a row", "a..b", {1, 'a', 1, 'b', 0}},
      {"leading dot", ".a", {1, 'a', 0}},
      {"case and backslash kept", "A\\b", {3, 'A', '\\', 'b', 0}},
      {"label of 63 kept", l63 + ".c", cat({w63, {1, 'c', 0}})},
      {"label of 64 left out", "x." + l64 + ".c", {1, 'x', 1, 'c', 0}},
      {"only a label of 64", l64, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(encode_dns_name(c.name), c.wire);
  }
}

}  // namespace
}  // namespace orvik
