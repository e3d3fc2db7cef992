#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "emulator/host.h"

namespace krvn::emu {
namespace {

constexpr uint32_t kStatsMagic = 0x4B525653;  // "KRVS"

int g_lock_fd = -1;
std::string g_stats_dir;
SharedStats* g_stats = nullptr;
size_t g_stats_size = 0;
SharedStats g_local_stats{};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool Fail(const std::string& dir, const std::string& why, std::string* error) {
  if (error) *error = "board directory " + dir + ": " + why;
  return false;
}

// A directory in place that is not fit for the board: the user can move it away, or name
// another.
bool Refuse(const std::string& dir, const std::string& why, std::string* error) {
  return Fail(dir,
              why +
                  "; remove it (or make it a directory of your own, mode 0700), or set "
                  "KRVN_BOARD_DIR to one",
              error);
}

// Whoever may write the board directory may plant a link in it that the next open (possibly
// by root) would write through: the directory must be the user's own, closed to others, and
// no path in it is followed. A missing one is created private.
Fd OpenDirectory(const std::string& dir, std::string* error) {
  if (dir.empty()) {
    if (error)
      *error = "no board directory: neither XDG_RUNTIME_DIR nor HOME is set; set KRVN_BOARD_DIR";
    return Fd();
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail(dir, std::strerror(errno), error);
    return Fd();
  }
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    int e = errno;
    bool link = (e == ELOOP || e == ENOTDIR) && lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (link || e == ENOTDIR)
      Refuse(dir, link ? "is a symbolic link" : std::strerror(e), error);
    else
      Fail(dir, std::strerror(e), error);
    return Fd();
  }
  if (st.st_uid != geteuid()) {
    Refuse(dir,
           "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(geteuid()) + ")",
           error);
    return Fd();
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", unsigned(st.st_mode & 07777));
    Refuse(dir, std::string("is open to others (mode ") + mode + ")", error);
    return Fd();
  }
  return fd;
}

// Opens (creating it) a file of the board directory, never through a link.
Fd OpenBoardFile(const std::string& dir, const char* name, std::string* error) {
  Fd directory = OpenDirectory(dir, error);
  if (directory.get() < 0) return Fd();
  Fd fd(
      openat(directory.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    Fail(dir,
         std::string(name) + ": " + (errno == ELOOP ? "is a symbolic link" : std::strerror(errno)),
         error);
    return Fd();
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    Fail(dir, std::string(name) + ": is not a file of this user", error);
    return Fd();
  }
  return fd;
}

// Maps the statistics file of `dir`; null when it cannot be used.
SharedStats* MapStats(const std::string& dir, std::string* error) {
  Fd fd = OpenBoardFile(dir, "stats.bin", error);
  if (fd.get() < 0) return nullptr;
  size_t size = (sizeof(SharedStats) + 4095) & ~size_t{4095};
  struct stat st;
  // A fresh file reads as zeros; concurrent creators agree on the size.
  if (fstat(fd.get(), &st) != 0 || (st.st_size < static_cast<off_t>(size) &&
                                    ftruncate(fd.get(), static_cast<off_t>(size)) != 0)) {
    Fail(dir, std::string("stats.bin: ") + std::strerror(errno), error);
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    Fail(dir, std::string("stats.bin: ") + std::strerror(errno), error);
    return nullptr;
  }
  g_stats_size = size;
  // Zero bytes are a valid state of every counter; the atomics need no construction.
  auto* stats = static_cast<SharedStats*>(map);
  uint32_t expected = 0;
  stats->magic.compare_exchange_strong(expected, kStatsMagic);
  return stats;
}

// Makes g_stats the block of `dir`; false (with process memory as the block) when the file
// cannot be used.
bool SwitchStats(const std::string& dir, std::string* error) {
  if (g_stats && dir == g_stats_dir && g_stats != &g_local_stats) return true;
  if (g_stats && g_stats != &g_local_stats) munmap(g_stats, g_stats_size);
  g_stats_dir = dir;
  g_stats = MapStats(dir, error);
  if (g_stats) return true;
  g_stats = &g_local_stats;
  return false;
}

}  // namespace

// Without a runtime directory the board lives under the user's home, where no other user can
// make the directory first (a fixed name in /tmp anyone could).
std::string BoardHost::Directory() {
  if (const char* dir = std::getenv("KRVN_BOARD_DIR"); dir && *dir) return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::string(run) + "/krvn-board";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  // The cache directory itself may be missing; the board directory is checked when it is used.
  mkdir((home + "/.cache").c_str(), 0700);
  return home + "/.cache/krvn-board";
}

bool BoardHost::Prepare(std::string* error) {
  std::string dir = Directory();
  // The directory may have been changed since the statistics were mapped: check it each time.
  if (OpenDirectory(dir, error).get() < 0) return false;
  return SwitchStats(dir, error);
}

BoardHost::Lock BoardHost::TryLock(std::string* error) {
  if (g_lock_fd >= 0) return Lock::kInUse;
  Fd fd = OpenBoardFile(Directory(), "board.lock", error);
  if (fd.get() < 0) return Lock::kFailed;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Lock::kInUse;
  g_lock_fd = fd.release();
  return Lock::kTaken;
}

void BoardHost::Unlock() {
  if (g_lock_fd < 0) return;
  flock(g_lock_fd, LOCK_UN);
  close(g_lock_fd);
  g_lock_fd = -1;
}

SharedStats* BoardHost::Stats() {
  std::string dir = Directory();
  if (g_stats && dir == g_stats_dir) return g_stats;
  SwitchStats(dir, nullptr);
  return g_stats;
}

}  // namespace krvn::emu
