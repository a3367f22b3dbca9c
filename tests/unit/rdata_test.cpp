#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/bytes.hpp"

#include <sstream>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/defaults.hpp"
#include "db/zone_check.hpp"
#include "log/log.hpp"
#include "rr/rdata.hpp"
#include "rr/record.hpp"
#include "rr/rrtype.hpp"

namespace orvik {
namespace {

using test::cat;

// Hand-written text bytes, so the tables do not lean on the encoder under test.
Message text(std::string_view s) {
  // Copies the characters without a length byte. Rows whose format needs one put it in front by
  // hand, as in {8}, text("part one").
  return Message(s.begin(), s.end());
}
Message repeat(std::size_t n, char c) {
  // The parentheses choose the count-and-value constructor; braces would make a two-byte message
  // out of n and c.
  return Message(n, static_cast<std::uint8_t>(c));
}

// value owns its string because many rows build it from temporaries, such as kLabel63 + ".b",
// which a view would outlive. why can be a view since it is given string literals.
struct Good {
  std::string_view why;
  RdataEncoder encode;
  std::string value;
  Message rdata;
};

// reason is the complete error text, compared for equality, so rewording a message in an encoder
// means changing the rows here.
struct Bad {
  std::string_view why;
  RdataEncoder encode;
  std::string value;
  std::string reason;
};

// ASSERT_TRUE returns from this function only: a row that fails to encode skips the rest of its
// table, but the calling test carries on with its next table. The trace adds the row's name to any
// failure.
void run(std::span<const Good> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.encode(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.rdata);
  }
}

// The element type of the array passed in selects this overload, so a table of Bad rows cannot end
// up being checked for success.
void run(std::span<const Bad> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.encode(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.reason);
  }
}

// The wire form of a.b, five bytes with the root. It serves both as expected RDATA and as the
// owner name when whole records are written.
const Message kAB = {1, 'a', 1, 'b', 0};
const Message kSipEx = {3, 's', 'i', 'p', 2, 'e', 'x', 0};
const std::string kLabel63(63, 'x');
// One byte over the longest label a name may hold; kLabel63 is the longest that fits.
const std::string kLabel64(64, 'x');
// 128 labels of one byte and the root: 257 bytes, more than a name may hold.
std::string name257() {
  std::string s;
  for (int i = 0; i < 128; ++i) s += "a.";
  return s;
}

TEST(Rdata, Names) {
  // C++ doubles the backslashes: the encoder sees a\.b.c and must give a three-byte label a.b
  // followed by c. In \065\255 the digits are decimal, so the bytes are 65, which is 'A', and
  // 0xFF.
  const Good good[] = {
      {"two labels", rdata::name, "a.b", kAB},
      {"final dot: the same name", rdata::name, "a.b.", kAB},
      {"the root", rdata::name, ".", {0}},
      {"63-byte label", rdata::name, kLabel63 + ".b", cat({{63}, repeat(63, 'x'), {1, 'b', 0}})},
      {"escaped dot stays inside its label", rdata::name, "a\\.b.c", {3, 'a', '.', 'b', 1, 'c', 0}},
      {"decimal escape", rdata::name, "\\065\\255.x", {2, 'A', 0xFF, 1, 'x', 0}},
      {"escaped backslash", rdata::name, "a\\\\b", {3, 'a', '\\', 'b', 0}},
      {"case kept", rdata::name, "MiXed", {5, 'M', 'i', 'X', 'e', 'd', 0}},
  };
  run(good);
  const std::string long_name = name257();
  // A lone dot is the root and is accepted above, but a dot with nothing before it in a longer
  // name is an empty label. \256 is the first decimal value that does not fit a byte, and \06x
  // stops after two digits.
  const Bad bad[] = {
      {"empty value", rdata::name, "", "Empty name"},
      {"empty label inside", rdata::name, "a..b", "Empty label in name: a..b"},
      {"leading dot", rdata::name, ".a", "Empty label in name: .a"},
      {"two final dots", rdata::name, "a..", "Empty label in name: a.."},
      {"64-byte label", rdata::name, kLabel64 + ".evil.test",
       "Label longer than 63 bytes in name: " + kLabel64 + ".evil.test"},
      {"over 255 bytes", rdata::name, long_name, "Name longer than 255 bytes: " + long_name},
      {"escape at the end", rdata::name, "a\\", "Escape at the end of the text"},
      {"decimal escape above 255", rdata::name, "\\256", "Escape above \\255: \\256"},
      {"decimal escape of two digits", rdata::name, "\\06x",
       "Escape with fewer than three digits: \\06x"},
  };
  run(bad);
}

TEST(Rdata, Addresses) {
  // Pieces are read as decimal whatever their leading zeros: +010 gives 10, not the octal 8.
  const Good good[] = {
      {"dotted quad", rdata::ipv4, "192.0.2.1", {192, 0, 2, 1}},
      {"plus sign and leading zeros", rdata::ipv4, "+010.000.255.01", {10, 0, 255, 1}},
      {"IPv6",
       rdata::ipv6,
       "2001:db8::1",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"IPv4-mapped IPv6",
       rdata::ipv6,
       "::ffff:192.0.2.1",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}},
  };
  run(good);
  // Each message quotes the whole value, not the piece that failed. A dotted quad is refused as
  // IPv6 unless it is the tail of an IPv6 address, as in the mapped row above.
  const Bad bad[] = {
      {"three pieces", rdata::ipv4, "1.2.3", "Invalid IPv4 address: 1.2.3"},
      {"five pieces", rdata::ipv4, "1.2.3.4.5", "Invalid IPv4 address: 1.2.3.4.5"},
      {"a word among the numbers", rdata::ipv4, "1.2.x.3.4", "Invalid IPv4 address: 1.2.x.3.4"},
      {"a word in front", rdata::ipv4, "one.1.2.3.4", "Invalid IPv4 address: one.1.2.3.4"},
      {"above 255", rdata::ipv4, "300.1.1.1", "Invalid IPv4 address: 300.1.1.1"},
      {"final dot", rdata::ipv4, "1.2.3.4.", "Invalid IPv4 address: 1.2.3.4."},
      {"empty", rdata::ipv4, "", "Invalid IPv4 address: "},
      {"negative piece", rdata::ipv4, "1.2.3.-4", "Invalid IPv4 address: 1.2.3.-4"},
      {"IPv6 not hexadecimal", rdata::ipv6, "2001:db8::g", "Invalid IPv6 address: 2001:db8::g"},
      {"IPv4 for AAAA", rdata::ipv6, "10.0.0.1", "Invalid IPv6 address: 10.0.0.1"},
  };
  run(bad);
}

TEST(Rdata, MxAndSoa) {
  // Extra words are ignored for MX and SOA, unlike SRV, CAA and NAPTR below, which refuse them.
  // SOA is two names and five 32-bit numbers: 4294967295 is the largest and fills its four bytes
  // with 0xFF.
  const Good good[] = {
      {"MX, words after the exchange ignored", rdata::mx, "10 a.b extra", cat({{0, 10}, kAB})},
      {"MX null exchange (RFC 7505)", rdata::mx, "0 .", {0, 0, 0}},
      {"SOA, eighth word ignored", rdata::soa, "a.b a.b 1 2 3 4 4294967295 x",
       cat({kAB, kAB, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}})},
  };
  run(good);
  // Too few words quotes the whole value, while a bad number or name quotes only the word at
  // fault. 65536 and 4294967296 are each one past what 16 and 32 bits can hold.
  const Bad bad[] = {
      {"MX of one word", rdata::mx, "10", "Invalid MX record format: 10"},
      {"MX preference above 65535", rdata::mx, "65536 a.b", "Invalid MX preference: 65536"},
      {"MX exchange with a 64-byte label", rdata::mx, "10 " + kLabel64 + ".mail.test",
       "Label longer than 63 bytes in name: " + kLabel64 + ".mail.test"},
      {"MX exchange with an empty label", rdata::mx, "10 a..b", "Empty label in name: a..b"},
      {"SOA of six words", rdata::soa, "a b 1 2 3 4", "Invalid SOA record format: a b 1 2 3 4"},
      {"SOA serial above 32 bits", rdata::soa, "a b 4294967296 2 3 4 5",
       "Invalid serial: 4294967296"},
      {"SOA minimum not a number", rdata::soa, "a b 1 2 3 4 x", "Invalid minimum: x"},
      {"SOA RNAME with an empty label", rdata::soa, "a b..c 1 2 3 4 5",
       "Empty label in name: b..c"},
  };
  run(bad);
}

TEST(Rdata, Txt) {
  // A value that opens with a quote is read as a list of quoted strings with escapes; any other
  // value is one text taken literally, apart from quotes dropped at its end. Each length byte
  // covers at most 255 bytes, so 300 becomes 255 and 45. Splitting starts afresh for every quoted
  // string: 256 of p give 255 and 1, and the q string does not fill up that short piece.
  const Good good[] = {
      {"zone-file form: two quoted strings", rdata::txt, "\"part one\" \"part two\"",
       cat({{8}, text("part one"), {8}, text("part two")})},
      {"one quoted string", rdata::txt, "\"v=spf1 a mx ~all\"",
       cat({{16}, text("v=spf1 a mx ~all")})},
      {"escapes read", rdata::txt, "\"a\\\"b\\\\c\\065\"", {6, 'a', '"', 'b', '\\', 'c', 'A'}},
      {"white space of any kind between strings",
       rdata::txt,
       "\"a\"\t\n \"b\"  ",
       {1, 'a', 1, 'b'}},
      {"strings side by side", rdata::txt, "\"a\"\"b\"", {1, 'a', 1, 'b'}},
      {"empty quoted string", rdata::txt, "\"\"", {0}},
      {"white space inside quotes kept", rdata::txt, "\" a  b \"", cat({{6}, text(" a  b ")})},
      {"quoted string of 300 bytes: 255 then 45", rdata::txt, "\"" + std::string(300, 'k') + "\"",
       cat({{255}, repeat(255, 'k'), {45}, repeat(45, 'k')})},
      {"two long strings each split", rdata::txt,
       "\"" + std::string(256, 'p') + "\" \"" + std::string(256, 'q') + "\"",
       cat({{255}, repeat(255, 'p'), {1, 'p'}, {255}, repeat(255, 'q'), {1, 'q'}})},
      {"unquoted: one text as it is", rdata::txt, "part one\" \"part two",
       cat({{19}, text("part one\" \"part two")})},
      {"unquoted: trailing quotes dropped, no escapes read", rdata::txt, "a\\065\"\"",
       cat({{5}, text("a\\065")})},
      {"unquoted empty value", rdata::txt, "", {0}},
      {"unquoted 300 bytes split", rdata::txt, std::string(300, 'u'),
       cat({{255}, repeat(255, 'u'), {45}, repeat(45, 'u')})},
  };
  run(good);
  // RDLENGTH has 16 bits, so 70000 characters cannot fit in one record even before their length
  // bytes are counted. Both the quoted and the unquoted path must notice this.
  const Bad bad[] = {
      {"no closing quote", rdata::txt, "\"abc", "Quoted string without its closing quote"},
      {"a word after the strings", rdata::txt, "\"a\" b", "Text outside quotes: b"},
      {"escape at the end", rdata::txt, "\"a\\", "Escape at the end of the text"},
      {"over 65,535 bytes of RDATA", rdata::txt, std::string(70000, 't'),
       "Text longer than 65535 bytes of record data"},
      {"quoted, over 65,535 bytes of RDATA", rdata::txt, "\"" + std::string(70000, 't') + "\"",
       "Text longer than 65535 bytes of record data"},
  };
  run(bad);
}

TEST(Rdata, Srv) {
  // Three 16-bit big-endian numbers come before the target: port 5060 is 0x13C4. With the root as
  // target the RDATA is seven zero bytes, six for the numbers and one for the name.
  const Good good[] = {
      {"priority weight port target", rdata::srv, "10 60 5060 sip.ex.",
       cat({{0, 10, 0, 60, 0x13, 0xC4}, kSipEx})},
      {"largest numbers, target without the final dot", rdata::srv, "65535 65535 65535 sip.ex",
       cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kSipEx})},
      {"no service: the root", rdata::srv, "0 0 0 .", {0, 0, 0, 0, 0, 0, 0}},
  };
  run(good);
  // Exactly four fields are accepted. A wrong count is reported with the whole value, a bad number
  // with its own field name and word.
  const Bad bad[] = {
      {"three fields", rdata::srv, "10 60 5060", "Invalid SRV record format: 10 60 5060"},
      {"five fields", rdata::srv, "10 60 5060 a b", "Invalid SRV record format: 10 60 5060 a b"},
      {"priority not a number", rdata::srv, "x 60 5060 a", "Invalid SRV priority: x"},
      {"weight above 65535", rdata::srv, "1 65536 5060 a", "Invalid SRV weight: 65536"},
      {"negative port", rdata::srv, "1 2 -3 a", "Invalid SRV port: -3"},
      {"target with an empty label", rdata::srv, "1 2 3 a..b", "Empty label in name: a..b"},
  };
  run(bad);
}

TEST(Rdata, Caa) {
  // Only the tag has a length byte; the value runs to the end of the RDATA. That is why an empty
  // value adds nothing and 300 bytes stay in one piece, where TXT would split them.
  const Good good[] = {
      {"quoted value, no length byte", rdata::caa, "0 issue \"letsencrypt.org\"",
       cat({{0, 5}, text("issue"), text("letsencrypt.org")})},
      {"unquoted value, critical flag", rdata::caa, "128 iodef mailto:a@b.ex",
       cat({{128, 5}, text("iodef"), text("mailto:a@b.ex")})},
      {"empty quoted value", rdata::caa, "0 issue \"\"", cat({{0, 5}, text("issue")})},
      {"value with white space and an escape", rdata::caa, "0 issue \"ca.ex; account=\\\"1\\\"\"",
       cat({{0, 5}, text("issue"), text("ca.ex; account=\"1\"")})},
      {"value over 255 bytes, never split", rdata::caa, "0 tbs \"" + std::string(300, 'v') + "\"",
       cat({{0, 3}, text("tbs"), repeat(300, 'v')})},
  };
  run(good);
  // An unterminated quote gives the quoted-string error and not the format error, so the message
  // points at the actual cause.
  const Bad bad[] = {
      {"flags above 255", rdata::caa, "256 issue x", "Invalid CAA flags: 256"},
      {"tag with a dash", rdata::caa, "0 is-sue x", "Invalid CAA tag: is-sue"},
      {"tag of 16 bytes", rdata::caa, "0 abcdefghijklmnop x", "Invalid CAA tag: abcdefghijklmnop"},
      {"no value", rdata::caa, "0 issue", "Invalid CAA record format: 0 issue"},
      {"no tag", rdata::caa, "0", "Invalid CAA record format: 0"},
      {"words after the value", rdata::caa, "0 issue \"a\" b",
       "Invalid CAA record format: 0 issue \"a\" b"},
      {"unterminated value", rdata::caa, "0 issue \"a", "Quoted string without its closing quote"},
  };
  run(bad);
}

TEST(Rdata, Naptr) {
  const std::string regexp = "!^.*$!sip:info@ex!";
  // After two 16-bit numbers come three strings, each with its length byte, and then a name. An
  // empty string still takes a zero byte: in the last row the flags a" give 2, 'a', '"', and the
  // three zeros are the empty service, the empty regexp and the root.
  const Good good[] = {
      {"quoted strings, root replacement", rdata::naptr,
       "100 10 \"U\" \"E2U+sip\" \"" + regexp + "\" .",
       cat({{0, 100, 0, 10, 1, 'U', 7}, text("E2U+sip"), {18}, text(regexp), {0}})},
      {"unquoted strings, empty regexp, replacement name", rdata::naptr,
       "10 20 s SIP+D2U \"\" sip.ex.",
       cat({{0, 10, 0, 20, 1, 's', 7}, text("SIP+D2U"), {0}, kSipEx})},
      {"escape in a quoted field",
       rdata::naptr,
       "1 1 \"a\\\"\" \"\" \"\" .",
       {0, 1, 0, 1, 2, 'a', '"', 0, 0, 0}},
  };
  run(good);
  // A missing number is reported as an invalid number with nothing after the colon, while a
  // missing string or replacement is a format error. A string over 255 bytes is refused, not split
  // as in TXT, because each field has room for just one.
  const Bad bad[] = {
      {"order above 65535", rdata::naptr, "65536 1 a b c .", "Invalid NAPTR order: 65536"},
      {"preference missing", rdata::naptr, "1", "Invalid NAPTR preference: "},
      {"no replacement", rdata::naptr, "1 1 a b c", "Invalid NAPTR record format: 1 1 a b c"},
      {"regexp missing", rdata::naptr, "1 1 a b", "Invalid NAPTR record format: 1 1 a b"},
      {"a field over 255 bytes", rdata::naptr, "1 1 \"" + std::string(256, 'f') + "\" b c .",
       "NAPTR flags longer than 255 bytes"},
      {"words after the replacement", rdata::naptr, "1 1 a b c . d",
       "Invalid NAPTR record format: 1 1 a b c . d"},
      {"replacement with an empty label", rdata::naptr, "1 1 a b c x..y",
       "Empty label in name: x..y"},
  };
  run(bad);
}

TEST(Rdata, TlsaAndSshfp) {
  // TLSA has three one-byte numbers before its hex data and SSHFP has two. White space inside the
  // data is dropped before decoding, so "01 23", a tab and "45" give three bytes.
  const Good good[] = {
      {"TLSA, hex in either case",
       rdata::tlsa,
       "3 1 1 0123ABcd",
       {3, 1, 1, 0x01, 0x23, 0xAB, 0xCD}},
      {"TLSA, hex split by white space",
       rdata::tlsa,
       "2 0 1 01 23\t45",
       {2, 0, 1, 0x01, 0x23, 0x45}},
      {"SSHFP", rdata::sshfp, "4 2 00ff", {4, 2, 0x00, 0xFF}},
  };
  run(good);
  // Missing data is an error, not an empty RDATA, and shows as an empty word in the message. An
  // odd number of digits is refused since the last one would be half a byte.
  const Bad bad[] = {
      {"TLSA without data", rdata::tlsa, "3 1 1", "Invalid TLSA certificate data: "},
      {"TLSA odd hex", rdata::tlsa, "3 1 1 012", "Invalid TLSA certificate data: 012"},
      {"TLSA not hex", rdata::tlsa, "3 1 1 0g", "Invalid TLSA certificate data: 0g"},
      {"TLSA usage above 255", rdata::tlsa, "256 1 1 00", "Invalid TLSA usage: 256"},
      {"TLSA selector missing", rdata::tlsa, "3", "Invalid TLSA selector: "},
      {"TLSA matching type not a number", rdata::tlsa, "3 1 x 00", "Invalid TLSA matching type: x"},
      {"SSHFP without fingerprint", rdata::sshfp, "1 1", "Invalid SSHFP fingerprint: "},
      {"SSHFP type not a number", rdata::sshfp, "1 x 00", "Invalid SSHFP fingerprint type: x"},
      {"SSHFP algorithm above 255", rdata::sshfp, "300 1 00", "Invalid SSHFP algorithm: 300"},
  };
  run(bad);
}

TEST(RrTypes, EveryMnemonicOfTheTableOnce) {
  // The CHECK list of the schema, in its order.
  const std::pair<std::string_view, std::uint16_t> expected[] = {
      {"A", 1},       {"AAAA", 28},  {"MX", 15},   {"TXT", 16},  {"NS", 2},     {"CNAME", 5},
      {"PTR", 12},    {"SOA", 6},    {"SRV", 33},  {"CAA", 257}, {"NAPTR", 35}, {"DS", 43},
      {"DNSKEY", 48}, {"RRSIG", 46}, {"NSEC", 47}, {"TLSA", 52}, {"SSHFP", 44}};
  // Must stop the test on a mismatch, because the loop indexes rr_types() by the length of the
  // expected list.
  ASSERT_EQ(rr_types().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(rr_types()[i].mnemonic, expected[i].first);
    EXPECT_EQ(rr_types()[i].code, expected[i].second);
    // Both lookups must return the address of the table's own entry. This also rules out
    // duplicates: if two entries shared a mnemonic or a code, one of them could not be found at
    // its own index.
    EXPECT_EQ(rr_type(expected[i].first), &rr_types()[i]);
    EXPECT_EQ(rr_type(expected[i].second), &rr_types()[i]);
  }
  // Lookup by mnemonic is exact, with no case folding or trimming, and an unknown name or code
  // gives a null pointer.
  EXPECT_EQ(rr_type("mx"), nullptr);
  EXPECT_EQ(rr_type("MX "), nullptr);
  EXPECT_EQ(rr_type(std::uint16_t{99}), nullptr);
}

TEST(StoredRecord, PreparedOnceFromTheRow) {
  // type and fault together tell the outcomes apart: a code and no fault is usable, a code with a
  // fault and empty RDATA is a bad value, and type 0 with no fault is a row not answered from the
  // store.
  struct Case {
    std::string_view why;
    Record row;
    std::uint16_t type;
    Message rdata;
    std::string fault;
    std::uint64_t ttl;
  };
  // 0x100000001 cut to 32 bits would turn into a TTL of 1, so the bound of 0x7FFFFFFF has to be
  // applied while the number is still 64 bits wide.
  const Case cases[] = {
      {"served type", {"192.0.2.1", 300, "A"}, 1, {192, 0, 2, 1}, "", 300},
      {"new type", {"1 2 3 a.b", 60, "SRV"}, 33, cat({{0, 1, 0, 2, 0, 3}, kAB}), "", 60},
      {"bad value: a fault, no RDATA",
       {"300.1.1.1", 60, "A"},
       1,
       {},
       "Invalid IPv4 address: 300.1.1.1",
       60},
      {"configured elsewhere: never answered from the store", {"x", 60, "DS"}, 0, {}, "", 60},
      {"not served: RRSIG", {"x", 60, "RRSIG"}, 0, {}, "", 60},
      {"type outside the table", {"x", 60, "mx"}, 0, {}, "", 60},
      {"TTL 2^31 bounded (RFC 2181 8)", {"a.b", 0x80000000ULL, "NS"}, 2, kAB, "", 0x7FFFFFFF},
      {"TTL 2^32 + 1 bounded, not wrapped", {"a.b", 0x100000001ULL, "NS"}, 2, kAB, "", 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // prepare_record() changes the record in place. Working on a copy keeps the row intact, so the
    // last two checks can show that value and record_type were left alone.
    Record r = c.row;
    prepare_record(r);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.rdata, c.rdata);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.ttl, c.ttl);
    EXPECT_EQ(r.value, c.row.value);
    EXPECT_EQ(r.record_type, c.row.record_type);
  }
}

TEST(StoredRecord, WrittenAsOneResourceRecord) {
  // The same oversized TTL as above goes in, and the bytes expected below carry 0x7FFFFFFF, so
  // stored_record() must return a record that is already prepared.
  const Record r = stored_record("1 2 3 a.b", 0x100000001ULL, "SRV");
  WireWriter w;
  ASSERT_TRUE(write_record(w, kAB, r));
  const Message rdata = cat({{0, 1, 0, 2, 0, 3}, kAB});
  // Owner, type 33, class 1, four TTL bytes, a two-byte RDLENGTH and the RDATA. The length here is
  // 11, six bytes of numbers and five of name, so its high byte is zero. The move gives up the
  // writer's contents, and w is not used afterwards.
  EXPECT_EQ(std::move(w).take(),
            cat({kAB,
                 {0, 33, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0, static_cast<std::uint8_t>(rdata.size())},
                 rdata}));
  // 0x10000 bytes is one more than RDLENGTH can express. The refusal must leave the writer empty,
  // since an owner name already written would corrupt whatever is appended next.
  WireWriter big;
  EXPECT_FALSE(write_rr(big, kAB, 16, 1, Message(0x10000, 0)));
  EXPECT_EQ(big.size(), 0u);
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StoredRecord, SeedPlaceholderRowsShareOneLinePerProcess) {
  std::ostringstream logs;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logs);
  log::init("info", log::Style::Never, sink);
  detail::forget_placeholder_note();
  const std::string placeholder(kDefaultIpPlaceholder);
  // Two whole reads of the seed's six rows, and a row of the placeholder's look that is not it.
  for (int read = 0; read < 2; ++read) {
    FindingLog standing;
    std::vector<Finding> found;
    for (const char* owner : {"server.example", "www.server.example", "api.server.example",
                              "mail.server.example", "ns1.server.example", "ns2.server.example"}) {
      Record r{placeholder, 3600, "A"};
      prepare_stored_row(owner, r);
      EXPECT_EQ(r.fault, "Invalid IPv4 address: " + placeholder);
      auto of_owner = check_owner(owner, std::span(&r, 1));
      found.insert(found.end(), of_owner.begin(), of_owner.end());
    }
    if (read == 0) {
      for (auto [owner, value, type] :
           {std::tuple{"other.server.example", "<your-ip-here>", "A"},
            std::tuple{"v6.server.example", placeholder.c_str(), "AAAA"}}) {
        Record r{value, 3600, type};
        prepare_stored_row(owner, r);
        auto of_owner = check_owner(owner, std::span(&r, 1));
        found.insert(found.end(), of_owner.begin(), of_owner.end());
      }
    }
    log_findings(standing.whole(std::move(found)));
  }
  log::init("off", log::Style::Never, sink);
  const std::string out = logs.str();
  EXPECT_EQ(count(out,
                  "WARN  orvik_dns_server::db] Seeded A rows still hold the placeholder "
                  "\"<your-public-ip4-here>\" and are not served: set DNS_DEFAULT_IP (it "
                  "seeds an empty table only), or run, with your address for 192.0.2.1: "
                  "UPDATE dns_records SET value='192.0.2.1' WHERE "
                  "value='<your-public-ip4-here>';\n"),
            1u)
      << out;
  // Other unservable rows keep a line of their own.
  EXPECT_EQ(count(out, "Stored record cannot be served: "), 2u) << out;
  EXPECT_EQ(count(out, "cannot be served: other.server.example A \"<your-ip-here>\""), 1u) << out;
  EXPECT_EQ(count(out, "cannot be served: v6.server.example AAAA"), 1u) << out;
}

}  // namespace
}  // namespace orvik
