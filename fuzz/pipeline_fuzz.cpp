// A whole query through the front ends' screening and a Resolver, against a small zone store
// made once in a temporary folder and no forwarders, so nothing leaves the process. Bit 0 of
// the query ID picks authoritative mode, bit 1 TCP over UDP.
#include <netinet/in.h>
#include <stdlib.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "dns/pipeline.hpp"
#include "fuzz_checks.hpp"
#include "handlers/query.hpp"
#include "log/log.hpp"
#include "utils/text.hpp"

namespace {

using orvik::Bytes;
using orvik::Message;
using orvik::Query;
using orvik::fuzz::require;
using orvik::fuzz::u16_at;

// init_db seeds the store with this zone and both configs take it as default_domain, so the owners
// in kRows that should fall in the main zone have to end in it.
constexpr const char* kZone = "server.example";

// Beyond the seeded zone: aliases (a chain, a loop, one leaving the zones), letter case, an
// empty non-terminal, several RRsets at one name, values that do not parse, a second zone.
const std::vector<std::array<std::string, 3>> kRows = {
    {"alias.server.example", "CNAME", "www.server.example"},
    {"chain1.server.example", "CNAME", "chain2.server.example."},
    {"chain2.server.example", "CNAME", "alias.server.example"},
    {"loop1.server.example", "CNAME", "loop2.server.example"},
    {"loop2.server.example", "CNAME", "loop1.server.example"},
    {"away.server.example", "CNAME", "target.elsewhere.test"},
    {"to-other.server.example", "CNAME", "host.other.test"},
    {"Mixed.Server.Example", "A", "192.0.2.7"},
    {"deep.a.b.server.example", "TXT", "\"deep\""},
    {"multi.server.example", "A", "192.0.2.2"},
    {"multi.server.example", "A", "192.0.2.3"},
    {"multi.server.example", "AAAA", "2001:db8::2"},
    {"multi.server.example", "TXT", "\"one\""},
    {"multi.server.example", "MX", "5 mail.server.example"},
    {"multi.server.example", "SRV", "0 5 5060 sip.server.example"},
    {"bad.server.example", "A", "not-an-address"},
    {"bad.server.example", "MX", "x"},
    {"bad.server.example", "SOA", "too few words"},
    {"long.server.example", "TXT", "\"" + std::string(600, 'x') + "\""},
    {"sub.server.example", "NS", "ns.sub.server.example"},
    {"other.test", "NS", "ns.other.test"},
    {"other.test", "SOA", "ns.other.test. admin.other.test. 5 3600 600 86400 300"},
    {"host.other.test", "AAAA", "2001:db8::5"},
    {"7.2.0.192.in-addr.arpa", "PTR", "mixed.server.example"},
};

// Everything that outlives one input: the folder, the store file in it, and two resolvers that
// read that same file. Slot 0 is not authoritative and slot 1 is, which is the index the fuzz
// entry takes from bit 0 of the query ID.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<orvik::Resolver> resolvers[2];

  Fixture() {
    // mkdtemp needs a template ending in six X characters and writes the chosen name over them, so
    // the path is held in a mutable string and only afterwards copied to `dir`.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik_pipeline_fuzz_XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) orvik::fuzz::fail("fixture: mkdtemp");
    dir = tmpl;
    const std::string db = (dir / "zone.db").string();
    orvik::log::init("off", orvik::log::Style::Never);
    require(orvik::init_db(db, kZone, "192.0.2.1").has_value(), "fixture: init_db");
    {
      // The connection lives in this inner block, so it is gone before the resolvers below are
      // built on the same file.
      auto conn = orvik::db::Connection::open(db);
      require(conn.has_value(), "fixture: open");
      for (const auto& [domain, type, value] : kRows) {
        auto st = conn->prepare(
            "INSERT INTO dns_records (domain, record_type, value, ttl) VALUES (?, ?, ?, 300)");
        // The chain stops at the first failure, so a statement that did not prepare is not
        // dereferenced. An INSERT yields no rows, so its first step has to report Done.
        require(st.has_value() && st->bind_text(1, domain) && st->bind_text(2, type) &&
                    st->bind_text(3, value) && st->step() == orvik::db::Step::Done,
                "fixture: insert");
      }
    }
    // Apart from the `authoritative` flag the two configs are identical, so a difference between
    // the answers of the two resolvers comes from the mode and not from the data.
    for (const bool authoritative : {false, true}) {
      orvik::ServerConfig config;
      config.db_path = db;
      config.authoritative = authoritative;
      config.default_domain = kZone;
      config.default_ip = "192.0.2.1";
      config.ns_records = {"ns1.server.example.", "ns2.server.example."};
      config.dnssec_keys = {"server.example. IN DNSKEY 257 3 8 AwEAAagAAQID"};
      config.ds_records = {
          "server.example. IN DS 24550 8 2 "
          "E2D3C916F6DEEAC73294E8268FB5885044A833FC5459588F4A9184CFC41A5766"};
      resolvers[authoritative ? 1 : 0] =
          std::make_unique<orvik::Resolver>(orvik::make_server_context(std::move(config)));
    }
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing; an exception leaving a
    // destructor would end the process. The resolvers are destroyed after this body, so the folder
    // goes first, which POSIX allows even for files still open.
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first input and kept until the process exits. Inputs therefore share the store and
// whatever the resolvers remember, and a check may not assume a fresh resolver.
Fixture& fixture() {
  static Fixture f;
  return f;
}

orvik::Result<Message> run_pipeline(Bytes wire, orvik::Resolver& resolver,
                                    orvik::Transport transport) {
  asio::io_context io;
  std::optional<orvik::Result<Message>> got;
  asio::co_spawn(io, orvik::generate_dns_response(wire, resolver, transport, false),
                 [&](std::exception_ptr e, orvik::Result<Message> reply) {
                   if (e) std::rethrow_exception(e);
                   got = std::move(reply);
                 });
  io.run();
  require(got.has_value(), "pipeline: never completed");
  return std::move(*got);
}

// Decodes against the whole message, since a compressed name may point back to earlier bytes. The
// labels stay separate, so a dot inside a label cannot make two different names compare equal.
std::vector<std::string> name_at(Bytes msg, std::size_t at) {
  std::vector<std::string> labels;
  require(orvik::fuzz::decode_name(msg, at, &labels).has_value(), "pipeline: name");
  for (auto& l : labels) l = orvik::fold_name(l);
  return labels;
}

// The answer section of a resolved reply: the asked type, or CNAMEs leading to it, each owned
// by the previous one's target (RFC 1034 4.3.2); over UDP an ANY query gets one RRset.
void check_answers(const Query& q, Bytes reply, const orvik::fuzz::Parsed& p,
                   orvik::Transport transport) {
  // The low four bits of header byte 3 are the RCODE. Bit 0x04 of byte 2, tested below, is AA.
  const std::uint8_t rcode = reply[3] & 0x0F;
  require(rcode == orvik::kRcodeNoError || rcode == orvik::kRcodeServFail ||
              rcode == orvik::kRcodeNxDomain || rcode == orvik::kRcodeRefused,
          "pipeline: rcode");
  // This covers NXDOMAIN too: an alias whose target does not exist may not come back as a CNAME
  // together with that code.
  if (rcode != orvik::kRcodeNoError) require(p.ancount == 0, "pipeline: answers in an error");
  if (rcode == orvik::kRcodeNxDomain) {
    require((reply[2] & 0x04) != 0 || q.qclass == 255, "pipeline: NXDOMAIN without AA");
  }
  // The question's name starts right after the 12-byte header, so the chain begins at the name
  // that was asked.
  std::vector<std::string> owner = name_at(reply, 12);
  for (std::size_t i = 0; i < p.ancount; ++i) {
    const auto& rr = p.records[i];
    if (q.qtype == orvik::kTypeAny) {
      if (transport == orvik::Transport::Udp) {
        require(rr.type == p.records[0].type, "pipeline: UDP ANY with several RRsets");
      }
      // An ANY answer mixes types at one name, so the chain rules below do not apply to it; over
      // TCP its types are not restricted here.
      continue;
    }
    require(rr.type == q.qtype || rr.type == orvik::kTypeCname, "pipeline: answer type");
    require(name_at(reply, rr.owner) == owner, "pipeline: answer owner off the chain");
    // Asked for A at chain1.server.example, `owner` moves to chain2, then alias, then www as the
    // CNAMEs in kRows are passed. When CNAME itself is asked the alias is the answer, so `owner`
    // stays. It also stays after a record of the asked type, which holds the rest of that RRset to
    // one name.
    if (rr.type == orvik::kTypeCname && q.qtype != orvik::kTypeCname) {
      owner = name_at(reply, rr.rdata_at);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const Bytes wire(data, size);
  const auto q = orvik::parse_query(wire, 1232);
  const std::uint16_t id = q ? q->id : 0;
  orvik::Resolver& resolver = *f.resolvers[id & 1];
  const auto transport = (id & 2) != 0 ? orvik::Transport::Tcp : orvik::Transport::Udp;

  resolver.new_batch();
  Message screened;
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(5353);
  client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto disposition = orvik::handlers::screen_message(
      q, transport, reinterpret_cast<const sockaddr*>(&client), resolver, screened);
  // FORMERR as a bare header: not one question, a reserved label type (RFC 1035 4.1.4), or an
  // OPT record misplaced or repeated (RFC 6891 6.1.1).
  const bool formerr =
      q && (q->qdcount != 1 || q->question_fault == orvik::NameCursor::Fault::ReservedLabelType ||
            q->opt_misplaced);
  const bool standard = q && !q->is_response() && q->opcode() == 0 && !formerr;
  switch (disposition) {
    case orvik::handlers::Disposition::Drop:
      require(!q || q->is_response() || !q->has_question() || q->opcode() != 0,
              "screen: dropped a query it could answer");
      break;
    case orvik::handlers::Disposition::Reply:
      if (q->opcode() != 0) {
        require(screened.size() >= 12 && (screened[3] & 0x0F) == orvik::kRcodeNotImp,
                "screen: other opcode not NOTIMP");
      } else if (formerr) {
        require(screened.size() == 12 && (screened[3] & 0x0F) == orvik::kRcodeFormErr,
                "screen: malformed query without FORMERR");
      } else {
        if (const auto p = orvik::fuzz::check_reply(*q, screened)) {
          check_answers(*q, screened, *p, transport);
        }
      }
      break;
    case orvik::handlers::Disposition::Later:
      require(standard && q->has_question(), "screen: deferred a message it must not answer");
      break;
  }

  const auto reply = run_pipeline(wire, resolver, transport);
  require(reply.has_value() == (q && q->has_question()), "pipeline: reply presence");
  if (!reply) return 0;
  if (const auto p = orvik::fuzz::check_reply(*q, *reply)) check_answers(*q, *reply, *p, transport);
  if (standard && disposition == orvik::handlers::Disposition::Reply) {
    require(*reply == screened, "pipeline: answer differs from the fast path's");
  }
  if (disposition == orvik::handlers::Disposition::Later) {
    // No forwarders, so nothing is forwarded (REFUSED at once): only a store that could not be
    // read waits, and it fails (RFC 2308 7.1).
    require(((*reply)[3] & 0x0F) == orvik::kRcodeServFail, "pipeline: forwarded, yet answered");
  }
  // The same store gives the same answer, whether the address cache holds it now or not.
  const auto again = run_pipeline(wire, resolver, transport);
  require(again.has_value() && *again == *reply, "pipeline: second answer differs");
  return 0;
}
