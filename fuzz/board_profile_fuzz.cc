// The emulated board's profile parser: arbitrary text as a KRVN_BOARD file over the built-in
// profile. A bad line is refused with "line N: reason" (N a line of the text) and leaves the
// profile as it was; a good text gives a profile whose fault scripts name library functions
// with statuses of 0 or more, and parsing the same text again changes nothing further.
#include <string>

#include "emulator/profile.h"
#include "fuzz/fuzz_support.h"

namespace {

using krvn::emu::BoardProfile;

bool Same(const BoardProfile& a, const BoardProfile& b) {
  return a.device_id == b.device_id && a.subsystem == b.subsystem &&
         a.pci_revision == b.pci_revision && a.fpga_version == b.fpga_version &&
         a.serial == b.serial && a.reg108 == b.reg108 && a.driver_version == b.driver_version &&
         a.library_version == b.library_version && a.firmware_version == b.firmware_version &&
         a.firmware_fails == b.firmware_fails && a.supports_422 == b.supports_422 &&
         a.config_word == b.config_word && a.nvm_status == b.nvm_status &&
         a.nvm_flags == b.nvm_flags && a.link_ready == b.link_ready &&
         a.dram_fault == b.dram_fault && a.idle_frame_ok == b.idle_frame_ok &&
         a.input_buffer == b.input_buffer && a.fail_scripts == b.fail_scripts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const BoardProfile defaults;
  BoardProfile profile;
  std::string error;
  if (!krvn::emu::ParseProfile(text, &profile, &error)) {
    KRVN_FUZZ_CHECK(Same(profile, defaults));
    KRVN_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    const unsigned long line = std::stoul(error.substr(5));
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    KRVN_FUZZ_CHECK(line >= 1 && line <= lines);
    return 0;
  }
  KRVN_FUZZ_CHECK(profile.pci_revision <= 255);
  KRVN_FUZZ_CHECK(profile.dram_fault >= -1 && profile.dram_fault <= 0x0FFFFFFF);
  KRVN_FUZZ_CHECK(profile.input_buffer >= 4096 && profile.input_buffer <= (64u << 20));
  for (const auto& [function, statuses] : profile.fail_scripts) {
    KRVN_FUZZ_CHECK(function.rfind("Dts", 0) == 0);
    KRVN_FUZZ_CHECK(!statuses.empty());
    for (int32_t status : statuses) KRVN_FUZZ_CHECK(status >= 0);
  }
  BoardProfile again = profile;
  std::string ignored;
  KRVN_FUZZ_CHECK(krvn::emu::ParseProfile(text, &again, &ignored));
  KRVN_FUZZ_CHECK(Same(again, profile));
  return 0;
}
