// Decode engines: turn the compressed bytes the host sends into pictures in display order.
//
// Only the decoder worker thread calls an engine, so engines need no locking (the pictures'
// pool has its own lock: pictures end on any thread). Another engine
// (a hardware one, a test one) is added by implementing this interface and naming it in
// CreateEngine.
#ifndef KRVN_EMULATOR_ENGINE_H_
#define KRVN_EMULATOR_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace krvn::emu {

// Pixel memory of board pictures, used again and again: a stream runs on as many buffers as
// pictures are alive at once, each allocated (and cleared) once instead of once per picture.
// Any thread may give a buffer back; the pool outlives its engine while pictures still hold it.
class PicturePool {
 public:
  // A buffer of `size` bytes holding whatever its last picture left in it.
  std::vector<uint8_t> Take(size_t size) {
    std::vector<uint8_t> buffer;
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    buffer.resize(size);  // the same size as before, the common case, writes nothing
    return buffer;
  }
  void Give(std::vector<uint8_t>&& buffer) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(buffer));
  }

 private:
  // More than the board's ready list and lent buffers hold at once.
  static constexpr size_t kKeep = 16;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;  // guarded by mu_
};

// Memory of a picture that its decoder wrote in place, in the board's layout, and may still
// read while later pictures refer to it: the board writes into such a picture's lines (its
// marker, its information line) only once the decoder has let go of it.
class PictureMemory {
 public:
  virtual ~PictureMemory() = default;
  virtual uint8_t* Data() = 0;
  virtual bool DecoderReads() const = 0;
  // The decoder keeps its chroma planar, the board Cb and Cr interleaved: interleaves `rows`
  // chroma rows of the decoder's planes (rows first, first + step, ...), `pairs` pairs each,
  // into lines `pitch` bytes apart at `dst`.
  virtual void InterleaveChroma(uint32_t first, uint32_t step, uint32_t rows, uint32_t pairs,
                                uint8_t* dst, size_t pitch) const = 0;
};

// How the engines of this process made their pictures: decoded straight into the board's
// layout, or converted into it from the decoder's own frame.
struct EngineCounts {
  std::atomic<uint64_t> in_place{0}, converted{0};
};
inline EngineCounts& EngineStatistics() {
  static EngineCounts counts;
  return counts;
}

// One decoded picture in NV12: luma planes, then chroma planes, lines `stride` bytes apart. A
// picture has one plane of each kind with the frame's lines in order, or (interlaced pictures
// of the engine) one per field, each field's lines together, so that the board can lend a
// field as it stands. Chroma line r of the frame belongs to field r % 2, as luma line r does.
struct EnginePicture {
  EnginePicture() = default;
  EnginePicture(EnginePicture&&) = default;
  EnginePicture& operator=(EnginePicture&&) = default;
  ~EnginePicture() {
    if (pool) pool->Give(std::move(nv12));
  }

  uint32_t width = 0, height = 0;  // displayed size
  uint32_t reported_height = 0;    // what the board reports (coded 1088 for H.264 1080)
  uint32_t stride = 0;             // even, >= width
  uint32_t lines = 0;              // luma lines of the frame: >= reported_height, even
  uint32_t planes = 1;             // 1 the frame's lines in order, 2 one plane per field
  // Luma lines of room behind each plane's own: the board writes its information line there
  // when it lends the plane itself. A picture decoded in place has the decoder's own lines
  // below the picture there too (what it decodes and reads beyond the picture's lines).
  uint32_t spare_lines = 0;
  // Bytes(...) bytes in the layout above; with `memory`, only the chroma planes, which the
  // decoder does not write in the board's layout, and the luma planes are in `memory`.
  std::vector<uint8_t> nv12;
  std::shared_ptr<PicturePool> pool;      // where nv12 goes back to, or none
  std::unique_ptr<PictureMemory> memory;  // the decoder's memory holding the luma, or none
  // With `memory`: the chroma lines are still only the decoder's planar ones, and `nv12` is
  // empty. The board interleaves them into `nv12` when it first lends them as they stand
  // (FinishChroma); a field or a copy it lays out takes them from the decoder's planes as it
  // goes, and a picture dropped unseen never needs them.
  bool chroma_pending = false;
  bool interlaced = false, top_field_first = true;
  bool damaged = false;  // the decoder concealed errors in it
  int repeat_pict = 0;
  int rate_num = 0, rate_den = 0;  // frames per second as a fraction, 0/0 when unknown
  uint32_t aspect_code = 0;        // 1 square, 2 4:3, 3 16:9, 4 2.21:1, 0 other
  std::vector<uint8_t> captions;   // A53 cc_data triplets

  // Lines of one plane: its luma lines, and its chroma lines (field 0 has the extra one when
  // the frame's chroma lines are odd).
  uint32_t PlaneLines() const { return lines / planes; }
  uint32_t PlaneChromaLines(uint32_t plane) const {
    return (lines / 2 + planes - 1 - plane) / planes;
  }
  static size_t Bytes(uint32_t stride, uint32_t lines, uint32_t planes, uint32_t spare) {
    return size_t{stride} * ((lines / planes + spare) * planes + lines / 2);
  }
  uint8_t* Data() { return memory ? memory->Data() : nv12.data(); }
  // Gives the picture its chroma lines in the board's layout, if they are still pending.
  void FinishChroma() {
    if (!chroma_pending) return;
    const size_t rows = lines / 2;
    nv12 = pool ? pool->Take(size_t{stride} * rows) : std::vector<uint8_t>(size_t{stride} * rows);
    memory->InterleaveChroma(0, 1, uint32_t(rows), (width + 1) / 2, nv12.data(), stride);
    chroma_pending = false;
  }
  // Whether the decoder may still read the picture's lines: they are then not to be written.
  bool DecoderReads() const { return memory && memory->DecoderReads(); }
  uint8_t* PlaneLuma(uint32_t plane) {
    return Data() + size_t{stride} * (PlaneLines() + spare_lines) * plane;
  }
  uint8_t* PlaneChroma(uint32_t plane) {
    uint8_t* chroma =
        memory ? nv12.data() : Data() + size_t{stride} * (PlaneLines() + spare_lines) * planes;
    return chroma + size_t{stride} * (plane == 0 ? 0 : PlaneChromaLines(0));
  }
  const uint8_t* PlaneLuma(uint32_t plane) const {
    return const_cast<EnginePicture*>(this)->PlaneLuma(plane);
  }
  const uint8_t* PlaneChroma(uint32_t plane) const {
    return const_cast<EnginePicture*>(this)->PlaneChroma(plane);
  }
};

// Picture buffers of the board's output memory. The pictures an engine still holds (reference
// and reordered pictures, pictures on its decode threads) and the ready list share them.
constexpr size_t kBoardPictureBuffers = 8;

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
  // Pictures taken in and not given out yet: what the next Drain would return at most.
  virtual size_t Held() const = 0;
};

// The engine of this build for the algorithm, or null when none decodes it (the board then
// takes input and delivers only scripted pictures and idle frames). It decodes on at most
// `threads` threads.
std::unique_ptr<DecodeEngine> CreateEngine(uint32_t algorithm, uint32_t threads);

}  // namespace krvn::emu

#endif  // KRVN_EMULATOR_ENGINE_H_
