// The board's register map: the FPGA and device registers and the device memory that the
// diagnostics and the emulated board both use. Addresses are byte addresses of 32-bit
// registers.
#ifndef KRVN_DEVICELIB_REGISTERS_H_
#define KRVN_DEVICELIB_REGISTERS_H_

#include <cstdint>

namespace krvn::board {

// FPGA registers (DtsFPGARegisterRead / DtsFPGARegisterWr).
inline constexpr uint32_t kFpgaSerialLow = 0x164;   // read-only: serial number, low word
inline constexpr uint32_t kFpgaSerialHigh = 0x168;  // read-only: serial number, high word
inline constexpr uint32_t kFpgaScratch = 0x194;     // writable; does not echo what was written
inline constexpr uint32_t kFpgaVersion = 0xD04;     // read-only: the FPGA version
inline constexpr uint32_t kFpgaNvmStatus = 0xE88;   // read-only: non-volatile memory status
inline constexpr uint32_t kNvmStatusPresent = 0x80000000;
inline constexpr uint32_t kNvmStatusErrors = 0x3;
inline constexpr uint32_t kFpgaNvmFlags = 0x1408;  // read-only: bit 0 set when the memory is good
inline constexpr uint32_t kNvmFlagGood = 0x1;
// The output link of second-generation boards: configured, then enabled, then it reports
// ready in the status register.
inline constexpr uint32_t kFpgaLinkMode = 0x1800;
inline constexpr uint32_t kLinkModeDefault = 0x42000;
inline constexpr uint32_t kFpgaLinkEnable = 0x1804;  // 1 enables, 0 disables
inline constexpr uint32_t kFpgaLinkStatus = 0x1808;  // read-only: bit 0 set when the link is up
inline constexpr uint32_t kLinkStatusReady = 0x1;
inline constexpr uint32_t kFpgaLinkConfig = 0x1C08;
inline constexpr uint32_t kLinkConfigDefault = 3;

// Device registers (DtsDevRegisterRead / DtsDevRegisterWr).
inline constexpr uint32_t kDevControl = 0x0;  // reads back what was written
inline constexpr uint32_t kDevControlTestValue = 3;
inline constexpr uint32_t kDevIdentity = 0x108;  // read-only: 0x00060000 on a healthy board
inline constexpr uint32_t kDevIdentityHealthy = 0x00060000;

// Device memory (DtsDevMemRd / DtsDevMemWr): the 64 KiB block the diagnostics test.
inline constexpr uint32_t kDramTestBlock = 0x254;

}  // namespace krvn::board

#endif  // KRVN_DEVICELIB_REGISTERS_H_
