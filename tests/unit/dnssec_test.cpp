#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "support/env_guard.hpp"
#include "support/query.hpp"

#include <optional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "dns/builders.hpp"
#include "utils/encoding.hpp"

namespace orvik {
namespace {

using test::cat;
using test::ParsedQuery;

Message text_bytes(std::string_view s) {
  return Message(s.begin(), s.end());
}

// An absent bytes value means that hex_decode must refuse the text.
struct HexCase {
  std::string_view why;
  std::string text;
  std::optional<Message> bytes;
};

TEST(HexDecode, PairsInEitherCase) {
  // Digits are taken in pairs, so an odd count is refused. Empty text is refused too, whereas
  // base64_decode turns it into an empty result.
  const HexCase cases[] = {
      {"lower case", "00ff", Message{0x00, 0xFF}},
      {"mixed case", "ABcd", Message{0xAB, 0xCD}},
      {"empty", "", std::nullopt},
      {"odd length", "abc", std::nullopt},
      {"letter beyond f", "0g", std::nullopt},
      {"white space", " 00", std::nullopt},
      {"sign", "+0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(hex_decode(c.text), c.bytes);
  }
}

struct Base64Case {
  std::string_view why;
  std::string text;
  std::optional<Message> bytes;  // absent: refused
};

TEST(Base64Decode, StrictPaddingAndTrailingBits) {
  // Padding is required and unused bits must be zero. One byte takes two symbols, 12 bits, of
  // which the last four are spare: "g" is 32, binary 100000, and passes, while "h" is 33, binary
  // 100001, and is refused.
  const Base64Case cases[] = {
      {"empty", "", Message{}},
      {"one byte", "Zg==", text_bytes("f")},
      {"two bytes", "Zm8=", text_bytes("fo")},
      {"three bytes", "Zm9v", text_bytes("foo")},
      {"two groups", "Zm9vYg==", text_bytes("foob")},
      {"plus and slash", "+/8=", Message{0xFB, 0xFF}},
      {"bits left set after one byte", "Zh==", std::nullopt},
      {"bits left set after two bytes", "Zm9=", std::nullopt},
      {"padding missing", "Zg", std::nullopt},
      {"padding short", "Zg=", std::nullopt},
      {"three padding symbols", "Z===", std::nullopt},
      {"only padding", "====", std::nullopt},
      {"padding inside", "Zg==Zm9v", std::nullopt},
      {"URL alphabet", "-_8=", std::nullopt},
      {"line feed", "Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = base64_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DnsError::Kind::Base64);
      EXPECT_FALSE(got.error().text().empty());
    }
  }
}

// What the encoders write, the decoders read back: the valid forms of the table above.
TEST(Encoders, WriteWhatTheDecodersRead) {
  for (const auto& [text, bytes] : {std::pair<std::string, Message>{"", {}},
                                    {"Zg==", text_bytes("f")},
                                    {"Zm8=", text_bytes("fo")},
                                    {"Zm9vYg==", text_bytes("foob")},
                                    {"+/8=", Message{0xFB, 0xFF}}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
  }
  EXPECT_EQ(hex_encode(Message{0x00, 0xAB, 0x7F, 0xFF}), "00AB7FFF");
  EXPECT_EQ(hex_decode(hex_encode(Message{0x00, 0xAB, 0x7F, 0xFF})),
            (Message{0x00, 0xAB, 0x7F, 0xFF}));
}

// ID 0x0102, RD set, question ex. DS IN.
const Message kQuestion = {2, 'e', 'x', 0, 0, 43, 0, 1};
// Built by copying kQuestion, which must stay above: constants at namespace scope are initialised
// in the order they appear in the file.
const Message kQuery = cat({{1, 2, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0}, kQuestion});
// RD clear, OPT 4096 with DO.
const Message kQueryOptDo = cat({{1, 2, 0x00, 0, 0, 1, 0, 0, 0, 0, 0, 1},
                                 kQuestion,
                                 {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0}});
// AA and the query's RD, RA clear.
const Message kAnswerHeader = {1, 2, 0x85, 0, 0, 1, 0, 1, 0, 0, 0, 0};

// The answer record of TYPE `type`, TTL 3600, owned by the question name.
Message key_answer(std::uint8_t type, const Message& rdata) {
  // The bytes 0xC0, 12 are a compression pointer to offset 12, where the question name starts
  // right after the 12-byte header. 0x0E, 0x10 is 3600. The high length byte is fixed at 0, so
  // rdata must be shorter than 256 bytes.
  return cat(
      {{0xC0, 12, 0, type, 0, 1, 0, 0, 0x0E, 0x10, 0, static_cast<std::uint8_t>(rdata.size())},
       rdata});
}

struct KeyCase {
  std::string_view why;
  std::string text;
  Message rdata;
};

TEST(DsAnswer, RdataFromText) {
  const Message digest = {0xAB, 0xCD, 0xEF};
  // Pieces are found by position, and those after the digest are ignored. U+00A0 and U+2003
  // separate pieces like a space does. The literal is split before "DS" because D is a hexadecimal
  // digit and would otherwise join the \x83 escape. The key tag takes two bytes, so +65535 becomes
  // 0xFF, 0xFF.
  const KeyCase cases[] = {
      {"lower-case digest, extra pieces ignored", "ex. IN DS 1 8 2 abcdef trailing words",
       cat({{0, 1, 8, 2}, digest})},
      {"plus sign, largest values, Unicode white space",
       "x\xC2\xA0IN\xE2\x80\x83"
       "DS\t+65535 255\n\n+255 AbCdEf",
       cat({{0xFF, 0xFF, 255, 255}, digest})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = build_ds_response(ParsedQuery(kQuery), c.text, 3600);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, cat({kAnswerHeader, kQuestion, key_answer(43, c.rdata)}));
  }
}

TEST(DsAnswer, BuiltInTextAnswersForTheQueriedName) {
  test::EnvGuard env;
  // Not a regular file, so from_env logs an error and loads no key, but still succeeds. The
  // variables unset below could make it fail if the shell had bad values in them.
  env.set("DNSSEC_KEY_FILE", "/dev/null");
  env.unset("DNS_BIND");
  env.unset("DNS_UDP_PAYLOAD_SIZE");
  env.unset("DNS_MAX_FORWARDS");
  const auto config = ServerConfig::from_env();
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  ASSERT_EQ(config->ds_records.size(), 1u);

  const auto got = build_ds_response(ParsedQuery(kQueryOptDo), config->ds_records[0], 3600);
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The record data is 36 bytes long: four fixed bytes and a 32-byte digest. The key tag is 95 *
  // 256 + 230 = 24550. The last header count is 1 for the OPT record that answers the one in the
  // query.
  const Message head = cat({{1, 2, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 1},
                            kQuestion,
                            {0xC0, 12, 0, 43, 0, 1, 0, 0, 0x0E, 0x10, 0, 36, 95, 230, 8, 2}});
  // Must stop the test on a mismatch, since the comparisons below read head.size() bytes from the
  // front and 11 from the end.
  ASSERT_EQ(got->size(), head.size() + 32 + 11);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got->begin()));
  // The OPT record repeats the DO bit but states its own payload size: 4 * 256 + 0xD0 = 1232, not
  // the 4096 of the query.
  EXPECT_EQ(Message(got->end() - 11, got->end()),
            (Message{0, 0, 41, 4, 0xD0, 0, 0, 0x80, 0, 0, 0}));
}

TEST(DnskeyAnswer, RdataFromText) {
  const Message key = {3, 1, 0, 1, 168, 0, 1, 2, 3};
  // Flags take two bytes: 257 becomes 1, 1 and 256 becomes 1, 0. Key pieces after the algorithm
  // are joined before decoding, so line breaks inside the key do not matter.
  const KeyCase cases[] = {
      {"one Base64 piece", "ex. IN DNSKEY 257 3 8 AwEAAagAAQID", cat({{1, 1, 3, 8}, key})},
      {"key in groups over several lines", "ex. IN DNSKEY 256 3 13 AwEA\r\n AagA\n\tAQID\n",
       cat({{1, 0, 3, 13}, key})},
      {"protocol need not be 3", "ex. IN DNSKEY +0 0 0 AwEAAagAAQID", cat({{0, 0, 0, 0}, key})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The query still asks for type 43. The builder copies that question and writes a record of
    // type 48 regardless.
    const auto got = build_dnskey_response(ParsedQuery(kQuery), c.text, 3600);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, cat({kAnswerHeader, kQuestion, key_answer(48, c.rdata)}));
  }
}

struct KeyErrorCase {
  std::string_view why;
  // Selects the builder: build_dnskey_response if true, build_ds_response if false.
  bool dnskey;
  std::string text;
  DnsError::Kind kind;
  std::string message;  // empty: any description (the Base64 decoder's own)
};

TEST(KeyAnswers, Errors) {
  using K = DnsError::Kind;
  // Seven pieces are the minimum, and the first bad one from the left is reported. Since position
  // decides, a TTL after the owner shifts the type into the flags place, and in "; This is a" the
  // fourth piece, "a", is read as flags. "AQ==" and "AwEA" are valid alone but fail once joined,
  // as padding then stands inside.
  const KeyErrorCase cases[] = {
      {"DS of six pieces", false, "ex. IN DS 1 8 2", K::Config,
       "Invalid DS record format: ex. IN DS 1 8 2"},
      {"empty DS", false, "", K::Config, "Invalid DS record format: "},
      {"key tag too large", false, "ex. IN DS 65536 8 2 AB", K::Config, "Invalid key tag: 65536"},
      {"negative algorithm", false, "ex. IN DS 1 -8 2 AB", K::Config, "Invalid algorithm: -8"},
      {"hexadecimal algorithm", false, "ex. IN DS 1 0x8 2 AB", K::Config, "Invalid algorithm: 0x8"},
      {"digest type too large", false, "ex. IN DS 1 8 256 AB", K::Config,
       "Invalid digest type: 256"},
      {"odd digest", false, "ex. IN DS 1 8 2 ABC", K::Config, "Invalid digest: ABC"},
      {"digest not hexadecimal", false, "ex. IN DS 1 8 2 GG", K::Config, "Invalid digest: GG"},
      {"first bad piece wins", false, "ex. IN DS x y z GG", K::Config, "Invalid key tag: x"},
      {"empty key file", true, "", K::Config, "Invalid DNSKEY record format: "},
      {"DNSKEY of six pieces", true, "ex. IN DNSKEY 257 3\n8", K::Config,
       "Invalid DNSKEY record format: ex. IN DNSKEY 257 3\n8"},
      {"flags too large", true, "ex. IN DNSKEY 65536 3 8 AwEA", K::Config, "Invalid flags: 65536"},
      {"TTL between owner and class", true, "ex. 3600 IN DNSKEY 257 3 8 AwEA", K::Config,
       "Invalid flags: DNSKEY"},
      {"key file with comment lines", true,
       "; This is a key-signing key, keyid 24550, for ex.\nex. IN DNSKEY 257 3 8 AwEA", K::Config,
       "Invalid flags: a"},
      {"protocol too large", true, "ex. IN DNSKEY 257 256 8 AwEA", K::Config,
       "Invalid protocol: 256"},
      {"algorithm not a number", true, "ex. IN DNSKEY 257 3 RSASHA256 AwEA", K::Config,
       "Invalid algorithm: RSASHA256"},
      {"key without padding", true, "ex. IN DNSKEY 257 3 8 AwEAAQ", K::Base64, ""},
      {"key with bits left set", true, "ex. IN DNSKEY 257 3 8 AwEAAR==", K::Base64, ""},
      {"padding inside the joined key", true, "ex. IN DNSKEY 257 3 8 AQ== AwEA", K::Base64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ParsedQuery q(kQuery);
    const auto got =
        c.dnskey ? build_dnskey_response(q, c.text, 3600) : build_ds_response(q, c.text, 3600);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    if (c.message.empty()) {
      EXPECT_FALSE(got.error().text().empty());
    } else {
      EXPECT_EQ(got.error().text(), c.message);
    }
  }
}

TEST(KeyAnswers, BadQuestionBeforeBadText) {
  // The first query announces a question but ends after the header; the second lacks the last byte
  // of the class.
  const Message queries[] = {
      {1, 2, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0},
      {1, 2, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'e', 'x', 0, 0, 43, 0},
  };
  for (const Message& m : queries) {
    const ParsedQuery q(m);
    // Empty text is an error of kind Config by itself, so getting Protocol shows that the question
    // is checked first.
    for (const auto& got : {build_ds_response(q, "", 1), build_dnskey_response(q, "", 1)}) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), DnsError::Kind::Protocol);
      EXPECT_EQ(got.error().text(), "Invalid question format");
    }
  }
}

}  // namespace
}  // namespace orvik
