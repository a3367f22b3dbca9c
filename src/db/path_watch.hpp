// Tells with one cheap system call whether anything may have changed the file a path names: a
// write to it, or a rename, creation or removal of it or of any directory on the way to it.
// Readers check for commits before every batch of queries; a stat of the path and a read of the
// database header cost about four times what an empty inotify read does.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik {

class PathWatch {
 public:
  // None where a quiet watch could miss a change: a path through a symbolic link (the link's
  // target may move without an event here), a file system that changes without this kernel
  // seeing it (network and user-space file systems), or no inotify to be had.
  [[nodiscard]] static std::optional<PathWatch> arm(const std::string& path);

  // True while nothing was seen since the watch was armed. Once false, stays false: the caller
  // checks the path the slow way and arms a new watch before it does.
  [[nodiscard]] bool quiet();

 private:
  struct Dir {
    int wd = -1;
    std::string child;  // the next component of the path inside this directory
  };
  // The inotify descriptor, closed with the watch.
  class Fd {
   public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    [[nodiscard]] int get() const noexcept { return fd_; }

   private:
    int fd_;
  };
  explicit PathWatch(Fd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] bool relevant(int wd, unsigned mask, const char* name) const;

  Fd fd_;
  int file_wd_ = -1;
  std::vector<Dir> dirs_;
  bool changed_ = false;
};

}  // namespace orvik
