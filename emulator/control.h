// Control surface of the emulated board for tests in the same process.
//
// Tests call these functions from their own thread, beside the Dts functions; every function
// takes the board lock itself, so they may be called at any time. A profile loaded here takes
// the place of the one named by KRVN_BOARD until the next ResetBoard. Scripted pictures go
// through the same copy and no-copy delivery as decoded ones; scripted statuses decide what the
// next calls of a function return, exactly as the `fail.<Function>` keys of a profile do.
#ifndef KRVN_EMULATOR_CONTROL_H_
#define KRVN_EMULATOR_CONTROL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "devicelib/frame_checksum.h"
#include "devicelib/krvDIL.h"

#if defined(_WIN32)
#define KRVN_EMU_API KRVDIL_API
#else
#define KRVN_EMU_API __attribute__((visibility("default")))
#endif

namespace krvn::emu {

// One picture that the board hands out as if it had decoded it.
struct ScriptedPicture {
  // Width, height, picture number, tag, flags, rate and aspect codes as delivered. A picture
  // number of 0 takes the board's next number; the tag likewise.
  PictureInfo info{};
  // 0: a progressive frame, one retrieval. 2: an interlaced frame, two fields (the second with
  // 0x80000). 3: as 2, then the first field once more (a repeated field, field code 3).
  int fields = 0;
  bool top_field_first = true;
  // NV12 pixels, width x height luma then width x height/2 interleaved chroma; empty gives a
  // grey ramp that depends on the picture number.
  std::vector<uint8_t> nv12;
  // Caption triplets (marker, byte 1, byte 2) as they stood in the stream's user data.
  std::vector<uint8_t> captions;
  // Extra result flags OR-ed into every retrieval of this picture.
  uint32_t extra_flags = 0;
  // 1: always announce a format change before this picture, 0: never, -1: when it differs.
  int format_change = -1;
};

struct Counters {
  uint32_t frames_captured, frames_dropped, input_count, input_busy_count, pause_count, interrupts,
      pib_flushes, ready_list, free_list;
  uint64_t input_bytes;
  // What a test waits on instead of sleeping. Retrieval calls (DtsProcOutput,
  // DtsProcOutputNoCopy) now blocked in the board for want of a picture to hand out, or for the
  // time of the next repeat after a drain:
  uint32_t retrievals_waiting;
  // Pictures the board will hand out before it waits: its ready list and the scripted pictures
  // not yet taken.
  uint32_t pictures_pending;
  // Pictures the decode engines of this process made (no reset clears them): decoded
  // straight into the board's layout, or converted into it from the decoder's frame.
  uint64_t pictures_in_place, pictures_converted;
};

// Loads a profile from text (the format of a KRVN_BOARD file). Returns false and fills `error`
// with "line N: ..." when a line is bad; the board then refuses to open.
KRVN_EMU_API bool LoadProfile(const std::string& text, std::string* error = nullptr);
// Forgets every open handle, decoder, register, DRAM content, script and journal line and goes
// back to the profile named by KRVN_BOARD, or the built-in healthy board.
KRVN_EMU_API void ResetBoard();
// Appends statuses that the next calls of `function` (a Dts name) return before it behaves
// normally again. A scripted 0 means one normal call.
KRVN_EMU_API void QueueStatuses(const std::string& function, const std::vector<int32_t>& statuses);
KRVN_EMU_API void QueuePicture(const ScriptedPicture& picture);
// The lines `Name(arg, ...) = status` of every call since the last reset, oldest first.
KRVN_EMU_API std::vector<std::string> Journal();
KRVN_EMU_API void ClearJournal();
KRVN_EMU_API uint32_t FpgaRegister(uint32_t address);
KRVN_EMU_API uint32_t DeviceRegister(uint32_t address);
KRVN_EMU_API uint32_t DramWord(uint32_t address);
KRVN_EMU_API Counters ReadCounters();
// The checksum the board's idle frame must have on a healthy board.
constexpr uint32_t kIdleFrameCrc = board::kIdleFrameChecksum;
// The frame checksum used by the utility: reflected CRC-32 table, register from 0, no final xor.
KRVN_EMU_API uint32_t FrameChecksum(const uint8_t* data, size_t size, uint32_t crc = 0);

// The process is stopping: every call it has waiting on a board server (client mode) ends within
// a tenth of a second with DTS_STS_DEVICE_FAILURE, and so does every later one (an open with
// DTS_STS_NO_DEVICE), whether the server answers or not. Any thread, or a signal handler, may
// call it; the board in process is not affected.
KRVN_EMU_API void StopServerCalls();

}  // namespace krvn::emu

// StopServerCalls for a host that finds it at run time in whatever device library is loaded
// (a board maker's library has none, and needs none).
extern "C" KRVN_EMU_API void KrvnStopServerCalls(void);

#endif  // KRVN_EMULATOR_CONTROL_H_
