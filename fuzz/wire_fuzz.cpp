// Outside bytes through every reader of raw messages: the wire reader, the question and OPT
// helpers, parse_query, is_well_formed_message and UDP truncation, and through the name, hex
// and Base64 codecs as text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "utils/encoding.hpp"
#include "utils/text.hpp"

namespace {

using orvik::Bytes;
using orvik::fuzz::require;
using orvik::fuzz::u16_at;

// The reader driven by the bytes themselves, against a model of where it must stand.
void check_reader(Bytes msg) {
  // Byte i picks the i-th operation while the data comes from `pos`, so the two indexes move
  // apart. `pos` and `ok` are the model: `pos` grows only by reads that fit, so it never passes
  // the end and the subtractions below cannot wrap.
  orvik::WireReader r(msg);
  std::size_t pos = 0;
  bool ok = true;
  for (std::size_t i = 0; i < msg.size() && i < 64; ++i) {
    // A byte that leaves 3 when divided by 4 asks for a span of byte / 4, from 0 to 63 bytes; the
    // others ask for an integer of 1, 2 or 4 bytes. So 255 reads a span of 63, 4 reads a u16 and 8
    // a u32.
    const std::size_t want = std::size_t{1} << (msg[i] % 3);
    const std::size_t n = msg[i] % 4 == 3 ? msg[i] / 4 : want;
    const bool fits = ok && msg.size() - pos >= n;
    if (msg[i] % 4 == 3) {
      const Bytes got = r.bytes(n);
      require(got.size() == (fits ? n : 0), "reader: bytes size");
      // Holds for a length of zero too: the empty span must still point at the current position.
      if (fits) require(got.data() == msg.data() + pos, "reader: bytes position");
    } else if (n == 1) {
      const auto v = r.u8();
      require(v == (fits ? msg[pos] : 0), "reader: u8");
    } else if (n == 2) {
      const auto v = r.u16();
      require(v == (fits ? u16_at(msg, pos) : 0), "reader: u16");
    } else {
      const std::uint32_t v = r.u32();
      // u32 is two u16 reads: a short tail fails it whole.
      if (fits)
        require(v == ((std::uint32_t{u16_at(msg, pos)} << 16) | u16_at(msg, pos + 2)),
                "reader: u32");
    }
    if (fits) {
      pos += n;
    } else {
      // Failure is sticky. From here on each read must give zero or an empty span, even one short
      // enough to have fitted, and the reader must stand at the end with nothing remaining.
      ok = false;
    }
    require(r.ok() == ok, "reader: ok");
    require(r.pos() == (ok ? pos : msg.size()), "reader: pos");
    require(r.remaining() == (ok ? msg.size() - pos : 0), "reader: remaining");
  }
}

// The walk is_well_formed_message documents: every name decoded as a strict client decodes it
// (fuzz::decode_name), fixed fields and RDATA lengths inside the bytes.
bool well_formed_model(Bytes m) {
  if (m.size() < 12) return false;
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < u16_at(m, 4); ++i) {
    const auto after = orvik::fuzz::decode_name(m, pos);
    // `*after` is the offset just past the name where it stands, not past the target of a pointer.
    // The four bytes needed there are the type and class.
    if (!after || m.size() - *after < 4) return false;
    pos = *after + 4;
  }
  // Summed in 32 bits, as three full counts make 196605, which 16 bits cannot hold.
  const std::uint32_t records = std::uint32_t{u16_at(m, 6)} + u16_at(m, 8) + u16_at(m, 10);
  for (std::uint32_t i = 0; i < records; ++i) {
    const auto after = orvik::fuzz::decode_name(m, pos);
    if (!after || m.size() - *after < 10) return false;
    pos = *after;
    // The ten fixed bytes are type, class, a four-byte TTL and RDLENGTH, which puts the length at
    // offset 8.
    const std::size_t rdlength = u16_at(m, pos + 8);
    pos += 10;
    if (m.size() - pos < rdlength) return false;
    pos += rdlength;
  }
  // Bytes left over after the last counted record do not make a message malformed.
  return true;
}

// Why the question's name at offset 12 cannot be read, walked apart from NameCursor: the first
// rule a byte breaks, in the order the bytes come. Its labels go into `labels`.
orvik::NameCursor::Fault question_model(Bytes m, std::vector<std::string>& labels,
                                        std::size_t& end) {
  using Fault = orvik::NameCursor::Fault;
  std::size_t pos = 12;
  std::size_t total = 0;
  while (true) {
    if (pos >= m.size()) return Fault::Truncated;
    const std::uint8_t len = m[pos];
    // From the first name of the message, no pointer can lead before every byte of it and past
    // the header.
    if (len >= 0xC0) return pos + 1 >= m.size() ? Fault::Truncated : Fault::BadPointer;
    // Values from 64 to 191 have only one of the two top bits set, so they are neither a label
    // length nor a pointer.
    if (len >= 64) return Fault::ReservedLabelType;
    // Counts the length bytes and the root byte as well. Labels of 63, 63, 63 and 61 bytes come to
    // 254, and the root makes 255, which passes; with 62 in the last label the root brings it to
    // 256, which is TooLong.
    total += 1 + std::size_t{len};
    // Tested before the bytes are known to be there, so a label both over the limit and cut short
    // is TooLong, not Truncated.
    if (total > 255) return Fault::TooLong;
    if (m.size() - pos - 1 < len) return Fault::Truncated;
    if (len == 0) {
      // Set only on success. On a fault the caller's `end` keeps its value, while `labels` may
      // hold those read so far.
      end = pos + 1;
      return Fault::None;
    }
    labels.emplace_back(orvik::fuzz::as_text(m.subspan(pos + 1, len)));
    pos += 1 + std::size_t{len};
  }
}

// Escapes dots and backslashes within a label, so the labels "a.b" and "c" give a\.b.c, which
// differs from the three labels a, b and c. question_model stores no empty label, so an empty
// `out` means the first label; the root alone gives an empty string.
std::string lookup_text(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += '.';
    for (const char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

void check_query(Bytes msg) {
  std::vector<std::string> labels;
  std::size_t name_end = 0;
  const auto fault = msg.size() >= 12 ? question_model(msg, labels, name_end)
                                      : orvik::NameCursor::Fault::Truncated;
  // A name that reads is not enough: type and class must follow it. `name_end` is used only after
  // the fault is known to be None.
  const bool readable = fault == orvik::NameCursor::Fault::None && msg.size() - name_end >= 4;
  const auto question = orvik::question_section(msg);
  require(question.has_value() == readable, "question_section: disagrees with the name rules");

  const orvik::OptScan scan = orvik::scan_opt(msg);
  if (scan.opt) {
    // Each further field needs the record to reach further.
    if (scan.opt->do_bit) require(scan.opt->version.has_value(), "opt: DO without version");
    if (scan.opt->version) require(scan.opt->payload_size.has_value(), "opt: version alone");
  }
  // Where a client can walk the message, one OPT record in the additional section, none
  // elsewhere (RFC 6891 6.1.1).
  if (const auto p = orvik::fuzz::parse_message(msg, false)) {
    std::size_t in_additional = 0;
    bool elsewhere = false;
    for (std::size_t i = 0; i < p->records.size(); ++i) {
      const auto& rr = p->records[i];
      if (rr.type != orvik::kTypeOpt) continue;
      // Records are indexed in message order, answers, then authority, then additional, so an
      // index below the first two counts lies outside the additional section.
      if (i < std::size_t{p->ancount} + p->nscount) {
        elsewhere = true;
      } else if (msg[rr.owner] == 0) {
        // Only an owner written as the single root byte counts. An OPT record in the additional
        // section with another owner is neither present nor misplaced here.
        ++in_additional;
      }
    }
    require(scan.opt.has_value() == (in_additional > 0), "scan_opt: OPT presence");
    // Two OPT records in the additional section are misplaced although `opt` is still set; one in
    // another section is misplaced without setting it.
    require(scan.misplaced == (elsewhere || in_additional > 1), "scan_opt: misplaced");
  }

  for (const std::uint16_t advertised : {std::uint16_t{1232}, std::uint16_t{4096}}) {
    const auto q = orvik::parse_query(msg, advertised);
    // Only a missing header makes parse_query give nothing. An unreadable question still gives a
    // query, with the fault named in it.
    require(q.has_value() == (msg.size() >= 12), "parse_query: presence");
    if (!q) continue;
    require(q->id == u16_at(msg, 0) && q->flags_hi == msg[2] && q->flags_lo == msg[3] &&
                q->qdcount == u16_at(msg, 4),
            "parse_query: header");
    // Equal pointers, not just equal bytes: the query views the caller's buffer, which must
    // therefore outlive it.
    require(q->wire.data() == msg.data() && q->wire.size() == msg.size(), "parse_query: wire");
    require(q->has_question() == readable, "parse_query: question read against the rules");
    if (q->has_question()) {
      require(q->question_fault == orvik::NameCursor::Fault::None, "parse_query: fault");
      require(q->name() == lookup_text(labels), "parse_query: name");
      require(orvik::fold_name(q->name()) == q->folded(), "parse_query: folded name");
      require(question->data() == q->question.data() && question->size() == q->question.size(),
              "parse_query: question bytes");
      require(q->qtype == u16_at(msg, name_end) && q->qclass == u16_at(msg, name_end + 2),
              "parse_query: type and class");
    } else {
      require(q->name().empty() && q->question.empty(), "parse_query: unread question left");
      // When the name reads but type and class are cut off, the model's fault is None, and
      // parse_query must report None as well, though it has no question.
      require(q->question_fault == fault, "parse_query: fault named");
    }
    require(q->edns.has_value() == scan.opt.has_value(), "parse_query: EDNS presence");
    require(q->opt_misplaced == scan.misplaced, "parse_query: misplaced OPT");
    if (q->edns) {
      require(q->edns->payload_size == scan.opt->payload_size, "parse_query: payload size");
      require(q->edns->do_bit == scan.opt->do_bit, "parse_query: DO");
      // An OPT record too short to reach its version counts as version 0.
      require(q->edns->version == scan.opt->version.value_or(0), "parse_query: version");
    }
    const std::size_t limit = orvik::udp_reply_limit(*q);
    require(limit >= 512 && limit <= std::max<std::size_t>(512, advertised), "udp_reply_limit");
    if (!q->edns) require(limit == 512, "udp_reply_limit: no EDNS");
  }

  const bool wf = orvik::is_well_formed_message(msg);
  require(wf == well_formed_model(msg), "is_well_formed_message disagrees with its walk");

  // The small limits lie around the 12-byte header. One less than the message's size forces the
  // smallest possible cut; it is left out for empty input, where the subtraction would wrap.
  std::vector<std::size_t> limits{0, 11, 12, 13, 512, 1232, 4096};
  if (msg.size() > 0) limits.push_back(msg.size() - 1);
  if (const auto q = orvik::parse_query(msg)) limits.push_back(orvik::udp_reply_limit(*q));
  for (const std::size_t l : limits) orvik::fuzz::check_truncation(msg, l);
}

// encode_dns_name against its documented form: the text's labels in presentation form, then
// the root.
void check_encode(std::string_view text) {
  // Walks the encoded bytes label by label beside the expected labels, testing the room left
  // before each read. If there are no labels, the result must be the single root byte.
  const orvik::Message wire = orvik::encode_dns_name(text);
  std::size_t pos = 0;
  for (const std::string& label : orvik::fuzz::presentation_labels(text)) {
    require(pos < wire.size() && wire[pos] == label.size(), "encode_dns_name: label length");
    require(wire.size() - pos - 1 >= label.size() &&
                orvik::fuzz::as_text(orvik::Bytes(wire).subspan(pos + 1, label.size())) == label,
            "encode_dns_name: label bytes");
    pos += 1 + label.size();
  }
  // The root byte must also be the last one, so nothing may follow it.
  require(pos + 1 == wire.size() && wire[pos] == 0, "encode_dns_name: root");
}

std::string base64(Bytes b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (n > 1) v |= std::uint32_t{b[i + 1]} << 8;
    if (n > 2) v |= b[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes gives n + 1 characters and is filled up with '='. The single byte 0x4D
      // becomes 0x4D0000, whose first two six-bit parts are 19 and 16, so the text is "TQ==".
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// Gives -1 for a character that is no hex digit; check_codecs uses that to predict which texts are
// refused.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_codecs(Bytes data) {
  const std::string_view text = orvik::fuzz::as_text(data);
  const auto hex = orvik::hex_decode(text);
  // Empty text and an odd number of digits must be refused, not decoded to nothing or to half a
  // byte.
  bool hex_ok = !text.empty() && text.size() % 2 == 0;
  for (const char c : text) hex_ok = hex_ok && hex_value(c) >= 0;
  require(hex.has_value() == hex_ok, "hex_decode: acceptance");
  if (hex) {
    require(hex->size() == text.size() / 2, "hex_decode: size");
    for (std::size_t i = 0; i < hex->size(); ++i) {
      // The first digit is the high half: "1f" must give 1 * 16 + 15 = 31.
      require((*hex)[i] == hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]),
              "hex_decode: value");
    }
  }
  // Strict Base64 has one text per byte string: what decodes is that text, and it decodes back.
  const auto b64 = orvik::base64_decode(text);
  // "TR==" differs from "TQ==" only in bits that belong to no byte, so accepting it would give two
  // texts for 0x4D; encoding again exposes that.
  if (b64) require(base64(*b64) == text, "base64_decode: accepted a non-canonical text");
  if (!data.empty()) {
    const auto back = orvik::base64_decode(base64(data));
    require(back && std::equal(back->begin(), back->end(), data.begin(), data.end()),
            "base64_decode: refused its own encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes msg(data, size);
  check_reader(msg);
  check_query(msg);
  check_encode(orvik::fuzz::as_text(msg));
  check_codecs(msg);

  orvik::WireWriter w;
  // Writes at most 16 values and leaves an odd last byte out: 5 bytes of input give two values.
  // The loop that reads them back must keep the same bounds.
  for (std::size_t i = 0; i + 1 < size && i < 32; i += 2) w.put_u16(u16_at(msg, i));
  orvik::WireReader back(w.view());
  for (std::size_t i = 0; i + 1 < size && i < 32; i += 2) {
    require(back.u16() == u16_at(msg, i), "writer: u16 round trip");
  }
  // Both tests together fix the length: ok() fails if the writer put out too few bytes, at_end()
  // if it put out too many.
  require(back.ok() && back.at_end(), "writer: length");
  return 0;
}
