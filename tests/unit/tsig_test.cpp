// Vectors signed by dnspython 2.3 (dns.tsig, fixed clock 1700000000), not by this code.
#include "xfr/tsig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "utils/query.hpp"

namespace orvik {
namespace {

// The clock of the vectors: it stands in their records as the 48-bit time 0x00006553f100, followed
// by a fudge of 0x012c, which is 300 seconds.
constexpr std::uint64_t kSigned = 1700000000;

// Turns pairs of hex digits into bytes, so "1234" gives 0x12, 0x34. A digit left over at the end
// is dropped, since the loop wants i + 1 inside the text, and a pair such as "zz" makes std::stoi
// throw.
Message hex(std::string_view text) {
  Message out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TsigKey key256() {
  TsigKey k{"xfr-key", "hmac-sha256", {}};
  for (std::uint8_t i = 0; i < 32; ++i) k.secret.push_back(i);
  return k;
}

// AXFR example.test, ID 0x1234, key xfr-key. (hmac-sha256, secret bytes 0..31).
const Message kRequest =
    hex("123400000001000000000001076578616d706c6504746573740000fc0001077866722d6b65790000fa00ff0000"
        "0000003d0b686d61632d7368613235360000006553f100012c0020f879f7a0458e205b89f04cd30fd6139e1ac5"
        "1f7fb93dc52628f250e8f304af76123400000000");
// The 32 MAC bytes inside kRequest's record, which also go into the signature of the first reply;
// a new kRequest needs this constant and both signed replies made afresh.
const Message kRequestMac = hex("f879f7a0458e205b89f04cd30fd6139e1ac51f7fb93dc52628f250e8f304af76");
// Two messages of one reply, unsigned and as dnspython signs them (the second with the timers
// only, RFC 8945 5.3.1).
const Message kReply1 =
    hex("123480000001000100000000076578616d706c6504746573740000fc0001c00c0001000100000e100004c00002"
        "01");
// Against kReply1, ARCOUNT has gone from 0 to 1 and the record follows the answer; the other bytes
// before it are the same.
const Message kReply1Signed =
    hex("123480000001000100000001076578616d706c6504746573740000fc0001c00c0001000100000e100004c00002"
        "01077866722d6b65790000fa00ff00000000003d0b686d61632d7368613235360000006553f100012c0020ce97"
        "5871758da105fd168fc6a62763c93aa8fd40b5fa8b5d8ed160ffce849934123400000000");
const Message kReply2 =
    hex("123480000001000100000000076578616d706c6504746573740000fc0001c00c0001000100000e100004c00002"
        "02");
const Message kReply2Signed =
    hex("123480000001000100000001076578616d706c6504746573740000fc0001c00c0001000100000e100004c00002"
        "02077866722d6b65790000fa00ff00000000003d0b686d61632d7368613235360000006553f100012c0020be13"
        "df40809a24fd86d320882c57117aacb0b77056e99520ae07a12aa8aafa9e123400000000");
// SOA example.test, ID 0xbeef, key k512. (hmac-sha512, secret "secret-512-key-bytes").
const Message kRequest512 =
    hex("beef00000001000000000001076578616d706c6504746573740000060001046b3531320000fa00ff0000000000"
        "5d0b686d61632d7368613531320000006553f100012c0040f88094ae8b9f50738dfe09aadf15e43af73a6dc860"
        "668d829a5a0700561bf8dd7e42d860419044049274fd5d7b1bc93abab900a6f612887be935f6000fc7aa2bbeef"
        "00000000");

TEST(Tsig, ReadsTheRecordOfASignedRequest) {
  auto rec = tsig::find(kRequest);
  ASSERT_TRUE(rec.has_value());
  ASSERT_TRUE(rec->has_value());
  const tsig::Record& r = **rec;
  EXPECT_EQ(r.key_name, "xfr-key");
  EXPECT_EQ(r.algorithm, "hmac-sha256");
  EXPECT_EQ(r.time_signed, kSigned);
  EXPECT_EQ(r.fudge, 300);
  EXPECT_EQ(r.mac, kRequestMac);
  EXPECT_EQ(r.original_id, 0x1234);
  // 12 bytes of header, 14 of example.test and 4 of QTYPE and QCLASS put the record at offset 30.
  EXPECT_EQ(r.start, 30u);
}

// The result of find has two layers: the outer one says whether the message could be read, the
// inner one whether it holds a record.
TEST(Tsig, NoRecordIsNotAnError) {
  Message plain(kRequest.begin(), kRequest.begin() + 30);
  // The 30 bytes kept hold no record, so the low byte of ARCOUNT goes to 0 as well; with 1 left
  // there the header would promise a record that is missing.
  plain[11] = 0;
  auto rec = tsig::find(plain);
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->has_value());
}

TEST(Tsig, RecordNotLastOrCutIsAnError) {
  // The record's RDLENGTH is 0x3d, or 61 bytes, so one byte less leaves its data short.
  Message cut(kRequest.begin(), kRequest.end() - 1);
  EXPECT_FALSE(tsig::find(cut).has_value());
  // ARCOUNT 2 with the TSIG first: it must be the last record.
  Message twice = kRequest;
  twice[11] = 2;
  // An empty OPT record of 11 bytes, added so that ARCOUNT 2 is true and the order of the records
  // is the reason to refuse.
  const Message opt{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
  twice.insert(twice.end(), opt.begin(), opt.end());
  EXPECT_FALSE(tsig::find(twice).has_value());
}

TEST(Tsig, ChecksARequestAsRfc8945Section52Says) {
  const TsigKey good = key256();
  TsigKey other_secret = good;
  other_secret.secret[0] ^= 1;
  TsigKey other_alg = good;
  other_alg.algorithm = "hmac-sha512";
  // Offset 14 is the x of example, which becomes X: the same name to DNS, yet other bytes under
  // the MAC.
  Message flipped = kRequest;
  flipped[14] ^= 0x20;  // a letter of the question name
  // msg is a reference, so the messages must outlive the table, as kRequest and flipped do. The
  // fudge is inclusive: 300 seconds off passes, 301 does not. A key of the right name with another
  // algorithm counts as unknown, and the signature is judged before the time.
  struct Case {
    const char* why;
    const Message& msg;
    std::vector<TsigKey> keys;
    std::uint64_t now;
    std::uint16_t error;
  } cases[] = {
      {"signed now", kRequest, {good}, kSigned, 0},
      {"at the edge of the fudge", kRequest, {good}, kSigned + 300, 0},
      {"clock behind by the fudge", kRequest, {good}, kSigned - 300, 0},
      {"too late", kRequest, {good}, kSigned + 301, tsig::kBadTime},
      {"too early", kRequest, {good}, kSigned - 301, tsig::kBadTime},
      {"unknown key", kRequest, {}, kSigned, tsig::kBadKey},
      {"same name, other algorithm", kRequest, {other_alg}, kSigned, tsig::kBadKey},
      {"wrong secret", kRequest, {other_secret}, kSigned, tsig::kBadSig},
      {"message changed", flipped, {good}, kSigned, tsig::kBadSig},
      {"bad signature wins over bad time", flipped, {good}, kSigned + 1000, tsig::kBadSig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto rec = tsig::find(c.msg);
    // The changed message must still be readable here, so that its error comes from verify_request
    // and not from find.
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ(tsig::verify_request(c.msg, **rec, c.keys, c.now).error, c.error);
  }
}

// The same path with a MAC of 64 bytes and a key of 20 text bytes: the digest has to follow the
// key's algorithm and not be tied to 32 bytes.
TEST(Tsig, Sha512Request) {
  TsigKey k{"k512", "hmac-sha512", {}};
  for (char c : std::string("secret-512-key-bytes"))
    k.secret.push_back(static_cast<std::uint8_t>(c));
  auto rec = tsig::find(kRequest512);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(tsig::verify_request(kRequest512, **rec, std::vector{k}, kSigned).error, 0);
}

// The Signer carries state from one call to the next: it starts from the request's MAC, and the
// second signature depends on the first. Signing m2 before m1, or with a new Signer, would give
// other bytes.
TEST(Tsig, SignsAReplySequenceAsDnspythonDoes) {
  const TsigKey k = key256();
  tsig::Signer signer(k, kRequestMac);
  Message m1 = kReply1;
  signer.sign(m1, kSigned);
  EXPECT_EQ(m1, kReply1Signed);
  Message m2 = kReply2;
  signer.sign(m2, kSigned);
  EXPECT_EQ(m2, kReply2Signed);
}

TEST(Tsig, VerifiesASignedReply) {
  const TsigKey k = key256();
  auto rec = tsig::find(kReply1Signed);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(tsig::verify_response(kReply1Signed, **rec, k, kRequestMac, kSigned), 0);
  // The request's MAC is part of what the reply signs, so one changed bit in it fails a reply that
  // is itself untouched.
  Message other_mac = kRequestMac;
  other_mac[0] ^= 1;
  EXPECT_EQ(tsig::verify_response(kReply1Signed, **rec, k, other_mac, kSigned), tsig::kBadSig);
}

TEST(Tsig, BadKeyReplyIsUnsignedNotAuth) {
  auto q = parse_query(kRequest);
  ASSERT_TRUE(q);
  auto rec = tsig::find(kRequest);
  ASSERT_TRUE(rec && *rec);
  // With an unknown key there is nothing to sign with, hence the null pointer. The reply still
  // carries a record, with the key name, the error and an empty MAC.
  const Message reply = tsig::error_reply(*q, **rec, tsig::kBadKey, nullptr, kSigned);
  // RCODE is the low four bits of header byte 3; the more exact kBadKey goes into the record's own
  // error field.
  EXPECT_EQ(reply[3] & 0x0F, tsig::kRcodeNotAuth);
  auto back = tsig::find(reply);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->mac.empty());
  EXPECT_EQ((*back)->error, tsig::kBadKey);
  EXPECT_EQ((*back)->key_name, "xfr-key");
}

}  // namespace
}  // namespace orvik
