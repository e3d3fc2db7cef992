// The eight hardware self-tests. Each returns 0 for pass, anything else for fail.
//
// Called by the Diagnostics page's runner on the user-interface thread, with the device
// already open: in mode 1 for the register and memory tests, in mode 0 (decoder firmware
// loaded) for the DMA tests. None of them opens or closes the device.
#ifndef KRVN_UTILITY_HARDWARE_TESTS_H_
#define KRVN_UTILITY_HARDWARE_TESTS_H_

#include <cstddef>
#include <cstdint>

#include "devicelib/frame_checksum.h"
#include "devicelib/krvDIL.h"
#include "platform/windows.h"
#include "utility/device_info.h"

inline constexpr int kFrameCount = 10;
// The frame checksum and the idle frame's: the board's own (devicelib/frame_checksum.h).
using krvn::board::FrameChecksum;
using krvn::board::kIdleFrameChecksum;

int32_t TestVersionCompatibility(const DeviceInfo& info);
int32_t TestControlRegisters();
int32_t TestNonVolatileMemory();
int32_t TestDdrMemory();
int32_t TestInputDma(DtsDeviceHandle handle);
// Writes the checksum of each frame received into frame_crc[0..9].
int32_t TestOutputDma(DtsDeviceHandle handle, uint32_t frame_crc[kFrameCount]);
int32_t TestOutputDmaCrc(const uint32_t frame_crc[kFrameCount]);
int32_t PrepareOutputLink();

#endif  // KRVN_UTILITY_HARDWARE_TESTS_H_
