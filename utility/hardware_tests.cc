/*
 * Exercises a decoder board through the device library and reduces each check to a status, zero
 * for pass. The version check only compares values collected earlier; the register and memory
 * checks go through calls that take no handle, while the DMA checks start and stop a decoder on
 * the caller's handle. TestOutputDma fills an array of frame checksums that TestOutputDmaCrc
 * judges without touching the board, so the CRC check has to come after it.
 */
#include "utility/hardware_tests.h"

#include <cstring>
#include <new>

#include "devicelib/registers.h"
#include "utility/device_access.h"

namespace {

// Both the size of the memory block checked and of one input transfer. DevMemRead64K is given no
// length, so its buffer depends on this value.
constexpr uint32_t kBlockSize = 65536;

// Opens and starts the hardware decoder the way the filter does, for H.264 in 4:2:0.
int32_t StartDecoder(DtsDeviceHandle handle) {
  int32_t status = DtsOpenDecoder(handle, 0);
  if (status != 0) return status;
  DtsSetVideoParams(handle, DTS_ALGO_H264_MPEG1, 0, 0, 1, 0);
  DtsSet422Mode(handle, 0);
  return DtsStartDecoder(handle);
}

// Undoes StartDecoder in reverse order. The two statuses are dropped, so a caller returns the
// outcome of its own test.
void StopDecoder(DtsDeviceHandle handle) {
  DtsStopDecoder(handle);
  DtsCloseDecoder(handle);
}

}  // namespace

int32_t TestVersionCompatibility(const DeviceInfo& info) {
  // Versions are compared as whole packed numbers, the high digits weighing most: driver
  // 0x0206FFFF falls one short of 0x02070000. A firmware version of 0, left by a failed query,
  // fails too.
  const bool ok = info.dwReg108 == krvn::board::kDevIdentityHealthy &&
                  info.dwDriverVersion >= 0x02070000 && info.dwLibraryVersion >= 0x020B0000 &&
                  info.dwFirmwareVersion >= 0x00020C02;
  return ok ? 0 : -1;
}

int32_t TestControlRegisters() {
  int32_t status = FpgaWrite(krvn::board::kFpgaScratch, 0x5A);
  if (status != 0) return status;
  uint32_t value = 0;
  // Only the read's success counts: the register does not echo what was written.
  if ((status = FpgaRead(krvn::board::kFpgaScratch, &value)) != 0) return status;
  if ((status = DevRegWrite()) != 0) return status;
  if ((status = DevRegRead(&value)) != 0) return status;
  // DevRegRead has replaced the scratch value by now. DevRegWrite takes no argument, so the
  // expected value is the board's shared constant.
  return value == krvn::board::kDevControlTestValue ? 0 : -1;
}

int32_t TestNonVolatileMemory() {
  uint32_t status_word = 0;
  if (FpgaRead(krvn::board::kFpgaNvmStatus, &status_word) != 0) return -1;
  // The present bit must be set and every error bit clear: status 0x80000000 passes this step,
  // 0x80000001 and 0 do not.
  if ((status_word & krvn::board::kNvmStatusPresent) == 0 ||
      (status_word & krvn::board::kNvmStatusErrors) != 0) {
    return -1;
  }
  uint32_t flags = 0;
  if (FpgaRead(krvn::board::kFpgaNvmFlags, &flags) != 0) return -1;
  return (flags & krvn::board::kNvmFlagGood) ? 0 : -1;
}

int32_t TestDdrMemory() {
  int32_t status = InitDeviceMemory();
  if (status != 0) return status;
  // The writes round the block + 2 + offset down to the block + offset: word n holds 4n.
  for (uint32_t offset = 0; offset < kBlockSize; offset += 4) {
    if ((status = DevMemWrite(krvn::board::kDramTestBlock + 2 + offset, offset)) != 0)
      return status;
  }
  BYTE* buffer = new (std::nothrow) BYTE[kBlockSize];
  if (buffer == nullptr) return -1;
  std::memset(buffer, 0, kBlockSize);
  status = DevMemRead64K(buffer);
  if (status == 0) {
    for (uint32_t offset = 0; offset < kBlockSize; offset += 4) {
      // Joins four bytes, lowest first: at offset 0x1234 the bytes 34 12 00 00 give 0x1234. The
      // cast keeps a high top byte from being shifted into the sign bit of an int.
      const uint32_t word = buffer[offset] | (buffer[offset + 1] << 8) |
                            (buffer[offset + 2] << 16) |
                            (static_cast<uint32_t>(buffer[offset + 3]) << 24);
      if (word != offset) {
        status = -1;
        break;
      }
    }
  }
  delete[] buffer;
  return status;
}

int32_t TestInputDma(DtsDeviceHandle handle) {
  BYTE* buffer = new (std::nothrow) BYTE[kBlockSize];
  if (buffer == nullptr) return -1;
  std::memset(buffer, 0x55, kBlockSize);
  int32_t status = StartDecoder(handle);
  if (status != 0) {
    delete[] buffer;
    return status;
  }
  bool accepted = true;
  for (int send = 0; send < 16 && accepted; ++send) {
    status = DtsProcInput(handle, buffer, kBlockSize, 0, 0, 0);
    // Only a busy status is retried, up to 1000 times with 10 ms between, so one send may take ten
    // seconds or more. A board still busy after that counts as a refusal and ends the outer loop.
    for (int retry = 0; status == DTS_STS_BUSY && retry < 1000; ++retry) {
      Sleep(10);
      status = DtsProcInput(handle, buffer, kBlockSize, 0, 0, 0);
    }
    accepted = status == 0;
  }
  StopDecoder(handle);
  delete[] buffer;
  return accepted ? 0 : -1;
}

int32_t TestOutputDma(DtsDeviceHandle handle, uint32_t frame_crc[kFrameCount]) {
  ProcOutRecord record;
  std::memset(&record, 0, sizeof record);
  int32_t status = StartDecoder(handle);
  if (status != 0) return status;
  if (g_dwDeviceId == kDeviceIdSecondGeneration) PrepareOutputLink();
  DtsStartCaptureImmidiate(handle, 0);
  for (int frame = 0; frame < kFrameCount; ++frame) {
    status = DtsProcOutputNoCopy(handle, 5000, &record);
    // Checksums of earlier frames stay in frame_crc and later entries are left untouched, so the
    // caller should set the array beforehand.
    if (status != 0) {
      StopDecoder(handle);
      return status;
    }
    // Lengths come from the device: a frame larger than the address space can hold, or a
    // missing plane, fails the test instead of being read.
    const uint64_t luma = 4ull * record.luma_length;
    const uint64_t chroma = 4ull * record.chroma_length;
    // The lengths count 4-byte units and are widened before multiplying: 0x40000000 units would
    // wrap to 0 bytes in 32 bits. The sum of two such products cannot overflow 64 bits.
    if ((luma != 0 && record.luma == nullptr) || (chroma != 0 && record.chroma == nullptr) ||
        luma + chroma > 0x7FFFFFFFull) {
      StopDecoder(handle);
      return -1;
    }
    // The extra byte keeps the allocation from being empty when both planes are; it stays out of
    // the checksum.
    BYTE* copy = new (std::nothrow) BYTE[luma + chroma + 1];
    if (copy == nullptr) {
      StopDecoder(handle);
      return -1;
    }
    std::memset(copy, 0, luma + chroma);
    if (luma != 0) std::memcpy(copy, record.luma, luma);
    if (chroma != 0) std::memcpy(copy + luma, record.chroma, chroma);
    frame_crc[frame] = FrameChecksum(copy, luma + chroma);
    delete[] copy;
    DtsReleaseOutputBuffs(handle, nullptr, 0);
  }
  StopDecoder(handle);
  return 0;
}

int32_t TestOutputDmaCrc(const uint32_t frame_crc[kFrameCount]) {
  for (int frame = 0; frame < kFrameCount; ++frame) {
    if (frame_crc[frame] != kIdleFrameChecksum) return -1;
  }
  return 0;
}

int32_t PrepareOutputLink() {
  using namespace krvn::board;
  FpgaWrite(kFpgaLinkConfig, kLinkConfigDefault);
  // The link mode is written while the enable register holds 0, and the link is switched on only
  // afterwards.
  FpgaWrite(kFpgaLinkEnable, 0);
  FpgaWrite(kFpgaLinkMode, kLinkModeDefault);
  FpgaWrite(kFpgaLinkEnable, 1);
  for (int poll = 0; poll < 100; ++poll) {
    uint32_t value = 0;
    // A failed read counts as not ready yet and is polled again. A hundred polls 2 ms apart give
    // the link about 200 ms at least.
    if (FpgaRead(kFpgaLinkStatus, &value) == 0 && (value & kLinkStatusReady)) return 0;
    Sleep(2);
  }
  return -1;
}
