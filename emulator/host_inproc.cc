// Process-local board lock and statistics, for targets without a lock file and shared mapping.
#include "emulator/host.h"

namespace krvn::emu {
namespace {
bool g_locked = false;
SharedStats g_stats{};
}  // namespace

std::string BoardHost::Directory() { return {}; }

bool BoardHost::Prepare(std::string*) { return true; }

BoardHost::Lock BoardHost::TryLock(std::string*) {
  if (g_locked) return Lock::kInUse;
  g_locked = true;
  return Lock::kTaken;
}

void BoardHost::Unlock() { g_locked = false; }

SharedStats* BoardHost::Stats() { return &g_stats; }

}  // namespace krvn::emu
