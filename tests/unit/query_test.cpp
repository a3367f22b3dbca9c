// Reading a query once: header, question and OPT record from hand-written packets.
#include "utils/query.hpp"

#include <gtest/gtest.h>

#include "support/bytes.hpp"

#include <optional>
#include <string>

namespace orvik {
namespace {

using test::cat;

// ID 0x1234, RD, the given QDCOUNT and ARCOUNT.
Message hdr(std::uint8_t qd, std::uint8_t ar) {
  // The counts are two-byte big-endian fields and only their low bytes are set here, so a value
  // above 255 needs a header written out by hand, as the 0xFFFF case below does. Nothing ties them
  // to what follows: a test may claim a question and append none.
  return {0x12, 0x34, 0x01, 0x00, 0, qd, 0, 0, 0, 0, 0, ar};
}

// Builds the length byte and then n copies of c, without the closing root byte, which the caller
// adds as {0}. The length is not held to 63 on purpose: n of 64 or 192 gives the length bytes that
// are no ordinary label.
Message label(std::size_t n, char c) {
  Message out{static_cast<std::uint8_t>(n)};
  out.insert(out.end(), n, static_cast<std::uint8_t>(c));
  return out;
}

// The name takes 17 bytes, and type 1 and class 1 take 4 more, so this is 21 bytes in all.
const Message kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                           'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
const Message kAnswerA = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 192, 0, 2, 1};

TEST(ParseQuery, NothingShorterThanAHeader) {
  // Lengths 0, 1 and 11; the last is one byte short of a full header, which pins the boundary.
  const Message cases[] = {{}, {0x12}, {0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0}};
  for (const Message& m : cases) {
    SCOPED_TRACE(m.size());
    EXPECT_FALSE(parse_query(m).has_value());
  }
}

// Holds the two flag bytes as received next to the values decoded from them, so a row shows both
// that no bit is lost and that the accessors pick the right ones.
struct HeaderCase {
  std::string_view why;
  Message wire;
  std::uint16_t id;
  std::uint8_t flags_hi;
  std::uint8_t flags_lo;
  std::uint16_t qdcount;
  bool response;
  std::uint8_t opcode;
  bool rd;
};

TEST(ParseQuery, HeaderFields) {
  // The high flag byte holds QR, four opcode bits, AA, TC and RD. 0x91 is 1001 0001: a response,
  // opcode 2, RD set. 0x7E is 0111 1110: a query, opcode 15, AA and TC set, RD clear. No row has
  // bytes after the header, so a QDCOUNT of 65535 alone must not make the parse fail.
  const HeaderCase cases[] = {
      {"plain query with RD", hdr(1, 0), 0x1234, 0x01, 0x00, 1, false, 0, true},
      {"response, opcode 2, RD; RA, Z and RCODE kept",
       {0xFF, 0x00, 0x91, 0x8F, 0, 2, 0, 0, 0, 0, 0, 0},
       0xFF00,
       0x91,
       0x8F,
       2,
       true,
       2,
       true},
      {"opcode 15 with AA and TC, RD clear",
       {0, 1, 0x7E, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
       1,
       0x7E,
       0,
       0xFFFF,
       false,
       15,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto q = parse_query(c.wire);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->id, c.id);
    EXPECT_EQ(q->flags_hi, c.flags_hi);
    EXPECT_EQ(q->flags_lo, c.flags_lo);
    EXPECT_EQ(q->qdcount, c.qdcount);
    EXPECT_EQ(q->is_response(), c.response);
    EXPECT_EQ(q->opcode(), c.opcode);
    EXPECT_EQ(q->rd(), c.rd);
  }
}

// When question is absent, the remaining expectations in the row are placeholders: the loop checks
// for an empty question and name, then moves on.
struct QuestionCase {
  std::string_view why;
  Message wire;
  std::optional<Message> question;  // absent: the question is not read
  std::string name;
  std::string folded;
  std::uint16_t qtype;
  std::uint16_t qclass;
};

TEST(ParseQuery, QuestionByWalkingLabels) {
  // 3 x 64 + 62 + 1: 255 bytes with the root.
  const Message name255 =
      cat({label(63, 'a'), label(63, 'b'), label(63, 'c'), label(61, 'd'), {0}});
  // One byte more than RFC 1035 2.3.4 allows.
  const Message name256 =
      cat({label(63, 'a'), label(63, 'b'), label(63, 'c'), label(62, 'd'), {0}});
  // The text is 253 characters for 255 wire bytes: the later length bytes turn into dots, while
  // the first length byte and the root byte leave no trace.
  const std::string text255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  const Message mixed = {3, 'W', 'w', 'W', 7, 'E', 'x', 'A', 'm', 'p', 'L', 'e', 0, 0, 1, 0, 1};
  // 0xC3 0x89 is one accented capital in UTF-8. Folding works byte by byte on A to Z, so these two
  // stay as they are while the 'A' in the next label becomes 'a'.
  const Message accented = {2, 0xC3, 0x89, 1, 'A', 0, 0, 28, 0, 1};
  const QuestionCase cases[] = {
      {"header only", hdr(1, 0), std::nullopt, "", "", 0, 0},
      {"ordinary question", cat({hdr(1, 0), kQuestion}), kQuestion, "www.example.com",
       "www.example.com", 1, 1},
      {"root name", cat({hdr(1, 0), {0, 0, 2, 0, 1}}), Message{0, 0, 2, 0, 1}, "", "", 2, 1},
      {"mixed case: name as asked, folded in lower case", cat({hdr(1, 0), mixed}), mixed,
       "WwW.ExAmpLe", "www.example", 1, 1},
      {"only ASCII letters folded", cat({hdr(1, 0), accented}), accented, "\xC3\x89.A",
       "\xC3\x89.a", 28, 1},
      {"class and type ANY", cat({hdr(1, 0), {1, 'a', 0, 0, 255, 0, 255}}),
       Message{1, 'a', 0, 0, 255, 0, 255}, "a", "a", 255, 255},
      {"QDCOUNT 0 does not stop the question being read", cat({hdr(0, 0), kQuestion}), kQuestion,
       "www.example.com", "www.example.com", 1, 1},
      {"question ends at its QCLASS, bytes after it ignored",
       cat({hdr(1, 0), kQuestion, {0xDE, 0xAD}}), kQuestion, "www.example.com", "www.example.com",
       1, 1},
      {"length byte 192 is a pointer, which cannot lead anywhere from the question",
       cat({hdr(1, 0), label(192, 'x'), {0, 0, 1, 0, 1}}), std::nullopt, "", "", 0, 0},
      {"length byte 64 is a reserved label type", cat({hdr(1, 0), label(64, 'x'), {0, 0, 1, 0, 1}}),
       std::nullopt, "", "", 0, 0},
      // RFC 2181 11: any byte is a label byte.
      {"label not UTF-8 is a name", cat({hdr(1, 0), {2, 'A', 0xFF, 0, 0, 1, 0, 1}}),
       Message{2, 'A', 0xFF, 0, 0, 1, 0, 1}, "A\xFF", "a\xFF", 1, 1},
      {"dot and backslash inside labels escaped, so names compare label by label",
       cat({hdr(1, 0), {3, 'A', '.', 'b', 2, '\\', 'C', 0, 0, 1, 0, 1}}),
       Message{3, 'A', '.', 'b', 2, '\\', 'C', 0, 0, 1, 0, 1}, "A\\.b.\\\\C", "a\\.b.\\\\c", 1, 1},
      {"name of 255 bytes", cat({hdr(1, 0), name255, {0, 1, 0, 1}}), cat({name255, {0, 1, 0, 1}}),
       text255, text255, 1, 1},
      {"name of 256 bytes", cat({hdr(1, 0), name256, {0, 1, 0, 1}}), std::nullopt, "", "", 0, 0},
      {"name of five 63-byte labels",
       cat({hdr(1, 0),
            label(63, 'a'),
            label(63, 'a'),
            label(63, 'a'),
            label(63, 'a'),
            label(63, 'a'),
            {0, 0, 1, 0, 1}}),
       std::nullopt, "", "", 0, 0},
      {"zero byte followed by only 3 bytes", cat({hdr(1, 0), {0, 0, 1, 0}}), std::nullopt, "", "",
       0, 0},
      {"label ends exactly at the end", cat({hdr(1, 0), {3, 'w', 'w', 'w'}}), std::nullopt, "", "",
       0, 0},
      {"label runs past the end", cat({hdr(1, 0), {5, 'w', 'w'}}), std::nullopt, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto q = parse_query(c.wire);
    // An unreadable question does not fail the whole parse: the header is still returned, and
    // has_question() tells the two outcomes apart.
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->has_question(), c.question.has_value());
    if (!c.question) {
      EXPECT_TRUE(q->question.empty());
      EXPECT_EQ(q->name(), "");
      continue;
    }
    EXPECT_EQ(Message(q->question.begin(), q->question.end()), *c.question);
    // The question is a view of the message itself.
    EXPECT_EQ(q->question.data(), c.wire.data() + kHeaderSize);
    EXPECT_EQ(q->name(), c.name);
    EXPECT_EQ(q->folded(), c.folded);
    EXPECT_EQ(q->qtype, c.qtype);
    EXPECT_EQ(q->qclass, c.qclass);
  }
}

// Together with the optional around it in EdnsCase, this separates three outcomes: no OPT at all,
// an OPT cut off before its payload size could be read, and an OPT with a size.
struct ExpectedEdns {
  std::optional<std::uint16_t> payload;
  std::uint8_t version;
  bool do_bit;
};

struct EdnsCase {
  std::string_view why;
  Message wire;
  std::optional<ExpectedEdns> edns;
};

TEST(ParseQuery, OptRecord) {
  // The header already claims one additional record, so each row only appends the OPT bytes: root
  // owner, type 41, payload size in the CLASS field, then extended RCODE, version and two flag
  // bytes in the TTL field, and RDLENGTH. For example 0x04, 0xD0 is 1232, and DO is the top bit of
  // the first flag byte, so 0x7F, 0xFF sets every flag except DO.
  const Message q = cat({hdr(1, 1), kQuestion});
  const EdnsCase cases[] = {
      {"OPT 4096 with DO", cat({q, {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0}}),
       ExpectedEdns{4096, 0, true}},
      {"OPT 512 without DO", cat({q, {0, 0, 41, 0x02, 0x00, 0, 0, 0x00, 0, 0, 0}}),
       ExpectedEdns{512, 0, false}},
      {"version byte read", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 1, 0x80, 0, 0, 0}}),
       ExpectedEdns{1232, 1, true}},
      {"extended RCODE byte is not the version", cat({q, {0, 0, 41, 0x04, 0xD0, 7, 0, 0, 0, 0, 0}}),
       ExpectedEdns{1232, 0, false}},
      {"other flag bits are not DO", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 0, 0x7F, 0xFF, 0, 0}}),
       ExpectedEdns{1232, 0, false}},
      {"after a record of the answer section",
       cat({{0x12, 0x34, 0x01, 0, 0, 1, 0, 1, 0, 0, 0, 1},
            kQuestion,
            kAnswerA,
            {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0}}),
       ExpectedEdns{4096, 0, false}},
      {"ARCOUNT 0: OPT bytes not looked at",
       cat({hdr(1, 0), kQuestion, {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0}}), std::nullopt},
      {"ARCOUNT 1 but nothing after the question", q, std::nullopt},
      {"type 41 owned by a pointer is not OPT",
       cat({q, {0xC0, 12, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0}}), std::nullopt},
      {"question unreadable: no OPT", cat({hdr(1, 1), {3, 'w', 'w', 'w'}}), std::nullopt},
      {"cut short after TYPE: payload absent", cat({q, {0, 0, 41}}),
       ExpectedEdns{std::nullopt, 0, false}},
      {"cut short after CLASS: payload absent", cat({q, {0, 0, 41, 0x04, 0xD0}}),
       ExpectedEdns{std::nullopt, 0, false}},
      {"cut short after the version byte", cat({q, {0, 0, 41, 0x04, 0xD0, 0, 2}}),
       ExpectedEdns{1232, 2, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse_query(c.wire);
    ASSERT_TRUE(got.has_value());
    // Presence must match before going on: after this, an absent expectation means got->edns is
    // absent too, and a present one makes the dereferences below valid.
    ASSERT_EQ(got->edns.has_value(), c.edns.has_value());
    if (!c.edns) continue;
    EXPECT_EQ(got->edns->payload_size, c.edns->payload);
    EXPECT_EQ(got->edns->version, c.edns->version);
    EXPECT_EQ(got->edns->do_bit, c.edns->do_bit);
  }
}

TEST(ParseQuery, AdvertisedPayloadIsTheServersOwn) {
  // The client's OPT offers 0x0200, or 512, yet the first result is 1232, the default of the
  // second argument. The last call has no OPT and still reports 512, so the value comes from the
  // argument and not from the packet.
  const Message wire = cat({hdr(1, 1), kQuestion, {0, 0, 41, 0x02, 0x00, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(parse_query(wire)->advertised_payload, 1232);
  EXPECT_EQ(parse_query(wire, 4096)->advertised_payload, 4096);
  EXPECT_EQ(parse_query(hdr(1, 0), 512)->advertised_payload, 512);
}

}  // namespace
}  // namespace orvik
