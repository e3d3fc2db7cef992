#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "emulator/host.h"

namespace krvn::emu {
namespace {

constexpr uint32_t kStatsMagic = 0x4B525653;  // "KRVS"

int g_lock_fd = -1;
std::string g_stats_dir;
SharedStats* g_stats = nullptr;
size_t g_stats_size = 0;
SharedStats g_local_stats{};

bool EnsureDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string BoardHost::Directory() {
  if (const char* dir = std::getenv("KRVN_BOARD_DIR"); dir && *dir) return dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
    return std::string(run) + "/krvn-board";
  return "/tmp/krvn-board-" + std::to_string(getuid());
}

bool BoardHost::TryLock() {
  if (g_lock_fd >= 0) return false;
  std::string dir = Directory();
  if (!EnsureDirectory(dir)) return false;
  int fd = open((dir + "/board.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  g_lock_fd = fd;
  return true;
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
  if (g_stats && g_stats != &g_local_stats) munmap(g_stats, g_stats_size);
  g_stats = &g_local_stats;
  g_stats_dir = dir;
  if (!EnsureDirectory(dir)) return g_stats;
  int fd = open((dir + "/stats.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return g_stats;
  g_stats_size = (sizeof(SharedStats) + 4095) & ~size_t{4095};
  // A fresh file reads as zeros; concurrent creators agree on the size.
  if (ftruncate(fd, static_cast<off_t>(g_stats_size)) == 0) {
    void* map = mmap(nullptr, g_stats_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      // Zero bytes are a valid state of every counter; the atomics need no construction.
      g_stats = static_cast<SharedStats*>(map);
      uint32_t expected = 0;
      g_stats->magic.compare_exchange_strong(expected, kStatsMagic);
    }
  }
  close(fd);
  return g_stats;
}

}  // namespace krvn::emu
