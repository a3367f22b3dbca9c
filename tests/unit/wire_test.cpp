/*
 * Feeds hand-built DNS messages to the name walker, the question and OPT readers, the
 * whole-message check and the name encoder. Each test is a table whose rows run under
 * SCOPED_TRACE, so that a failure names its row. The messages start with header(), whose counts
 * decide how far a reader walks, and cat joins it to a question and records. kQuestion is 21 bytes
 * long, so its name sits at offset 12 and the next record at 33; the compression pointers in the
 * tables rest on these offsets, and a longer header or question would break them.
 */
#include <gtest/gtest.h>

#include "support/bytes.hpp"

#include <optional>
#include <string>

#include <vector>

#include "utils/dns_utils.hpp"
#include "utils/query.hpp"

namespace orvik {
namespace {

using test::cat;

// Builds the 12 header bytes with ID 0x1234 and flags 0x0100, which is RD alone. Counts go high
// byte first, so 1 becomes 0, 1. Nothing ties them to the records that follow: some rows give a
// count that does not match, to see where the walk ends.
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

using Fault = NameCursor::Fault;

// One walk over a name. The labels are compared in failing rows too, since a walk hands out labels
// before it meets the fault; end and length keep 0 there and are not looked at.
struct CursorCase {
  std::string_view why;
  Message msg;
  std::size_t at;
  std::vector<std::string> labels;  // as far as the walk got
  Fault fault;
  std::size_t end = 0;     // when whole
  std::size_t length = 0;  // when whole
};

// end is the offset after the name where it was first written, not where a pointer led, and length
// counts the name as if it were uncompressed. In the row "pointer backwards" the walk starts at
// 15, reads b, jumps to 12 and reads a: end is 19, just past the pointer, and length is 2 + 2 + 1
// = 5.
TEST(NameCursor, OneSetOfRules) {
  const Message h = header(1, 0, 0, 0);
  // The parentheses make 63 copies of the letter; braces would make a list of two bytes, 63 and
  // the letter.
  const Message l63 = cat({{63}, Message(63, 'a')});
  const std::string a63(63, 'a');
  // Three labels of 63 bytes, then one of 61: 255 bytes with the root.
  const Message longest = cat({l63, l63, l63, {61}, Message(61, 'b'), {0}});
  // 3 * 64 + 63 + 1 = 256, one byte over the limit. Its row still expects the label of 62, because
  // the fault comes with the root byte and not before.
  const Message too_long = cat({l63, l63, l63, {62}, Message(62, 'b'), {0}});
  // The top two bits of a length byte choose its kind: 00 is a label, 11 a pointer, 01 and 10 are
  // faults, which is why 64, 127, 128 and 191 are tried. A pointer has to lead to a place before
  // the part of the name it stands in, and not into the header. 0xFF, 0xFF asks for offset 0x3FFF,
  // or 16383, far past the end.
  const CursorCase cases[] = {
      {"root", cat({h, {0}}), 12, {}, Fault::None, 13, 1},
      {"two labels", cat({h, {1, 'a', 2, 'b', 'c', 0}}), 12, {"a", "bc"}, Fault::None, 18, 6},
      {"any byte inside a label",
       cat({h, {3, 0xFF, '.', 0, 0}}),
       12,
       {std::string("\xFF.\0", 3)},
       Fault::None,
       17,
       5},
      {"label of 63", cat({h, l63, {0}}), 12, {a63}, Fault::None, 77, 65},
      {"length byte 64: reserved type 01",
       cat({h, {64}, Message(64, 'a'), {0}}),
       12,
       {},
       Fault::ReservedLabelType},
      {"length byte 127", cat({h, {1, 'x', 127, 0}}), 12, {"x"}, Fault::ReservedLabelType},
      {"length byte 128: reserved type 10", cat({h, {128, 0}}), 12, {}, Fault::ReservedLabelType},
      {"length byte 191", cat({h, {191, 0}}), 12, {}, Fault::ReservedLabelType},
      {"reserved type as the last byte", cat({h, {0x40}}), 12, {}, Fault::ReservedLabelType},
      {"name of 255 bytes",
       cat({h, longest}),
       12,
       {a63, a63, a63, std::string(61, 'b')},
       Fault::None,
       12 + 255,
       255},
      {"name of 256 bytes: the root is one byte too many",
       cat({h, too_long}),
       12,
       {a63, a63, a63, std::string(62, 'b')},
       Fault::TooLong},
      {"label runs past the end", cat({h, {3, 'a', 'b'}}), 12, {}, Fault::Truncated},
      {"no root byte", cat({h, {1, 'a'}}), 12, {"a"}, Fault::Truncated},
      {"nothing at all", h, 12, {}, Fault::Truncated},
      {"pointer backwards",
       cat({h, {1, 'a', 0, 1, 'b', 0xC0, 12}}),
       15,
       {"b", "a"},
       Fault::None,
       19,
       5},
      {"pointer to a pointer further back",
       cat({h, {1, 'a', 0, 0xC0, 12, 1, 'b', 0xC0, 15}}),
       17,
       {"b", "a"},
       Fault::None,
       21,
       5},
      {"pointer cut after its first byte", cat({h, {1, 'a', 0, 0xC0}}), 15, {}, Fault::Truncated},
      {"pointer to itself", cat({h, {1, 'a', 0, 0xC0, 15}}), 15, {}, Fault::BadPointer},
      {"pointer forwards", cat({h, {0xC0, 14, 1, 'a', 0}}), 12, {}, Fault::BadPointer},
      {"pointer into the header", cat({h, {0xC0, 2}}), 12, {}, Fault::BadPointer},
      // Each jump lands before the pointer, yet the walk would come back to it for ever.
      {"pointer back into its own name",
       cat({h, {1, 'a', 0xC0, 12}}),
       12,
       {"a"},
       Fault::BadPointer},
      {"pointer into its own name after a jump",
       cat({h, {1, 'a', 1, 'b', 0xC0, 12, 0xC0, 14}}),
       18,
       {"b", "a", "b"},
       Fault::BadPointer},
      {"pointer target with the high bits",
       cat({h, {1, 'a', 0, 0xFF, 0xFF}}),
       15,
       {},
       Fault::BadPointer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // For the row "pointer into its own name after a jump", the pointer at 18 leads to 14, which
    // gives b; the one at 16 leads to 12, which gives a and b again. Now the pointer at 16 is met
    // a second time, and its target 12 is where this part began, so the walk stops with three
    // labels instead of going round.
    NameCursor name(c.msg, c.at);
    std::vector<std::string> got;
    Bytes label;
    while (name.next(label)) got.emplace_back(label.begin(), label.end());
    EXPECT_EQ(got, c.labels);
    EXPECT_EQ(name.fault(), c.fault);
    // done and fault have to agree, and end and length have a meaning only after a whole name, so
    // they are read inside the check below.
    EXPECT_EQ(name.done(), c.fault == Fault::None);
    if (name.done()) {
      EXPECT_EQ(name.end(), c.end);
      EXPECT_EQ(name.length(), c.length);
    }
    // Once stopped, stopped for good.
    EXPECT_FALSE(name.next(label));
  }
}

// A question as parse_query reports it. The optional keeps a question that was not read apart from
// the root name, which reads as an empty string.
struct QuestionCase {
  std::string_view why;
  Message msg;
  std::optional<std::string> name;  // nothing when the question is not read
  std::uint16_t type = 0;
  Fault fault = Fault::None;
};

// A bad question does not make parse_query fail: it gives a query without a question, and the
// fault of the name. That fault speaks of the name alone, so the row with QCLASS cut short has no
// question and yet Fault::None. Names come out as text, with dots between labels and escapes
// inside them: the labels "a.b" and "c", backslash, zero byte become nine characters.
TEST(WireQuestion, NameAndTypeAtTheLimits) {
  const QuestionCase cases[] = {
      {"header only", header(1, 0, 0, 0), std::nullopt, 0, Fault::Truncated},
      {"ordinary question", cat({header(1, 0, 0, 0), kQuestion}), "www.example.com", 1},
      {"root name with QTYPE and QCLASS", cat({header(1, 0, 0, 0), {0, 0, 2, 0, 1}}), "", 2},
      {"root name, QCLASS cut short", cat({header(1, 0, 0, 0), {0, 0, 28, 0}}), std::nullopt},
      {"QTYPE bytes combine big-endian", cat({header(1, 0, 0, 0), {1, 'a', 0, 0xFF, 0x01, 0, 1}}),
       "a", 0xFF01},
      {"letter case kept",
       cat({header(1, 0, 0, 0), {3, 'W', 'w', 'W', 3, 'C', 'o', 'M', 0, 0, 1, 0, 1}}), "WwW.CoM",
       1},
      // RFC 2181 11: any byte is a label byte.
      {"label not UTF-8 is a name", cat({header(1, 0, 0, 0), {2, 'a', 0xFF, 0, 0, 16, 0, 1}}),
       "a\xFF", 16},
      {"two-byte UTF-8 label", cat({header(1, 0, 0, 0), {2, 0xC3, 0xA9, 0, 0, 1, 0, 1}}),
       "\xC3\xA9", 1},
      {"UTF-8 sequence split across labels",
       cat({header(1, 0, 0, 0), {1, 0xC3, 1, 0xA9, 0, 0, 1, 0, 1}}), "\xC3.\xA9", 1},
      {"dot, backslash and zero byte inside labels escaped apart from the dots between them",
       cat({header(1, 0, 0, 0), {3, 'a', '.', 'b', 3, 'c', '\\', 0, 0, 0, 1, 0, 1}}),
       std::string("a\\.b.c\\\\\0", 9), 1},
      {"length byte 64", cat({header(1, 0, 0, 0), {64}, Message(64, 'a'), {0, 0, 1, 0, 1}}),
       std::nullopt, 0, Fault::ReservedLabelType},
      {"length byte 191 after a label", cat({header(1, 0, 0, 0), {1, 'a', 191, 0, 0, 1, 0, 1}}),
       std::nullopt, 0, Fault::ReservedLabelType},
      {"192 is a pointer, and none can lead anywhere from the question",
       cat({header(1, 0, 0, 0), {192, 12, 0, 1, 0, 1}}), std::nullopt, 0, Fault::BadPointer},
      {"label ends exactly at the end", cat({header(1, 0, 0, 0), {3, 'w', 'w', 'w'}}), std::nullopt,
       0, Fault::Truncated},
      {"label runs past the end", cat({header(1, 0, 0, 0), {5, 'w', 'w'}}), std::nullopt, 0,
       Fault::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto q = parse_query(c.msg);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->has_question(), c.name.has_value());
    EXPECT_EQ(q->question_fault, c.fault);
    if (c.name) {
      EXPECT_EQ(q->name(), *c.name);
      EXPECT_EQ(q->qtype, c.type);
    } else {
      // An unread question gives the same empty text as the root name, so a caller has to ask
      // has_question() to tell them apart.
      EXPECT_EQ(q->name(), "");
    }
  }
}

// What the scan should report. payload and version are optional because the record may be cut
// before them. misplaced stands beside found, since a message can hold a good OPT record and a
// stray one.
struct OptCase {
  std::string_view why;
  Message msg;
  bool found;
  std::optional<std::uint16_t> payload;
  bool do_bit;
  std::optional<std::uint8_t> version;
  bool misplaced = false;
};

// The scan has to pass the question, answer and authority sections by their counts before it
// reaches the additional one, so a wrong count or a record cut short on the way ends it with
// nothing found. A root owner followed by TYPE 41 is enough to be found, however little comes
// after: without CLASS the payload is absent, and with 0x04, 0xD0 but no more than one further
// byte the payload is 1232 and the version absent.
TEST(WireOpt, FindsTheOptRecordOnlyWhereItIs) {
  // 12 + 21 = 33 bytes with ARCOUNT 1 already set. The rows add the record that this count speaks
  // of; q by itself tests a count with nothing behind it.
  const Message q = cat({header(1, 0, 0, 1), kQuestion});
  // In the authority section a record of type 41 counts as misplaced even when its owner is a
  // pointer, while in the additional section the same owner makes it neither found nor misplaced.
  // A second OPT record sets misplaced, and the first one keeps its values: 4096, not 512.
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
      {"QDCOUNT 2 with one question: the walk ends there",
       cat({header(2, 0, 0, 1), kQuestion, kOpt4096Do}), false, std::nullopt, false, std::nullopt},
      {"QDCOUNT 0: the additional section starts after the header",
       cat({header(0, 0, 0, 1), kOpt4096Do}), true, 4096, true, 0},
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
      // RFC 6891 6.1.1: one OPT record, in the additional section.
      {"two OPT records: the first read, both seen",
       cat({header(1, 0, 0, 2), kQuestion, kOpt4096Do, {0, 0, 41, 0x02, 0x00, 0, 0, 0, 0, 0, 0}}),
       true, 4096, true, 0, true},
      {"OPT record in the answer section", cat({header(1, 1, 0, 0), kQuestion, kOpt4096Do}), false,
       std::nullopt, false, std::nullopt, true},
      {"type 41 in the authority section, OPT in the additional",
       cat({header(1, 0, 1, 1),
            kQuestion,
            {0xC0, 12, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0},
            kOpt4096Do}),
       true, 4096, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const OptScan scan = scan_opt(c.msg);
    EXPECT_EQ(scan.opt.has_value(), c.found);
    EXPECT_EQ(scan.misplaced, c.misplaced);
    if (scan.opt) {
      EXPECT_EQ(scan.opt->payload_size, c.payload);
      EXPECT_EQ(scan.opt->do_bit, c.do_bit);
      EXPECT_EQ(scan.opt->version, c.version);
    }
    // The query carries what the scan found.
    const auto pq = parse_query(c.msg);
    // parse_query may refuse a message that the scan can read; such a row is checked on the scan
    // alone.
    if (!pq) continue;
    EXPECT_EQ(pq->edns.has_value(), c.found);
    EXPECT_EQ(pq->opt_misplaced, c.misplaced);
    if (pq->edns) {
      EXPECT_EQ(pq->edns->payload_size, c.payload);
      EXPECT_EQ(pq->edns->do_bit, c.do_bit);
      // The query holds a plain version, with 0 where the record was cut before it; scan_opt keeps
      // an absent version apart from version 0.
      EXPECT_EQ(pq->edns->version, c.version.value_or(0));
    }
  }
}

// question is the raw section, name with QTYPE and QCLASS and no header, or nothing when it is not
// whole.
struct SectionCase {
  std::string_view why;
  Message msg;
  std::optional<Message> question;
};

// The end of the name is found by stepping from label to label, not by looking for a zero byte. In
// 3, 'a', 0, 'b', 0 a search would stop right after the a; a step of 1 + 3 bytes lands on the true
// root, and four more bytes end the section.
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
    // An ASSERT, because the lines below read *c.question whenever got has a value: the two must
    // agree before that.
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

// Walks the four sections by their counts and follows the names in them, so a count larger than
// what is there fails just like a bad pointer. The answer is a bare bool that cannot say which
// rule failed, so a new row should break one rule and no more.
TEST(WireWellFormed, EverySectionWalkedInsideTheMessage) {
  // Stands at offset 33, right after the question. 2 bytes of owner and 10 of fixed fields put its
  // data at 45, the place web_a points to. Another record before this one would move the data and
  // spoil that pointer.
  const Message cname_www = {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'w', 'e', 'b', 0xC0, 16};
  // web.example.com (offset 45) A 192.0.2.1.
  const Message web_a = {0xC0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
  const Message ns = {0xC0, 16, 0, 2, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'n', 's', '1', 0xC0, 16};
  const Message glue = {3, 'n', 's', '1', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
  // Three labels of 63 bytes: 192 bytes of name before the last label.
  const Message labels192 = cat({Message{63}, Message(63, 'a'), Message{63}, Message(63, 'b'),
                                 Message{63}, Message(63, 'c')});
  // In the rows with one answer the record starts at 33, so a pointer to 33 in its owner leads to
  // itself and one to 40 leads forwards into its own TTL. The limit for names is tried from both
  // sides: 192 + 62 + 1 = 255 bytes pass, 192 + 63 + 1 = 256 do not.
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
      {"owner pointing back into itself",
       cat({header(1, 1, 0, 0), kQuestion, {1, 'x', 0xC0, 33, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}),
       false},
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

// The encoder reports no failure: what does not fit the wire form is left out or taken as it
// stands. Empty labels vanish, so "a..b" and "a.b" give the same bytes. A label of 64 bytes is
// dropped and its neighbours close up, which turns x, the long label and c into x.c, and a name of
// nothing else into the root.
TEST(WireEncode, NamesToUncompressedWireForm) {
  const std::string l63(63, 'a');
  const std::string l64(64, 'b');
  const Message w63 = cat({{63}, Message(l63.begin(), l63.end())});
  // Escapes are resolved before a label is measured: a backslash, a dot and 62 letters are 64
  // characters but 63 bytes, and fit. Three digits up to 255 give one byte, so \065 is A, while
  // \256 and \12 keep their backslash as an ordinary byte.
  const EncodeCase cases[] = {
      {"empty text", "", {0}},
      {"lone dot", ".", {0}},
      {"ordinary name", "ex.com", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"trailing dot", "ex.com.", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"two trailing dots", "ex.com..", {2, 'e', 'x', 3, 'c', 'o', 'm', 0}},
      {"two dots in a row", "a..b", {1, 'a', 1, 'b', 0}},
      {"leading dot", ".a", {1, 'a', 0}},
      {"case kept, escape read", "A\\b", {2, 'A', 'b', 0}},
      {"escaped dot inside a label", "a\\.b.ex", {3, 'a', '.', 'b', 2, 'e', 'x', 0}},
      {"escaped dot at the end", "a\\.", {2, 'a', '.', 0}},
      {"escaped backslash", "a\\\\b", {3, 'a', '\\', 'b', 0}},
      {"decimal escape", "\\065b.ex", {2, 'A', 'b', 2, 'e', 'x', 0}},
      {"decimal escape of a dot", "a\\046b", {3, 'a', '.', 'b', 0}},
      {"decimal escape above 255 stands as written", "\\256", {4, '\\', '2', '5', '6', 0}},
      {"two digits stand as written", "\\12", {3, '\\', '1', '2', 0}},
      {"lone backslash at the end", "a\\", {2, 'a', '\\', 0}},
      {"label of 63 bytes from 64 characters", "\\." + std::string(62, 'a'),
       cat({{63, '.'}, Message(62, 'a'), {0}})},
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
