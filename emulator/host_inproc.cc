// Process-local board lock and statistics, for targets without a lock file and shared mapping.
#include "emulator/host.h"

namespace krvn::emu {
namespace {
bool g_locked = false;
SharedStats g_stats{};
}  // namespace

std::string BoardHost::Directory() { return {}; }

bool BoardHost::TryLock() {
  if (g_locked) return false;
  g_locked = true;
  return true;
}

void BoardHost::Unlock() { g_locked = false; }

SharedStats* BoardHost::Stats() { return &g_stats; }

}  // namespace krvn::emu
