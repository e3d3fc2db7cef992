#include "tools/filters/av_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace krvn::tools {
namespace {

using Order = DisplayClock::Order;

// Time of a field number at 29.97 frames a second, rounded to 100 ns.
int64_t Field(int64_t n) { return (n * 10000000 * 1001 + 30000) / 60000; }

struct Timed {
  int64_t start, duration;
  bool operator==(const Timed&) const = default;
};

std::vector<Timed> Drain(DisplayClock* clock) {
  std::vector<Timed> out;
  Timed t;
  while (clock->Next(&t.start, &t.duration)) out.push_back(t);
  return out;
}

// Access units in decode order, and where each one's first field comes in display order.
struct ClockCase {
  const char* name;
  Order order;
  std::vector<DisplayClock::Unit> units;
  std::vector<int64_t> firstFields;
};

TEST(DisplayClockTest, TimesAccessUnitsInDisplayOrder) {
  using U = DisplayClock::Unit;
  const U i{2, false, false, 0}, p{2, false, false, 0}, b{2, true, false, 0};
  auto poc = [](int32_t order, bool idr = false, int fields = 2) {
    return U{fields, false, idr, order};
  };
  const ClockCase cases[] = {
      // I0 P3 B1 B2 P6 B4 B5: B pictures show at once, I and P when the next I or P comes.
      {"anchors", Order::kAnchors, {i, p, b, b, p, b, b}, {0, 6, 2, 4, 12, 8, 10}},
      // 3:2 pulldown: frames of three and two fields.
      {"repeated fields", Order::kAnchors, {U{3}, U{2}, U{3}, U{2}}, {0, 3, 5, 8}},
      // A pyramid of B pictures (order counts as x264 writes them), then an IDR picture that
      // starts counting again.
      {"order count",
       Order::kPictureOrderCount,
       {poc(0, true), poc(6), poc(2), poc(4), poc(14), poc(10), poc(8), poc(12), poc(0, true),
        poc(4), poc(2)},
       {0, 6, 2, 4, 14, 10, 8, 12, 16, 20, 18}},
      // Field pictures, one field each: a reference pair, then a B pair shown before it.
      {"field pictures",
       Order::kPictureOrderCount,
       {poc(0, true, 1), poc(1, false, 1), poc(4, false, 1), poc(5, false, 1), poc(2, false, 1),
        poc(3, false, 1)},
       {0, 1, 4, 5, 2, 3}},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayClock clock(c.order, 30000, 1001);
    std::vector<Timed> got;
    for (const U& unit : c.units) {
      clock.Add(unit);
      for (const Timed& t : Drain(&clock)) got.push_back(t);
    }
    clock.Finish();
    for (const Timed& t : Drain(&clock)) got.push_back(t);
    ASSERT_EQ(got.size(), c.units.size());
    for (size_t k = 0; k < got.size(); ++k) {
      const int64_t first = c.firstFields[k], fields = c.units[k].fields;
      EXPECT_EQ(got[k], (Timed{Field(first), Field(first + fields) - Field(first)})) << k;
    }
  }
  EXPECT_EQ(Field(2), 333667);
}

// An access unit leaves only once its time is known, and in decode order.
TEST(DisplayClockTest, HoldsAnAnchorUntilTheNextOne) {
  DisplayClock clock(Order::kAnchors, 25, 1);
  clock.Add({2, false, false, 0});  // I
  clock.Add({2, false, false, 0});  // P
  EXPECT_EQ(Drain(&clock), (std::vector<Timed>{{0, 400000}}));
  clock.Add({2, true, false, 0});  // B, shown before the P but sent after it
  EXPECT_TRUE(Drain(&clock).empty());
  clock.Finish();
  EXPECT_EQ(Drain(&clock), (std::vector<Timed>{{800000, 400000}, {400000, 400000}}));
}

// H.264 pictures wait for reordering until the picture buffer could hold no more; a count below
// that of a picture already shown starts counting again without an IDR picture.
TEST(DisplayClockTest, OrderCountWaitsForAtMostTheReorderDepth) {
  DisplayClock clock(Order::kPictureOrderCount, 25, 1);
  const int32_t depth = int32_t(DisplayClock::kReorderDepth);
  for (int32_t n = 0; n <= depth; ++n) {
    EXPECT_TRUE(Drain(&clock).empty()) << n;
    clock.Add({2, false, n == 0, 2 * n});
  }
  EXPECT_EQ(Drain(&clock), (std::vector<Timed>{{0, 400000}}));
  clock.Add({2, false, false, 0});
  const std::vector<Timed> got = Drain(&clock);
  ASSERT_EQ(got.size(), size_t(depth));
  EXPECT_EQ(got.back(), (Timed{400000 * depth, 400000}));
  clock.Finish();
  EXPECT_EQ(Drain(&clock), (std::vector<Timed>{{400000 * (depth + 1), 400000}}));
}

// A file whose header gives a duration beyond what 100 ns units hold (a damaged movie header:
// its version says 64-bit fields where 32-bit ones stand) has no known duration; it still plays.
TEST(AvSourceTest, ADurationBeyondReferenceTimeIsUnknown) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("krvn-av-source-" + std::to_string(getpid()) + ".mp4");
  ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=32x32:rate=25 "
                         "-frames:v 3 -c:v libx264 -preset ultrafast -y " +
                         file.string())
                            .c_str()),
            0);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t mvhd = bytes.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  ASSERT_EQ(bytes[mvhd + 4], 0);
  bytes[mvhd + 4] = 1;  // read as 64-bit fields: a duration of 2^40 seconds
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  CoInitialize(nullptr);
  HRESULT hr = S_OK;
  auto* source = new CAvSource(nullptr, &hr);
  source->AddRef();
  std::string error;
  EXPECT_EQ(source->Open(file.string(), &error), OpenResult::kOk) << error;
  EXPECT_EQ(source->Info().duration, 0);
  source->Release();
  std::filesystem::remove(file);
}

// H.264 from MP4 and Matroska comes as those files' splitters deliver it: AVC1, the parameter
// sets in the MPEG2VIDEOINFO block behind 16-bit lengths, the NAL length size in dwFlags; with
// start codes asked for, H264 with no parameter sets in the block.
TEST(AvSourceTest, H264FromMp4AndMatroskaIsAvc1WithTheParameterSetsInTheFormatBlock) {
  CoInitialize(nullptr);
  for (const char* extension : {".mp4", ".mkv"}) {
    SCOPED_TRACE(extension);
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("krvn-av-source-avc1-" + std::to_string(getpid()) + extension);
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x64:rate=25 "
                           "-frames:v 3 -c:v libx264 -preset ultrafast -y " +
                           file.string())
                              .c_str()),
              0);
    for (bool startCodes : {false, true}) {
      HRESULT hr = S_OK;
      auto* source = new CAvSource(nullptr, &hr);
      source->AddRef();
      source->DeliverStartCodes(startCodes);
      std::string error;
      ASSERT_EQ(source->Open(file.string(), &error), OpenResult::kOk) << error;
      const CMediaType& type = source->MediaType();
      EXPECT_EQ(type.formattype, FORMAT_MPEG2Video);
      ASSERT_GE(type.cbFormat, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
      const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(type.pbFormat);
      if (startCodes) {
        EXPECT_EQ(type.subtype, MEDIASUBTYPE_H264);
        EXPECT_EQ(info->cbSequenceHeader, 0u);
      } else {
        EXPECT_EQ(type.subtype, MEDIASUBTYPE_AVC1);
        EXPECT_EQ(info->dwFlags, 4u);  // what x264 writes into the file
        ASSERT_GT(info->cbSequenceHeader, 3u);
        ASSERT_LE(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + info->cbSequenceHeader,
                  type.cbFormat);
        const auto* header = reinterpret_cast<const uint8_t*>(info->dwSequenceHeader);
        const size_t first = size_t{header[0]} << 8 | header[1];
        EXPECT_LT(first + 2, info->cbSequenceHeader);
        EXPECT_EQ(header[2] & 0x1F, 7);          // the sequence parameter set comes first
        EXPECT_EQ(header[first + 4] & 0x1F, 8);  // then the picture parameter set
      }
      source->Release();
    }
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace krvn::tools
