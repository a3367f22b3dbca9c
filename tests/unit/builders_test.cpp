#include <gtest/gtest.h>

#include "support/bytes.hpp"

#include <functional>
#include <string>
#include <vector>

#include "dns/builders.hpp"

namespace orvik {
namespace {

using test::cat;

// ID 0xABCD and the given flag bytes and counts.
Message header(std::uint8_t b2, std::uint8_t b3, std::uint8_t qd, std::uint8_t an, std::uint8_t ns,
               std::uint8_t ar) {
  return {0xAB, 0xCD, b2, b3, 0, qd, 0, an, 0, ns, 0, ar};
}

// One answer owned by the pointer to the question name, class IN.
Message answer(std::uint8_t type, Message ttl, const Message& rdata) {
  return cat(
      {{0xC0, 12, 0, type, 0, 1},
       ttl,
       {static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())},
       rdata});
}

Message repeat(std::size_t n, char c) {
  return Message(n, static_cast<std::uint8_t>(c));
}

// www.example.com A IN.
const Message kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                           'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
const Message kMixedQuestion = {3, 'W', 'w', 'W', 2, 'E', 'x', 0, 0, 1, 0, 1};
const Message kOpt512 = {0, 0, 41, 0x02, 0x00, 0, 0, 0x00, 0, 0, 0};
const Message kOpt4096Do = {0, 0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 0};
const Message kTtl3600 = {0, 0, 0x0E, 0x10};

const Message kQueryRd = cat({header(0x01, 0, 1, 0, 0, 0), kQuestion});
const Message kQueryPlain = cat({header(0x00, 0, 1, 0, 0, 0), kQuestion});
const Message kQueryOpt512 = cat({header(0x00, 0, 1, 0, 0, 1), kQuestion, kOpt512});
const Message kQueryOptDo = cat({header(0x01, 0, 1, 0, 0, 1), kQuestion, kOpt4096Do});

const Message kMailWire = {4, 'm', 'a', 'i', 'l', 2, 'e', 'x', 0};
const Message kNs1Wire = {3, 'n', 's', '1', 2, 'e', 'x', 0};
const Message kNs2Wire = {3, 'n', 's', '2', 2, 'e', 'x', 0};

ServerConfig config(bool authoritative) {
  ServerConfig c;
  c.authoritative = authoritative;
  return c;
}

struct BuildCase {
  std::string_view why;
  std::function<Result<Message>()> build;
  Message expected;
};

struct ErrorCase {
  std::string_view why;
  std::function<Result<Message>()> build;
  DnsError::Kind kind;
  std::string text;
};

void run(std::span<const BuildCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.build();
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.expected);
  }
}

void run(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = c.build();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// Queries whose question cannot be copied.
const Message kBadQuestions[] = {
    {0xAB, 0xCD, 0x01},
    header(0x01, 0, 1, 0, 0, 0),
    cat({header(0x01, 0, 1, 0, 0, 0), {3, 'w', 'w', 'w'}}),
    cat({header(0x01, 0, 1, 0, 0, 0), {1, 'a', 0, 0, 1, 0}}),
};

TEST(AddressAnswer, HeaderQuestionAndRdata) {
  const BuildCase cases[] = {
      {"RD copied, RA set, AA clear",
       [] { return build_dns_response(kQueryRd, "10.0.0.1", 300, config(false)); },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, {10, 0, 0, 1})})},
      {"RD clear, authoritative sets AA",
       [] { return build_dns_response(kQueryPlain, "10.0.0.1", 300, config(true)); },
       cat({header(0x84, 0x80, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 1, 0x2C}, {10, 0, 0, 1})})},
      {"pieces that are not numbers are passed over",
       [] { return build_dns_response(kQueryRd, "10.0.0.x.1", 0, config(false)); },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion, answer(1, {0, 0, 0, 0}, {10, 0, 0, 1})})},
      {"plus sign and leading zeros",
       [] { return build_dns_response(kQueryRd, "+10.000.255.01", 86400, config(false)); },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion,
            answer(1, {0, 1, 81, 128}, {10, 0, 255, 1})})},
      {"largest TTL",
       [] { return build_dns_response(kQueryRd, "1.2.3.4", 0xFFFFFFFF, config(false)); },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion,
            answer(1, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4})})},
      {"TYPE 1 whatever was asked, QDCOUNT 2 copied with one question",
       [] {
         return build_dns_response(
             cat({header(0x01, 0, 2, 0, 0, 0), {1, 'a', 0, 0, 15, 0, 1}}), "1.2.3.4", 1,
             config(false));
       },
       cat({header(0x81, 0x80, 2, 1, 0, 0), {1, 'a', 0, 0, 15, 0, 1},
            answer(1, {0, 0, 0, 1}, {1, 2, 3, 4})})},
      {"mixed case question copied unchanged",
       [] {
         return build_dns_response(cat({header(0x01, 0, 1, 0, 0, 0), kMixedQuestion}), "1.2.3.4",
                                   1, config(false));
       },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kMixedQuestion,
            answer(1, {0, 0, 0, 1}, {1, 2, 3, 4})})},
      {"OPT 512 echoed",
       [] { return build_dns_response(kQueryOpt512, "1.2.3.4", 1, config(false)); },
       cat({header(0x80, 0x80, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            kOpt512})},
      {"DO echoed",
       [] { return build_dns_response(kQueryOptDo, "1.2.3.4", 1, config(false)); },
       cat({header(0x81, 0x80, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            kOpt4096Do})},
      {"OPT ending inside CLASS echoed as 4096",
       [] {
         return build_dns_response(cat({header(0x00, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 2}}),
                                   "1.2.3.4", 1, config(false));
       },
       cat({header(0x80, 0x80, 1, 1, 0, 1), kQuestion, answer(1, {0, 0, 0, 1}, {1, 2, 3, 4}),
            {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0}})},
      {"AAAA writes TYPE 28 and 16 bytes",
       [] { return build_dns_response(kQueryRd, "2001:db8::1", 3600, config(false), kTypeAaaa); },
       cat({header(0x81, 0x80, 1, 1, 0, 0), kQuestion,
            answer(28, kTtl3600, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})})},
      {"AAAA with an embedded IPv4 form",
       [] {
         return build_dns_response(kQueryOptDo, "::ffff:192.0.2.1", 3600, config(true), kTypeAaaa);
       },
       cat({header(0x85, 0x80, 1, 1, 0, 1), kQuestion,
            answer(28, kTtl3600, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}),
            kOpt4096Do})},
  };
  run(cases);
}

TEST(AddressAnswer, Errors) {
  std::vector<ErrorCase> cases = {
      {"too few numbers", [] { return build_dns_response(kQueryRd, "10.0.0", 1, config(false)); },
       DnsError::Kind::Protocol, "Invalid IPv4 address: 10.0.0"},
      {"number above 255",
       [] { return build_dns_response(kQueryRd, "10.0.0.256", 1, config(false)); },
       DnsError::Kind::Protocol, "Invalid IPv4 address: 10.0.0.256"},
      {"five numbers", [] { return build_dns_response(kQueryRd, "1.2.3.4.5", 1, config(false)); },
       DnsError::Kind::Protocol, "Invalid IPv4 address: 1.2.3.4.5"},
      {"IPv6 text for A", [] { return build_dns_response(kQueryRd, "::1", 1, config(false)); },
       DnsError::Kind::Protocol, "Invalid IPv4 address: ::1"},
      {"IPv4 text for AAAA",
       [] { return build_dns_response(kQueryRd, "10.0.0.1", 1, config(false), kTypeAaaa); },
       DnsError::Kind::Protocol, "Invalid IPv6 address: 10.0.0.1"},
      {"not hexadecimal",
       [] { return build_dns_response(kQueryRd, "2001:db8::g", 1, config(false), kTypeAaaa); },
       DnsError::Kind::Protocol, "Invalid IPv6 address: 2001:db8::g"},
      {"NUL ends nothing",
       [] {
         return build_dns_response(kQueryRd, std::string_view("::1\0x", 5), 1, config(false),
                                   kTypeAaaa);
       },
       DnsError::Kind::Protocol, std::string("Invalid IPv6 address: ::1\0x", 27)},
      {"bad question wins over a bad address",
       [] { return build_dns_response(header(1, 0, 1, 0, 0, 0), "bad", 1, config(false)); },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  for (const Message& q : kBadQuestions) {
    cases.push_back({"question cannot be copied",
                     [q] { return build_dns_response(q, "1.2.3.4", 1, config(false)); },
                     DnsError::Kind::Protocol, "Invalid question format"});
  }
  run(cases);
}

TEST(RecordAnswer, TypedRdata) {
  const Message target = {6, 't', 'a', 'r', 'g', 'e', 't', 2, 'e', 'x', 0};
  const BuildCase cases[] = {
      {"CNAME: QR and AA only, RD not copied",
       [] { return build_generic_record_response(kQueryRd, "target.ex", 3600, kTypeCname); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(5, kTtl3600, target)})},
      {"CNAME with a trailing dot: same RDATA",
       [] { return build_generic_record_response(kQueryRd, "target.ex.", 3600, kTypeCname); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(5, kTtl3600, target)})},
      {"PTR answers TYPE 12",
       [] { return build_generic_record_response(kQueryPlain, "target.ex", 60, kTypePtr); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(12, {0, 0, 0, 60}, target)})},
      {"MX preference then exchange, third word ignored",
       [] { return build_generic_record_response(kQueryRd, "10 mail.ex extra", 3600, kTypeMx); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(15, kTtl3600, cat({{0, 10}, kMailWire}))})},
      {"MX words split at any white space",
       [] {
         return build_generic_record_response(kQueryRd, "\t+65535\xC2\xA0\nmail.ex ", 3600,
                                              kTypeMx);
       },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(15, kTtl3600, cat({{0xFF, 0xFF}, kMailWire}))})},
      {"TXT loses every outer quote, keeps inner ones",
       [] { return build_generic_record_response(kQueryRd, "\"\"a\"b\"\"", 3600, kTypeTxt); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {3, 'a', '"', 'b'})})},
      {"empty TXT is one empty string",
       [] { return build_generic_record_response(kQueryRd, "", 3600, kTypeTxt); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {0})})},
      {"TXT of quotes only is one empty string",
       [] { return build_generic_record_response(kQueryRd, "\"\"\"", 3600, kTypeTxt); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion, answer(16, kTtl3600, {0})})},
      {"TXT of 255 bytes fits one string",
       [] {
         return build_generic_record_response(kQueryRd, std::string(255, 'x'), 3600, kTypeTxt);
       },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x')}))})},
      {"TXT of 300 bytes split, not cut",
       [] {
         return build_generic_record_response(
             kQueryRd, std::string(255, 'x') + std::string(45, 'y'), 3600, kTypeTxt);
       },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x'), {45}, repeat(45, 'y')}))})},
      {"TXT of 510 bytes: two full strings, no empty third",
       [] { return build_generic_record_response(kQueryRd, std::string(510, 'x'), 3600, kTypeTxt); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(16, kTtl3600, cat({{255}, repeat(255, 'x'), {255}, repeat(255, 'x')}))})},
      {"OPT echoed with DO",
       [] { return build_generic_record_response(kQueryOptDo, "a", 3600, kTypeTxt); },
       cat({header(0x84, 0x00, 1, 1, 0, 1), kQuestion, answer(16, kTtl3600, {1, 'a'}),
            kOpt4096Do})},
  };
  run(cases);
}

TEST(RecordAnswer, Errors) {
  const ErrorCase cases[] = {
      {"MX of one word", [] { return build_generic_record_response(kQueryRd, " 10 ", 1, kTypeMx); },
       DnsError::Kind::Config, "Invalid MX record format:  10 "},
      {"empty MX", [] { return build_generic_record_response(kQueryRd, "", 1, kTypeMx); },
       DnsError::Kind::Config, "Invalid MX record format: "},
      {"MX preference too large",
       [] { return build_generic_record_response(kQueryRd, "65536 mail.ex", 1, kTypeMx); },
       DnsError::Kind::Config, "Invalid MX preference: 65536"},
      {"negative MX preference",
       [] { return build_generic_record_response(kQueryRd, "-1 mail.ex", 1, kTypeMx); },
       DnsError::Kind::Config, "Invalid MX preference: -1"},
      {"hexadecimal MX preference",
       [] { return build_generic_record_response(kQueryRd, "0xA mail.ex", 1, kTypeMx); },
       DnsError::Kind::Config, "Invalid MX preference: 0xA"},
      {"A is not a generic type",
       [] { return build_generic_record_response(kQueryRd, "1.2.3.4", 1, kTypeA); },
       DnsError::Kind::Protocol, "Unsupported record type: 1"},
      {"AAAA is not a generic type",
       [] { return build_generic_record_response(kQueryRd, "::1", 1, kTypeAaaa); },
       DnsError::Kind::Protocol, "Unsupported record type: 28"},
      {"bad question wins over a bad type",
       [] { return build_generic_record_response(header(1, 0, 1, 0, 0, 0), "x", 1, 999); },
       DnsError::Kind::Protocol, "Invalid question format"},
      {"question without its zero byte",
       [] { return build_generic_record_response(kBadQuestions[2], "x", 1, kTypeTxt); },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  run(cases);
}

const std::string kSoaText = "ns1.ex. host.ex. 1 10800 3600 604800 86400";
const Message kSoaNames = {3, 'n', 's', '1', 2, 'e', 'x', 0, 4, 'h', 'o', 's', 't', 2, 'e', 'x', 0};

TEST(SoaAnswer, NumbersInOrder) {
  const BuildCase cases[] = {
      {"five numbers in order, TTL handed in, not MINIMUM",
       [] { return build_soa_response(kQueryRd, kSoaText, 7200); },
       cat({header(0x84, 0x00, 1, 1, 0, 0), kQuestion,
            answer(6, {0, 0, 0x1C, 0x20},
                   cat({kSoaNames, {0,    0,    0, 1,    0,    0,    0x2A, 0x30, 0,    0,
                                    0x0E, 0x10, 0, 0x09, 0x3A, 0x80, 0,    1,    0x51, 0x80}}))})},
      {"eighth word ignored, largest numbers, lines and tabs",
       [] {
         return build_soa_response(kQueryOptDo, "ns1.ex.\nhost.ex.\t4294967295 0 +2 3 4 trailing",
                                   0);
       },
       cat({header(0x84, 0x00, 1, 1, 0, 1), kQuestion,
            answer(6, {0, 0, 0, 0}, cat({kSoaNames, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0,
                                                     0,    2,    0,    0,    0, 3, 0, 0, 0, 4}})),
            kOpt4096Do})},
  };
  run(cases);
}

TEST(SoaAnswer, Errors) {
  const ErrorCase cases[] = {
      {"six words", [] { return build_soa_response(kQueryRd, "a b 1 2 3 4", 1); },
       DnsError::Kind::Config, "Invalid SOA record format: a b 1 2 3 4"},
      {"serial too large", [] { return build_soa_response(kQueryRd, "a b 4294967296 2 3 4 5", 1); },
       DnsError::Kind::Config, "Invalid serial: 4294967296"},
      {"refresh not a number", [] { return build_soa_response(kQueryRd, "a b 1 x 3 4 5", 1); },
       DnsError::Kind::Config, "Invalid refresh: x"},
      {"negative retry", [] { return build_soa_response(kQueryRd, "a b 1 2 -3 4 5", 1); },
       DnsError::Kind::Config, "Invalid retry: -3"},
      {"expire in exponent form", [] { return build_soa_response(kQueryRd, "a b 1 2 3 1e3 5", 1); },
       DnsError::Kind::Config, "Invalid expire: 1e3"},
      {"minimum a lone plus", [] { return build_soa_response(kQueryRd, "a b 1 2 3 4 +", 1); },
       DnsError::Kind::Config, "Invalid minimum: +"},
      {"first bad number wins", [] { return build_soa_response(kQueryRd, "a b 1 2 x y 5", 1); },
       DnsError::Kind::Config, "Invalid retry: x"},
      {"bad question", [] { return build_soa_response(kBadQuestions[1], kSoaText, 1); },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  run(cases);
}

TEST(NsAnswer, OneAnswerPerNsRecordWithItsOwnTtl) {
  const std::vector<Record> mixed = {
      {"ns1.ex.", 3600, "NS"},
      {"1.2.3.4", 60, "A"},
      {"ns3.ex.", 60, "ns"},
      {"ns2.ex", 7200, "NS"},
  };
  const std::vector<Record> wide_ttl = {{"ns1.ex", 0x100000010ULL, "NS"}};
  const std::vector<Record> none = {{"1.2.3.4", 60, "A"}};
  const BuildCase cases[] = {
      {"NS kept in order, others and lower case passed over",
       [&] { return build_ns_response(kQueryRd, mixed); },
       cat({header(0x84, 0x00, 1, 2, 0, 0), kQuestion, answer(2, kTtl3600, kNs1Wire),
            answer(2, {0, 0, 0x1C, 0x20}, kNs2Wire)})},
      {"low 32 bits of the stored TTL", [&] { return build_ns_response(kQueryOpt512, wide_ttl); },
       cat({header(0x84, 0x00, 1, 1, 0, 1), kQuestion, answer(2, {0, 0, 0, 0x10}, kNs1Wire),
            kOpt512})},
      {"no NS records: NOERROR without answers", [&] { return build_ns_response(kQueryRd, none); },
       cat({header(0x84, 0x00, 1, 0, 0, 0), kQuestion})},
  };
  run(cases);

  const ErrorCase errors[] = {
      {"bad question", [&] { return build_ns_response(kBadQuestions[3], mixed); },
       DnsError::Kind::Protocol, "Invalid question format"},
  };
  run(errors);
}

struct LimitCase {
  std::string_view why;
  Message query;
  std::size_t limit;
};

TEST(UdpLimit, FromTheQueryOptRecord) {
  const LimitCase cases[] = {
      {"no OPT", kQueryRd, 512},
      {"OPT 1232",
       cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}}), 1232},
      {"OPT below 512 raised to 512", kQueryOpt512, 512},
      {"OPT 100", cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0, 100, 0, 0, 0, 0, 0, 0}}),
       512},
      {"OPT without its size", cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41}}), 4096},
      {"OPT cut right after CLASS: size absent",
       cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0xFF, 0xFF}}), 4096},
      {"largest size",
       cat({header(0, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}}), 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(udp_reply_limit(c.query), c.limit);
  }
}

// A TXT answer whose whole record is `size` bytes.
Message txt_answer_of(std::size_t size) {
  const std::size_t text = size - 12 - 1;
  return cat({{0xC0, 12, 0, 16, 0, 1, 0, 0, 0x0E, 0x10, static_cast<std::uint8_t>((text + 1) >> 8),
               static_cast<std::uint8_t>(text + 1), static_cast<std::uint8_t>(text)},
              repeat(text, 't')});
}

struct TruncateCase {
  std::string_view why;
  Message reply;
  std::size_t limit;
  Message expected;
};

TEST(Truncate, KeepsHeaderQuestionAndOpt) {
  // 33 bytes of header and question, 556 of answer, 11 of OPT.
  const Message big_with_opt = cat({header(0x81, 0x80, 1, 2, 0, 1),
                                    kQuestion,
                                    txt_answer_of(250),
                                    txt_answer_of(306),
                                    {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0}});
  const Message big_without_opt =
      cat({header(0x81, 0x80, 1, 2, 0, 0), kQuestion, txt_answer_of(261), txt_answer_of(306)});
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
  const Message relayed_cut =
      cat({header(0x83, 0x80, 1, 0, 0, 1), kQuestion, {0,  0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0,
                                                       10, 0, 8,  1,    2,    3, 4, 5, 6, 7, 8}});
  const Message header_alone = {0xAB, 0xCD, 0x83, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};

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
    EXPECT_LE(got.size(), c.limit);
  }
}

TEST(Truncate, WholeWithTheClientsOptLimit) {
  const Message query =
      cat({header(0x01, 0, 1, 0, 0, 1), kQuestion, {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
  const Message reply = cat({header(0x81, 0x80, 1, 2, 0, 1),
                             kQuestion,
                             txt_answer_of(250),
                             txt_answer_of(306),
                             {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}});
  ASSERT_EQ(reply.size(), 600u);
  EXPECT_EQ(truncate_for_udp(reply, udp_reply_limit(query)), reply);
  EXPECT_EQ(truncate_for_udp(reply, udp_reply_limit(kQueryRd)).size(), 33u + 11u);
}

}  // namespace
}  // namespace orvik
