#include "db/path_watch.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvik {

namespace {

// File systems whose every change goes through this kernel's VFS, so inotify reports it.
bool local_file_system(long type) {
  switch (type) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

PathWatch::Fd& PathWatch::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PathWatch::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<PathWatch> PathWatch::arm(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string absolute = path;
  if (path.front() != '/') {
    std::array<char, PATH_MAX> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::nullopt;
    absolute = std::string(cwd.data()) + "/" + path;
  }
  // Only a path that names its file directly: no link, no "." or "..", no doubled slash.
  char* real = ::realpath(absolute.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const bool direct = absolute == real;
  std::free(real);
  if (!direct || absolute == "/") return std::nullopt;

  struct statfs fs {};
  if (::statfs(absolute.c_str(), &fs) != 0 || !local_file_system(fs.f_type)) return std::nullopt;

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  PathWatch watch{Fd(fd)};
  // Every directory from the root down, each for the one entry the path goes through.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = absolute.find('/', start + 1);
    if (slash == std::string::npos) break;
    const std::string dir = start == 0 ? std::string("/") : absolute.substr(0, start);
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kDirEvents);
    if (wd < 0) return std::nullopt;
    watch.dirs_.push_back({wd, absolute.substr(start + 1, slash - start - 1)});
    start = slash;
  }
  const std::string dir = start == 0 ? std::string("/") : absolute.substr(0, start);
  const int dir_wd = ::inotify_add_watch(fd, dir.c_str(), kDirEvents);
  if (dir_wd < 0) return std::nullopt;
  watch.dirs_.push_back({dir_wd, absolute.substr(start + 1)});
  watch.file_wd_ = ::inotify_add_watch(fd, absolute.c_str(), kFileEvents);
  if (watch.file_wd_ < 0) return std::nullopt;
  return watch;
}

bool PathWatch::relevant(int wd, unsigned mask, const char* name) const {
  if (wd == file_wd_) return true;
  for (const Dir& d : dirs_) {
    if (d.wd != wd) continue;
    // The directory itself moved, went away or lost its watch.
    if ((mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) return true;
    // An entry other than the one on the path (a journal file beside the database, say).
    return name != nullptr && d.child == name;
  }
  // Overflow (wd -1), or a watch this one does not know.
  return true;
}

bool PathWatch::quiet() {
  if (changed_) return false;
  alignas(inotify_event) std::array<char, 4096> buf;
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing queued: nothing happened.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      changed_ = true;
      return false;
    }
    if (n == 0) {
      changed_ = true;
      return false;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < size && !changed_;) {
      inotify_event ev{};
      // The kernel hands whole events, each name padded with NULs; anything else is a change.
      if (size - at < sizeof ev) {
        changed_ = true;
        break;
      }
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      const char* name = ev.len > 0 ? buf.data() + at + sizeof ev : nullptr;
      if (size - at - sizeof ev < ev.len ||
          (name != nullptr && std::memchr(name, '\0', ev.len) == nullptr)) {
        changed_ = true;
        break;
      }
      if (relevant(ev.wd, ev.mask, name)) changed_ = true;
      at += sizeof ev + ev.len;
    }
    if (changed_) return false;
  }
}

}  // namespace orvik
