// Board profile: the identity, versions, health and fault scripts of one emulated board.
//
// Parsed from `key = value` lines (KRVN_BOARD file or control::LoadProfile). A plain value type;
// the board keeps one copy under its lock.
#ifndef KRVN_EMULATOR_PROFILE_H_
#define KRVN_EMULATOR_PROFILE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace krvn::emu {

struct BoardProfile {
  uint32_t device_id = 0x0A33;
  uint32_t subsystem = 0x0A337E2D;
  uint32_t pci_revision = 0x02;
  uint32_t fpga_version = 0x2EA30000;
  uint64_t serial = 0x0000201700001234ull;
  uint32_t reg108 = 0x00060000;
  uint32_t driver_version = 0x02070100;
  uint32_t library_version = 0x020B0003;
  uint32_t firmware_version = 0x00020C05;
  bool firmware_fails = false;
  bool supports_422 = true;
  uint32_t config_word = 0;
  uint32_t nvm_status = 0x80000000;
  uint32_t nvm_flags = 0x00000001;
  bool link_ready = true;
  int64_t dram_fault = -1;  // byte offset whose read-back is wrong, -1 for none
  bool idle_frame_ok = true;
  uint32_t input_buffer = 1u << 20;
  // Threads the decode engine may use; 0 lets the board choose (DefaultDecodeThreads).
  uint32_t decode_threads = 0;
  // How a drained board repeats its last picture: as fast as the host asks (the default), or
  // once per field period of the stream, as a display output shows it.
  enum class RepeatCadence { kImmediate, kDisplay };
  RepeatCadence repeat_cadence = RepeatCadence::kImmediate;
  // fail.<Function> = s1, s2, ...
  std::map<std::string, std::vector<int32_t>> fail_scripts;
};

// Parses profile text over the built-in defaults. On a bad line returns false with
// "line N: reason" in `error`.
bool ParseProfile(const std::string& text, BoardProfile* profile, std::string* error);

// The most decode threads a profile or the environment may ask for.
constexpr uint32_t kMaxDecodeThreads = 64;
// Without a setting the board decodes on the host's cores, at most this many: the decode-thread
// count then changes no more between the machines it commonly runs on.
constexpr uint32_t kDefaultDecodeThreadCap = 8;

// The host's cores, 1 to kDefaultDecodeThreadCap.
uint32_t DefaultDecodeThreads();

// The decode threads a board of this profile uses: KRVN_BOARD_DECODE_THREADS when set (so that
// a test run can force one count on every board it makes, profiles of its own included), else
// the profile's decode_threads, else DefaultDecodeThreads(). Returns 0 with the reason in
// `error` when the environment names no count from 1 to kMaxDecodeThreads.
uint32_t ResolveDecodeThreads(const BoardProfile& profile, std::string* error);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_PROFILE_H_
