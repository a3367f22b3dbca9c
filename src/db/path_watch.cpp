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

  OwnedFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  PathWatch watch{std::move(fd)};
  // Every directory from the root down, each for the one entry the path goes through.
  for (std::size_t end = 0;;) {
    const std::size_t next = absolute.find('/', end + 1);
    const std::string dir = end == 0 ? std::string("/") : absolute.substr(0, end);
    const int wd = ::inotify_add_watch(watch.fd_.get(), dir.c_str(), kDirEvents);
    if (wd < 0) return std::nullopt;
    watch.dirs_.push_back({wd, absolute.substr(end + 1, next - end - 1)});
    if (next == std::string::npos) break;
    end = next;
  }
  watch.file_wd_ = ::inotify_add_watch(watch.fd_.get(), absolute.c_str(), kFileEvents);
  if (watch.file_wd_ < 0) return std::nullopt;
  return watch;
}

void PathWatch::take(int wd, std::uint32_t mask, const char* name) {
  if (wd == file_wd_) {
    changed_ = true;
    // Anything but a write: the link count (a rename over it, a removal), a move, the watch gone.
    if ((mask & ~std::uint32_t{IN_MODIFY}) != 0) moved_ = true;
    return;
  }
  for (const Dir& d : dirs_) {
    if (d.wd != wd) continue;
    // The directory itself moved, went away or lost its watch; or the entry on the path changed.
    // Other entries (a journal file beside the database, say) do not count.
    if ((mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0 ||
        (name != nullptr && d.child == name)) {
      changed_ = moved_ = true;
    }
    return;
  }
  // Overflow (wd -1), or a watch this one does not know.
  changed_ = moved_ = true;
}

bool PathWatch::quiet() {
  alignas(inotify_event) std::array<char, 4096> buf;
  // Everything queued, so that renew() knows all that happened before it.
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing more queued.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return !changed_;
      changed_ = moved_ = true;
      return false;
    }
    if (n == 0) {
      changed_ = moved_ = true;
      return false;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at < size;) {
      inotify_event ev{};
      // The kernel hands whole events, each name padded with NULs; anything else is a change.
      if (size - at < sizeof ev) {
        changed_ = moved_ = true;
        break;
      }
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      const char* name = ev.len > 0 ? buf.data() + at + sizeof ev : nullptr;
      if (size - at - sizeof ev < ev.len ||
          (name != nullptr && std::memchr(name, '\0', ev.len) == nullptr)) {
        changed_ = moved_ = true;
        break;
      }
      take(ev.wd, ev.mask, name);
      at += sizeof ev + ev.len;
    }
  }
}

bool PathWatch::renew() noexcept {
  if (moved_) return false;
  changed_ = false;
  return true;
}

}  // namespace orvik
