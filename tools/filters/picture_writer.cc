#include "tools/filters/picture_writer.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace krvn::tools {

namespace {

bool Is422(PixelFormat format) {
  return format == PixelFormat::kYUY2 || format == PixelFormat::kUYVY;
}

int ChromaWidth(int width) { return (width + 1) / 2; }

// Where the lines of one sample are, as the decoder lays them out.
struct SampleView {
  const SampleLayout& l;
  const uint8_t* data;

  size_t LumaBytes() const { return size_t(l.stride) * l.height; }
  // 4:2:0 only: a picture of an odd number of lines has the chroma line of its last line too,
  // and a field the chroma lines it owns (a bottom field short of one repeats its last).
  int ChromaLines() const { return (l.height + 1) / 2; }
  const uint8_t* Line(int r) const {
    const size_t bytesPerLine = Is422(l.format) ? 2 * size_t(l.stride) : size_t(l.stride);
    return data + r * bytesPerLine;
  }
  const uint8_t* ChromaLine(int c) const {  // NV12: interleaved; YV12: the V line
    if (l.format == PixelFormat::kNV12) return data + LumaBytes() + size_t(c) * l.stride;
    return data + LumaBytes() + size_t(c) * (l.stride / 2);
  }
  const uint8_t* ULine(int c) const {  // YV12 only
    return data + LumaBytes() + size_t(ChromaLines() + c) * (l.stride / 2);
  }
};

// The decoder's lines carry the width's bytes only: with an odd width the last chroma pair lacks
// its second value (NV12 Cr, or the packed formats' V), which the pair before it stands in for.
void SplitNV12(const uint8_t* src, int width, uint8_t* u, uint8_t* v) {
  const int cw = ChromaWidth(width);
  for (int x = 0; x < cw; ++x) {
    u[x] = src[2 * x];
    v[x] = 2 * x + 1 < width ? src[2 * x + 1] : src[x > 0 ? 2 * x - 1 : 2 * x];
  }
}

void SplitPacked(const uint8_t* src, int width, bool yuy2, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int cw = ChromaWidth(width);
  for (int x = 0; x < cw; ++x) {
    const uint8_t* p = src + 4 * x;
    const bool whole = 2 * x + 1 < width;
    y[2 * x] = yuy2 ? p[0] : p[1];
    u[x] = yuy2 ? p[1] : p[0];
    if (whole) {
      y[2 * x + 1] = yuy2 ? p[2] : p[3];
      v[x] = yuy2 ? p[3] : p[2];
    } else {
      v[x] = x > 0 ? v[x - 1] : u[x];
    }
  }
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
  ++files_;
  shape_ = shape;
  if (file_ == nullptr || (container_ == Container::kY4m && !WriteHeader(file_, shape))) {
    failed_ = true;
    file_ = nullptr;
  }
  return file_;
}

bool PictureWriter::Write(const SampleLayout& layout, const uint8_t* data, size_t size,
                          Field field) {
  const size_t bytes = SampleBytes(layout);
  if (data == nullptr || bytes == 0 || size < bytes) {
    ++short_;
    return false;
  }
  if (container_ == Container::kRaw) return WriteRaw(layout, data);
  switch (field) {
    case Field::kFrame:
      if (pending_) ++unpaired_, pending_ = false;
      return WriteFrame(layout, data, nullptr, nullptr);
    case Field::kFirst:
      if (pending_) ++unpaired_;
      pendingField_.assign(data, data + bytes);
      pendingLayout_ = layout;
      pending_ = true;
      return true;
    case Field::kSecond: {
      const SampleLayout& first = pendingLayout_;
      // The top field holds the frame's even lines: as many as the bottom field, or one more.
      const SampleLayout& top = topFieldFirst_ ? first : layout;
      const SampleLayout& bottom = topFieldFirst_ ? layout : first;
      const bool pair = pending_ && first.format == layout.format && first.width == layout.width &&
                        top.height >= bottom.height && top.height - bottom.height <= 1;
      if (!pair) {
        unpaired_ += pending_ ? 2 : 1;
        pending_ = false;
        return false;
      }
      pending_ = false;
      return topFieldFirst_ ? WriteFrame(first, pendingField_.data(), &layout, data)
                            : WriteFrame(layout, data, &first, pendingField_.data());
    }
  }
  return false;
}

bool PictureWriter::WriteRaw(const SampleLayout& layout, const uint8_t* data) {
  FILE* file = FileFor({layout.width, layout.height, layout.format, false});
  if (file == nullptr) {
    ++unwritten_;
    return false;
  }
  SampleView v{layout, data};
  bool ok = true;
  const int w = layout.width;
  if (Is422(layout.format)) {
    for (int r = 0; r < layout.height; ++r) ok &= std::fwrite(v.Line(r), 2 * w, 1, file) == 1;
  } else {
    for (int r = 0; r < layout.height; ++r) ok &= std::fwrite(v.Line(r), w, 1, file) == 1;
    const int cw = ChromaWidth(w);
    for (int c = 0; c < v.ChromaLines(); ++c) {
      if (layout.format == PixelFormat::kNV12) {
        ok &= std::fwrite(v.ChromaLine(c), w, 1, file) == 1;
      } else {
        ok &= std::fwrite(v.ChromaLine(c), cw, 1, file) == 1;
      }
    }
    if (layout.format == PixelFormat::kYV12) {
      for (int c = 0; c < v.ChromaLines(); ++c) ok &= std::fwrite(v.ULine(c), cw, 1, file) == 1;
    }
  }
  if (!ok) {
    failed_ = true;
    ++unwritten_;
    return false;
  }
  ++frames_;
  return true;
}

bool PictureWriter::WriteHeader(FILE* file, const Shape& shape) {
  int ax = 0, ay = 0;
  if (files_ == 1 && aspectX_ > 0 && aspectY_ > 0) {
    // Pixel aspect from the picture aspect: (X / Y) / (width / height).
    int64_t n = int64_t(aspectX_) * shape.height, d = int64_t(aspectY_) * shape.width;
    const int64_t g = std::gcd(n, d);
    ax = int(n / g), ay = int(d / g);
  }
  const char ilace = !shape.interlaced ? 'p' : (topFieldFirst_ ? 't' : 'b');
  const int num = rateNum_ > 0 ? rateNum_ : 25, den = rateNum_ > 0 ? rateDen_ : 1;
  return std::fprintf(file, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s\n", shape.width, shape.height,
                      num, den, ilace, ax, ay, Is422(shape.format) ? "422" : "420mpeg2") > 0;
}

// One frame from a progressive sample (`bottom` null) or from its two fields: the top field
// gives the even lines, the bottom field the odd ones, for luma and, line by line of each
// field, for chroma (with an odd field height the top field owns one chroma line more).
bool PictureWriter::WriteFrame(const SampleLayout& top, const uint8_t* topData,
                               const SampleLayout* bottom, const uint8_t* bottomData) {
  const int w = top.width;
  const int fh = top.height + (bottom != nullptr ? bottom->height : 0);
  const bool c422 = Is422(top.format);
  const int cw = ChromaWidth(w), ch = c422 ? fh : (fh + 1) / 2;
  Shape shape{w, fh, c422 ? PixelFormat::kYUY2 : PixelFormat::kNV12, bottom != nullptr};
  FILE* file = FileFor(shape);
  if (file == nullptr) {
    ++unwritten_;
    return false;
  }
  frame_.resize(size_t(w) * fh + 2 * size_t(cw) * ch);
  uint8_t* y = frame_.data();
  uint8_t* u = y + size_t(w) * fh;
  uint8_t* v = u + size_t(cw) * ch;
  const SampleView views[2] = {
      {top, topData},
      {bottom != nullptr ? *bottom : top, bottomData != nullptr ? bottomData : topData}};
  // Frame line n: which sample, and which of its lines.
  auto source = [&](int n) -> const SampleView& { return views[bottom != nullptr ? n & 1 : 0]; };
  auto lineOf = [&](int n) { return bottom != nullptr ? n >> 1 : n; };
  for (int r = 0; r < fh; ++r) {
    const SampleView& sv = source(r);
    const uint8_t* src = sv.Line(lineOf(r));
    if (c422) {
      SplitPacked(src, w, sv.l.format == PixelFormat::kYUY2, y + size_t(r) * w, u + size_t(r) * cw,
                  v + size_t(r) * cw);
    } else {
      std::memcpy(y + size_t(r) * w, src, w);
    }
  }
  for (int c = 0; c < ch && !c422; ++c) {
    const SampleView& sv = source(c);
    const int line = std::min(lineOf(c), sv.ChromaLines() - 1);
    uint8_t* du = u + size_t(c) * cw;
    uint8_t* dv = v + size_t(c) * cw;
    if (sv.l.format == PixelFormat::kNV12) {
      SplitNV12(sv.ChromaLine(line), w, du, dv);
    } else {
      std::memcpy(dv, sv.ChromaLine(line), cw);
      std::memcpy(du, sv.ULine(line), cw);
    }
  }
  const bool ok =
      std::fputs("FRAME\n", file) >= 0 && std::fwrite(frame_.data(), frame_.size(), 1, file) == 1;
  if (!ok) {
    failed_ = true;
    ++unwritten_;
    return false;
  }
  ++frames_;
  return true;
}

bool PictureWriter::Finish() {
  if (pending_) ++unpaired_, pending_ = false;
  return !failed_;
}

}  // namespace krvn::tools
