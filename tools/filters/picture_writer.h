// Writes decoded pictures to a file: YUV4MPEG2 (planar 4:2:0 or 4:2:2, fields woven back into
// frames) or raw (each sample's pixels as delivered, without line padding).
#ifndef KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_
#define KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace krvn::tools {

enum class PixelFormat { kNV12, kYV12, kYUY2, kUYVY };

// Layout of the samples: `width` x `height` pixels per sample (a field's height when each
// sample carries one field), `stride` pixels from one luma line to the next.
struct SampleLayout {
  PixelFormat format = PixelFormat::kNV12;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Bytes one sample of this layout takes; 0 for a layout that makes no sense.
size_t SampleBytes(const SampleLayout& layout);

// PictureWriter: owned and called by one renderer thread at a time (the sink's Receive); no
// lock of its own. Fields marked first and second are paired into one frame for YUV4MPEG2; a
// field without its partner is counted as dropped. The YUV4MPEG2 header is written with the
// first frame, so the layout (and interlacing) of that frame decides it.
class PictureWriter {
 public:
  enum class Container { kY4m, kRaw };
  enum class Field { kFrame, kFirst, kSecond };

  // Opens `path` for writing; false with `error` filled when it cannot be created.
  bool Open(const std::string& path, Container container, std::string* error);
  void SetFrameRate(int num, int den) { rateNum_ = num, rateDen_ = den; }
  // Picture aspect ratio of the whole frame (display width : height).
  void SetPictureAspect(int x, int y) { aspectX_ = x, aspectY_ = y; }
  void SetTopFieldFirst(bool tff) { topFieldFirst_ = tff; }

  // One sample; false when it could not be written (short data, bad layout, write error).
  bool Write(const SampleLayout& layout, const uint8_t* data, size_t size, Field field);
  // Closes the file; false on a write error.
  bool Close();

  int64_t Frames() const { return frames_; }
  int64_t Dropped() const { return dropped_; }

 private:
  bool WriteFrame(const SampleLayout& layout, const uint8_t* first, const uint8_t* second,
                  bool interlaced);
  bool WriteHeader(int width, int height, bool chroma422, bool interlaced);

  FILE* file_ = nullptr;
  Container container_ = Container::kY4m;
  bool headerWritten_ = false;
  int rateNum_ = 0, rateDen_ = 1;
  int aspectX_ = 0, aspectY_ = 0;
  bool topFieldFirst_ = true;
  bool failed_ = false;
  std::vector<uint8_t> pendingField_;  // a first field waiting for its second
  SampleLayout pendingLayout_;
  std::vector<uint8_t> frame_;
  int64_t frames_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_
