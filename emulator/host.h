// The seam between the board model and the machine: who holds the board, and where the driver
// statistics live so that a statistics client in another process sees them.
//
// Called by the board under its own lock. On Linux the board lock is a flock on a file in the
// board directory and the statistics are a shared mapping of a file there; elsewhere both are
// process-local.
#ifndef KRVN_EMULATOR_HOST_H_
#define KRVN_EMULATOR_HOST_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace krvn::emu {

// Lives in shared memory: only lock-free atomics, no pointers.
struct SharedStats {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> frames_dropped, frames_captured, input_count, pause_count;
  std::atomic<uint32_t> input_busy_count, interrupts, hw_errors, pib_flushes, pause_time_ms;
  std::atomic<uint32_t> ready_list, free_list;
  std::atomic<uint64_t> input_bytes;
  // Retrievals blocked in the board now (a gauge, not a statistic: no reset clears it).
  std::atomic<uint32_t> retrievals_waiting;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters must be lock-free");

class BoardHost {
 public:
  enum class Lock { kTaken, kInUse, kFailed };

  // The board directory: KRVN_BOARD_DIR, else a per-user runtime directory.
  static std::string Directory();
  // Makes the board directory ready for an open: creates it private when it is missing and
  // maps the statistics there. False when the directory or a file in it cannot be used safely
  // (a link, another user's, open to others); `error` then names it and says why.
  static bool Prepare(std::string* error);
  // Takes the machine-wide board lock without waiting: kInUse when another holder has it,
  // kFailed (with `error` as for Prepare) when the lock file cannot be used.
  static Lock TryLock(std::string* error);
  static void Unlock();
  // The statistics block; never null (falls back to process memory when the file cannot be
  // mapped). Re-mapped when the board directory changed since the last call.
  static SharedStats* Stats();
};

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_HOST_H_
