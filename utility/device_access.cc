/*
 * Holds the one board handle and the identity numbers read at open, and puts register and memory
 * accesses behind the FPGA version check. OpenDevice fills the globals, and the check reads
 * g_dwDeviceId to decide whether the version register matters, so an access needs a successful
 * open first. A refused access leaves the caller's output as it was.
 */
#include "utility/device_access.h"

#include <cstring>
#include <new>

#include "devicelib/registers.h"

DtsDeviceHandle g_hDevice = 0;
uint32_t g_dwDeviceId = 0;
uint32_t g_dwHwSecond = 0;
uint32_t g_dwHwThird = 0;

// An open while a handle is held is refused and changes neither the held handle nor *handle. When
// the library's open or the identity query fails, *handle is set to 0 and nothing stays open.
int32_t OpenDevice(uint32_t mode, DtsDeviceHandle* handle) {
  if (g_hDevice != 0) return kStatusOwnFailure;
  int32_t status = DtsDeviceOpen(&g_hDevice, mode);
  if (status != 0) {
    if (g_hDevice != 0) DtsDeviceClose(g_hDevice);
    g_hDevice = 0;
    if (handle != nullptr) *handle = 0;
    return status;
  }
  if (handle != nullptr) *handle = g_hDevice;
  status = DtsGetHwType(g_hDevice, &g_dwDeviceId, &g_dwHwSecond, &g_dwHwThird);
  if (status != 0) {
    DtsDeviceClose(g_hDevice);
    g_hDevice = 0;
    if (handle != nullptr) *handle = 0;
  }
  return status;
}

void CloseDevice() {
  if (g_hDevice == 0) return;
  DtsDeviceClose(g_hDevice);
  g_hDevice = 0;
}

// The globals change only when the query succeeds. The result is then the version check's, so
// kStatusGateRefused can come back with all three outputs filled.
int32_t QueryHardwareType(uint32_t* id, uint32_t* second, uint32_t* third) {
  const int32_t status = DtsGetHwType(g_hDevice, id, second, third);
  if (status != 0) return status;
  g_dwDeviceId = *id;
  g_dwHwSecond = *second;
  g_dwHwThird = *third;
  return CheckFpgaVersion();
}

int32_t CheckFpgaVersion() {
  if (g_dwDeviceId == kDeviceIdSecondGeneration) return 0;
  uint32_t version = 0;
  if (DtsFPGARegisterRead(g_hDevice, krvn::board::kFpgaVersion, &version) != 0)
    return kStatusGateRefused;
  // The top 12 bits are compared: 0x2E9FFFFF gives 0x2E9 and is refused, 0x2EA00000 gives 0x2EA
  // and passes.
  return (version >> 20) < kMinimumFpgaVersion ? kStatusGateRefused : 0;
}

int32_t FpgaRead(uint32_t address, uint32_t* value) {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  *value = 0;
  return DtsFPGARegisterRead(g_hDevice, address & ~3u, value);
}

int32_t FpgaWrite(uint32_t address, uint32_t value) {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  return DtsFPGARegisterWr(g_hDevice, address & ~3u, value);
}

int32_t DevRegRead(uint32_t* value) {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  *value = 0;
  return DtsDevRegisterRead(g_hDevice, krvn::board::kDevControl, value);
}

int32_t DevRegWrite() {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  return DtsDevRegisterWr(g_hDevice, krvn::board::kDevControl, krvn::board::kDevControlTestValue);
}

int32_t InitDeviceMemory() {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  DtsSoftReset(g_hDevice);  // the DRAM set-up that follows reports what matters
  return DtsInitDRAM(g_hDevice, 0, 0, 0);
}

int32_t DevMemWrite(uint32_t address, uint32_t value) {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  return DtsDevMemWr(g_hDevice, &value, 4, address & ~3u);
}

int32_t DevMemRead64K(BYTE* buffer) {
  if (CheckFpgaVersion() != 0) return kStatusGateRefused;
  constexpr uint32_t kSize = 65536;
  BYTE* scratch = new (std::nothrow) BYTE[kSize];
  if (scratch == nullptr) return kStatusOwnFailure;
  std::memset(scratch, 0, kSize);
  const int32_t status = DtsDevMemRd(g_hDevice, scratch, kSize, krvn::board::kDramTestBlock);
  // Copying only on success keeps a failed or partial read out of the caller's buffer.
  if (status == 0) std::memcpy(buffer, scratch, kSize);
  delete[] scratch;
  return status;
}
