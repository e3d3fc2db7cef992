#include "tools/filters/picture_writer.h"

#include <cstring>
#include <numeric>

namespace krvn::tools {

namespace {

bool Is422(PixelFormat format) {
  return format == PixelFormat::kYUY2 || format == PixelFormat::kUYVY;
}

// Sample row r of a sample: where its luma starts, and its chroma for 4:2:0 formats at chroma
// row r of the sample.
struct SampleView {
  const SampleLayout& l;
  const uint8_t* data;

  const uint8_t* Line(int r) const {
    const size_t bytesPerLine = Is422(l.format) ? 2 * size_t(l.stride) : size_t(l.stride);
    return data + r * bytesPerLine;
  }
  const uint8_t* ChromaLine(int c) const {  // NV12: interleaved; YV12: the V row
    const size_t lumaBytes = size_t(l.stride) * l.height;
    if (l.format == PixelFormat::kNV12) return data + lumaBytes + size_t(c) * l.stride;
    return data + lumaBytes + size_t(c) * (l.stride / 2);
  }
  const uint8_t* ULine(int c) const {  // YV12 only
    const size_t lumaBytes = size_t(l.stride) * l.height;
    return data + lumaBytes + size_t(l.stride / 2) * (l.height / 2) + size_t(c) * (l.stride / 2);
  }
};

}  // namespace

size_t SampleBytes(const SampleLayout& l) {
  if (l.width <= 0 || l.height <= 0 || l.stride < l.width || (l.width & 1) != 0) return 0;
  if (Is422(l.format)) return size_t(l.stride) * 2 * l.height;
  if ((l.height & 1) != 0 || (l.stride & 1) != 0) return 0;
  return size_t(l.stride) * l.height * 3 / 2;
}

bool PictureWriter::Open(const std::string& path, Container container, std::string* error) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  container_ = container;
  return true;
}

bool PictureWriter::Write(const SampleLayout& layout, const uint8_t* data, size_t size,
                          Field field) {
  const size_t bytes = SampleBytes(layout);
  if (file_ == nullptr || bytes == 0 || size < bytes) {
    ++dropped_;
    return false;
  }
  if (container_ == Container::kRaw) {
    SampleView v{layout, data};
    bool ok = true;
    const int w = layout.width;
    if (Is422(layout.format)) {
      for (int r = 0; r < layout.height; ++r) ok &= std::fwrite(v.Line(r), 2 * w, 1, file_) == 1;
    } else {
      for (int r = 0; r < layout.height; ++r) ok &= std::fwrite(v.Line(r), w, 1, file_) == 1;
      for (int c = 0; c < layout.height / 2; ++c) {
        if (layout.format == PixelFormat::kNV12) {
          ok &= std::fwrite(v.ChromaLine(c), w, 1, file_) == 1;
        } else {
          ok &= std::fwrite(v.ChromaLine(c), w / 2, 1, file_) == 1;
        }
      }
      if (layout.format == PixelFormat::kYV12) {
        for (int c = 0; c < layout.height / 2; ++c)
          ok &= std::fwrite(v.ULine(c), w / 2, 1, file_) == 1;
      }
    }
    if (!ok) failed_ = true;
    ++frames_;
    return ok;
  }
  switch (field) {
    case Field::kFrame:
      if (!pendingField_.empty()) ++dropped_, pendingField_.clear();
      return WriteFrame(layout, data, nullptr, false);
    case Field::kFirst:
      if (!pendingField_.empty()) ++dropped_;
      pendingField_.assign(data, data + bytes);
      pendingLayout_ = layout;
      return true;
    case Field::kSecond:
      if (pendingField_.empty() || pendingLayout_.width != layout.width ||
          pendingLayout_.height != layout.height || pendingLayout_.format != layout.format ||
          pendingLayout_.stride != layout.stride) {
        ++dropped_;
        pendingField_.clear();
        return false;
      }
      {
        const bool ok = WriteFrame(layout, pendingField_.data(), data, true);
        pendingField_.clear();
        return ok;
      }
  }
  return false;
}

bool PictureWriter::WriteHeader(int width, int height, bool chroma422, bool interlaced) {
  int ax = 0, ay = 0;
  if (aspectX_ > 0 && aspectY_ > 0) {
    // Pixel aspect from the picture aspect: (X / Y) / (width / height).
    int64_t n = int64_t(aspectX_) * height, d = int64_t(aspectY_) * width;
    const int64_t g = std::gcd(n, d);
    ax = int(n / g), ay = int(d / g);
  }
  const char ilace = !interlaced ? 'p' : (topFieldFirst_ ? 't' : 'b');
  const int num = rateNum_ > 0 ? rateNum_ : 25, den = rateNum_ > 0 ? rateDen_ : 1;
  return std::fprintf(file_, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s\n", width, height, num, den,
                      ilace, ax, ay, chroma422 ? "422" : "420mpeg2") > 0;
}

bool PictureWriter::WriteFrame(const SampleLayout& l, const uint8_t* first, const uint8_t* second,
                               bool interlaced) {
  const int w = l.width;
  const int fh = interlaced ? 2 * l.height : l.height;
  const bool c422 = Is422(l.format);
  const int cw = w / 2, ch = c422 ? fh : fh / 2;
  if (!headerWritten_) {
    if (!WriteHeader(w, fh, c422, interlaced)) return failed_ = true, false;
    headerWritten_ = true;
  }
  frame_.resize(size_t(w) * fh + 2 * size_t(cw) * ch);
  uint8_t* y = frame_.data();
  uint8_t* u = y + size_t(w) * fh;
  uint8_t* v = u + size_t(cw) * ch;
  const int samples = interlaced ? 2 : 1;
  for (int s = 0; s < samples; ++s) {
    SampleView sv{l, s == 0 ? first : second};
    // The first field is the top one in a top-field-first stream.
    const int parity = !interlaced ? 0 : ((s == 0) == topFieldFirst_ ? 0 : 1);
    auto row = [&](int r) { return interlaced ? 2 * r + parity : r; };
    for (int r = 0; r < l.height; ++r) {
      uint8_t* dy = y + size_t(row(r)) * w;
      const uint8_t* src = sv.Line(r);
      if (c422) {
        uint8_t* du = u + size_t(row(r)) * cw;
        uint8_t* dv = v + size_t(row(r)) * cw;
        const bool yuy2 = l.format == PixelFormat::kYUY2;
        for (int x = 0; x < cw; ++x) {
          const uint8_t* p = src + 4 * x;
          dy[2 * x] = yuy2 ? p[0] : p[1];
          dy[2 * x + 1] = yuy2 ? p[2] : p[3];
          du[x] = yuy2 ? p[1] : p[0];
          dv[x] = yuy2 ? p[3] : p[2];
        }
      } else {
        std::memcpy(dy, src, w);
      }
    }
    if (c422) continue;
    for (int c = 0; c < l.height / 2; ++c) {
      uint8_t* du = u + size_t(row(c)) * cw;
      uint8_t* dv = v + size_t(row(c)) * cw;
      if (l.format == PixelFormat::kNV12) {
        const uint8_t* src = sv.ChromaLine(c);
        for (int x = 0; x < cw; ++x) du[x] = src[2 * x], dv[x] = src[2 * x + 1];
      } else {
        std::memcpy(dv, sv.ChromaLine(c), cw);
        std::memcpy(du, sv.ULine(c), cw);
      }
    }
  }
  const bool ok =
      std::fputs("FRAME\n", file_) >= 0 && std::fwrite(frame_.data(), frame_.size(), 1, file_) == 1;
  if (!ok) failed_ = true;
  ++frames_;
  return ok;
}

bool PictureWriter::Close() {
  if (file_ == nullptr) return !failed_;
  if (!pendingField_.empty()) ++dropped_, pendingField_.clear();
  const bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  return ok;
}

}  // namespace krvn::tools
