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
  // fail.<Function> = s1, s2, ...
  std::map<std::string, std::vector<int32_t>> fail_scripts;
};

// Parses profile text over the built-in defaults. On a bad line returns false with
// "line N: reason" in `error`.
bool ParseProfile(const std::string& text, BoardProfile* profile, std::string* error);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_PROFILE_H_
