// Decode engines: turn the compressed bytes the host sends into pictures in display order.
//
// Only the decoder worker thread calls an engine, so engines need no locking. Another engine
// (a hardware one, a test one) is added by implementing this interface and naming it in
// CreateEngine.
#ifndef KRVN_EMULATOR_ENGINE_H_
#define KRVN_EMULATOR_ENGINE_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace krvn::emu {

// One decoded picture, NV12, line stride `stride` for both planes.
struct EnginePicture {
  uint32_t width = 0, height = 0;  // displayed size
  uint32_t reported_height = 0;    // what the board reports (coded 1088 for H.264 1080)
  uint32_t stride = 0;             // even, >= width
  uint32_t lines = 0;              // luma lines stored: >= reported_height
  std::vector<uint8_t> nv12;       // stride*lines luma, then stride*(lines+1)/2 chroma
  bool interlaced = false, top_field_first = true;
  int repeat_pict = 0;
  int rate_num = 0, rate_den = 0;  // frames per second as a fraction, 0/0 when unknown
  uint32_t aspect_code = 0;        // 1 square, 2 4:3, 3 16:9, 4 2.21:1, 0 other
  std::vector<uint8_t> captions;   // A53 cc_data triplets
};

class DecodeEngine {
 public:
  virtual ~DecodeEngine() = default;
  // algorithm: 0 H.264 or MPEG-1 (told apart by the stream), 1 MPEG-2, 4 VC-1.
  virtual bool Open(uint32_t algorithm) = 0;
  virtual void Decode(const uint8_t* data, size_t size, std::vector<EnginePicture>* out) = 0;
  // Returns every picture still held; the engine then accepts new input.
  virtual void Drain(std::vector<EnginePicture>* out) = 0;
  // Forgets all input and pictures held.
  virtual void Reset() = 0;
};

// The engine of this build for the algorithm, or null when none decodes it (the board then
// takes input and delivers only scripted pictures and idle frames).
std::unique_ptr<DecodeEngine> CreateEngine(uint32_t algorithm);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_ENGINE_H_
