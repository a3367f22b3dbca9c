// Tells with one cheap system call whether anything may have changed the file a path names: a
// write to it, or a rename, creation or removal of it or of any directory on the way to it.
// Readers check for commits before every batch of queries; a stat of the path and a read of the
// database header cost about four times what an empty inotify read does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/owned_fd.hpp"

namespace orvik {

class PathWatch {
 public:
  // None where a quiet watch could miss a change: a path through a symbolic link (the link's
  // target may move without an event here), a file system that changes without this kernel
  // seeing it (network and user-space file systems), or no inotify to be had.
  [[nodiscard]] static std::optional<PathWatch> arm(const std::string& path);

  // True while nothing was seen since the watch was armed or renewed. Once false, stays false
  // until renew(): the caller checks the path the slow way.
  [[nodiscard]] bool quiet();
  // Quiet again, before the slow check, where only the file's bytes changed (a commit): the
  // watches still stand for the path, and what comes after this is reported. False where more
  // changed (a rename, a removal, an overflow): a new watch is wanted.
  [[nodiscard]] bool renew() noexcept;

 private:
  struct Dir {
    int wd = -1;
    std::string child;  // the next component of the path inside this directory
  };
  explicit PathWatch(OwnedFd fd) : fd_(std::move(fd)) {}
  // Takes one event into `changed_` and `moved_`.
  void take(int wd, std::uint32_t mask, const char* name);

  OwnedFd fd_;
  int file_wd_ = -1;
  std::vector<Dir> dirs_;
  bool changed_ = false;  // something was seen
  bool moved_ = false;    // more than the file's bytes
};

}  // namespace orvik
