// The device-access layer: the one process-wide device handle and the gated register and
// memory operations every page reaches the board through.
//
// Called on the user-interface thread only. Every caller opens with OpenDevice, works, and
// closes with CloseDevice before it returns, so at most one handle is open at any time. Status
// values: 0 success, 1 board in use, 9 refused by the FPGA version gate (no library call made
// for the access), -1 our own failure, anything else the library's status.
#ifndef KRVN_UTILITY_DEVICE_ACCESS_H_
#define KRVN_UTILITY_DEVICE_ACCESS_H_

#include <cstdint>

#include "devicelib/board_names.h"
#include "devicelib/krvDIL.h"
#include "platform/windows.h"

using krvn::board::kDeviceIdFirstGeneration;   // "KRVN 582114"
using krvn::board::kDeviceIdSecondGeneration;  // "KRVN 582116"
inline constexpr int32_t kStatusInUse = 1;
inline constexpr int32_t kStatusGateRefused = 9;
inline constexpr int32_t kStatusOwnFailure = -1;
// Device modes of OpenDevice.
inline constexpr uint32_t kModeDecoder = 0;
inline constexpr uint32_t kModeRegisters = 1;
inline constexpr uint32_t kModeMonitor = 2;
// First FPGA version (top 12 bits of register 0xD04) that first-generation boards need.
inline constexpr uint32_t kMinimumFpgaVersion = 0x2EA;

extern DtsDeviceHandle g_hDevice;
extern uint32_t g_dwDeviceId;
extern uint32_t g_dwHwSecond;
extern uint32_t g_dwHwThird;

int32_t OpenDevice(uint32_t mode, DtsDeviceHandle* handle);
void CloseDevice();
int32_t QueryHardwareType(uint32_t* id, uint32_t* second, uint32_t* third);
int32_t CheckFpgaVersion();
int32_t FpgaRead(uint32_t address, uint32_t* value);
int32_t FpgaWrite(uint32_t address, uint32_t value);
int32_t DevRegRead(uint32_t* value);
int32_t DevRegWrite();
int32_t InitDeviceMemory();
int32_t DevMemWrite(uint32_t address, uint32_t value);
// Reads 65536 bytes from device address 0x254 into `buffer`.
int32_t DevMemRead64K(BYTE* buffer);

#endif  // KRVN_UTILITY_DEVICE_ACCESS_H_
