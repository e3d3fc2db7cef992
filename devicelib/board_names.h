// The names the product shows for a board: its decoder name from the device id that
// DtsGetHwType gives, and its hardware type from the PCI subsystem word (configuration space
// offset 0x2C). The diagnostics utility and the decoder's property page show the same names.
#ifndef KRVN_DEVICELIB_BOARD_NAMES_H_
#define KRVN_DEVICELIB_BOARD_NAMES_H_

#include <cstdint>

namespace krvn::board {

inline constexpr uint32_t kDeviceIdFirstGeneration = 0x0A31;   // "KRVN 582114"
inline constexpr uint32_t kDeviceIdSecondGeneration = 0x0A33;  // "KRVN 582116"

inline const wchar_t* DecoderNameOf(uint32_t device_id) {
  if (device_id == kDeviceIdFirstGeneration) return L"KRVN 582114";
  if (device_id == kDeviceIdSecondGeneration) return L"KRVN 582116";
  return L"Unknown";
}

inline const wchar_t* BoardTypeOf(uint32_t subsystem) {
  switch (subsystem >> 16) {
    case 0x0A31:
    case 0x0A33:
      return L"PCIe x1 (R4M/VOL)";
    case 0x2A31:
    case 0x2A33:
      return L"PCIe Mini Card";
    case 0x4A31:
    case 0x4A33:
      return L"PCIe x1";
    case 0x8A31:
    case 0x8A33:
      return L"ExpressCard";
    case 0xFA31:
    case 0xFA33:
      return L"PCIe x1 (FPGA)";
    default:
      return L"Unknown";
  }
}

// A version word as the product shows it, "major.minor.revision.build", each byte in decimal;
// `text` holds at least 16 characters.
inline void FormatVersion(uint32_t value, wchar_t* text) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (value >> shift) & 0xFF;
    if (byte >= 100) *text++ = static_cast<wchar_t>(L'0' + byte / 100);
    if (byte >= 10) *text++ = static_cast<wchar_t>(L'0' + byte / 10 % 10);
    *text++ = static_cast<wchar_t>(L'0' + byte % 10);
    if (shift != 0) *text++ = L'.';
  }
  *text = 0;
}

}  // namespace krvn::board

#endif  // KRVN_DEVICELIB_BOARD_NAMES_H_
