// The picture writer's files byte for byte: YUV4MPEG2 frames (progressive samples, and fields
// woven back) and raw samples, for every pixel format, odd widths and heights and padded lines,
// against frames built here pixel by pixel from the sample layout.
#include "tools/filters/picture_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace krvn::tools {
namespace {

using Bytes = std::vector<uint8_t>;

bool Is422(PixelFormat f) { return f == PixelFormat::kYUY2 || f == PixelFormat::kUYVY; }

// A sample of `l` filled with numbered bytes (every byte tells where it came from).
Bytes MakeSample(const SampleLayout& l, uint8_t seed) {
  Bytes b(SampleBytes(l));
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

// Pixel (x, line) of a sample as the decoder lays it out.
struct Pixels {
  const SampleLayout& l;
  const Bytes& b;
  uint8_t Y(int x, int line) const {
    if (!Is422(l.format)) return b[size_t(line) * l.stride + x];
    const size_t at = size_t(line) * 2 * l.stride + 2 * x;
    return l.format == PixelFormat::kYUY2 ? b[at] : b[at + 1];
  }
  // Chroma pair `c` of chroma line `line` (4:2:0, (height + 1) / 2 of them) or of luma line
  // `line` (4:2:2). A last pair of an odd width has no V of its own: the pair before it stands
  // in (U when there is none).
  uint8_t U(int c, int line) const {
    const size_t luma = size_t(l.stride) * l.height;
    const size_t v_plane = size_t((l.height + 1) / 2) * (l.stride / 2);
    switch (l.format) {
      case PixelFormat::kNV12:
        return b[luma + size_t(line) * l.stride + 2 * c];
      case PixelFormat::kYV12:
        return b[luma + v_plane + size_t(line) * (l.stride / 2) + c];
      case PixelFormat::kYUY2:
        return b[size_t(line) * 2 * l.stride + 4 * c + 1];
      case PixelFormat::kUYVY:
        return b[size_t(line) * 2 * l.stride + 4 * c];
    }
    return 0;
  }
  uint8_t V(int c, int line) const {
    const size_t luma = size_t(l.stride) * l.height;
    if (l.format == PixelFormat::kYV12) return b[luma + size_t(line) * (l.stride / 2) + c];
    if (2 * c + 1 >= l.width) return c > 0 ? V(c - 1, line) : U(c, line);
    switch (l.format) {
      case PixelFormat::kNV12:
        return b[luma + size_t(line) * l.stride + 2 * c + 1];
      case PixelFormat::kYUY2:
        return b[size_t(line) * 2 * l.stride + 4 * c + 3];
      case PixelFormat::kUYVY:
        return b[size_t(line) * 2 * l.stride + 4 * c + 2];
      default:
        return 0;
    }
  }
};

// The YUV4MPEG2 frame of a progressive sample or of two fields (top gives the even lines).
Bytes ExpectedFrame(const Pixels& top, const Pixels* bottom) {
  const int w = top.l.width, cw = (w + 1) / 2;
  const int h = top.l.height + (bottom ? bottom->l.height : 0);
  const bool c422 = Is422(top.l.format);
  const int ch = c422 ? h : (h + 1) / 2;
  auto field = [&](int line) -> const Pixels& { return bottom && (line & 1) ? *bottom : top; };
  auto lineOf = [&](int line) { return bottom ? line / 2 : line; };
  Bytes out;
  for (int line = 0; line < h; ++line)
    for (int x = 0; x < w; ++x) out.push_back(field(line).Y(x, lineOf(line)));
  for (int plane = 0; plane < 2; ++plane) {
    for (int c = 0; c < ch; ++c) {
      const Pixels& p = field(c);
      // The bottom field of a frame with an odd number of chroma lines owns one less than its
      // sample carries; a field short of one repeats its last.
      const int line = c422 ? lineOf(c) : std::min(lineOf(c), (p.l.height + 1) / 2 - 1);
      for (int x = 0; x < cw; ++x) out.push_back(plane == 0 ? p.U(x, line) : p.V(x, line));
    }
  }
  return out;
}

// The sample's pixels in its own format without line padding.
Bytes ExpectedRaw(const SampleLayout& l, const Bytes& b) {
  Bytes out;
  const int w = l.width, cw = (w + 1) / 2;
  const size_t luma = size_t(l.stride) * l.height;
  const size_t line = Is422(l.format) ? 2 * size_t(l.stride) : size_t(l.stride);
  const size_t bytes = Is422(l.format) ? 2 * size_t(w) : size_t(w);
  for (int r = 0; r < l.height; ++r) out.insert(out.end(), &b[r * line], &b[r * line] + bytes);
  const int chroma_lines = (l.height + 1) / 2;
  if (l.format == PixelFormat::kNV12) {
    for (int r = 0; r < chroma_lines; ++r)
      out.insert(out.end(), &b[luma + r * line], &b[luma + r * line] + w);
  }
  if (l.format == PixelFormat::kYV12) {
    for (size_t plane : {luma, luma + size_t(chroma_lines) * (l.stride / 2)}) {
      for (int r = 0; r < chroma_lines; ++r) {
        const uint8_t* p = &b[plane + r * (l.stride / 2)];
        out.insert(out.end(), p, p + cw);
      }
    }
  }
  return out;
}

// Captures what the writer puts into its files, one string per file.
class Capture {
 public:
  ~Capture() {
    Close();
    for (File& f : files_) free(f.data);
  }
  PictureWriter::FileSource Source() {
    return [this](int) {
      files_.push_back({nullptr, 0, nullptr});
      File& f = files_.back();
      f.file = open_memstream(&f.data, &f.size);
      return f.file;
    };
  }
  std::vector<std::string> Files() {
    Close();
    std::vector<std::string> out;
    for (const File& f : files_) out.emplace_back(f.data, f.size);
    return out;
  }

 private:
  struct File {
    char* data;
    size_t size;
    FILE* file;
  };
  void Close() {
    for (File& f : files_) {
      if (f.file) fclose(f.file), f.file = nullptr;
    }
  }
  std::deque<File> files_;  // the streams hold the addresses of their data and size
};

std::string Header(int w, int h, char ilace, bool c422) {
  return "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 I" + ilace +
         " A0:0 C" + (c422 ? "422" : "420mpeg2") + "\n";
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

const PixelFormat kFormats[] = {PixelFormat::kNV12, PixelFormat::kYV12, PixelFormat::kYUY2,
                                PixelFormat::kUYVY};

// Widths and heights odd and even, lines padded or not.
const struct {
  int width, height, stride;
} kShapes[] = {{8, 4, 8},   {7, 4, 7},       {7, 6, 12},      {33, 2, 40},   {64, 8, 64},
               {1, 4, 2},   {101, 6, 128},   {1441, 4, 1920}, {720, 2, 720}, {7, 5, 8},
               {33, 3, 40}, {720, 243, 720}, {9, 1, 10}};

TEST(PictureWriterTest, Y4mFramesOfProgressiveSamples) {
  for (PixelFormat format : kFormats) {
    for (const auto& s : kShapes) {
      SampleLayout l{format, s.width, s.height, s.stride};
      const Bytes a = MakeSample(l, 1), b = MakeSample(l, 99);
      Capture capture;
      PictureWriter writer;
      writer.Start(PictureWriter::Container::kY4m, capture.Source());
      ASSERT_TRUE(writer.Write(l, a.data(), a.size(), PictureWriter::Field::kFrame));
      ASSERT_TRUE(writer.Write(l, b.data(), b.size(), PictureWriter::Field::kFrame));
      ASSERT_TRUE(writer.Finish());
      const std::string want = Header(s.width, s.height, 'p', Is422(format)) + "FRAME\n" +
                               AsString(ExpectedFrame({l, a}, nullptr)) + "FRAME\n" +
                               AsString(ExpectedFrame({l, b}, nullptr));
      const auto files = capture.Files();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(files[0] == want) << int(format) << " " << s.width << "x" << s.height;
      EXPECT_EQ(writer.Frames(), 2);
    }
  }
}

// Fields woven back into frames, top field first or bottom field first, frames of an even and
// of an odd number of lines (the top field has the extra line), and of an odd number of chroma
// lines (486 lines: the top field owns 122 of them, the bottom field 121 of its 122).
// The first field is copied on arrival, or held in its sample (a keeper given) and written
// from there with its second: the same bytes either way.
TEST(PictureWriterTest, Y4mFramesWeaveTheTwoFields) {
  const struct { int top, bottom; } kFields[] = {{4, 4}, {4, 3}, {3, 3}, {3, 2}, {243, 243}};
  for (PixelFormat format : kFormats) {
    for (bool tff : {true, false}) {
      for (const auto& fields : kFields) {
        for (bool held : {false, true}) {
          const int bottom_lines = fields.bottom;
          SampleLayout top{format, 7, fields.top, 10}, bottom{format, 7, bottom_lines, 10};
          const Bytes t = MakeSample(top, 5), b = MakeSample(bottom, 77);
          Capture capture;
          PictureWriter writer;
          writer.Start(PictureWriter::Container::kY4m, capture.Source());
          writer.SetTopFieldFirst(tff);
          const SampleLayout& first = tff ? top : bottom;
          const SampleLayout& second = tff ? bottom : top;
          const Bytes& first_data = tff ? t : b;
          const Bytes& second_data = tff ? b : t;
          for (int frame = 0; frame < 2; ++frame) {
            auto keep = held ? std::make_shared<int>(0) : nullptr;
            const std::weak_ptr<int> kept = keep;
            ASSERT_TRUE(writer.Write(first, first_data.data(), first_data.size(),
                                     PictureWriter::Field::kFirst, std::move(keep)));
            EXPECT_EQ(!kept.expired(), held);
            ASSERT_TRUE(writer.Write(second, second_data.data(), second_data.size(),
                                     PictureWriter::Field::kSecond));
            EXPECT_TRUE(kept.expired());  // given back with its pair written
          }
          ASSERT_TRUE(writer.Finish());
          const Pixels bottom_pixels{bottom, b};
          const std::string frame = "FRAME\n" + AsString(ExpectedFrame({top, t}, &bottom_pixels));
          const std::string want =
              Header(7, fields.top + bottom_lines, tff ? 't' : 'b', Is422(format)) + frame + frame;
          const auto files = capture.Files();
          ASSERT_EQ(files.size(), 1u);
          EXPECT_TRUE(files[0] == want) << int(format) << " tff " << tff << " " << fields.top << "+"
                                        << bottom_lines << " held " << held;
          EXPECT_EQ(writer.Frames(), 2);
          EXPECT_EQ(writer.Unpaired(), 0);
        }
      }
    }
  }
}

// The field order belongs to each picture and the rate to each file's own pictures: a picture
// of the other order starts a new file, as a size change does (a frame the decoder wove is
// interlaced too), and a file that starts after the decoder's type has changed its rate gives
// that rate.
TEST(PictureWriterTest, EachFileGivesItsOwnPicturesFieldOrderAndRate) {
  const SampleLayout top{PixelFormat::kNV12, 8, 2, 8}, bottom = top;
  const SampleLayout frame{PixelFormat::kNV12, 8, 6, 8};
  const Bytes t = MakeSample(top, 5), b = MakeSample(bottom, 77), p = MakeSample(frame, 9);
  Capture capture;
  PictureWriter writer;
  writer.Start(PictureWriter::Container::kY4m, capture.Source());
  writer.SetFrameRate(12, 1);  // not one the decoder's type can tell: the stream's
  writer.SetTypeFrameRate(24000, 1001);
  using F = PictureWriter::Field;
  writer.SetTopFieldFirst(true);
  ASSERT_TRUE(writer.Write(top, t.data(), t.size(), F::kFirst));
  ASSERT_TRUE(writer.Write(bottom, b.data(), b.size(), F::kSecond));
  writer.SetTopFieldFirst(false);
  ASSERT_TRUE(writer.Write(bottom, b.data(), b.size(), F::kFirst));
  ASSERT_TRUE(writer.Write(top, t.data(), t.size(), F::kSecond));
  // Frames the decoder wove itself: interlaced, in the order given with them.
  ASSERT_TRUE(writer.Write(frame, p.data(), p.size(), F::kWoven));
  writer.SetTypeFrameRate(30000, 1001);
  ASSERT_TRUE(writer.Write(frame, p.data(), p.size(), F::kFrame));
  ASSERT_TRUE(writer.Finish());
  const Pixels bottomPixels{bottom, b};
  const std::string woven = "FRAME\n" + AsString(ExpectedFrame({top, t}, &bottomPixels));
  const auto files = capture.Files();
  ASSERT_EQ(files.size(), 4u);
  auto withRate = [](std::string header, const std::string& rate) {
    return header.replace(header.find("F25:1"), 5, rate);
  };
  EXPECT_TRUE(files[0] == withRate(Header(8, 4, 't', false), "F12:1") + woven);
  EXPECT_TRUE(files[1] == withRate(Header(8, 4, 'b', false), "F12:1") + woven);
  const std::string whole = "FRAME\n" + AsString(ExpectedFrame({frame, p}, nullptr));
  EXPECT_TRUE(files[2] == withRate(Header(8, 6, 'b', false), "F12:1") + whole);
  EXPECT_TRUE(files[3] == withRate(Header(8, 6, 'p', false), "F30000:1001") + whole)
      << files[3].substr(0, 60);
}

// A first field followed by another first field, or a second field of another size, is not
// woven: each unmatched field is counted and the next pair still comes out whole.
TEST(PictureWriterTest, UnmatchedFieldsAreCountedAndSkipped) {
  SampleLayout l{PixelFormat::kNV12, 8, 4, 8}, other{PixelFormat::kNV12, 6, 4, 8};
  const Bytes a = MakeSample(l, 3), b = MakeSample(l, 40), c = MakeSample(other, 9);
  Capture capture;
  PictureWriter writer;
  writer.Start(PictureWriter::Container::kY4m, capture.Source());
  using F = PictureWriter::Field;
  EXPECT_TRUE(writer.Write(l, a.data(), a.size(), F::kFirst));
  EXPECT_TRUE(writer.Write(l, b.data(), b.size(), F::kFirst));        // a has no partner
  EXPECT_FALSE(writer.Write(other, c.data(), c.size(), F::kSecond));  // b and c
  EXPECT_TRUE(writer.Write(l, b.data(), b.size(), F::kFirst));
  EXPECT_TRUE(writer.Write(l, a.data(), a.size(), F::kSecond));
  EXPECT_TRUE(writer.Finish());
  EXPECT_EQ(writer.Unpaired(), 3);
  const Pixels second{l, a};
  const std::string want =
      Header(8, 8, 't', false) + "FRAME\n" + AsString(ExpectedFrame({l, b}, &second));
  const auto files = capture.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0] == want);
}

TEST(PictureWriterTest, RawSamplesWithoutPadding) {
  for (PixelFormat format : kFormats) {
    for (const auto& s : kShapes) {
      SampleLayout l{format, s.width, s.height, s.stride};
      const Bytes a = MakeSample(l, 11);
      Capture capture;
      PictureWriter writer;
      writer.Start(PictureWriter::Container::kRaw, capture.Source());
      ASSERT_TRUE(writer.Write(l, a.data(), a.size(), PictureWriter::Field::kFirst));
      ASSERT_TRUE(writer.Write(l, a.data(), a.size(), PictureWriter::Field::kSecond));
      ASSERT_TRUE(writer.Finish());
      const auto files = capture.Files();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(files[0] == AsString(ExpectedRaw(l, a)) + AsString(ExpectedRaw(l, a)))
          << int(format) << " " << s.width << "x" << s.height;
    }
  }
}

// With a gathering write (krvdec's), a frame goes to the file in one call, and whatever needs
// no split or weave comes from the sample itself: every line of a raw sample, the luma of a
// planar frame and a YV12 frame's chroma, the luma of the second field of a pair. The bytes
// stay those of the frame built pixel by pixel, so a line taken from a wrong place (a wrong
// pitch, the fields' lines swapped) shows.
TEST(PictureWriterTest, GatheredWritesTakeFromTheSampleWhatNeedsNoSplitOrWeave) {
  using F = PictureWriter::Field;
  using C = PictureWriter::Container;
  const struct Case {
    C container;
    F field;  // kFirst: a field pair, `height` and `height` - 1 lines (top first), then bottom
              // first
    PixelFormat format;
    int width, height, stride;
    bool held = false;  // the first field of a pair held in its sample
  } kCases[] = {
      {C::kY4m, F::kFrame, PixelFormat::kNV12, 33, 6, 40},
      {C::kY4m, F::kFrame, PixelFormat::kNV12, 8, 4, 8},
      {C::kY4m, F::kWoven, PixelFormat::kNV12, 33, 6, 40},
      {C::kY4m, F::kFrame, PixelFormat::kYV12, 7, 5, 8},
      {C::kY4m, F::kFrame, PixelFormat::kYV12, 64, 8, 64},
      {C::kY4m, F::kFrame, PixelFormat::kYUY2, 33, 6, 40},
      {C::kY4m, F::kFirst, PixelFormat::kNV12, 33, 3, 40},
      {C::kY4m, F::kFirst, PixelFormat::kYV12, 8, 4, 8},
      {C::kY4m, F::kFirst, PixelFormat::kUYVY, 7, 3, 8},
      {C::kY4m, F::kFirst, PixelFormat::kNV12, 33, 3, 40, true},
      {C::kY4m, F::kFirst, PixelFormat::kYV12, 8, 4, 8, true},
      {C::kY4m, F::kFirst, PixelFormat::kYV12, 7, 5, 10, true},
      {C::kY4m, F::kFirst, PixelFormat::kUYVY, 7, 3, 8, true},
      {C::kRaw, F::kFrame, PixelFormat::kNV12, 33, 6, 40},
      {C::kRaw, F::kFrame, PixelFormat::kYV12, 7, 5, 8},
      {C::kRaw, F::kFrame, PixelFormat::kYUY2, 7, 5, 8},
  };
  for (const Case& c : kCases) {
    const bool pair = c.field == F::kFirst;
    SampleLayout top{c.format, c.width, c.height, c.stride};
    SampleLayout bottom{c.format, c.width, c.height - (pair ? 1 : 0), c.stride};
    const Bytes t = MakeSample(top, 3), b = MakeSample(bottom, 60);
    Capture capture;
    PictureWriter writer;
    writer.Start(c.container, capture.Source());
    size_t calls = 0, fromSamples = 0;
    writer.SetGatherWrite([&](FILE* file, const PictureWriter::Piece* pieces, size_t count) {
      ++calls;
      for (size_t i = 0; i < count; ++i) {
        for (const Bytes* sample : {&t, &b}) {
          if (pieces[i].data >= sample->data() && pieces[i].data < sample->data() + sample->size())
            fromSamples += pieces[i].size;
        }
        if (fwrite(pieces[i].data, pieces[i].size, 1, file) != 1) return false;
      }
      return true;
    });
    std::string want;
    const Pixels bottomPixels{bottom, b};
    if (pair) {
      for (bool tff : {true, false}) {
        writer.SetTopFieldFirst(tff);
        ASSERT_TRUE(writer.Write(tff ? top : bottom, (tff ? t : b).data(), (tff ? t : b).size(),
                                 F::kFirst, c.held ? std::make_shared<int>(0) : nullptr));
        ASSERT_TRUE(writer.Write(tff ? bottom : top, (tff ? b : t).data(), (tff ? b : t).size(),
                                 F::kSecond));
      }
    } else {
      ASSERT_TRUE(writer.Write(top, t.data(), t.size(), c.field));
    }
    ASSERT_TRUE(writer.Finish());
    const auto files = capture.Files();
    const int lines = pair ? 2 * c.height - 1 : c.height, cw = (c.width + 1) / 2;
    size_t direct = 0;  // what should come from the samples
    if (c.container == C::kRaw) {
      want = AsString(ExpectedRaw(top, t));
      direct = want.size();
    } else {
      const std::string frame =
          "FRAME\n" + AsString(ExpectedFrame({top, t}, pair ? &bottomPixels : nullptr));
      if (pair) {
        // The second field's luma: the bottom one's, then (bottom first) the top one's. Held,
        // both fields' luma twice, and a YV12 pair's chroma too.
        direct = Is422(c.format) ? 0 : size_t(c.width) * (bottom.height + top.height);
        if (c.held) direct *= 2;
        if (c.held && c.format == PixelFormat::kYV12)
          direct += 2 * 2 * size_t(cw) * ((lines + 1) / 2);
        want = Header(c.width, lines, 't', Is422(c.format)) + frame;
      } else {
        direct = Is422(c.format) ? 0 : size_t(c.width) * c.height;
        if (c.format == PixelFormat::kYV12) direct += 2 * size_t(cw) * ((c.height + 1) / 2);
        want = Header(c.width, lines, c.field == F::kWoven ? 't' : 'p', Is422(c.format)) + frame;
      }
    }
    SCOPED_TRACE(testing::Message()
                 << int(c.container) << " " << int(c.field) << " format " << int(c.format) << " "
                 << c.width << "x" << c.height << " held " << c.held);
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(files[0] == want);
    if (pair) {
      ASSERT_EQ(files.size(), 2u);  // the other field order starts a file of its own
      EXPECT_EQ(files[1].substr(files[1].find('\n') + 1), want.substr(want.find('\n') + 1));
    }
    EXPECT_EQ(calls, pair ? 2u : 1u);
    EXPECT_EQ(fromSamples, direct);
  }
}

// A first field held in its sample goes back as soon as its pair is written or can no longer
// complete, and the files and counters are those of a writer that copied it on arrival. Once
// given back, the sample is scribbled over (its buffer reused), which shows a line still read
// from it; ReleaseHeld leaves the field to pair as it would have.
TEST(PictureWriterTest, AHeldFirstFieldGoesBackWhenItsPairEnds) {
  enum Step { kFirst, kSecond, kOtherSecond, kShortSecond, kFrame, kRelease, kFinish };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> holding;  // after each step
  } kCases[] = {
      {"pair", {kFirst, kSecond, kFinish}, {true, false, false}},
      {"new first field", {kFirst, kFirst, kSecond, kFinish}, {true, true, false, false}},
      {"frame", {kFirst, kFrame, kFinish}, {true, false, false}},
      {"second of another size", {kFirst, kOtherSecond, kFinish}, {true, false, false}},
      {"short second", {kFirst, kShortSecond, kSecond, kFinish}, {true, true, false, false}},
      {"lone first at the end", {kFirst, kFrame, kFirst, kFinish}, {true, false, true, false}},
      {"released", {kFirst, kRelease, kSecond, kFinish}, {true, false, false, false}},
      {"released, then another", {kFirst, kRelease, kFirst, kSecond}, {true, false, true, false}},
  };
  for (PixelFormat format : kFormats) {
    const SampleLayout l{format, 7, 3, 10}, other{format, 5, 3, 10};
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << " format " << int(format));
      std::vector<std::string> files[2];
      int64_t counters[2][3];
      for (bool held : {false, true}) {
        std::deque<Bytes> firsts;  // each first field's own sample, as an allocator's would be
        std::deque<std::weak_ptr<int>> kept;
        const Bytes second = MakeSample(l, 50), otherSecond = MakeSample(other, 90);
        Capture capture;
        PictureWriter writer;
        writer.Start(PictureWriter::Container::kY4m, capture.Source());
        using F = PictureWriter::Field;
        for (size_t i = 0; i < c.steps.size(); ++i) {
          switch (c.steps[i]) {
            case kFirst: {
              firsts.push_back(MakeSample(l, uint8_t(10 * firsts.size() + 1)));
              auto keep = held ? std::make_shared<int>(0) : nullptr;
              kept.push_back(keep);
              EXPECT_TRUE(writer.Write(l, firsts.back().data(), firsts.back().size(), F::kFirst,
                                       std::move(keep)));
              break;
            }
            case kSecond:
              writer.Write(l, second.data(), second.size(), F::kSecond);
              break;
            case kOtherSecond:
              writer.Write(other, otherSecond.data(), otherSecond.size(), F::kSecond);
              break;
            case kShortSecond:
              EXPECT_FALSE(writer.Write(l, second.data(), second.size() - 1, F::kSecond));
              break;
            case kFrame:
              writer.Write(l, second.data(), second.size(), F::kFrame);
              break;
            case kRelease:
              writer.ReleaseHeld();
              break;
            case kFinish:
              writer.Finish();
              break;
          }
          const bool holding = !kept.empty() && !kept.back().expired();
          if (held) {
            EXPECT_EQ(holding, c.holding[i]) << "after step " << i;
          }
          for (size_t k = 0; k < kept.size(); ++k) {
            if (kept[k].expired()) std::fill(firsts[k].begin(), firsts[k].end(), 0xEE);
            if (k + 1 < kept.size()) {
              EXPECT_TRUE(kept[k].expired()) << "one sample held at most";
            }
          }
        }
        writer.Finish();
        EXPECT_TRUE(kept.empty() || kept.back().expired());
        files[held] = capture.Files();
        counters[held][0] = writer.Frames();
        counters[held][1] = writer.Unpaired();
        counters[held][2] = writer.Short();
      }
      EXPECT_TRUE(files[1] == files[0]);
      for (int k = 0; k < 3; ++k) EXPECT_EQ(counters[1][k], counters[0][k]) << "counter " << k;
    }
  }
}

// A gathering write that fails ends the output as a failed stream write does.
TEST(PictureWriterTest, AFailedGatheredWriteFailsTheOutput) {
  const SampleLayout l{PixelFormat::kNV12, 8, 4, 8};
  const Bytes a = MakeSample(l, 1);
  Capture capture;
  PictureWriter writer;
  writer.Start(PictureWriter::Container::kY4m, capture.Source());
  writer.SetGatherWrite([](FILE*, const PictureWriter::Piece*, size_t) { return false; });
  EXPECT_FALSE(writer.Write(l, a.data(), a.size(), PictureWriter::Field::kFrame));
  EXPECT_FALSE(writer.Write(l, a.data(), a.size(), PictureWriter::Field::kFrame));
  EXPECT_FALSE(writer.Finish());
  EXPECT_TRUE(writer.Failed());
  EXPECT_EQ(writer.Frames(), 0);
  EXPECT_EQ(writer.Unwritten(), 2);
}

}  // namespace
}  // namespace krvn::tools
