// The device information snapshot: versions, identity and board facts, read from an open
// device and turned into the texts the Information page, the log and the tests use.
//
// ReadDeviceFacts is called with the device open in mode 1 (through device_access.h), on the
// user-interface thread.
#ifndef KRVN_UTILITY_DEVICE_INFO_H_
#define KRVN_UTILITY_DEVICE_INFO_H_

#include "platform/windows.h"

inline constexpr LPCWSTR kProductVersion = L"2.6.0.5";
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
  DWORD dwDeviceId;
  DWORD dwHwSecond;
  DWORD dwHwThird;
  DWORD dwDriverVersion;
  DWORD dwLibraryVersion;
  DWORD dwRevision;
  DWORD dwReg108;
  DWORD dwSubsystem;
  DWORD dwFirmwareVersion;
  DWORD dwFwSecond;
  DWORD dwFwThird;
};

struct DeviceInfo : DeviceTexts, DeviceNumbers {};

// "%d.%d.%d.%d" of the four bytes, most significant first.
void FormatVersion(DWORD value, WCHAR* text);
LPCWSTR DecoderName(DWORD device_id);
LPCWSTR BoardType(DWORD subsystem);
// Reads every fact of the open device into `info` (fields a failed query leaves alone keep
// their values) and builds the eight texts; the serial number is read while still open.
void ReadDeviceFacts(DeviceInfo* info);

#endif  // KRVN_UTILITY_DEVICE_INFO_H_
