/*
 * Gathers version, identity and board numbers from the open device and formats them as fixed-size
 * texts. ReadDeviceFacts asks for the hardware type first, since the device id picks the source of
 * the revision and whether a serial number is read. Failed queries are not reported, so a caller
 * should pass a zeroed DeviceInfo to have unread numbers shown as zeros.
 */
#include "utility/device_info.h"

#include "devicelib/board_names.h"
#include "devicelib/krvDIL.h"
#include "devicelib/registers.h"
#include "utility/device_access.h"

void FormatVersion(uint32_t value, WCHAR* text) { krvn::board::FormatVersion(value, text); }

LPCWSTR DecoderName(uint32_t device_id) { return krvn::board::DecoderNameOf(device_id); }

LPCWSTR BoardType(uint32_t subsystem) { return krvn::board::BoardTypeOf(subsystem); }

namespace {

// The version query: each step ends it on failure, leaving the later fields as they were.
void QueryVersions(DeviceInfo* info) {
  if (DtsGetVersion(g_hDevice, &info->dwDriverVersion, &info->dwLibraryVersion) != 0) return;
  uint32_t value = 0;
  if (info->dwDeviceId == kDeviceIdSecondGeneration) {
    if (DtsReadPciConfigSpace(g_hDevice, 8, &value, 4) != 0) return;
    // The register at offset 8 has the revision in its low byte and the class code above it, so
    // only that byte is kept.
    info->dwRevision = value & 0xFF;
  } else {
    if (DtsFPGARegisterRead(g_hDevice, krvn::board::kFpgaVersion, &value) != 0) return;
    info->dwRevision = value;
  }
  if (DtsReadPciConfigSpace(g_hDevice, 0x2C, &info->dwSubsystem, 4) != 0) return;
  DtsDevRegisterRead(g_hDevice, krvn::board::kDevIdentity, &info->dwReg108);
}

}  // namespace

void ReadDeviceFacts(DeviceInfo* info) {
  QueryHardwareType(&info->dwDeviceId, &info->dwHwSecond, &info->dwHwThird);
  QueryVersions(info);
  uint32_t a = 0, b = 0, c = 0;
  if (DtsGetFWVersion(g_hDevice, &a, &b, &c, nullptr, 0) == 0) {
    // The leading 2 is added here: 0x00020C05 becomes 0x02020C05, shown as 2.2.12.5.
    info->dwFirmwareVersion = a | 0x02000000;
    info->dwFwSecond = b;
    info->dwFwThird = c;
  }

  lstrcpyW(info->szProductVersion, kProductVersion);
  FormatVersion(info->dwDriverVersion, info->szDriverVersion);
  FormatVersion(info->dwLibraryVersion, info->szLibraryVersion);
  FormatVersion(info->dwFirmwareVersion, info->szFirmwareVersion);
  lstrcpyW(info->szDecoderName, DecoderName(info->dwDeviceId));
  lstrcpyW(info->szBoardType, BoardType(info->dwSubsystem));
  wsprintfW(info->szRevisionId, L"0x%08X", info->dwRevision);
  if (info->dwDeviceId == kDeviceIdSecondGeneration) {
    uint32_t low = 0, high = 0;
    // Both halves must be read; one failure gives the all-zero text rather than half a number.
    if (FpgaRead(krvn::board::kFpgaSerialLow, &low) == 0 &&
        FpgaRead(krvn::board::kFpgaSerialHigh, &high) == 0) {
      wsprintfW(info->szSerialNumber, L"0x%08X %08X", high, low);
    } else {
      lstrcpyW(info->szSerialNumber, L"0x00000000 00000000");
    }
  } else {
    lstrcpyW(info->szSerialNumber, L"N/A");
  }
}
