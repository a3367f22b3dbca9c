// The zone store: one SQLite table, dns_records, that operators edit live with any SQLite tool.
// schema.hpp: the table, its seed and the change journal; snapshot.hpp: the content in memory;
// reader.hpp: the per-thread readers that keep it current.
#pragma once

#include "db/reader.hpp"    // IWYU pragma: export
#include "db/schema.hpp"    // IWYU pragma: export
#include "db/snapshot.hpp"  // IWYU pragma: export
