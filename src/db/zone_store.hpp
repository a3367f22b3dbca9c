// The zone store: one SQLite table, dns_records, that operators edit live with any SQLite tool.
// schema.hpp: the table, its seed and the change journal; snapshot.hpp: the content in memory;
// reader.hpp: the per-thread readers that keep it current; live_view.hpp: the store read through
// its indexes while a long build runs; store_view.hpp: what answers read, either of the two.
#pragma once

#include "db/live_view.hpp"   // IWYU pragma: export
#include "db/reader.hpp"      // IWYU pragma: export
#include "db/schema.hpp"      // IWYU pragma: export
#include "db/snapshot.hpp"    // IWYU pragma: export
#include "db/store_view.hpp"  // IWYU pragma: export
