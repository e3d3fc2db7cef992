// The device information snapshot: versions, identity and board facts, read from an open
// device and turned into the texts the Information page, the log and the tests use.
//
// ReadDeviceFacts is called with the device open in mode 1 (through device_access.h), on the
// user-interface thread.
#ifndef KRVN_UTILITY_DEVICE_INFO_H_
#define KRVN_UTILITY_DEVICE_INFO_H_

#include <cstdint>

#include "krvn_version.h"
#include "platform/windows.h"

inline constexpr LPCWSTR kProductVersion = L"" KRVN_VERSION_TEXT;
inline constexpr LPCWSTR kFilterGuidText = L"5B1D7C42-93AE-4F0B-8C61-2E7D40A9F3B8";

struct DeviceTexts {
  WCHAR szProductVersion[20];
  WCHAR szDriverVersion[20];
  WCHAR szLibraryVersion[20];
  WCHAR szFirmwareVersion[20];
  WCHAR szDecoderName[20];
  WCHAR szBoardType[20];
  WCHAR szRevisionId[20];
  WCHAR szSerialNumber[40];
};

struct DeviceNumbers {
  uint32_t dwDeviceId;
  uint32_t dwHwSecond;
  uint32_t dwHwThird;
  uint32_t dwDriverVersion;
  uint32_t dwLibraryVersion;
  uint32_t dwRevision;
  uint32_t dwReg108;
  uint32_t dwSubsystem;
  uint32_t dwFirmwareVersion;
  uint32_t dwFwSecond;
  uint32_t dwFwThird;
};

struct DeviceInfo : DeviceTexts, DeviceNumbers {};

// "%d.%d.%d.%d" of the four bytes, most significant first.
void FormatVersion(uint32_t value, WCHAR* text);
LPCWSTR DecoderName(uint32_t device_id);
LPCWSTR BoardType(uint32_t subsystem);
// Reads every fact of the open device into `info` (fields a failed query leaves alone keep
// their values) and builds the eight texts; the serial number is read while still open.
void ReadDeviceFacts(DeviceInfo* info);

#endif  // KRVN_UTILITY_DEVICE_INFO_H_
