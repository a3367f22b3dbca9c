// The pipeline's decision as a function of its inputs: a snapshot of a few rows, a cache, the
// query and the transport in; an answer, a negative answer or a forward out.
#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "support/bytes.hpp"
#include "support/query.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/pipeline.hpp"

namespace orvik {
namespace {

using test::cat;
using test::ParsedQuery;
using test::wire_name;

// A query with RD set and no additional records. byte3 is the second flags byte, where 0x10 is CD.
Message query_wire(std::string_view name, std::uint16_t type, std::uint8_t byte3 = 0,
                   std::uint16_t qclass = 1) {
  return cat({{0xAB, 0xCD, 0x01, byte3, 0, 1, 0, 0, 0, 0, 0, 0},
              wire_name(name),
              {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(qclass >> 8), static_cast<std::uint8_t>(qclass)}});
}

// One record of a reply, its owner and names decoded (compression followed).
struct Rr {
  std::string owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  // The bytes as they stand in the message: a compressed name inside the data is not expanded.
  Message rdata;
};

// A reply taken apart for comparison: hi and lo are header bytes 2 and 3. Additional records are
// not kept.
struct Reply {
  std::uint8_t hi = 0;
  std::uint8_t lo = 0;
  std::vector<Rr> answer;
  std::vector<Rr> authority;
  [[nodiscard]] bool aa() const { return (hi & 0x04) != 0; }
  [[nodiscard]] bool tc() const { return (hi & 0x02) != 0; }
  [[nodiscard]] bool ra() const { return (lo & 0x80) != 0; }
  [[nodiscard]] int rcode() const { return lo & 0x0F; }
  [[nodiscard]] std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (const Rr& rr : answer) out.push_back(rr.owner + " " + std::to_string(rr.type));
    return out;
  }
  [[nodiscard]] std::vector<std::uint16_t> authority_types() const {
    std::vector<std::uint16_t> out;
    for (const Rr& rr : authority) out.push_back(rr.type);
    return out;
  }
};

// Reads the name at pos and moves pos to the first byte after it as it stands there. Text comes
// back in lower case without a final dot, so the root name is an empty string.
std::string read_name(Bytes msg, std::size_t& pos) {
  std::string out;
  std::size_t at = pos;
  bool jumped = false;
  // Pointers can form a loop, so the walk ends after 128 steps whatever the message holds.
  for (int guard = 0; guard < 128 && at < msg.size(); ++guard) {
    const std::uint8_t len = msg[at];
    if ((len & 0xC0) == 0xC0) {
      // Only the first pointer counts for the caller's position: it takes two bytes in the record,
      // and what it leads to lies elsewhere.
      if (!jumped) pos = at + 2;
      jumped = true;
      // The offset is the low six bits of this byte followed by the next byte: 0xC0, 0x0C leads to
      // 12, the first question's name.
      at = static_cast<std::size_t>((len & 0x3F) << 8 | msg[at + 1]);
      continue;
    }
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return out;
    }
    if (!out.empty()) out += '.';
    for (std::size_t i = 0; i < len; ++i) out += static_cast<char>(std::tolower(msg[at + 1 + i]));
    at += 1 + len;
  }
  // Reached when the name runs off the message or uses up the steps; pos may then be unchanged.
  ADD_FAILURE() << "unreadable name";
  return out;
}

// Decodes a reply from its own bytes, independently of the builders under test. It trusts the
// counts and lengths in the message, which suits replies the program itself made.
Reply parse(Bytes msg) {
  Reply r;
  EXPECT_GE(msg.size(), 12u);
  // A fatal ASSERT needs a function returning void, so the length check is an EXPECT followed by
  // an early return.
  if (msg.size() < 12) return r;
  r.hi = msg[2];
  r.lo = msg[3];
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(msg[at] << 8 | msg[at + 1]);
  };
  std::size_t pos = 12;
  for (int i = 0; i < u16(4); ++i) {
    (void)read_name(msg, pos);
    // Type and class of the question.
    pos += 4;
  }
  const int an = u16(6);
  const int ns = u16(8);
  // Answer and authority records share one layout and lie back to back, so one loop reads both and
  // the index tells them apart.
  for (int i = 0; i < an + ns; ++i) {
    Rr rr;
    rr.owner = read_name(msg, pos);
    rr.type = u16(pos);
    // After the owner come type at +0, class at +2, TTL at +4, data length at +8 and the data at
    // +10. The TTL is joined from two 16-bit halves.
    rr.ttl = static_cast<std::uint32_t>(u16(pos + 4)) << 16 | u16(pos + 6);
    const std::uint16_t len = u16(pos + 8);
    rr.rdata.assign(msg.begin() + static_cast<long>(pos + 10),
                    msg.begin() + static_cast<long>(pos + 10 + len));
    pos += 10 + len;
    (i < an ? r.answer : r.authority).push_back(std::move(rr));
  }
  return r;
}

// Takes the fields in the order of a zone file line; the Record itself wants value, TTL and type.
ZoneSnapshot::Row row(std::string domain, std::string type, std::string value,
                      std::uint64_t ttl = 300) {
  return {std::move(domain), Record{std::move(value), ttl, std::move(type)}};
}

// A zone ex with its SOA and NS, a few names, a zone stored with a final dot, and rows under no
// zone at all.
std::vector<ZoneSnapshot::Row> tiny_zone() {
  // Several rows exist for one outcome each: gone-alias.ex points to a name with no rows, away.ex
  // leaves the held zones, and the address of bad.ex does not parse. The PTR row has no SOA or NS
  // above it, so it belongs to no zone.
  return {
      row("ex", "SOA", "ns.ex. admin.ex. 1 2 3 4 60", 3600),
      row("ex", "NS", "ns.ex"),
      row("www.ex", "A", "192.0.2.1"),
      row("alias.ex", "CNAME", "www.ex"),
      row("gone-alias.ex", "CNAME", "gone.ex"),
      row("away.ex", "CNAME", "www.other.test"),
      row("bad.ex", "A", "1.2.x.3.4"),
      row("srv.ex", "SRV", "10 60 5060 sip.ex."),
      row("dot.ex.", "A", "192.0.2.9"),
      row("dotted.test.", "NS", "ns.dotted.test."),
      row("dotted.test.", "SOA", "ns.dotted.test. admin.dotted.test. 1 2 3 4 60"),
      row("host.dotted.test.", "AAAA", "2001:db8::1"),
      row("1.2.0.192.in-addr.arpa", "PTR", "www.ex"),
      // Two spellings of one owner: its TXT rows do not stand together.
      row("MIX.ex", "TXT", "\"a\""),
      row("mix.ex", "A", "192.0.2.3"),
      row("mix.ex", "TXT", "\"b\""),
  };
}

// Settings and a cache of its own for each instance, so nothing cached under one Context is seen
// through another.
struct Context {
  explicit Context(bool authoritative, bool forwarders = false) {
    ctx.config.authoritative = authoritative;
    // Only the presence of a forwarder matters: decide() returns a decision to forward and the
    // tests supply any upstream reply by hand.
    if (forwarders) ctx.config.forwarders = {parse_socket_addr("127.0.0.1:1").value()};
    ctx.cache = DnsCache::create();
  }
  ServerContext ctx;
};

// One call of decide() and its expected outcome. The defaults from kind onward let a forwarding
// case stop there, as it has no reply to describe.
struct Case {
  std::string_view why;
  std::string name;
  std::uint16_t type;
  bool authoritative;
  bool forwarders = false;
  Transport transport = Transport::Udp;
  Decision::Kind kind = Decision::Kind::Answered;
  int rcode = 0;
  bool aa = false;
  std::vector<std::string> answers{};
  std::vector<std::uint16_t> authority{};
};

// Runs each question against the same read-only snapshot, varying the mode, the forwarders and the
// transport. Together the cases fix when a missing name is NXDOMAIN, when it is forwarded, and
// when a CNAME chain is answered as far as it goes.
TEST(Decide, TableOverATinyZone) {
  const auto snap = ZoneSnapshot::from_rows(tiny_zone());
  using K = Decision::Kind;
  // Values are positional: after the type come authoritative, forwarders, transport, kind, RCODE,
  // AA, answers and authority types. The neighbouring bools can be swapped without a compile
  // error.
  const Case cases[] = {
      {"address in a held zone: AA",
       "www.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"www.ex 1"}},
      {"AA without authoritative mode too",
       "www.ex",
       kTypeA,
       false,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"www.ex 1"}},
      {"rows under no zone: answered, not as the authority",
       "1.2.0.192.in-addr.arpa",
       kTypePtr,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       false,
       {"1.2.0.192.in-addr.arpa 12"}},
      {"NODATA with the zone's SOA and NS",
       "www.ex",
       kTypeAaaa,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {},
       {kTypeSoa, kTypeNs}},
      {"NXDOMAIN in authoritative mode",
       "nothere.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       3,
       true,
       {},
       {kTypeSoa, kTypeNs}},
      {"a missing name is forwarded otherwise", "nothere.ex", kTypeA, false, true, Transport::Udp,
       K::Forward},
      {"outside every zone: forwarded", "example.net", kTypeA, true, true, Transport::Udp,
       K::Forward},
      {"chain ending in NODATA: the chain and the SOA",
       "alias.ex",
       kTypeAaaa,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"alias.ex 5"},
       {kTypeSoa, kTypeNs}},
      {"chain to the target's set",
       "alias.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"alias.ex 5", "www.ex 1"}},
      {"chain ending at a missing name: NXDOMAIN (RFC 6604)",
       "gone-alias.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       3,
       true,
       {"gone-alias.ex 5"},
       {kTypeSoa, kTypeNs}},
      {"the same without authoritative mode goes to the forwarders", "gone-alias.ex", kTypeA, false,
       true, Transport::Udp, K::ForwardTarget},
      {"chain leaving the zones, forwarders: its target is asked", "away.ex", kTypeA, true, true,
       Transport::Udp, K::ForwardTarget},
      {"chain leaving the zones, no forwarders: the chain alone",
       "away.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"away.ex 5"}},
      {"a bad row: SERVFAIL, never AA", "bad.ex", kTypeA, true, false, Transport::Udp, K::Answered,
       2, false},
      {"the rest of the zone is served",
       "www.ex",
       kTypeA,
       true,
       false,
       Transport::Tcp,
       K::Answered,
       0,
       true,
       {"www.ex 1"}},
      {"SRV", "srv.ex", kTypeSrv, true, false, Transport::Udp, K::Answered, 0, true, {"srv.ex 33"}},
      {"ANY over UDP: one set",
       "srv.ex",
       kTypeAny,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"srv.ex 33"}},
      {"a set over merged spellings is whole",
       "mix.ex",
       kTypeTxt,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"mix.ex 16", "mix.ex 16"}},
      {"owner stored with a final dot",
       "dot.ex",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"dot.ex 1"}},
      {"apex stored with a final dot: a zone",
       "host.dotted.test",
       kTypeAaaa,
       true,
       false,
       Transport::Udp,
       K::Answered,
       0,
       true,
       {"host.dotted.test 28"}},
      {"missing name under it: NXDOMAIN",
       "nope.dotted.test",
       kTypeA,
       true,
       false,
       Transport::Udp,
       K::Answered,
       3,
       true,
       {},
       {kTypeSoa, kTypeNs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context context(c.authoritative, c.forwarders);
    // The last argument follows the forwarders, and the RA check below expects the same value back
    // in the reply.
    const ParsedQuery q(query_wire(c.name, c.type), 1232, c.forwarders);
    const Decision d = decide(q, c.transport, *snap, context.ctx);
    // Has to be fatal, since the checks below read members that depend on the kind.
    ASSERT_EQ(d.kind, c.kind);
    // A chain that leaves the store hands over both the records found so far and a query for the
    // name it stopped at; finish_chain() is given this decision later.
    if (c.kind == K::ForwardTarget) {
      EXPECT_FALSE(d.chain.empty());
      EXPECT_FALSE(d.target_query.empty());
    }
    // Forwarded questions have no reply yet, so there is nothing to parse.
    if (c.kind != K::Answered) continue;
    const Reply r = parse(d.reply);
    EXPECT_EQ(r.rcode(), c.rcode);
    EXPECT_EQ(r.aa(), c.aa);
    EXPECT_EQ(r.ra(), c.forwarders);
    EXPECT_EQ(r.answers(), c.answers);
    EXPECT_EQ(r.authority_types(), c.authority);
  }
}

// What the store does not answer goes to the forwarders only for a client that may have it
// (listed, and forwarders configured; the front end sets RA for it). Everyone else gets REFUSED;
// whatever the server holds is answered to every client alike.
TEST(Decide, ClientsThatMayNotHaveQueriesForwarded) {
  auto rows = tiny_zone();
  rows.push_back(row("server.example", "SOA", "ns.server.example. a.server.example. 1 2 3 4 60"));
  rows.push_back(row("server.example", "NS", "ns.server.example"));
  const auto snap = ZoneSnapshot::from_rows(tiny_zone());
  const auto holding_ds_zone = ZoneSnapshot::from_rows(std::move(rows));
  const auto empty = ZoneSnapshot::from_rows({});
  using K = Decision::Kind;
  struct ClientCase {
    std::string_view why;
    const ZoneSnapshot* snap;
    std::string name;
    std::uint16_t type;
    bool authoritative;
    bool forwarders;
    bool may_forward;  // what the front end found for the client
    K kind;
    int rcode = 0;
    bool aa = false;
    std::vector<std::string> answers{};
    std::vector<std::uint16_t> authority{};
  };
  const ClientCase cases[] = {
      {"outside every zone, a listed client: forwarded", snap.get(), "example.net", kTypeA, true,
       true, true, K::Forward},
      {"outside every zone, another client: REFUSED, no AA", snap.get(), "example.net", kTypeA,
       true, true, false, K::Answered, 5},
      {"no forwarders: REFUSED, not SERVFAIL", snap.get(), "example.net", kTypeA, true, false,
       false, K::Answered, 5},
      {"forwarding mode, a missing name of a zone: REFUSED", snap.get(), "nothere.ex", kTypeA,
       false, true, false, K::Answered, 5},
      {"stored names for every client",
       snap.get(),
       "www.ex",
       kTypeA,
       true,
       true,
       false,
       K::Answered,
       0,
       true,
       {"www.ex 1"}},
      {"NXDOMAIN for every client",
       snap.get(),
       "nothere.ex",
       kTypeA,
       true,
       true,
       false,
       K::Answered,
       3,
       true,
       {},
       {kTypeSoa, kTypeNs}},
      {"a chain leaving the zones, a listed client: its target is asked", snap.get(), "away.ex",
       kTypeA, true, true, true, K::ForwardTarget},
      {"the same chain, another client: the chain alone, as held",
       snap.get(),
       "away.ex",
       kTypeA,
       true,
       true,
       false,
       K::Answered,
       0,
       true,
       {"away.ex 5"}},
      {"a chain to a missing name in forwarding mode, another client",
       snap.get(),
       "gone-alias.ex",
       kTypeA,
       false,
       true,
       false,
       K::Answered,
       0,
       true,
       {"gone-alias.ex 5"}},
      {"the configured DS of a held zone, for every client",
       holding_ds_zone.get(),
       "server.example",
       kTypeDs,
       true,
       true,
       false,
       K::Answered,
       0,
       true,
       {"server.example 43"}},
      {"the configured DS of a zone not held, a listed client: forwarded", snap.get(),
       "server.example", kTypeDs, true, true, true, K::Forward},
      {"the configured DS of a zone not held, another client: REFUSED", snap.get(),
       "server.example", kTypeDs, true, true, false, K::Answered, 5},
      {"the configured DS of a zone not held, no forwarders: REFUSED", snap.get(), "SERVER.Example",
       kTypeDs, true, false, false, K::Answered, 5},
      {"an empty store: the fallback zone holds the DS",
       empty.get(),
       "server.example",
       kTypeDs,
       true,
       true,
       false,
       K::Answered,
       0,
       true,
       {"server.example 43"}},
      {"a DS of another name in a held zone: NODATA as before",
       snap.get(),
       "www.ex",
       kTypeDs,
       true,
       true,
       false,
       K::Answered,
       0,
       true,
       {},
       {kTypeSoa, kTypeNs}},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.why);
    Context context(c.authoritative, c.forwarders);
    context.ctx.config.ds_records = {
        "server.example. IN DS 24550 8 2 "
        "E2D3C916F6DEEAC73294E8268FB5885044A833FC5459588F4A9184CFC41A5766"};
    context.ctx.fallback_zone.name = "server.example";
    context.ctx.fallback_zone.nameservers = {"ns1.server.example."};
    const ParsedQuery q(query_wire(c.name, c.type), 1232, c.may_forward);
    const Decision d = decide(q, Transport::Udp, *c.snap, context.ctx);
    ASSERT_EQ(d.kind, c.kind);
    if (c.kind != K::Answered) continue;
    const Reply r = parse(d.reply);
    EXPECT_EQ(r.rcode(), c.rcode);
    EXPECT_EQ(r.aa(), c.aa);
    EXPECT_EQ(r.ra(), c.may_forward);
    EXPECT_EQ(r.answers(), c.answers);
    EXPECT_EQ(r.authority_types(), c.authority);
  }
}

TEST(Decide, FlagsBeyondTheTable) {
  const auto snap = ZoneSnapshot::from_rows(tiny_zone());
  // No forwarders, so RA stays clear and the byte checked below can be exactly CD, 0x10, with
  // RCODE 0.
  Context context(true);
  // RFC 4035 3.1.6: CD copied.
  const ParsedQuery cd(query_wire("www.ex", kTypeA, 0x10));
  EXPECT_EQ(parse(decide(cd, Transport::Udp, *snap, context.ctx).reply).lo, 0x10);
  // RFC 1034 3.7.1: never AA for class ANY.
  const ParsedQuery any(query_wire("www.ex", kTypeA, 0, 255));
  // Same name and type as a case that gets AA in the table; only the class, 255, differs.
  const Reply r = parse(decide(any, Transport::Udp, *snap, context.ctx).reply);
  EXPECT_FALSE(r.aa());
  EXPECT_EQ(r.answers(), std::vector<std::string>{"www.ex 1"});
}

TEST(Decide, CachedSetsKeepTheirAuthority) {
  const auto snap = ZoneSnapshot::from_rows(tiny_zone());
  const auto empty = ZoneSnapshot::from_rows({});
  Context context(true);
  for (const std::string name : {"www.ex", "1.2.0.192.in-addr.arpa"}) {
    SCOPED_TRACE(name);
    const ParsedQuery q(query_wire(name, kTypeA));
    // This call has to come first, because it is what fills the cache for the next one.
    const Decision first = decide(q, Transport::Udp, *snap, context.ctx);
    // The cache, reached through the context, answers even from a store that holds nothing.
    const Decision again = decide(q, Transport::Udp, *empty, context.ctx);
    // Whole messages are compared, so flags, TTLs and record order have to match as well.
    EXPECT_EQ(again.reply, first.reply);
  }
}

// A loop still answering from the snapshot before a commit must not put back in the cache what
// the commit's snapshot removed from it.
TEST(Decide, SetReadFromAnOlderSnapshotStaysOutOfTheCache) {
  auto rows = tiny_zone();
  const auto before = ZoneSnapshot::from_rows(rows);
  rows.push_back(row("new.ex", "A", "192.0.2.50"));
  const auto after = ZoneSnapshot::from_rows(rows);
  Context context(true);
  const std::vector<std::string> changed = {"www.ex"};
  context.ctx.cache.forget(changed, after->id());
  for (const std::string name : {"www.ex", "mix.ex"}) {
    SCOPED_TRACE(name);
    const ParsedQuery q(query_wire(name, kTypeA));
    // Answered as that snapshot says, but not kept.
    EXPECT_EQ(parse(decide(q, Transport::Udp, *before, context.ctx).reply).answers().size(), 1u);
    EXPECT_EQ(context.ctx.cache.get(name, kTypeA), std::nullopt);
    (void)decide(q, Transport::Udp, *after, context.ctx);
    EXPECT_TRUE(context.ctx.cache.get(name, kTypeA).has_value());
  }
}

TEST(Decide, NoCacheWhenTheStoreWasNotChecked) {
  const auto snap = ZoneSnapshot::from_rows(tiny_zone());
  Context context(true);
  const ParsedQuery q(query_wire("www.ex", kTypeA));
  (void)decide(q, Transport::Udp, *snap, context.ctx);
  ASSERT_TRUE(context.ctx.cache.get("www.ex", kTypeA).has_value());
  const Decision d = decide_without_store(q, Transport::Udp, context.ctx, {}, {}, false);
  EXPECT_EQ(d.kind, Decision::Kind::NeedStore);
  EXPECT_EQ(d.cache_hit, std::optional<bool>(false));
}

// Resolvers as the loops hold them, on one store file that an operator edits: after each commit
// the next question to either one gets the table's answer, though the first had cached the name.
TEST(Resolver, CachedAddressFollowsEachCommitOnEveryResolver) {
  test::TempDir dir;
  const std::string path = dir.file("zone.db");
  test::TestDb op(path);
  op.exec(test::kStoredSchema);
  op.insert("ex", "NS", "ns.ex");
  op.insert("ex", "SOA", "ns.ex. admin.ex. 1 2 3 4 60");
  op.insert("www.resolver.ex", "A", "192.0.2.1");
  op.insert("v6.resolver.ex", "AAAA", "2001:db8::1");
  ServerConfig config;
  config.db_path = path;
  config.authoritative = true;
  const auto ctx = make_server_context(config, DnsCache::create());
  Resolver first(ctx);
  Resolver second(ctx);

  struct Step {
    std::string_view why;
    std::string sql;  // committed before the questions
    std::string name;
    std::uint16_t type;
    int rcode;
    std::string rdata;  // the answer's one record, as bytes
  };
  const std::string a1{'\xC0', '\x00', '\x02', '\x01'};
  const std::string a2{'\xC0', '\x00', '\x02', '\x02'};
  const std::string a3{'\xC0', '\x00', '\x02', '\x03'};
  std::string v6(16, '\0');  // 2001:db8::2
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = static_cast<char>(0xb8);
  v6[15] = 2;
  const Step steps[] = {
      {"first read", "", "www.resolver.ex", kTypeA, 0, a1},
      {"an edit", "UPDATE dns_records SET value = '192.0.2.2' WHERE domain = 'www.resolver.ex'",
       "www.resolver.ex", kTypeA, 0, a2},
      {"a removal", "DELETE FROM dns_records WHERE domain = 'www.resolver.ex'", "www.resolver.ex",
       kTypeA, 3, ""},
      {"a value that cannot be served",
       "INSERT INTO dns_records VALUES ('www.resolver.ex', 'A', '192.0.2.300', 300)",
       "www.resolver.ex", kTypeA, 2, ""},
      {"the value fixed",
       "UPDATE dns_records SET value = '192.0.2.3' WHERE domain = 'www.resolver.ex'",
       "www.resolver.ex", kTypeA, 0, a3},
      {"an AAAA edit",
       "UPDATE dns_records SET value = '2001:db8::2' WHERE domain = 'v6.resolver.ex'",
       "v6.resolver.ex", kTypeAaaa, 0, v6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (!step.sql.empty()) op.exec(step.sql);
    // Each resolver asks twice, as two batches: the second from the cache where it holds the set.
    for (int round = 0; round < 2; ++round) {
      for (Resolver* resolver : {&second, &first}) {
        resolver->new_batch();
        const ParsedQuery q(query_wire(step.name, step.type));
        Message out;
        ASSERT_TRUE(resolver->try_answer(q, Transport::Udp, out));
        const Reply r = parse(out);
        EXPECT_EQ(r.rcode(), step.rcode);
        if (step.rdata.empty()) {
          EXPECT_TRUE(r.answer.empty());
        } else {
          ASSERT_EQ(r.answer.size(), 1u);
          EXPECT_EQ(std::string(r.answer[0].rdata.begin(), r.answer[0].rdata.end()), step.rdata);
        }
      }
    }
  }
}

TEST(Decide, OversizeSetsAreCutOverUdpAndRefusedOverTcp) {
  auto rows = tiny_zone();
  // Splitting i into i / 256 and i % 256 keeps all addresses distinct: 4999 ends in 19 and 135.
  // Equal rows would leave the size of the set in doubt.
  for (int i = 0; i < 5000; ++i) {
    rows.push_back(
        row("big.ex", "A", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  }
  const auto snap = ZoneSnapshot::from_rows(std::move(rows));
  Context context(true);
  const ParsedQuery q(query_wire("big.ex", kTypeA));
  // A cut reply carries no part of the set, only TC, which tells the client to ask again over TCP.
  const Reply udp = parse(decide(q, Transport::Udp, *snap, context.ctx).reply);
  EXPECT_TRUE(udp.tc());
  EXPECT_TRUE(udp.answer.empty());
  // 5,000 records of 16 bytes cannot fit a TCP frame: SERVFAIL rather than no reply.
  const Reply tcp = parse(decide(q, Transport::Tcp, *snap, context.ctx).reply);
  EXPECT_EQ(tcp.rcode(), 2);
  // TC would be useless here: the client is already on TCP and has no larger transport to turn to.
  EXPECT_FALSE(tcp.tc());
  // A cached set is cut the same way.
  const Reply cached = parse(decide(q, Transport::Udp, *snap, context.ctx).reply);
  EXPECT_TRUE(cached.tc());
}

// The TXT counterpart of the address test, with a set too big for UDP but small enough for TCP,
// and a small address set at the same owner.
TEST(Decide, BigSetsOfOtherTypesAreCutAndWholeWhenTheyFit) {
  auto rows = tiny_zone();
  for (int i = 0; i < 3000; ++i) {
    // The texts t0 to t2999 total 13,890 bytes. With 13 more for each record and 24 for header and
    // question, the reply is 52,914 bytes. That relies on two-byte owner pointers: with the
    // eight-byte name written out it would be 70,914, over the limit of a TCP frame.
    rows.push_back(row("big.ex", "TXT", std::string("t").append(std::to_string(i))));
  }
  for (int i = 0; i < 3; ++i) {
    rows.push_back(row("big.ex", "A", std::string("10.0.0.").append(std::to_string(i))));
  }
  const auto snap = ZoneSnapshot::from_rows(std::move(rows));
  Context context(true);
  const ParsedQuery txt(query_wire("big.ex", kTypeTxt));
  const Reply udp = parse(decide(txt, Transport::Udp, *snap, context.ctx).reply);
  EXPECT_TRUE(udp.tc());
  EXPECT_TRUE(udp.answer.empty());
  // Under 65,535 bytes: one TCP frame holds the whole set.
  const Reply tcp = parse(decide(txt, Transport::Tcp, *snap, context.ctx).reply);
  EXPECT_FALSE(tcp.tc());
  EXPECT_EQ(tcp.answer.size(), 3000u);
  const ParsedQuery a(query_wire("big.ex", kTypeA));
  // The size limit applies to the set that was asked for, so 3,000 TXT rows at the same name do
  // not cut these three.
  EXPECT_EQ(parse(decide(a, Transport::Udp, *snap, context.ctx).reply).answer.size(), 3u);
}

// An upstream reply for the chain's target, written by hand: its question, then records.
Message upstream(std::string_view target, std::uint16_t type, std::uint8_t rcode,
                 const std::vector<Message>& answers, const std::vector<Message>& authority) {
  // Header of a recursive server's reply: ID 0, QR and RD in 0x81, RA beside the RCODE in the next
  // byte. Each record count has one byte, so a section holds at most 255 records.
  Message m = {0,    0,
               0x81, static_cast<std::uint8_t>(0x80 | rcode),
               0,    1,
               0,    static_cast<std::uint8_t>(answers.size()),
               0,    static_cast<std::uint8_t>(authority.size()),
               0,    0};
  m = cat({m, wire_name(target), {0, static_cast<std::uint8_t>(type), 0, 1}});
  // Answers go before authority, since the counts in the header are the only thing that separates
  // the two sections.
  for (const Message& rr : answers) m = cat({m, rr});
  for (const Message& rr : authority) m = cat({m, rr});
  return m;
}

// One record of class IN with TTL 60 and its owner written in full. Type and data length take one
// byte each, so data is limited to 255 bytes.
Message rr(std::string_view owner, std::uint16_t type, const Message& rdata) {
  return cat({wire_name(owner),
              {0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
               static_cast<std::uint8_t>(rdata.size())},
              rdata});
}

// Takes chains that decide() could not finish, gives finish_chain() an upstream reply, and checks
// which records are joined on. Upstream records count only while they continue the chain from its
// target, and names in a held zone are answered from the store.
TEST(FinishChain, OnlyTheChainsOwnRecords) {
  auto rows = tiny_zone();
  rows.push_back(row("back.ex", "CNAME", "hop.other.test"));
  const auto snap = ZoneSnapshot::from_rows(std::move(rows));
  // Forwarders are needed for ForwardTarget: without them decide() would answer away.ex with the
  // chain alone.
  Context context(true, true);
  const Message soa_rdata = cat({wire_name("ns.other.test"),
                                 wire_name("admin.other.test"),
                                 {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}});
  // A question, the upstream reply to its target and the joined result expected; the authority
  // types listed are those that may survive.
  struct ChainCase {
    std::string_view why;
    std::string name;
    Message reply;  // empty: every attempt failed
    int rcode;
    std::vector<std::string> answers;
    std::vector<std::uint16_t> authority;
  };
  const ChainCase cases[] = {
      {"foreign owners, authority and additional dropped",
       "away.ex",
       upstream("www.other.test", kTypeA, 0,
                {rr("www.other.test", kTypeA, {6, 6, 6, 6}), rr("www.ex", kTypeA, {6, 6, 6, 6}),
                 rr("victim.other.test", kTypeA, {6, 6, 6, 6})},
                {rr("other.test", kTypeNs, wire_name("ns.evil.test"))}),
       0,
       {"away.ex 5", "www.other.test 1"},
       {}},
      {"upstream CNAMEs followed in order, letter case ignored",
       "away.ex",
       upstream("www.other.test", kTypeA, 0,
                {rr("WWW.other.test", kTypeCname, wire_name("b.other.test")),
                 rr("b.other.test", kTypeA, {1, 2, 3, 4})},
                {}),
       0,
       {"away.ex 5", "www.other.test 5", "b.other.test 1"},
       {}},
      {"a CNAME back into a held zone goes on from the store",
       "back.ex",
       upstream("hop.other.test", kTypeA, 0,
                {rr("hop.other.test", kTypeCname, wire_name("www.ex")),
                 rr("www.ex", kTypeA, {6, 6, 6, 6})},
                {}),
       0,
       {"back.ex 5", "hop.other.test 5", "www.ex 1"},
       {}},
      {"upstream NXDOMAIN keeps its RCODE and SOA (RFC 6604)",
       "away.ex",
       upstream("www.other.test", kTypeA, 3, {}, {rr("other.test", kTypeSoa, soa_rdata)}),
       3,
       {"away.ex 5"},
       {kTypeSoa}},
      {"upstream NODATA keeps its SOA",
       "away.ex",
       upstream("www.other.test", kTypeA, 0, {}, {rr("other.test", kTypeSoa, soa_rdata)}),
       0,
       {"away.ex 5"},
       {kTypeSoa}},
      {"a failed attempt: the chain as it stands", "away.ex", {}, 0, {"away.ex 5"}, {}},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.why);
    const ParsedQuery q(query_wire(c.name, kTypeA), 1232, true);
    // Not const, because finish_chain() takes it over by move. The context is shared by all cases,
    // so away.ex has to come out as ForwardTarget each time, even after an earlier case has
    // finished its chain.
    Decision d = decide(q, Transport::Udp, *snap, context.ctx);
    ASSERT_EQ(d.kind, Decision::Kind::ForwardTarget);
    const Reply r =
        parse(finish_chain(q, Transport::Udp, std::move(d), c.reply, *snap, context.ctx));
    EXPECT_EQ(r.rcode(), c.rcode);
    // AA belongs to the first owner of the chain, which lies in a held zone here, so it stays set
    // even when the RCODE or the last records come from upstream.
    EXPECT_TRUE(r.aa());
    EXPECT_EQ(r.answers(), c.answers);
    EXPECT_EQ(r.authority_types(), c.authority);
    for (const Rr& a : r.answer) {
      if (a.owner == "www.ex") {
        EXPECT_EQ(a.rdata, (Message{192, 0, 2, 1}));
      }
    }
  }
}

}  // namespace
}  // namespace orvik
