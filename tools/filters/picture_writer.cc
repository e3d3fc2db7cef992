#include "tools/filters/picture_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "filter/output/field_weave.h"
#include "tools/filters/plane_ops.h"

namespace krvn::tools {

namespace {

bool Is422(PixelFormat format) {
  return format == PixelFormat::kYUY2 || format == PixelFormat::kUYVY;
}

int ChromaWidth(int width) { return (width + 1) / 2; }

// Where the planes of one sample are, as the decoder lays them out.
struct SampleView {
  const SampleLayout& l;
  const uint8_t* data;

  size_t LumaBytes() const { return size_t(l.stride) * l.height; }
  // 4:2:0 only: a picture of an odd number of lines has the chroma line of its last line too,
  // and a field the chroma lines it owns (a bottom field short of one repeats its last).
  int ChromaLines() const { return (l.height + 1) / 2; }
  size_t LineBytes() const { return Is422(l.format) ? 2 * size_t(l.stride) : size_t(l.stride); }
  const uint8_t* Chroma() const { return data + LumaBytes(); }  // NV12: interleaved; YV12: V
  const uint8_t* UPlane() const {  // YV12 only: behind the V plane's lines
    return Chroma() + size_t(ChromaLines()) * ChromaStride();
  }
  size_t ChromaStride() const {
    return l.format == PixelFormat::kNV12 ? size_t(l.stride) : size_t(l.stride) / 2;
  }
};

// The frame rates of broadcast and disc video, which the decoder's output type can tell.
bool StandardRate(int num, int den) {
  static constexpr int kRates[][2] = {{24000, 1001}, {24, 1}, {25, 1},       {30000, 1001},
                                      {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
  for (const auto& r : kRates)
    if (int64_t{num} * r[1] == int64_t{den} * r[0]) return true;
  return false;
}

constexpr uint8_t kFrameTag[] = "FRAME\n";

bool WriteAll(FILE* file, const uint8_t* data, size_t bytes) {
  return bytes == 0 || std::fwrite(data, bytes, 1, file) == 1;
}

}  // namespace

size_t SampleBytes(const SampleLayout& l) {
  if (l.width <= 0 || l.height <= 0 || l.stride < l.width) return 0;
  const size_t w = size_t(l.width), h = size_t(l.height), s = size_t(l.stride);
  // Up to the last byte the decoder writes: the last line holds the width's bytes only.
  if (Is422(l.format)) return 2 * s * (h - 1) + 2 * w;
  const size_t chromaLines = (h + 1) / 2;
  if (l.format == PixelFormat::kNV12) return s * h + s * (chromaLines - 1) + w;
  return s * h + (s / 2) * chromaLines + (s / 2) * (chromaLines - 1) + size_t(ChromaWidth(l.width));
}

void PictureWriter::Start(Container container, FileSource files) {
  container_ = container;
  source_ = std::move(files);
}

FILE* PictureWriter::FileFor(const Shape& shape) {
  if (file_ != nullptr && shape == shape_) return file_;
  if (failed_) return nullptr;
  file_ = source_ ? source_(files_) : nullptr;
  if (files_ == 0) firstTypeNum_ = typeNum_, firstTypeDen_ = typeDen_;
  ++files_;
  shape_ = shape;
  if (file_ == nullptr || (container_ == Container::kY4m && !WriteHeader(file_, shape))) {
    failed_ = true;
    file_ = nullptr;
  }
  return file_;
}

bool PictureWriter::Write(const SampleLayout& layout, const uint8_t* data, size_t size, Field field,
                          Keep keep) {
  const size_t bytes = SampleBytes(layout);
  if (data == nullptr || bytes == 0 || size < bytes) {
    ++short_;
    return false;
  }
  if (container_ == Container::kRaw) return WriteRaw(layout, data);
  switch (field) {
    case Field::kFrame:
    case Field::kWoven:
      if (pending_) ++unpaired_, pending_ = false;
      DropHeld();
      return WriteFrame(layout, data, field == Field::kWoven);
    case Field::kFirst:
      if (pending_) ++unpaired_;
      DropHeld();
      pendingTopFirst_ = topFieldFirst_;
      pendingLayout_ = layout;
      pending_ = true;
      if (keep) {
        held_ = std::move(keep);
        heldData_ = data;
      } else {
        PlaceFirst(data, ChromaRows(2 * layout.height + 1, layout), true);
      }
      return true;
    case Field::kSecond: {
      // A held first field goes back once this call is done with its lines, paired or not.
      const Keep firstKeep = std::move(held_);
      const uint8_t* firstData = std::exchange(heldData_, nullptr);
      const SampleLayout& first = pendingLayout_;
      const bool tff = pendingTopFirst_;
      // The top field holds the frame's even lines: as many as the bottom field, or one more.
      const SampleLayout& top = tff ? first : layout;
      const SampleLayout& bottom = tff ? layout : first;
      const bool pair = pending_ && first.format == layout.format && first.width == layout.width &&
                        top.height >= bottom.height && top.height - bottom.height <= 1;
      if (!pair) {
        unpaired_ += pending_ ? 2 : 1;
        pending_ = false;
        return false;
      }
      pending_ = false;
      return WriteFieldPair(layout, data, top.height + bottom.height, tff, firstData);
    }
  }
  return false;
}

void PictureWriter::ReleaseHeld() {
  if (heldData_ == nullptr) return;
  PlaceFirst(heldData_, ChromaRows(2 * pendingLayout_.height + 1, pendingLayout_), true);
  DropHeld();
}

void PictureWriter::AddPiece(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Lines that follow each other in memory (a plane without padding) go as one run.
  if (!pieces_.empty() && pieces_.back().data + pieces_.back().size == data) {
    pieces_.back().size += size;
    return;
  }
  pieces_.push_back({data, size});
}

void PictureWriter::AddLines(const uint8_t* src, size_t stride, size_t bytes, int lines) {
  for (int r = 0; r < lines; ++r) AddPiece(src + size_t(r) * stride, bytes);
}

bool PictureWriter::WritePieces(FILE* file) {
  bool ok = true;
  if (gather_) {
    ok = pieces_.empty() || gather_(file, pieces_.data(), pieces_.size());
  } else {
    for (const Piece& p : pieces_) ok = ok && WriteAll(file, p.data, p.size);
  }
  pieces_.clear();
  return ok;
}

bool PictureWriter::Emit(const Shape& shape) {
  FILE* file = FileFor(shape);
  if (file == nullptr || !WritePieces(file)) {
    if (file != nullptr) failed_ = true;
    pieces_.clear();
    ++unwritten_;
    return false;
  }
  ++frames_;
  return true;
}

// Raw samples lose only their line padding: every line goes to the file from the sample.
bool PictureWriter::WriteRaw(const SampleLayout& layout, const uint8_t* data) {
  const SampleView v{layout, data};
  const size_t w = size_t(layout.width), cw = size_t(ChromaWidth(layout.width));
  pieces_.clear();
  if (Is422(layout.format)) {
    AddLines(data, v.LineBytes(), 2 * w, layout.height);
  } else {
    AddLines(data, v.LineBytes(), w, layout.height);
    if (layout.format == PixelFormat::kNV12) {
      AddLines(v.Chroma(), v.ChromaStride(), w, v.ChromaLines());
    } else {
      AddLines(v.Chroma(), v.ChromaStride(), cw, v.ChromaLines());
      AddLines(v.UPlane(), v.ChromaStride(), cw, v.ChromaLines());
    }
  }
  return Emit({layout.width, layout.height, layout.format, false, false});
}

bool PictureWriter::WriteHeader(FILE* file, const Shape& shape) {
  int ax = 0, ay = 0;
  if (files_ == 1 && aspectX_ > 0 && aspectY_ > 0) {
    // Pixel aspect from the picture aspect: (X / Y) / (width / height).
    int64_t n = int64_t(aspectX_) * shape.height, d = int64_t(aspectY_) * shape.width;
    const int64_t g = std::gcd(n, d);
    ax = int(n / g), ay = int(d / g);
  }
  const char ilace = !shape.interlaced ? 'p' : (shape.topFieldFirst ? 't' : 'b');
  int num = rateNum_ > 0 ? rateNum_ : 25, den = rateNum_ > 0 ? rateDen_ : 1;
  // The decoder's type tells the rate of the pictures it delivers, after a change of format
  // too, where the stream's rate is one it can tell; a rate it cannot (12 fps, say) stays the
  // stream's until the type's rate changes.
  if (typeNum_ > 0 && typeDen_ > 0) {
    const bool changed = int64_t{typeNum_} * firstTypeDen_ != int64_t{firstTypeNum_} * typeDen_;
    if (StandardRate(num, den) || (files_ > 1 && changed)) num = typeNum_, den = typeDen_;
  }
  return std::fprintf(file, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s\n", shape.width, shape.height,
                      num, den, ilace, ax, ay, Is422(shape.format) ? "422" : "420mpeg2") > 0;
}

int PictureWriter::ChromaRows(int frameHeight, const SampleLayout& layout) {
  return Is422(layout.format) ? frameHeight : (frameHeight + 1) / 2;
}

void PictureWriter::Reserve(int width, int lines, int chromaRows) {
  const size_t chroma = size_t(ChromaWidth(width)) * chromaRows;
  if (y_.size() < size_t(width) * lines) y_.resize(size_t(width) * lines);
  if (u_.size() < chroma) u_.resize(chroma), v_.resize(chroma);
}

// Sample line i becomes frame line `first` + `step` * i (without `luma`, the luma lines are
// left out: they go to the file from the sample). A 4:2:0 frame chroma line c of this
// sample's lines (c = `first` + `step` * j, below `chromaRows`) takes the sample's chroma line
// j, or its last one when the sample has fewer (the bottom field of a frame with an odd number
// of chroma lines owns one less). The decoder's lines carry the width's bytes only: with an odd
// width the last chroma pair lacks its second value (NV12 Cr, the packed formats' V), which the
// pair before it stands in for.
void PictureWriter::Place(const SampleLayout& l, const uint8_t* data, int first, int step,
                          int chromaRows, bool luma) {
  const SampleView sv{l, data};
  const int w = l.width, cw = ChromaWidth(w), whole = w / 2;
  const bool odd = w % 2 != 0;
  uint8_t* y = y_.data() + size_t(first) * w;
  uint8_t* u = u_.data() + size_t(first) * cw;
  uint8_t* v = v_.data() + size_t(first) * cw;
  const size_t ys = size_t(step) * w, cs = size_t(step) * cw;
  // The last pair of an odd width: U as it stands, V from the pair before (U when none).
  auto finishPair = [&](const uint8_t* lastU, uint8_t* du, uint8_t* dv) {
    du[cw - 1] = *lastU;
    dv[cw - 1] = cw > 1 ? dv[cw - 2] : du[cw - 1];
  };
  if (Is422(l.format)) {
    const bool yuy2 = l.format == PixelFormat::kYUY2;
    planes::UnpackPacked(yuy2, data, sv.LineBytes(), y, ys, u, cs, v, cs, whole, l.height);
    if (odd) {
      for (int r = 0; r < l.height; ++r) {
        const uint8_t* p = data + r * sv.LineBytes() + 4 * size_t(cw - 1);
        y[r * ys + w - 1] = yuy2 ? p[0] : p[1];
        finishPair(yuy2 ? p + 1 : p, u + r * cs, v + r * cs);
      }
    }
    return;
  }
  if (luma) planes::Copy(data, size_t(l.stride), y, ys, w, l.height);
  const int rows = std::max(0, (chromaRows - first + step - 1) / step);
  const int own = std::min(rows, sv.ChromaLines());
  const size_t src = sv.ChromaStride();
  if (l.format == PixelFormat::kNV12) {
    planes::SplitPairs(sv.Chroma(), src, u, cs, v, cs, whole, own);
    if (odd) {
      for (int j = 0; j < own; ++j)
        finishPair(sv.Chroma() + j * src + w - 1, u + j * cs, v + j * cs);
    }
  } else {
    planes::Copy(sv.Chroma(), src, v, cs, cw, own);
    planes::Copy(sv.UPlane(), src, u, cs, cw, own);
  }
  for (int j = own; j < rows; ++j) {
    std::memcpy(u + j * cs, u + (own - 1) * cs, size_t(cw));
    std::memcpy(v + j * cs, v + (own - 1) * cs, size_t(cw));
  }
}

// A progressive sample, or one the decoder wove: its luma lines, and a YV12 sample's chroma
// lines too, go to the file from the sample; only NV12's interleaved chroma is split and packed
// 4:2:2 unpacked in the frame planes.
bool PictureWriter::WriteFrame(const SampleLayout& l, const uint8_t* data, bool interlaced) {
  const bool c422 = Is422(l.format);
  const int chromaRows = ChromaRows(l.height, l);
  const SampleView v{l, data};
  pieces_.clear();
  AddPiece(kFrameTag, sizeof(kFrameTag) - 1);
  if (c422) {
    Reserve(l.width, l.height, chromaRows);
    Place(l, data, 0, 1, chromaRows, true);
    AddLines(y_.data(), size_t(l.width), size_t(l.width), l.height);
    AddFrameChroma(l.width, chromaRows);
  } else if (l.format == PixelFormat::kYV12) {
    const size_t cw = size_t(ChromaWidth(l.width));
    AddLines(data, size_t(l.stride), size_t(l.width), l.height);
    AddLines(v.UPlane(), v.ChromaStride(), cw, chromaRows);
    AddLines(v.Chroma(), v.ChromaStride(), cw, chromaRows);
  } else {
    Reserve(l.width, 0, chromaRows);
    Place(l, data, 0, 1, chromaRows, false);
    AddLines(data, size_t(l.stride), size_t(l.width), l.height);
    AddFrameChroma(l.width, chromaRows);
  }
  return Emit({l.width, l.height, c422 ? PixelFormat::kYUY2 : PixelFormat::kNV12, interlaced,
               interlaced && topFieldFirst_});
}

// The first field's lines are the top field's even lines or the bottom field's odd ones,
// whatever the height of the second field turns out to be.
void PictureWriter::PlaceFirst(const uint8_t* data, int chromaRows, bool luma) {
  const SampleLayout& l = pendingLayout_;
  Reserve(l.width, luma || Is422(l.format) ? 2 * l.height + 1 : 0, chromaRows);
  Place(l, data, weave::FirstLine(weave::IsBottomField(!pendingTopFirst_, false)), 2, chromaRows,
        luma);
}

// A field pair: the luma lines of both fields go to the file from their samples, alternately,
// and so do a YV12 pair's chroma lines while the first field's sample is held; NV12's
// interleaved chroma is split and packed 4:2:2 unpacked into the frame planes (a first field
// that is not held is there already).
bool PictureWriter::WriteFieldPair(const SampleLayout& l, const uint8_t* data, int height, bool tff,
                                   const uint8_t* first) {
  const bool c422 = Is422(l.format);
  const bool direct = first != nullptr && l.format == PixelFormat::kYV12;
  const int own = weave::FirstLine(weave::IsBottomField(!tff, true));
  const int chromaRows = ChromaRows(height, l);
  if (!direct) {
    if (first != nullptr) PlaceFirst(first, chromaRows, c422);
    Place(l, data, own, 2, chromaRows, c422);
  }
  pieces_.clear();
  AddPiece(kFrameTag, sizeof(kFrameTag) - 1);
  const size_t w = size_t(l.width);
  for (int line = 0; line < height; ++line) {
    const size_t fieldLine = size_t(line / 2);
    if (!c422 && line % 2 == own) {
      AddPiece(data + fieldLine * size_t(l.stride), w);
    } else if (!c422 && first != nullptr) {
      AddPiece(first + fieldLine * size_t(pendingLayout_.stride), w);
    } else {
      AddPiece(y_.data() + size_t(line) * w, w);
    }
  }
  if (direct) {
    // Frame chroma line c is line c / 2 of the field it belongs to, or that field's last one
    // when it has fewer (the bottom field of an odd number of chroma lines).
    const SampleView fields[2] = {{pendingLayout_, first}, {l, data}};
    const size_t cw = size_t(ChromaWidth(l.width));
    for (bool u : {true, false}) {
      for (int c = 0; c < chromaRows; ++c) {
        const SampleView& f = fields[c % 2 == own ? 1 : 0];
        const size_t j = size_t(std::min(c / 2, f.ChromaLines() - 1));
        AddPiece((u ? f.UPlane() : f.Chroma()) + j * f.ChromaStride(), cw);
      }
    }
  } else {
    AddFrameChroma(l.width, chromaRows);
  }
  return Emit({l.width, height, c422 ? PixelFormat::kYUY2 : PixelFormat::kNV12, true, tff});
}

void PictureWriter::AddFrameChroma(int width, int chromaRows) {
  const size_t bytes = size_t(ChromaWidth(width)) * size_t(chromaRows);
  AddPiece(u_.data(), bytes);
  AddPiece(v_.data(), bytes);
}

bool PictureWriter::Finish() {
  if (pending_) ++unpaired_, pending_ = false;
  DropHeld();
  return !failed_;
}

}  // namespace krvn::tools
