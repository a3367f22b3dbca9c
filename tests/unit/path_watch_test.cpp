// The watch that lets a reader skip the stat and header read: every change that could alter what
// the path names, or the file's bytes, ends its quiet; changes beside the path do not.
#include "db/path_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "store_fixture.hpp"

namespace orvik {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes in place, as SQLite commits do: same file, new bytes.
void write_in_place(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "x", 1, 24), 1);
  ::close(fd);
}

TEST(PathWatchTest, WhatEndsTheQuietAndWhatDoesNot) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    bool quiet_after;
    bool renews = true;  // only the file's bytes changed: the watch still stands for the path
  };
  const std::vector<Case> cases = {
      {"nothing", [](const TempDir&) {}, true},
      {"a write in place", [](const TempDir& d) { write_in_place(d.file("a/b/zone.db")); }, false},
      {"a truncation", [](const TempDir& d) { fs::resize_file(d.file("a/b/zone.db"), 0); }, false},
      {"a file renamed over it",
       [](const TempDir& d) {
         write_file(d.file("a/b/new.db"), "new");
         fs::rename(d.file("a/b/new.db"), d.file("a/b/zone.db"));
       },
       false, false},
      {"its removal", [](const TempDir& d) { fs::remove(d.file("a/b/zone.db")); }, false, false},
      {"its directory renamed",
       [](const TempDir& d) { fs::rename(d.file("a/b"), d.file("a/old")); }, false, false},
      {"a directory above renamed and another put in its place",
       [](const TempDir& d) {
         fs::rename(d.file("a"), d.file("old"));
         fs::create_directories(d.file("a/b"));
         write_file(d.file("a/b/zone.db"), "other");
       },
       false, false},
      {"a write through a hard link elsewhere",
       [](const TempDir& d) {
         fs::create_hard_link(d.file("a/b/zone.db"), d.file("link.db"));
         write_in_place(d.file("link.db"));
       },
       false, false},
      {"a journal file beside it, made and removed",
       [](const TempDir& d) {
         write_file(d.file("a/b/zone.db-journal"), "j");
         fs::remove(d.file("a/b/zone.db-journal"));
       },
       true},
      {"other entries in the directories above",
       [](const TempDir& d) {
         fs::create_directory(d.file("a/c"));
         write_file(d.file("other.db"), "o");
         fs::rename(d.file("other.db"), d.file("a/other.db"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    fs::create_directories(dir.file("a/b"));
    write_file(dir.file("a/b/zone.db"), std::string(100, '\0'));
    auto watch = PathWatch::arm(dir.file("a/b/zone.db"));
    if (!watch) GTEST_SKIP() << "no inotify watch on this file system";
    EXPECT_TRUE(watch->quiet());
    c.change(dir);
    EXPECT_EQ(watch->quiet(), c.quiet_after);
    // Once ended, the quiet does not come back by itself.
    if (!c.quiet_after) {
      EXPECT_FALSE(watch->quiet());
      // After a commit the same watch serves on, and still sees the next write.
      EXPECT_EQ(watch->renew(), c.renews);
      if (c.renews) {
        EXPECT_TRUE(watch->quiet());
        write_in_place(dir.file("a/b/zone.db"));
        EXPECT_FALSE(watch->quiet());
      }
    }
  }
}

TEST(PathWatchTest, NoWatchWhereAQuietOneCouldMissAChange) {
  const TempDir dir;
  fs::create_directories(dir.file("real"));
  write_file(dir.file("real/zone.db"), "z");
  if (!PathWatch::arm(dir.file("real/zone.db"))) GTEST_SKIP() << "no inotify watch here";
  fs::create_directory_symlink(dir.file("real"), dir.file("current"));
  // The link may be pointed elsewhere, or its target moved, with no event on this path.
  EXPECT_FALSE(PathWatch::arm(dir.file("current/zone.db")));
  EXPECT_FALSE(PathWatch::arm(dir.file("real/../real/zone.db")));
  EXPECT_FALSE(PathWatch::arm(dir.file("real/missing.db")));
}

}  // namespace
}  // namespace orvik
