// Writes decoded pictures to files: YUV4MPEG2 (planar 4:2:0 or 4:2:2, fields woven back into
// frames) or raw (each sample's pixels as delivered, without line padding).
#ifndef KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_
#define KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace krvn::tools {

enum class PixelFormat { kNV12, kYV12, kYUY2, kUYVY };

// Layout of the samples: `width` x `height` pixels per sample (a field's height when each
// sample carries one field), `stride` pixels from one luma line to the next. The decoder lays
// out a 4:2:0 sample of H lines with (H + 1) / 2 chroma lines; YV12's U plane follows the
// (H + 1) / 2 lines of its V plane.
struct SampleLayout {
  PixelFormat format = PixelFormat::kNV12;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// Bytes one sample of this layout takes; 0 for a layout that makes no sense.
size_t SampleBytes(const SampleLayout& layout);

// PictureWriter: owned and called by one renderer thread at a time (the sink's Receive); no
// lock of its own. Fields marked first and second are paired into one frame for YUV4MPEG2,
// the top field on the even lines, in the field order of their picture (SetTopFieldFirst
// before each first field: the order belongs to each picture).
// A file holds pictures of one size and one field order only: the YUV4MPEG2 header is written
// with the first frame, so the layout, interlacing and field order of that frame decide it,
// and a frame that needs another header (or, raw, a sample of another size) starts the next
// file. Each file's header gives its own pictures' frame rate. Pictures that cannot be written
// are counted by reason.
class PictureWriter {
 public:
  enum class Container { kY4m, kRaw };
  // kWoven: a frame of both fields of an interlaced picture, the top field on the even lines,
  // in the order SetTopFieldFirst last gave.
  enum class Field { kFrame, kFirst, kSecond, kWoven };
  // Opens file `index` of the output (0 the first); null when it cannot be created (whoever
  // opens it keeps the reason).
  using FileSource = std::function<FILE*(int index)>;
  // A run of bytes to write, from the sample itself or from the writer's own planes.
  struct Piece {
    const uint8_t* data;
    size_t size;
  };
  // Writes the pieces to `file` in their order, after what the stream holds already (one
  // system call for many pieces where the file allows it); false when a write failed. The
  // pieces point into the sample being written: they are valid during the call only. Without
  // one, each piece goes through the stream.
  using GatherWrite = std::function<bool(FILE* file, const Piece* pieces, size_t count)>;

  void Start(Container container, FileSource files);
  void SetGatherWrite(GatherWrite gather) { gather_ = std::move(gather); }
  // The stream's frame rate, as its source tells it.
  void SetFrameRate(int num, int den) { rateNum_ = num, rateDen_ = den; }
  // The frame rate the decoder's current output type gives (0 when it gives none). A file
  // takes it where the stream's rate is a standard one, which the decoder tells exactly, and
  // otherwise once it has changed from what it was when the first file started: the pictures
  // after a format change may have a rate of their own.
  void SetTypeFrameRate(int num, int den) { typeNum_ = num, typeDen_ = den; }
  // Picture aspect ratio of the whole frame (display width : height) of the first file; the
  // files after a size change have no aspect ratio: the stream's new one is not known here.
  void SetPictureAspect(int x, int y) { aspectX_ = x, aspectY_ = y; }
  // The field order of the picture whose fields come next.
  void SetTopFieldFirst(bool tff) { topFieldFirst_ = tff; }

  // Whatever keeps a sample's memory valid while the writer holds it (a reference on the
  // sample); dropping it gives the sample back.
  using Keep = std::shared_ptr<const void>;

  // One sample; false when it was not written (see the counters). A first field given with
  // `keep` is not copied: the writer holds `keep`, and the field's lines go to the file from
  // `data` with its second field's. It lets go of it once the pair is written, or as soon as
  // the pair can no longer complete (another first field, a frame, Finish), or at ReleaseHeld.
  // Without `keep` the first field is copied at once: `data` is valid during the call only.
  bool Write(const SampleLayout& layout, const uint8_t* data, size_t size, Field field,
             Keep keep = nullptr);
  // Gives back the first field held for its second: its lines are copied into the frame, so
  // that whatever comes next is written and counted as if it had come without `keep`. For the
  // sample's owner when the sample must go back (flush, stop, a new type, disconnection).
  void ReleaseHeld();
  // Ends the output: a first field still waiting for its second is counted as unpaired (and
  // given back). False when a write failed. The files stay open: their owner closes them.
  bool Finish();

  int64_t Frames() const { return frames_; }  // frames (raw: samples) written
  int Files() const { return files_; }        // files started
  bool Failed() const { return failed_; }     // a file could not be created or written
  // Pictures lost, by reason: fields without their partner, samples shorter than their
  // layout says, and pictures not written because a file failed.
  int64_t Unpaired() const { return unpaired_; }
  int64_t Short() const { return short_; }
  int64_t Unwritten() const { return unwritten_; }
  int64_t Lost() const { return unpaired_ + short_ + unwritten_; }

 private:
  struct Shape {  // what one file holds
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::kNV12;
    bool interlaced = false;
    bool topFieldFirst = true;  // interlaced only
    bool operator==(const Shape&) const = default;
  };
  bool WriteRaw(const SampleLayout& layout, const uint8_t* data);
  // Adds `lines` lines of `bytes` bytes, `stride` apart, to the pieces of the next write.
  void AddLines(const uint8_t* src, size_t stride, size_t bytes, int lines);
  void AddPiece(const uint8_t* data, size_t size);
  bool WritePieces(FILE* file);
  bool WriteFrame(const SampleLayout& layout, const uint8_t* data, bool interlaced = false);
  static int ChromaRows(int frameHeight, const SampleLayout& layout);
  // Room in the frame planes for `lines` luma lines of `width` and `chromaRows` chroma lines.
  void Reserve(int width, int lines, int chromaRows);
  void Place(const SampleLayout& layout, const uint8_t* data, int first, int step, int chromaRows,
             bool luma);
  // The waiting first field into the frame planes (its luma too with `luma`).
  void PlaceFirst(const uint8_t* data, int chromaRows, bool luma);
  // The frame of the waiting first field and this second one; `first` is the first field's
  // sample while it is held, null once it is in the frame planes.
  bool WriteFieldPair(const SampleLayout& layout, const uint8_t* data, int height, bool tff,
                      const uint8_t* first);
  // Lets go of the held first field, its pair written or lost.
  void DropHeld() { held_.reset(), heldData_ = nullptr; }
  // The frame planes' U and V lines of a frame `width` pixels wide.
  void AddFrameChroma(int width, int chromaRows);
  // Writes the pieces to the file for pictures of this shape; counts the frame or the loss.
  bool Emit(const Shape& shape);
  // The file for pictures of this shape: the current one, or the next after a change.
  FILE* FileFor(const Shape& shape);
  bool WriteHeader(FILE* file, const Shape& shape);

  Container container_ = Container::kY4m;
  FileSource source_;
  GatherWrite gather_;
  std::vector<Piece> pieces_;  // the write being put together
  FILE* file_ = nullptr;
  Shape shape_;
  int files_ = 0;
  int rateNum_ = 0, rateDen_ = 1;
  int typeNum_ = 0, typeDen_ = 1;
  int firstTypeNum_ = 0, firstTypeDen_ = 1;  // the type's rate when the first file started
  int aspectX_ = 0, aspectY_ = 0;
  bool topFieldFirst_ = true;
  bool failed_ = false;
  // The frame being put together where it cannot be written from the samples: luma lines
  // `width` apart, U and V lines `width` / 2 (rounded up) apart. A first field given without a
  // keeper waits here for its second, already in its lines.
  std::vector<uint8_t> y_, u_, v_;
  // A first field given with a keeper waits in its own sample: held_ keeps heldData_ valid.
  Keep held_;
  const uint8_t* heldData_ = nullptr;
  SampleLayout pendingLayout_;
  bool pending_ = false;
  bool pendingTopFirst_ = true;  // the waiting first field's picture's order
  int64_t frames_ = 0;
  int64_t unpaired_ = 0, short_ = 0, unwritten_ = 0;
};

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_PICTURE_WRITER_H_
