// Outside bytes as an upstream resolver's reply to a forwarded query. acceptable_reply must take
// exactly the responses to our ID and question that are well formed, of opcode QUERY and with at
// most one OPT record, in the additional section (RFC 5452 9.1, RFC 6891 6.1.1), and what it
// takes must be a message a client can parse that truncates for UDP within any limit, with TC
// set when cut. Two queries are asked: a fixed one, and one carrying the reply's own ID and
// question, so that most inputs get as far as the section walk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dns/forward.hpp"
#include "fuzz_checks.hpp"

namespace {

using orvik::Bytes;
using orvik::Message;
using orvik::fuzz::require;
using orvik::fuzz::u16_at;

char fold(std::uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// www.example.com A IN, recursion desired, with an OPT record for 1232 bytes.
const Message kSent = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x01, 3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',
                       'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01,
                       0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The question as the upstream must echo it: our label lengths and type and class exactly,
// label bytes without ASCII case (RFC 4343 3; resolvers may mix case, as in DNS 0x20).
bool same_question(Bytes sent, Bytes reply) {
  std::size_t i = 12;
  while (true) {
    if (i >= sent.size() || i >= reply.size() || sent[i] != reply[i]) return false;
    // Labels of at most 63 bytes; a question holds no pointer that could lead anywhere.
    if (sent[i] > 63) return false;
    const std::size_t len = sent[i];
    if (len == 0) break;
    if (sent.size() - i - 1 < len || reply.size() - i - 1 < len) return false;
    for (std::size_t k = 1; k <= len; ++k) {
      if (fold(sent[i + k]) != fold(reply[i + k])) return false;
    }
    i += 1 + len;
  }
  return sent.size() - i > 4 && reply.size() - i > 4 &&
         std::equal(sent.begin() + static_cast<std::ptrdiff_t>(i + 1),
                    sent.begin() + static_cast<std::ptrdiff_t>(i + 5),
                    reply.begin() + static_cast<std::ptrdiff_t>(i + 1));
}

// Header and question of `reply`, the question's letters in the other case where `flip` says,
// as a query of ours that it would answer.
std::optional<Message> query_for(Bytes reply, bool flip) {
  const auto question = orvik::question_section(reply);
  if (!question) return std::nullopt;
  Message q = {reply[0], reply[1], 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (std::size_t i = 0; i < question->size(); ++i) {
    std::uint8_t c = (*question)[i];
    if (flip && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    q.push_back(c);
  }
  // Length bytes are letters too; flipping one changed the walk.
  if (!orvik::question_section(q) || orvik::question_section(q)->size() != question->size()) {
    return std::nullopt;
  }
  return q;
}

void check_reply(Bytes sent, Bytes reply) {
  const bool accepted = orvik::acceptable_reply(sent, reply);
  const bool want = reply.size() >= 12 && (reply[2] & 0x80) != 0 && reply[0] == sent[0] &&
                    reply[1] == sent[1] && reply[4] == sent[4] && reply[5] == sent[5] &&
                    same_question(sent, reply) && orvik::is_well_formed_message(reply) &&
                    (reply[2] & 0x78) == 0 && !orvik::scan_opt(reply).misplaced;
  require(accepted == want, "acceptable_reply: disagrees with its contract");
  if (!accepted) return;

  // RFC 5452 9.1: the reply carries our question, so it has as many questions as we sent.
  if (!require(u16_at(reply, 4) == u16_at(sent, 4),
               "acceptable_reply: QDCOUNT differs from ours")) {
    return;
  }
  if (!require(orvik::fuzz::parse_message(reply, false).has_value(),
               "acceptable_reply: a name a client cannot decode")) {
    return;
  }

  std::vector<std::size_t> limits{12, 100, 512, 1232, 4096, 65535};
  if (reply.size() > 12) limits.push_back(reply.size() - 1);
  for (const std::size_t limit : limits) {
    orvik::fuzz::check_truncation(reply, limit);
    const Message cut = orvik::truncate_for_udp(Message(reply.begin(), reply.end()), limit);
    // What the client then gets back is still an answer to its question, or a bare header.
    if (cut.size() > 12) {
      require(same_question(sent, cut), "truncate: question lost");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes reply(data, size);
  check_reply(kSent, reply);
  for (const bool flip : {false, true}) {
    if (const auto sent = query_for(reply, flip)) check_reply(*sent, reply);
  }
  return 0;
}
