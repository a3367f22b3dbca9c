// The snapshot itself: built from rows, patched by owner, and the name and zone rules it answers.
#include "db/snapshot.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "store_fixture.hpp"

namespace orvik {
namespace {

using namespace test;

// ---------------------------------------------------------------------------------------------
// fold_name and the snapshot itself

TEST(FoldName, OnlyAsciiLettersAreLowered) {
  struct Case {
    std::string name;
    std::string folded;
  };
  // The case with a NUL byte passes its length, 3, because a string built from the bare literal
  // would end at the NUL. In UTF-8 the letter Ü is two bytes outside the ASCII range, so lowering
  // A to Z byte by byte passes over it.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"already.lower", "already.lower"},
      {"@[`{", "@[`{"},                // the bytes on either side of A-Z and a-z
      {"BÜCHER.Test", "bÜcher.test"},  // non-ASCII letters keep their case
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_name(c.name), c.folded) << c.name;
}

// Takes its arguments in the table's column order, domain, type, value, ttl, while Record is
// filled as value, ttl, type. The reordering happens here so that the rows in the tests read like
// rows of the table.
ZoneSnapshot::Row row(std::string domain, std::string type, std::string value,
                      std::uint64_t ttl = 3600) {
  return {std::move(domain), Record{std::move(value), ttl, std::move(type)}};
}

TEST(ZoneSnapshot, EmptyTableHoldsNothingNotEvenTheRoot) {
  const auto snapshot = ZoneSnapshot::from_rows({});
  EXPECT_EQ(snapshot->records(""), nullptr);
  // The root exists as the topmost ancestor of some owner, as the test on ancestors below shows.
  // With no rows there is no owner to bring it in.
  EXPECT_FALSE(snapshot->exists(""));
  EXPECT_EQ(snapshot->closest_zone("example.com"), nullptr);
  EXPECT_TRUE(snapshot->zones().empty());
}

TEST(ZoneSnapshot, RecordsMergeOwnerSpellingsInRowOrder) {
  // Store order: upper-case letters sort before lower-case ones.
  const auto snapshot = ZoneSnapshot::from_rows({
      row("EXAMPLE.com", "TXT", "\"b\""),
      row("Example.com", "A", "192.0.2.3", 60),
      row("eXample.com", "MX", "10 mx.example.com"),
      row("example.com", "A", "192.0.2.1"),
      row("example.com", "AAAA", "2001:db8::1"),
      row("www.example.com", "A", "192.0.2.2"),
  });
  // The two A rows are one RRset, served with its least TTL (RFC 2181 5.2).
  const std::vector<Record> expected = {
      {"\"b\"", 3600, "TXT"}, {"192.0.2.3", 60, "A"},        {"10 mx.example.com", 3600, "MX"},
      {"192.0.2.1", 60, "A"}, {"2001:db8::1", 3600, "AAAA"},
  };
  ASSERT_NE(snapshot->records("example.com"), nullptr);
  EXPECT_EQ(*snapshot->records("example.com"), expected);
  // Lookups take folded names: a spelling with capitals is no key.
  EXPECT_EQ(snapshot->records("Example.com"), nullptr);
  EXPECT_EQ(snapshot->records("com"), nullptr);
  ASSERT_NE(snapshot->records("www.example.com"), nullptr);
  EXPECT_EQ(snapshot->records("www.example.com")->size(), 1u);
}

TEST(ZoneSnapshot, ExistsForOwnersTheirAncestorsAndTheRoot) {
  const auto snapshot = ZoneSnapshot::from_rows({
      row("a.b.Deep.test", "A", "192.0.2.1"),
      row("example.com", "A", "192.0.2.1"),
      row("www.dot.test.", "A", "192.0.2.1"),
      row("x..gap.test", "A", "192.0.2.1"),
      row("in\\.one.label.test", "A", "192.0.2.1"),
  });
  struct Case {
    std::string_view why;
    std::string name;
    bool expected;
  };
  // The ancestors of a.b.Deep.test are b.deep.test, deep.test, test and the root, found by taking
  // one label off the front at a time. For x..gap.test the first step leaves .gap.test, which is
  // why that odd name exists. For in\.one.label.test the first label is the whole of in\.one, so
  // the step goes straight to label.test.
  const Case cases[] = {
      {"an owner", "example.com", true},
      {"an owner stored with capitals", "a.b.deep.test", true},
      {"empty non-terminal", "b.deep.test", true},
      {"two levels up", "deep.test", true},
      {"top label", "test", true},
      {"the root", "", true},
      {"below an owner", "x.example.com", false},
      {"suffix without a dot boundary", "eep.test", false},
      {"sibling", "c.deep.test", false},
      {"outside every owner", "nowhere.example", false},
      // Stored names are written either way: the final dot is not part of the key.
      {"stored trailing dot: found without it", "dot.test", true},
      {"stored trailing dot: its ancestors exist", "test", true},
      {"names are asked without a final dot", "dot.test.", false},
      {"an empty piece is a name of its own", ".gap.test", true},
      {"folded input only", "Deep.test", false},
      // Presentation form: the escaped dot is inside the label "in.one".
      {"parent of a label holding a dot", "label.test", true},
      {"no name made of a label's halves", "one.label.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(snapshot->exists(c.name), c.expected);
  }
}

TEST(ZoneSnapshot, ZonesAreOwnersOfNsRows) {
  const auto snapshot = ZoneSnapshot::from_rows({
      // The SOA row of another spelling comes before any NS row and is still the zone's.
      row("EXAMPLE.test", "SOA", "m.example.test. h.example.test. 1 2 3 4 5", 120),
      row("Example.test", "NS", "ns2.example.test."),
      row("a.test", "SOA", "only an SOA: no zone"),
      row("b.test", "ns", "lower-case type: no zone"),
      row("example.test", "NS", "ns1.example.test."),
      row("example.test", "SOA", "second SOA row, not used"),
      row("sub.example.test", "NS", "ns.sub.example.test."),
      row("sub.example.test", "NS", "ns2.sub.example.test."),
  });
  // The three spellings of example.test make one zone. Its name is the spelling of its first NS
  // row, Example.test, though a SOA row spelled EXAMPLE.test came earlier. The name servers keep
  // row order, ns2 before ns1, and the first SOA row supplies both text and ttl, 120. A zone
  // without a SOA row, like sub.example.test, has no SOA text and a ttl of 0.
  const std::vector<ZoneInfo> expected = {
      {"Example.test",
       {"ns2.example.test.", "ns1.example.test."},
       "m.example.test. h.example.test. 1 2 3 4 5",
       120},
      {"sub.example.test", {"ns.sub.example.test.", "ns2.sub.example.test."}, std::nullopt, 0},
  };
  EXPECT_EQ(snapshot->zones(), expected);
}

TEST(ZoneSnapshot, ClosestZoneIsTheDeepestEnclosingOne) {
  // The doubled backslash is C++ quoting: the last owner is b\.example.com, whose first label is
  // b.example with a dot inside it. It sits beside the ordinary b.example.com so that a lookup
  // mixing up the two would return the wrong one.
  const auto snapshot = ZoneSnapshot::from_rows({
      row("Example.com", "NS", "ns.example.com."),
      row("b.example.com", "NS", "ns.b.example.com."),
      row("com", "NS", "ns.com."),
      row("example.org.", "NS", "ns.example.org."),
      row("b\\.example.com", "NS", "ns.b.example.com."),
  });
  struct Case {
    std::string_view why;
    std::string name;
    std::optional<std::string> zone;
  };
  // The name itself is tried first, then what remains after each label is removed, and the first
  // zone met wins. For x.example.com the second candidate, example.com, matches the zone stored as
  // Example.com. For a\.b.example.com the first label is a\.b, so the next candidate is
  // example.com; a cut at the escaped dot would have given b.example.com.
  const Case cases[] = {
      {"deeper of three enclosing zones", "a.b.example.com", "b.example.com"},
      {"the apex itself", "example.com", "Example.com"},
      {"between two zones", "x.example.com", "Example.com"},
      {"only the top zone encloses", "other.com", "com"},
      {"suffix without a dot before it", "xexample.org.", std::nullopt},
      {"zone stored with a trailing dot encloses the name", "a.example.org", "example.org."},
      {"its apex", "example.org", "example.org."},
      {"names are asked without a final dot", "a.example.org.", std::nullopt},
      {"empty pieces count", "a..example.com", "Example.com"},
      {"outside every zone", "example.net", std::nullopt},
      {"the empty name", "", std::nullopt},
      {"a dot inside a label ends no label", "a\\.b.example.com", "Example.com"},
      {"a label with a dot in it is a zone of its own", "x.b\\.example.com", "b\\.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const ZoneInfo* zone = snapshot->closest_zone(c.name);
    // Compares the zone's name as stored, capitals and final dot included, so the table above also
    // checks which spelling is handed back.
    EXPECT_EQ(zone != nullptr ? std::optional<std::string>(zone->name) : std::nullopt, c.zone);
  }
  const auto root = ZoneSnapshot::from_rows({row("", "NS", "a.root.")});
  EXPECT_EQ(root->closest_zone("example.com"), nullptr);  // the last candidate is "com"
  // With a final dot the last cut leaves the empty string, which is the root's key. The empty name
  // matches that key directly, without any cut.
  EXPECT_NE(root->closest_zone("example.com."), nullptr);
  EXPECT_NE(root->closest_zone(""), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Patching: a snapshot patched with the owners an edit touched answers as one built from the
// edited table, and shares every owner the edit did not touch.

// A table in key order (domain, record_type, value), as the reader reads it.
using Table = std::vector<ZoneSnapshot::Row>;

// Strings compare byte by byte, so capitals come first: MIXED, then Mixed, then mixed. The ttl is
// not part of the key, and std::sort promises no order for rows equal in all three columns, so
// tables passed in should not hold such pairs.
void sort_table(Table& t) {
  std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) {
    return std::tie(a.domain, a.record.record_type, a.record.value) <
           std::tie(b.domain, b.record.record_type, b.record.value);
  });
}

// Every name either snapshot could answer for: each owner, each name above one, and a few more.
std::vector<std::string> probe_names(const Table& a, const Table& b) {
  // The root is listed by hand because the loop below reaches the empty string only for a name
  // with a final dot.
  std::vector<std::string> names = {"", "absent.example", "x.www.example.com", "com"};
  for (const Table* t : {&a, &b}) {
    for (const auto& r : *t) {
      const std::string folded = fold_name(r.domain);
      names.push_back(folded);
      for (auto dot = folded.find('.'); dot != std::string::npos; dot = folded.find('.', dot + 1)) {
        names.push_back(folded.substr(dot + 1));
        names.push_back("x." + folded.substr(dot + 1));
      }
    }
  }
  return names;
}

// Compares by value, since two snapshots built separately share no objects. The ASSERT macros
// return from this function only, so the calling test carries on afterwards; they also require it
// to return void.
void expect_same_answers(const ZoneSnapshot& got, const ZoneSnapshot& want,
                         const std::vector<std::string>& names) {
  for (const auto& name : names) {
    SCOPED_TRACE("name '" + name + "'");
    const auto* g = got.records(name);
    const auto* w = want.records(name);
    // Both must know the name or both must not. This has to hold before the pointers are followed:
    // if just one were null, the comparison below would read through it or be skipped.
    ASSERT_EQ(g != nullptr, w != nullptr);
    if (g != nullptr) {
      EXPECT_EQ(*g, *w);
    }
    EXPECT_EQ(got.exists(name), want.exists(name));
    const ZoneInfo* gz = got.closest_zone(name);
    const ZoneInfo* wz = want.closest_zone(name);
    ASSERT_EQ(gz != nullptr, wz != nullptr);
    if (gz != nullptr) {
      EXPECT_EQ(*gz, *wz);
    }
  }
  EXPECT_EQ(got.zones(), want.zones());
  // These two are totals over the whole snapshot. A patch has to take away what the replaced rows
  // contributed as well as add the new, and a slip there could leave each single name's answer
  // intact.
  EXPECT_EQ(got.has_zones(), want.has_zones());
  EXPECT_EQ(got.row_count(), want.row_count());
}

TEST(ZoneSnapshot, PatchedAnswersAsBuiltFromTheEditedTable) {
  Table base = {
      row("example.com", "NS", "ns1.example.com."),
      row("example.com", "SOA", "ns1.example.com. h.example.com. 1 2 3 4 5", 300),
      row("example.com", "A", "192.0.2.1"),
      row("www.example.com", "A", "192.0.2.2"),
      row("a.b.deep.example.com", "A", "192.0.2.3"),
      row("Mixed.example.com", "TXT", "\"upper\""),
      row("mixed.example.com", "A", "192.0.2.4"),
      row("other.test", "A", "192.0.2.5"),
  };
  sort_table(base);
  // An edit: rows removed (by domain and type, "" for every type) and rows added.
  struct Edit {
    std::string_view why;
    // Pairs of domain and record type, matched against the stored spelling. Removing
    // Mixed.example.com therefore leaves the row of mixed.example.com, although both belong to one
    // owner.
    std::vector<std::pair<std::string, std::string>> remove;
    Table add;
  };
  // The cases lean on what a patch could miss. Adding x.y.z.other.test must also bring in
  // y.z.other.test and z.other.test, and removing a.b.deep.example.com must take away
  // b.deep.example.com and deep.example.com. A row for MIXED.example.com sorts ahead of the other
  // two spellings, so the merged list has to begin with it.
  const Edit edits[] = {
      {"insert at a new owner", {}, {row("new.example.com", "A", "192.0.2.9")}},
      {"insert beside existing rows", {}, {row("www.example.com", "AAAA", "2001:db8::2")}},
      {"delete an owner's only row", {{"www.example.com", ""}}, {}},
      {"delete one of an owner's rows", {{"example.com", "A"}}, {}},
      {"update moving a row to another owner",
       {{"www.example.com", ""}},
       {row("web.example.com", "A", "192.0.2.2")}},
      {"case of an owner changed", {{"www.example.com", ""}}, {row("WWW.Example.COM", "A", "x")}},
      {"one spelling of two removed", {{"Mixed.example.com", ""}}, {}},
      {"a second spelling added first in key order",
       {},
       {row("MIXED.example.com", "NS", "ns.mixed.")}},
      {"zone made by an NS row", {}, {row("other.test", "NS", "ns.other.test.")}},
      {"zone removed with its NS row", {{"example.com", "NS"}}, {}},
      {"zone's SOA changed",
       {{"example.com", "SOA"}},
       {row("example.com", "SOA", "ns1.example.com. h.example.com. 2 2 3 4 5", 60)}},
      {"empty non-terminals appear", {}, {row("x.y.z.other.test", "A", "192.0.2.7")}},
      {"empty non-terminals disappear", {{"a.b.deep.example.com", ""}}, {}},
      {"an owner with names below loses its rows",
       {{"example.com", "A"}, {"example.com", "NS"}, {"example.com", "SOA"}},
       {}},
      {"an empty non-terminal gets rows", {}, {row("b.deep.example.com", "A", "192.0.2.8")}},
      {"owner at the root", {}, {row("", "NS", "a.root.")}},
      {"trailing dot owner", {}, {row("dot.test.", "A", "192.0.2.6")}},
      {"a spelling with a final dot joins the owner without",
       {},
       {row("www.example.com.", "AAAA", "2001:db8::6")}},
      {"every row removed",
       {{"example.com", ""},
        {"www.example.com", ""},
        {"a.b.deep.example.com", ""},
        {"Mixed.example.com", ""},
        {"mixed.example.com", ""},
        {"other.test", ""}},
       {}},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.why);
    Table edited;
    std::set<std::string> touched;
    for (const auto& r : base) {
      const bool removed = std::any_of(e.remove.begin(), e.remove.end(), [&](const auto& rm) {
        return r.domain == rm.first && (rm.second.empty() || r.record.record_type == rm.second);
      });
      if (removed) {
        touched.insert(owner_key(r.domain));
      } else {
        edited.push_back(r);
      }
    }
    for (const auto& r : e.add) {
      edited.push_back(r);
      touched.insert(owner_key(r.domain));
    }
    // New rows were appended at the end. Sorting comes before the changes are collected, so that
    // each owner's rows are already in key order when they are picked out.
    sort_table(edited);
    // What the reader reads again: every spelling of each touched owner, in key order.
    std::vector<ZoneSnapshot::OwnerRows> changes;
    for (const auto& owner : touched) {
      // Starts without rows and stays so if the edit left the owner none; a change with no rows is
      // how a patch is told that the owner is gone. After Mixed.example.com is removed, the change
      // for mixed.example.com holds the one A row that remains.
      ZoneSnapshot::OwnerRows change{owner, {}};
      for (const auto& r : edited) {
        if (owner_key(r.domain) == owner) change.rows.push_back(r);
      }
      changes.push_back(std::move(change));
    }
    // Built anew from the untouched base for each edit, so the cases do not build on one another.
    const auto before = ZoneSnapshot::from_rows(base);
    const auto patched = ZoneSnapshot::patched(*before, std::move(changes));
    expect_same_answers(*patched, *ZoneSnapshot::from_rows(edited), probe_names(base, edited));
    // The base is a value: the patch changed nothing in it.
    expect_same_answers(*before, *ZoneSnapshot::from_rows(base), probe_names(base, edited));
  }
}

// A long chain of patches, each adding a name (with new names above it) and removing an older
// one, as a script editing one row at a time makes: every snapshot of it answers as the same
// table read whole, and so do the older ones it was patched from.
TEST(ZoneSnapshot, LongChainOfPatchesAnswersAsTheTableReadWhole) {
  Table table = {row("example.com", "NS", "ns1.example.com.")};
  Table ever = table;  // every row the chain held at some point
  auto first = ZoneSnapshot::from_rows(table);
  auto current = first;
  // Spreads the hosts over seven parents: 0 gives n0.s0.example.com and 8 gives n8.s1.example.com.
  // The names s0 to s6 thus gain and lose hosts again and again along the chain.
  const auto name_of = [](int i) {
    return "n" + std::to_string(i) + ".s" + std::to_string(i % 7) + ".example.com";
  };
  for (int i = 0; i < 300; ++i) {
    std::vector<ZoneSnapshot::OwnerRows> changes;
    table.push_back(row(name_of(i), "A", "192.0.2.1"));
    ever.push_back(table.back());
    // Copies the new row from the end of the table, so it must come before sort_table, after which
    // the last element may be a different row.
    changes.push_back({name_of(i), {table.back()}});
    // Each third step also drops the host added two steps earlier: step 2 removes n0 and step 5
    // removes n3. After 300 steps 100 hosts are gone, and with the NS row the table holds 201
    // rows.
    if (i % 3 == 2) {
      const std::string gone = name_of(i - 2);
      std::erase_if(table, [&](const auto& r) { return r.domain == gone; });
      changes.push_back({gone, {}});
    }
    sort_table(table);
    const auto previous = current;
    current = ZoneSnapshot::patched(*previous, std::move(changes));
    // A full comparison after steps 49, 99 and so on up to 299, six in all, keeps the test short
    // while still looking at the middle of the chain.
    if (i % 50 == 49) {
      SCOPED_TRACE(i);
      const auto whole = ZoneSnapshot::from_rows(table);
      // Probes with the rows of ever, not just the current ones, so that a removed host still
      // answered by the patched snapshot would be noticed.
      expect_same_answers(*current, *whole, probe_names(ever, table));
    }
  }
  const Table first_table = {row("example.com", "NS", "ns1.example.com.")};
  // The first snapshot is still held here after 300 patches made on top of it, and must answer as
  // the single NS row it was built from, with none of the later hosts.
  expect_same_answers(*first, *ZoneSnapshot::from_rows(first_table), probe_names(ever, table));
}

TEST(ZoneSnapshot, PatchSharesWhatItDidNotTouch) {
  Table rows;
  // Enough owners that copying one part of the snapshot can be told apart from copying all of it.
  for (int i = 0; i < 20'000; ++i) {
    rows.push_back(row("h" + std::to_string(i) + ".example.com", "A", "192.0.2.1"));
  }
  sort_table(rows);
  const auto before = ZoneSnapshot::from_rows(rows);
  std::vector<ZoneSnapshot::OwnerRows> changes;
  changes.push_back({"h7.example.com", {row("h7.example.com", "A", "192.0.2.7")}});
  const auto after = ZoneSnapshot::patched(*before, std::move(changes));
  std::size_t shared = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string name = "h" + std::to_string(i) + ".example.com";
    // Compares addresses, not contents: the same address in both snapshots means that the record
    // list is one shared object. A copy with equal rows would not count.
    if (before->records(name) == after->records(name)) ++shared;
  }
  // Only the changed owner's shard was copied: nearly every owner is the same object.
  EXPECT_GT(shared, 19'900u);
  // The changed owner must have a list of its own in the new snapshot. The two checks after this
  // show that the new value is seen there and the old one is still seen through the earlier
  // snapshot.
  EXPECT_NE(before->records("h7.example.com"), after->records("h7.example.com"));
  EXPECT_EQ(after->records("h7.example.com")->front().value, "192.0.2.7");
  EXPECT_EQ(before->records("h7.example.com")->front().value, "192.0.2.1");
}

// What commits touched, for the transfer watcher: the owners each patch replaced, back through
// the patches since a given snapshot; unknown across a whole read or beyond the bound.
TEST(ZoneSnapshot, ChangedSinceFollowsPatchesOnly) {
  const Table rows = {row("a.example.com", "A", "192.0.2.1")};
  const auto whole = ZoneSnapshot::from_rows(rows);
  // Makes a snapshot whose one difference from the base is that the given owner now has a single A
  // row, so each call adds one known name to the history.
  const auto patch = [](const ZoneSnapshot& base, const char* owner) {
    std::vector<ZoneSnapshot::OwnerRows> changes;
    changes.push_back({owner, {row(owner, "A", "192.0.2.9")}});
    return ZoneSnapshot::patched(base, std::move(changes));
  };
  const auto one = patch(*whole, "b.example.com");
  const auto two = patch(*one, "c.example.com");
  EXPECT_NE(one->id(), whole->id());
  // Asked about itself, a snapshot answers with an empty list, meaning that nothing changed. That
  // is distinct from no value at all, which means that the changes are not known.
  EXPECT_EQ(two->changed_since(two->id()), std::vector<std::string>{});
  EXPECT_EQ(one->changed_since(whole->id()), std::vector<std::string>{"b.example.com"});
  auto both = two->changed_since(whole->id());
  ASSERT_TRUE(both);
  // Sorted so that the test does not depend on the order in which the owners of several patches
  // are listed.
  std::sort(both->begin(), both->end());
  EXPECT_EQ(*both, (std::vector<std::string>{"b.example.com", "c.example.com"}));
  // A snapshot read whole knows nothing of what came before it, nor a patch of an unrelated one.
  EXPECT_FALSE(ZoneSnapshot::from_rows(rows)->changed_since(whole->id()));
  // The unrelated snapshot holds the same rows as the one this line began from. It is still
  // unknown here, because history goes by id and not by content.
  EXPECT_FALSE(two->changed_since(ZoneSnapshot::from_rows(rows)->id()));
  // Bounded: a long line of patches forgets where it started.
  std::vector<std::shared_ptr<const ZoneSnapshot>> line = {two};
  for (int i = 0; i < 100; ++i) line.push_back(patch(*line.back(), "d.example.com"));
  EXPECT_FALSE(line.back()->changed_since(whole->id()));
  // Ten patches separate element 90 from element 100, which is within the bound. All ten touched
  // d.example.com and the answer has ten entries, so repeated owners are not merged.
  EXPECT_EQ(line.back()->changed_since(line[90]->id())->size(), 10u);
}

// Big tables are read in on several threads; the result is the one a patch of every owner
// into an empty snapshot gives, owner by owner on one thread.
TEST(ZoneSnapshot, BigTableReadOnThreadsAnswersAsOwnerByOwner) {
  Table rows;
  for (int i = 0; i < 150'000; ++i) {
    const std::string zone = "z" + std::to_string(i % 97) + ".test";
    rows.push_back(row("h" + std::to_string(i) + "." + zone, "A", "192.0.2.1"));
    // The first 97 values of i meet each zone once and give it one NS and one SOA row. For even i
    // the SOA owner is spelled with a capital Z, as in Z0.test, so in key order it lies far from
    // the NS row of z0.test and may fall to another thread.
    if (i < 97) {
      rows.push_back(row(zone, "NS", "ns1." + zone));
      rows.push_back(row(i % 2 == 0 ? "Z" + zone.substr(1) : zone, "SOA", "s 1 2 3 4 5"));
    }
    // Spellings of one owner far apart in key order.
    if (i % 1000 == 0) rows.push_back(row("H" + std::to_string(i) + "." + zone, "TXT", "\"t\""));
  }
  sort_table(rows);
  std::map<std::string, std::vector<ZoneSnapshot::Row>> owners;
  // The spellings differ only in letter case, so the folded name is enough to bring an owner's
  // rows together. Rows are appended in table order, which keeps each owner's list in the order
  // that from_rows sees.
  for (const auto& r : rows) owners[fold_name(r.domain)].push_back(r);
  std::vector<ZoneSnapshot::OwnerRows> changes;
  for (auto& [name, owned] : owners) changes.push_back({name, owned});
  const auto whole = ZoneSnapshot::from_rows(rows);
  const auto by_owner = ZoneSnapshot::patched(*ZoneSnapshot::from_rows({}), std::move(changes));
  // h1000.z30.test is an owner with two spellings, since 1000 is a multiple of 1000 and leaves 30
  // when divided by 97. x.z5.test lies below a zone but has no rows.
  std::vector<std::string> names = {"", "test", "z5.test", "h1000.z30.test", "x.z5.test"};
  // Takes a sample of 151 hosts, as comparing all 150,000 would add time and little else. The
  // totals compared in expect_same_answers still cover the whole table.
  for (int i = 0; i < 150'000; i += 997) {
    names.push_back("h" + std::to_string(i) + ".z" + std::to_string(i % 97) + ".test");
  }
  expect_same_answers(*whole, *by_owner, names);
  // The 150,000 hosts, two rows for each of 97 zones and 150 TXT rows make 150,344.
  EXPECT_EQ(whole->row_count(), rows.size());
  EXPECT_EQ(whole->zones().size(), 97u);
  ASSERT_NE(whole->records("h1000.z30.test"), nullptr);
  // The A row of h1000 and the TXT row of H1000, far apart in the sorted table, must end up in one
  // list.
  EXPECT_EQ(whole->records("h1000.z30.test")->size(), 2u);
}

// The names above the owners of a big table are counted on several threads: removing every owner
// below an empty non-terminal takes it away, and the names above it that nothing else holds.
TEST(ZoneSnapshot, BigTableCountsTheNamesAboveItsOwners) {
  Table rows;
  // Each of the 50 branches e0 to e49 gets 2,400 hosts. They all hang below a.b, so the names
  // a.b.eN.test, b.eN.test and eN.test exist at first only through the hosts beneath them.
  for (int i = 0; i < 120'000; ++i) {
    rows.push_back(row("x" + std::to_string(i) + ".a.b.e" + std::to_string(i % 50) + ".test", "A",
                       "192.0.2.1"));
  }
  // Gives b.e7.test a row of its own, so that in this one branch something remains once the hosts
  // are gone.
  rows.push_back(row("b.e7.test", "TXT", "\"held\""));
  sort_table(rows);
  const auto whole = ZoneSnapshot::from_rows(rows);
  std::vector<ZoneSnapshot::OwnerRows> removed;
  Table kept;
  for (const auto& r : rows) {
    // The leading dot in the suffix limits the match to names below a.b. b.e7.test itself does not
    // match and goes to the kept rows.
    const bool below = r.domain.ends_with(".a.b.e3.test") || r.domain.ends_with(".a.b.e7.test");
    if (below) {
      // An owner listed without rows is removed; 4,800 of them go in one patch, 2,400 from each of
      // the two branches.
      removed.push_back({r.domain, {}});
    } else {
      kept.push_back(r);
    }
  }
  const auto patched = ZoneSnapshot::patched(*whole, std::move(removed));
  // Branch e3 loses all its names. In branch e7 only a.b.e7.test goes, as nothing but hosts held
  // it. The base snapshot must still report all four.
  for (const std::string_view name : {"a.b.e3.test", "b.e3.test", "e3.test", "a.b.e7.test"}) {
    EXPECT_FALSE(patched->exists(name)) << name;
    EXPECT_TRUE(whole->exists(name)) << name;
  }
  // b.e7.test stays because of its TXT row and e7.test because it lies above that row. The name
  // test and the root are held by the 48 branches left alone as well.
  for (const std::string_view name : {"b.e7.test", "e7.test", "a.b.e4.test", "test", ""}) {
    EXPECT_TRUE(patched->exists(name)) << name;
  }
  expect_same_answers(*patched, *ZoneSnapshot::from_rows(kept),
                      {"", "test", "e3.test", "b.e3.test", "a.b.e3.test", "x3.a.b.e3.test",
                       "e7.test", "b.e7.test", "a.b.e7.test", "a.b.e4.test", "x4.a.b.e4.test"});
}

// Works on a plain list of zones instead of a snapshot, so the list's order and repeated names
// come into play.
TEST(FindClosestParentZone, DeepestEnclosingZoneWins) {
  const ZoneInfo com{"com", {"ns.com."}, std::nullopt};
  const ZoneInfo example{"example.com", {"ns.example.com."}, "soa example"};
  const ZoneInfo sub{"b.example.com", {"ns.b.example.com."}, "soa sub"};
  const ZoneInfo upper{"Example.COM", {"ns.example.com."}, std::nullopt};
  const ZoneInfo dotted{"example.org.", {"ns.example.org."}, std::nullopt};
  const ZoneInfo root{"", {"a.root."}, std::nullopt};
  // Has the same name as example but another name server, so that comparing whole zones shows
  // which of the two was picked.
  const ZoneInfo example_again{"example.com", {"second"}, std::nullopt};

  struct Case {
    std::string_view why;
    std::string name;
    std::vector<ZoneInfo> zones;
    std::optional<ZoneInfo> expected;
  };
  // Letter case is ignored on both sides here, so a.Example.com finds its zone, whereas the
  // snapshot's records and exists want a folded name. A final dot counts in the name asked but not
  // in the stored zone name: example.org. encloses a.example.org but not a.example.org. with the
  // dot.
  const std::vector<Case> cases = {
      {"deeper of two enclosing zones", "a.b.example.com", {com, example, sub}, sub},
      {"list order does not beat depth", "a.b.example.com", {sub, com, example}, sub},
      {"only the shallower zone held", "a.b.example.com", {com, example}, example},
      {"name equal to an apex", "example.com", {com, example, sub}, example},
      {"first of two equal names in list order",
       "www.example.com",
       {example, example_again},
       example},
      {"suffix without a dot before it", "xexample.com", {example}, std::nullopt},
      {"name in other letter case", "a.Example.com", {example}, example},
      {"zone name in other letter case", "a.example.com", {upper}, upper},
      {"name with a trailing dot", "a.example.com.", {example}, std::nullopt},
      {"zone stored with a trailing dot encloses the name", "a.example.org", {dotted}, dotted},
      {"names are asked without a final dot", "a.example.org.", {dotted}, std::nullopt},
      {"root zone and a name without a trailing dot", "example.com", {root}, std::nullopt},
      {"root zone and a name with a trailing dot", "example.com.", {root}, root},
      {"empty name finds the root zone", "", {root}, root},
      {"empty pieces count", "a..example.com", {example}, example},
      {"empty zone list", "example.com", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Compares the whole zone, name servers and SOA included, and not just its name.
    EXPECT_EQ(find_closest_parent_zone(c.name, c.zones), c.expected);
  }
}

}  // namespace
}  // namespace orvik
