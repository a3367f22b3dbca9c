// Every builder on a query read from outside bytes, with stored value texts from the same
// input. Layout: the query, then optionally "\n--\n" and value texts one per line; without
// the marker the texts are the seeded zone's own. Every reply must be a strict message that
// answers the query (fuzz_checks.hpp) and carry what the builder was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "fuzz_checks.hpp"
#include "rr/rdata.hpp"
#include "rr/rrtype.hpp"
#include "utils/text.hpp"

namespace {

using orvik::Bytes;
using orvik::Query;
using orvik::Record;
using orvik::fuzz::check_reply;
using orvik::fuzz::require;

// Splits one input into a DNS query and a list of value texts, then drives the response builders
// with both and aborts on the first wrong reply. The checks mostly share one path: work out from
// the query and texts whether a reply is due, call the builder, compare presence, pass the reply
// through check_reply, then compare its records with what went in. The query ID selects TTLs, type
// order and the authoritative flag, so a saved input replays the same way. The early returns after
// a failed check matter only when that check is named as skipped, since it aborts otherwise.
constexpr std::string_view kMarker = "\n--\n";

const std::vector<std::string> kDefaultTexts = {
    "192.0.2.1",
    "2001:db8::1",
    "10 mail.server.example",
    "\"v=spf1 a mx ~all\"",
    "ns1.server.example. hostmaster.server.example. 1 10800 3600 604800 86400",
    "server.example. IN DS 24550 8 2 "
    "E2D3C916F6DEEAC73294E8268FB5885044A833FC5459588F4A9184CFC41A5766",
    "server.example. IN DNSKEY 257 3 8 AwEAAagAAQID",
    "ns1.server.example.",
};

// TTLs as the store may hold them, 64-bit wide.
constexpr std::uint64_t kTtls[] = {0, 300, 0x7FFFFFFF, 0xFFFFFFFF, 0x100000000ULL + 60};

// Gives at least one element, as an empty text yields one empty string, and check_negative relies
// on that when it reads texts[0]. A final newline adds an empty last text: "a\n" gives "a" and "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  // Caps the list at 16 texts, which bounds the work per input; whatever follows the sixteenth
  // line is dropped.
  while (out.size() < 16) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Record i gets the TTL at index (id + i) % 5, so ID 7 gives record 2 the index 4, which is
// 4294967356. check_address computes the same index for the TTL it expects, so the two must change
// together.
std::vector<Record> records_of(const std::vector<std::string>& texts, std::string_view type,
                               std::uint16_t id) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back(
        orvik::stored_record(texts[i], kTtls[(id + i) % std::size(kTtls)], std::string(type)));
  }
  return out;
}

bool all_servable(const std::vector<Record>& records) {
  return std::all_of(records.begin(), records.end(),
                     [](const Record& r) { return r.fault.empty(); });
}

// A TTL as served: at most 2^31 - 1 (RFC 2181 8).
std::uint64_t served_ttl(std::uint64_t ttl) {
  // The comparison stays in 64 bits, because narrowing first would turn 4294967356 into 60 and
  // hide a missing clamp.
  return std::min<std::uint64_t>(ttl, orvik::kMaxTtl);
}

// Presentation escapes change what the labels hold; such texts are checked by bytes alone.
bool plain(std::string_view text) {
  return text.find('\\') == std::string_view::npos;
}

// The answers of a reply: records right after the question, owned by the question name.
std::vector<orvik::fuzz::Rr> answers(const orvik::fuzz::Parsed& p, Bytes reply) {
  // parse_message stores a record for every one counted, so ancount never runs past the list. The
  // returned entries still view the reply's bytes, which must outlive them.
  std::vector<orvik::fuzz::Rr> out(p.records.begin(), p.records.begin() + p.ancount);
  for (const auto& rr : out) {
    // C0 0C is a compression pointer to offset 12, the first byte after the header, where the
    // question name starts. An owner name written out in full fails here even if it is equal.
    require(reply[rr.owner] == 0xC0 && reply[rr.owner + 1] == 0x0C, "answer: owner");
  }
  return out;
}

// A name in RDATA must be the stored text's labels.
void check_name(Bytes reply, std::size_t at, std::string_view text, const char* what) {
  std::vector<std::string> got;
  // Decoding works on the whole reply rather than the RDATA alone, since a compression pointer may
  // lead to an earlier part of the message.
  require(orvik::fuzz::decode_name(reply, at, &got).has_value(), what);
  require(got == orvik::fuzz::presentation_labels(text), what);
}

void check_address(const Query& q, const std::vector<std::string>& texts, std::uint16_t type,
                   bool authoritative) {
  const auto records = records_of(texts, type == orvik::kTypeA ? "A" : "AAAA", q.id);
  const auto reply = orvik::build_dns_response(q, records, authoritative, type);
  // One faulty record must hold back the whole reply; leaving it out and serving the others counts
  // as a failure.
  require(reply.has_value() == (q.has_question() && all_servable(records)), "address: acceptance");
  if (!reply) return;
  const auto p = check_reply(q, *reply);
  if (!p) return;
  const auto got = answers(*p, *reply);
  require(got.size() == records.size() && p->nscount == 0, "address: answer count");
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& want = records[i].rdata;
    // The four-iterator std::equal compares lengths too, so a short or overlong address fails
    // rather than being read past its end.
    require(got[i].type == type && want.size() == (type == orvik::kTypeA ? 4 : 16) &&
                std::equal(got[i].rdata.begin(), got[i].rdata.end(), want.begin(), want.end()),
            "address: rdata");
    require(got[i].ttl == served_ttl(kTtls[(q.id + i) % std::size(kTtls)]), "address: ttl");
  }
  // AA is bit 0x04 of the third header byte. It must follow the caller's flag except for class 255
  // (ANY), where it stays clear even for authoritative data.
  require((((*reply)[2] & 0x04) != 0) == (authoritative && q.qclass != 255), "address: AA");
  require(((*reply)[3] & 0x80) != 0, "address: RA");
}

void check_generic(const Query& q, const std::vector<std::string>& texts, std::uint16_t type) {
  // The lookup result is dereferenced directly, so a type added to the list in
  // LLVMFuzzerTestOneInput must be one that rr_type knows.
  const auto records = records_of(texts, orvik::rr_type(type)->mnemonic, q.id);
  const auto reply = orvik::build_generic_record_response(q, records, type);
  require(reply.has_value() == (q.has_question() && all_servable(records)), "generic: acceptance");
  if (!reply) return;
  const auto p = check_reply(q, *reply);
  if (!p) return;
  const auto got = answers(*p, *reply);
  require(got.size() == records.size(), "generic: answer count");
  for (std::size_t i = 0; i < got.size(); ++i) {
    require(got[i].type == type, "generic: type");
    // The RDATA must match the stored bytes exactly. The checks below go back to the text itself,
    // so that a mistake made when the record was stored does not pass merely because the reply
    // repeats it.
    require(std::equal(got[i].rdata.begin(), got[i].rdata.end(), records[i].rdata.begin(),
                       records[i].rdata.end()),
            "generic: rdata");
    const std::string_view value = records[i].value;
    if (!plain(value)) continue;
    if (type == orvik::kTypeTxt) {
      // Quoted strings are read as a zone file writes them; only the unquoted form is modelled.
      if (value.starts_with('"')) continue;
      // Outer quotes dropped; long texts run on over several character-strings, never cut.
      std::string_view want = value;
      // Values with a leading quote were passed over above, so first is 0 unless the value is
      // empty. Trailing quotes are still dropped: abc" is expected as abc.
      const auto first = want.find_first_not_of('"');
      want = first == std::string_view::npos
                 ? std::string_view{}
                 : want.substr(first, want.find_last_not_of('"') + 1 - first);
      std::string joined;
      // Each character-string is a length byte and its data, so k steps from one length byte to
      // the next. Strings of 255 and 45 bytes put k at 0, 256 and then 302, the end. check_reply
      // has already required the lengths to fill the RDATA exactly.
      for (std::size_t k = 0; k < got[i].rdata.size(); k += 1 + got[i].rdata[k]) {
        joined += orvik::fuzz::as_text(got[i].rdata.subspan(k + 1, got[i].rdata[k]));
      }
      require(joined == want, "txt: text changed");
    } else if (type == orvik::kTypeMx) {
      const auto words = orvik::split_unicode_space(value);
      require(words.size() >= 2, "mx: built from fewer than two words");
      // The preference fills the first two bytes and the exchange name starts at offset 2: "10
      // mail.server.example" becomes 00 0A, then the name.
      require(orvik::fuzz::u16_at(got[i].rdata, 0) == orvik::parse_unsigned(words[0], 0xFFFF),
              "mx: preference");
      check_name(*reply, got[i].rdata_at + 2, words[1], "mx: exchange");
    } else if (type == orvik::kTypeCname || type == orvik::kTypePtr || type == orvik::kTypeNs) {
      check_name(*reply, got[i].rdata_at, value, "name record: target");
    }
  }
}

void check_ns(const Query& q, const std::vector<std::string>& texts) {
  std::vector<Record> records;
  std::size_t ns = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    static constexpr std::string_view kTypes[] = {"NS", "A", "ns", "NS "};
    // Mixes in other types and near misses; only the exact spelling "NS" may be answered. With ID
    // 0 and eight texts, records 0 and 4 are NS, so two answers are due.
    const std::string_view type = kTypes[(q.id + i) % std::size(kTypes)];
    if (type == "NS") ++ns;
    records.push_back(
        orvik::stored_record(texts[i], kTtls[i % std::size(kTtls)], std::string(type)));
  }
  const auto reply = orvik::build_ns_response(q, records);
  bool servable = true;
  // A fault counts only in a record whose type is NS; a faulty record of another type must not
  // stop the reply.
  for (const auto& r : records)
    servable = servable && (r.type != orvik::kTypeNs || r.fault.empty());
  require(reply.has_value() == (q.has_question() && servable), "ns: acceptance");
  if (!reply) return;
  const auto p = check_reply(q, *reply);
  if (!p) return;
  const auto got = answers(*p, *reply);
  require(got.size() == ns, "ns: answer count");
  // k indexes the answers and moves on only at an NS record, so the answers must keep the order of
  // the stored records.
  std::size_t k = 0;
  for (const auto& r : records) {
    if (r.record_type != "NS") continue;
    // The expected TTL is the stored record's own, which must already lie within the limit; it is
    // not clamped again here.
    require(got[k].ttl == r.ttl && r.ttl <= orvik::kMaxTtl, "ns: ttl");
    if (plain(r.value)) check_name(*reply, got[k].rdata_at, r.value, "ns: target");
    ++k;
  }
}

void check_soa(const Query& q, std::string_view text, std::uint32_t ttl) {
  // The text is parsed separately to learn whether a reply is due: one that gives no SOA RDATA
  // must give no reply.
  const auto rdata = orvik::rdata::soa(text);
  const auto reply = orvik::build_soa_response(q, text, ttl);
  require(reply.has_value() == (q.has_question() && rdata.has_value()), "soa: acceptance");
  if (!reply) return;
  const auto p = check_reply(q, *reply);
  if (!p) return;
  const auto got = answers(*p, *reply);
  require(got.size() == 1 && got[0].type == orvik::kTypeSoa && got[0].ttl == ttl, "soa: answer");
  const auto words = orvik::split_unicode_space(text);
  if (plain(words[0])) check_name(*reply, got[0].rdata_at, words[0], "soa: mname");
}

// NXDOMAIN and NODATA: the zone's SOA first in authority, then its name servers.
void check_negative(const Query& q, const std::vector<std::string>& texts, bool authoritative) {
  orvik::ZoneInfo zone;
  zone.name = texts[0];
  zone.soa = texts.size() > 1 ? std::optional<std::string>(texts[1]) : std::nullopt;
  zone.soa_ttl = kTtls[q.id % std::size(kTtls)];
  // With three or more texts the name servers start at the third. With two, the second serves as
  // both SOA text and only name server; with one, the list is empty.
  zone.nameservers.assign(texts.begin() + (texts.size() > 2 ? 2 : 1), texts.end());
  for (const orvik::ZoneInfo* z :
       {static_cast<const orvik::ZoneInfo*>(nullptr), static_cast<const orvik::ZoneInfo*>(&zone)}) {
    for (const std::uint8_t rcode : {orvik::kRcodeNxDomain, orvik::kRcodeNoError}) {
      const auto reply = rcode == orvik::kRcodeNxDomain
                             ? orvik::build_nxdomain_response(q, z, authoritative)
                             : orvik::build_nodata_response(q, z, authoritative);
      // Unlike the positive builders, these must answer whatever the zone holds: bad zone data
      // costs authority records, never the reply.
      require(reply.has_value() == q.has_question(), "negative: presence");
      if (!reply) continue;
      const auto p = check_reply(q, *reply);
      if (!p) continue;
      require(((*reply)[3] & 0x0F) == rcode && p->ancount == 0, "negative: rcode");
      // A zone whose own name no name can hold gets no authority records either.
      if (z == nullptr || orvik::encode_dns_name(zone.name).size() > 255) {
        require(p->nscount == 0, "negative: authority without a zone");
        continue;
      }
      // A name over 255 bytes (RFC 1035 2.3.4) is never written: a name server setting that
      // is one, or empty, gets no NS record, and an SOA made up from one is left out.
      auto fits = [](std::string_view name) { return orvik::encode_dns_name(name).size() <= 255; };
      std::vector<std::string> servers;
      for (const auto& ns : zone.nameservers) {
        if (!ns.empty() && fits(ns)) servers.push_back(ns);
      }
      // The empty message only gives the expression a value when the zone has no SOA text;
      // stored_soa tests zone.soa first, so it is never taken for a real SOA.
      const auto rdata =
          zone.soa ? orvik::rdata::soa(*zone.soa) : orvik::Result<orvik::Message>(orvik::Message{});
      const bool stored_soa = zone.soa && rdata;
      // Only the first name server is considered. If it is empty the fallback is used, but if it
      // is too long no later one replaces it and no SOA is made up.
      const std::string_view primary = zone.nameservers.empty() || zone.nameservers[0].empty()
                                           ? std::string_view(orvik::kFallbackNameServer)
                                           : std::string_view(zone.nameservers[0]);
      // The prefix adds 11 bytes on the wire, a length byte and ten letters, so a zone name of 245
      // to 255 encoded bytes can own records yet has no room for a made-up SOA.
      const bool made_up_soa = fits(primary) && fits("hostmaster." + zone.name);
      const std::size_t soas = stored_soa || made_up_soa ? 1 : 0;
      require(p->nscount == soas + servers.size(), "negative: authority count");
      if (soas == 1) {
        const auto& soa = p->records[0];
        require(soa.type == orvik::kTypeSoa, "negative: SOA first");
        check_name(*reply, soa.owner, zone.name, "negative: SOA owner");
        if (stored_soa) {
          // RFC 2308 3: the lesser of the SOA record's TTL and its MINIMUM.
          const std::uint64_t minimum = orvik::fuzz::u16_at(*rdata, rdata->size() - 4) * 65536ULL +
                                        orvik::fuzz::u16_at(*rdata, rdata->size() - 2);
          // MINIMUM is the last four bytes of the SOA RDATA. For 86400 they are 00 01 51 80, so 1
          // * 65536 + 20864; with a zone TTL of 300 the served TTL is 300.
          require(soa.ttl == served_ttl(std::min(minimum, zone.soa_ttl)), "negative: SOA TTL");
        } else {
          require(soa.ttl == 600, "negative: made-up SOA TTL");
        }
      }
      for (std::size_t i = 0; i < servers.size(); ++i) {
        // The reply has no answers, so authority starts at index 0 of the records and the name
        // servers follow the SOA, if there is one.
        require(p->records[soas + i].type == orvik::kTypeNs, "negative: NS type");
        check_name(*reply, p->records[soas + i].rdata_at, servers[i], "negative: NS");
      }
    }
  }
}

void check_bare(const Query& q) {
  // A query without a question is answered only if it is a bare 12-byte header, and then no OPT is
  // expected back. The builder may decline only a longer query without a question.
  if (const auto notimp = orvik::build_not_implemented_response(q)) {
    const bool header_only = !q.has_question();
    require(!header_only || q.wire.size() == 12, "notimp: no question, yet more than a header");
    const auto p = check_reply(q, *notimp, true, !header_only);
    require(((*notimp)[2] & 0x78) == (q.flags_hi & 0x78), "notimp: opcode not copied");
    // No data is vouched for (RFC 8906 8.1.4).
    require(((*notimp)[2] & 0x04) == 0, "notimp: AA");
    // The one record allowed leaves room for an OPT.
    require(((*notimp)[3] & 0x0F) == orvik::kRcodeNotImp && (!p || p->records.size() <= 1),
            "notimp: rcode");
  } else {
    require(!q.has_question() && q.wire.size() != 12, "notimp: refused");
  }
  const auto servfail = orvik::build_servfail_response(q);
  require(servfail.has_value() == q.has_question(), "servfail: presence");
  if (servfail) {
    check_reply(q, *servfail);
    require(((*servfail)[3] & 0x0F) == orvik::kRcodeServFail, "servfail: rcode");
  }
  const auto refused = orvik::build_refused_response(q);
  check_reply(q, refused);
  require((refused[3] & 0x0F) == orvik::kRcodeRefused, "refused: rcode");

  const auto formerr = orvik::build_formerr_response(q);
  // Checked by hand because check_reply would demand the question and OPT back, while this reply
  // must be 12 bytes with all four counts zero.
  require(formerr.size() == 12 && orvik::fuzz::u16_at(formerr, 4) == 0 &&
              orvik::fuzz::u16_at(formerr, 6) == 0 && orvik::fuzz::u16_at(formerr, 8) == 0 &&
              orvik::fuzz::u16_at(formerr, 10) == 0,
          "formerr: not a bare header");
  // Mask 0x79 covers the opcode (0x78) and RD (0x01), both copied from the query; 0x80 is QR, and
  // the low four bits of the next byte hold FORMERR, 1.
  require(formerr[0] == q.wire[0] && formerr[1] == q.wire[1] && (formerr[3] & 0x0F) == 1 &&
              (formerr[2] & 0x79) == (q.flags_hi & 0x79) && (formerr[2] & 0x80) != 0,
          "formerr: header");

  const auto badvers = orvik::build_badvers_response(q);
  const auto p = check_reply(q, badvers);
  // BADVERS is 16, too large for the header's four bits. Its upper part, 16 >> 4 = 1, goes in the
  // top byte of the OPT TTL, so only a query with EDNS can be told.
  if (q.edns && p) require(p->opt() && (p->opt()->ttl >> 24) == 1, "badvers: extended rcode");
}

void check_dnssec(const Query& q, const std::vector<std::string>& texts, std::uint32_t ttl) {
  for (const std::string& text : texts) {
    for (const bool ds : {true, false}) {
      const auto reply =
          ds ? orvik::build_ds_response(q, text, ttl) : orvik::build_dnskey_response(q, text, ttl);
      // Whether a text is acceptable is not predicted here; a missing reply passes, and only a
      // reply that was built is compared with its text.
      if (!q.has_question()) require(!reply, "dnssec: answered without a question");
      if (!reply) continue;
      const auto p = check_reply(q, *reply);
      if (!p) continue;
      const auto got = answers(*p, *reply);
      require(got.size() == 1 && got[0].ttl == ttl, "dnssec: answer");
      require(got[0].type == (ds ? orvik::kTypeDs : orvik::kTypeDnskey), "dnssec: type");
      // The leading numbers: 16 bits, then 8 and 8 (RFC 4034 2.1, 5.1).
      const auto pieces = orvik::split_unicode_space(text);
      require(pieces.size() >= 7, "dnssec: built from too few pieces");
      // Pieces 0 to 2 are owner, class and type, so the numbers start at piece 3. "257 3 8" in the
      // DNSKEY text must open the RDATA as 01 01 03 08.
      require(orvik::fuzz::u16_at(got[0].rdata, 0) == orvik::parse_unsigned(pieces[3], 0xFFFF) &&
                  got[0].rdata[2] == orvik::parse_unsigned(pieces[4], 0xFF) &&
                  got[0].rdata[3] == orvik::parse_unsigned(pieces[5], 0xFF),
              "dnssec: leading numbers");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto marker = input.find(kMarker);
  const std::string_view query_bytes = input.substr(0, marker);
  std::vector<std::string> texts = kDefaultTexts;
  // The first marker splits the input, and later ones are part of the texts. A marker at the very
  // end gives a single empty text, not the defaults.
  if (marker != std::string_view::npos) texts = split_lines(input.substr(marker + kMarker.size()));

  static constexpr std::uint16_t kAdvertised[] = {512, 1232, 4096};
  // The input length picks the advertised payload size, so adding a byte to the texts also changes
  // the size that check_reply expects in the OPT record.
  const auto q = orvik::parse_query(orvik::fuzz::as_bytes(query_bytes), kAdvertised[size % 3]);
  if (!q) return 0;
  const bool authoritative = (q->id & 1) != 0;
  // Narrowing is intended to fit the builders' 32-bit parameter: ID 9 selects index 4, and
  // 4294967356 becomes 60.
  const auto ttl = static_cast<std::uint32_t>(kTtls[q->id % std::size(kTtls)]);

  check_address(*q, texts, orvik::kTypeA, authoritative);
  check_address(*q, texts, orvik::kTypeAaaa, authoritative);
  for (const std::uint16_t type :
       {orvik::kTypeCname, orvik::kTypePtr, orvik::kTypeNs, orvik::kTypeMx, orvik::kTypeTxt,
        orvik::kTypeSrv, orvik::kTypeCaa, orvik::kTypeNaptr, orvik::kTypeTlsa, orvik::kTypeSshfp}) {
    check_generic(*q, texts, type);
  }
  check_ns(*q, texts);
  for (const std::string& text : texts) check_soa(*q, text, ttl);
  check_negative(*q, texts, authoritative);
  check_bare(*q);
  check_dnssec(*q, texts, ttl);
  return 0;
}
