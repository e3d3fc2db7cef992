// The elementary-stream source's index: access units, display times and formats of clips that
// FFmpeg made, compared with FFmpeg's own split and display order; hand-made streams for what
// FFmpeg's encoders do not make (field pictures, no timing information); and damaged input.
#include "tools/filters/es_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter/core/guids.h"
#include "platform/dshow/testing/test_filters.h"
#include "tests/support/support.h"

namespace krvn::tools {
namespace {

namespace fs = std::filesystem;

using krvn::testing::ReadFile;

// Hands out `data` as asked, or in pieces of at most `piece` bytes, as a pipe may.
EsReader MemoryReader(const std::string& data, size_t* pos, size_t piece = SIZE_MAX) {
  return [&data, pos, piece](uint8_t* buffer, size_t size) -> int64_t {
    const size_t n = std::min({size, piece, data.size() - *pos});
    std::memcpy(buffer, data.data() + *pos, n);
    *pos += n;
    return static_cast<int64_t>(n);
  };
}

OpenResult Index(const std::string& data, EsIndex* index, std::string* error,
                 size_t piece = SIZE_MAX) {
  size_t pos = 0;
  return IndexElementaryStream(MemoryReader(data, &pos, piece), index, error);
}

// "key=value" fields of ffprobe's compact output, one map per line that starts with `section`.
std::vector<std::map<std::string, std::string>> Probe(const std::string& command,
                                                      const std::string& section) {
  std::vector<std::map<std::string, std::string>> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    if (text.compare(0, section.size() + 1, section + "|") != 0) continue;
    std::map<std::string, std::string> row;
    std::istringstream fields(text.substr(section.size() + 1));
    std::string field;
    while (std::getline(fields, field, '|')) {
      const size_t eq = field.find('=');
      if (eq != std::string::npos) row[field.substr(0, eq)] = field.substr(eq + 1);
    }
    rows.push_back(row);
  }
  pclose(pipe);
  return rows;
}

class EsSourceTest : public ::testing::Test {
 protected:
  // Encodes FFmpeg's test pattern; returns the file.
  fs::path Encode(const std::string& name, const std::string& options) {
    const fs::path out = dir_ / name;
    const std::string command =
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=" + options + " " + out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }
  krvn::testing::TempDir temp_{"es_source_test"};
  const fs::path dir_ = temp_.path();
};

struct ClipCase {
  const char* name;
  const char* file;
  const char* options;  // the pattern's size and rate, then the encoder's options
  EsCodec codec;
  int width, height, rateNum, rateDen;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class EsClipTest : public EsSourceTest, public ::testing::WithParamInterface<ClipCase> {};

// The access units are FFmpeg's packets, byte for byte, and each is shown where FFmpeg's decoder
// shows the picture decoded from it.
TEST_P(EsClipTest, UnitsAndDisplayOrderAreFfmpegs) {
  const ClipCase& c = GetParam();
  const fs::path clip = Encode(c.file, c.options);
  const std::string data = ReadFile(clip);
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(data, &index, &error), OpenResult::kOk) << error;

  EXPECT_EQ(index.codec, c.codec);
  EXPECT_EQ(index.info.width, c.width);
  EXPECT_EQ(index.info.height, c.height);
  EXPECT_EQ(index.info.rateNum, c.rateNum);
  EXPECT_EQ(index.info.rateDen, c.rateDen);

  const auto packets = Probe(
      "ffprobe -v error -show_entries packet=pos,size -of compact " + clip.string(), "packet");
  ASSERT_EQ(index.units.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(index.units[i].offset, std::stoll(packets[i].at("pos"))) << "unit " << i;
    EXPECT_EQ(index.units[i].size, std::stoul(packets[i].at("size"))) << "unit " << i;
  }
  // The decoder returns the pictures in display order, each naming its packet.
  const auto frames =
      Probe("ffprobe -v error -show_entries frame=pkt_pos -of compact " + clip.string(), "frame");
  ASSERT_EQ(frames.size(), index.units.size());
  std::map<int64_t, int64_t> shown;  // packet position -> display index
  for (size_t k = 0; k < frames.size(); ++k)
    shown[std::stoll(frames[k].at("pkt_pos"))] = int64_t(k);
  for (size_t i = 0; i < index.units.size(); ++i) {
    ASSERT_EQ(shown.count(index.units[i].offset), 1u) << "unit " << i;
    EXPECT_EQ(index.units[i].display, shown[index.units[i].offset]) << "unit " << i;
  }
  EXPECT_TRUE(index.units[0].key);
  EXPECT_EQ(index.Time(0), 0);
  EXPECT_EQ(index.frameDuration, (10000000LL * c.rateDen + c.rateNum / 2) / c.rateNum);
  EXPECT_EQ(index.info.duration, index.Time(int64_t(frames.size())));
}

// Pattern 320x240 unless said otherwise; B-frames wherever the codec has them.
INSTANTIATE_TEST_SUITE_P(
    Clips, EsClipTest,
    ::testing::Values(
        ClipCase{"Mpeg2BFrames", "b.m2v",
                 "size=320x240:rate=25 -frames:v 40 -c:v mpeg2video -bf 2 -g 12 -f mpeg2video",
                 EsCodec::kMpeg2, 320, 240, 25, 1},
        ClipCase{"Mpeg2NtscOpenGop", "n.m2v",
                 "size=352x240:rate=30000/1001 -frames:v 40 -c:v mpeg2video -bf 3 -g 15 "
                 "-flags -cgop -f mpeg2video",
                 EsCodec::kMpeg2, 352, 240, 30000, 1001},
        ClipCase{"Mpeg1BFrames", "b.m1v",
                 "size=320x240:rate=25 -frames:v 30 -c:v mpeg1video -bf 2 -g 10 -f mpeg1video",
                 EsCodec::kMpeg1, 320, 240, 25, 1},
        ClipCase{"H264PocType0", "b.h264",
                 "size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -bf 3 "
                 "-g 12 -f h264",
                 EsCodec::kH264, 320, 240, 25, 1},
        ClipCase{"H264PocType2", "p.h264",
                 "size=320x240:rate=25 -frames:v 20 -pix_fmt yuv420p -c:v libx264 -bf 0 -f h264",
                 EsCodec::kH264, 320, 240, 25, 1},
        ClipCase{"H264CroppedNtscWithDelimiters", "c.h264",
                 "size=318x238:rate=30000/1001 -frames:v 30 -pix_fmt yuv420p -c:v libx264 "
                 "-bf 2 -g 10 -bsf:v h264_metadata=aud=insert -f h264",
                 EsCodec::kH264, 318, 238, 30000, 1001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EsSourceTest, MediaTypesAreASplittersWithTheSequenceHeader) {
  const std::string mpeg2 = ReadFile(Encode(
      "s.m2v", "size=720x576:rate=25 -frames:v 3 -c:v mpeg2video -aspect 16:9 -f mpeg2video"));
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(mpeg2, &index, &error), OpenResult::kOk) << error;
  EXPECT_EQ(index.info.aspectX, 16);
  EXPECT_EQ(index.info.aspectY, 9);
  CMediaType type;
  ASSERT_EQ(EsMediaType(index, &type), S_OK);
  EXPECT_TRUE(IsEqualGUID(*type.Type(), MEDIATYPE_Video));
  EXPECT_TRUE(IsEqualGUID(*type.Subtype(), MEDIASUBTYPE_MPEG2_VIDEO));
  EXPECT_TRUE(IsEqualGUID(*type.FormatType(), FORMAT_MPEG2Video));
  const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(type.Format());
  EXPECT_EQ(info->hdr.bmiHeader.biWidth, 720);
  EXPECT_EQ(info->hdr.bmiHeader.biHeight, 576);
  EXPECT_EQ(info->hdr.dwPictAspectRatioX, 16u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioY, 9u);
  EXPECT_EQ(info->hdr.AvgTimePerFrame, 400000);
  EXPECT_EQ(info->dwProfile, 2u);  // main
  EXPECT_EQ(info->dwLevel, 2u);    // main
  // The sequence header and its extension: the stream's bytes up to the GOP header.
  const size_t gop = mpeg2.find(std::string("\0\0\1\xB8", 4));
  ASSERT_NE(gop, std::string::npos);
  ASSERT_EQ(info->cbSequenceHeader, gop);
  EXPECT_EQ(std::memcmp(info->dwSequenceHeader, mpeg2.data(), gop), 0);
  EXPECT_GE(type.FormatLength(), offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + gop);

  const std::string mpeg1 =
      ReadFile(Encode("s.m1v", "size=352x288:rate=25 -frames:v 3 -c:v mpeg1video -f mpeg1video"));
  ASSERT_EQ(Index(mpeg1, &index, &error), OpenResult::kOk) << error;
  ASSERT_EQ(EsMediaType(index, &type), S_OK);
  EXPECT_TRUE(IsEqualGUID(*type.Subtype(), MEDIASUBTYPE_MPEG1Video));
  EXPECT_TRUE(IsEqualGUID(*type.FormatType(), FORMAT_MPEGVideo));
  const auto* info1 = reinterpret_cast<const MPEG1VIDEOINFO*>(type.Format());
  EXPECT_EQ(info1->hdr.bmiHeader.biWidth, 352);
  EXPECT_EQ(info1->hdr.bmiHeader.biHeight, 288);
  ASSERT_EQ(info1->cbSequenceHeader, 12u);  // no extension in MPEG-1
  EXPECT_EQ(std::memcmp(info1->bSequenceHeader, mpeg1.data(), 12), 0);

  const std::string h264 =
      ReadFile(Encode("s.h264",
                      "size=640x360:rate=50 -frames:v 3 -pix_fmt yuv420p -c:v libx264 "
                      "-profile:v main -level 3.1 -bsf:v "
                      "h264_metadata=sample_aspect_ratio=4/3 -f h264"));
  ASSERT_EQ(Index(h264, &index, &error), OpenResult::kOk) << error;
  ASSERT_EQ(EsMediaType(index, &type), S_OK);
  EXPECT_TRUE(IsEqualGUID(*type.Subtype(), MEDIASUBTYPE_H264));
  EXPECT_TRUE(IsEqualGUID(*type.FormatType(), FORMAT_MPEG2Video));
  const auto* info2 = reinterpret_cast<const MPEG2VIDEOINFO*>(type.Format());
  EXPECT_EQ(info2->hdr.bmiHeader.biWidth, 640);
  EXPECT_EQ(info2->hdr.bmiHeader.biHeight, 360);
  EXPECT_EQ(info2->hdr.bmiHeader.biCompression, 0x34363248u);  // "H264"
  EXPECT_EQ(info2->hdr.dwPictAspectRatioX, 64u);               // 640 * 4 : 360 * 3
  EXPECT_EQ(info2->hdr.dwPictAspectRatioY, 27u);
  EXPECT_EQ(info2->hdr.AvgTimePerFrame, 200000);
  EXPECT_EQ(info2->cbSequenceHeader, 0u);
  EXPECT_EQ(info2->dwProfile, 77u);
  EXPECT_EQ(info2->dwLevel, 31u);
}

// The source delivers from Pause on, as a player's splitter does: a renderer of the platform
// finishes pausing only once its first sample has come, and the platform's graph runs from
// Stopped only once it has.
TEST_F(EsSourceTest, DeliversWhilePausedSoThatTheGraphRunsFromStopped) {
  const fs::path clip =
      Encode("p.m2v", "size=160x120:rate=25 -frames:v 10 -c:v mpeg2video -f mpeg2video");
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  IGraphBuilder* graph = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(&graph)),
            S_OK);
  HRESULT hr = S_OK;
  auto* source = new CEsSource(nullptr, &hr);
  std::string error;
  ASSERT_EQ(source->Open(clip.string(), &error), OpenResult::kOk) << error;
  auto* sink = new dshow::testing::CTestSink(nullptr, &hr);
  sink->Accept(MEDIATYPE_Video, GUID_NULL);
  sink->CueLikeThePlatformsRenderers();
  ASSERT_EQ(graph->AddFilter(source, L"Source"), S_OK);
  ASSERT_EQ(graph->AddFilter(sink, L"Renderer"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(source->GetPin(0), sink->Pin(), nullptr), S_OK);
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));

  EXPECT_TRUE(SUCCEEDED(control->Run()));
  LONG code = 0;
  EXPECT_EQ(events->WaitForCompletion(10000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  const auto samples = sink->Samples();
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_FALSE(samples[0].whileRunning);
  control->Stop();
  control->Release();
  events->Release();
  graph->Release();
  CoUninitialize();
}

TEST_F(EsSourceTest, KeyUnitAtIsTheLastKeyFrameShownByThePosition) {
  const std::string data =
      ReadFile(Encode("k.h264",
                      "size=160x120:rate=25 -frames:v 50 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 10 "
                      "-sc_threshold 0 -f h264"));
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(data, &index, &error), OpenResult::kOk) << error;
  std::vector<int64_t> keys;  // display indices of the key frames
  for (const EsAccessUnit& unit : index.units) {
    if (unit.key) keys.push_back(unit.display);
  }
  ASSERT_EQ(keys, (std::vector<int64_t>{0, 10, 20, 30, 40}));
  const std::pair<double, int64_t> cases[] = {{0, 0}, {0.39, 0}, {0.4, 10}, {1.1, 20}, {99, 40}};
  for (const auto& [seconds, shown] : cases) {
    const int64_t unit = index.KeyUnitAt(static_cast<REFERENCE_TIME>(seconds * 1e7));
    ASSERT_GE(unit, 0);
    EXPECT_EQ(index.units[size_t(unit)].display, shown) << seconds << " s";
  }
  // x264 repeats the parameter sets before every IDR picture.
  for (const EsAccessUnit& unit : index.units) EXPECT_EQ(unit.headers, unit.key);
}

// Hand-made streams -------------------------------------------------------------------------

class BitWriter {
 public:
  void Bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Bit(uint32_t b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  void Ue(uint32_t v) {
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> (n + 1)) != 0) ++n;
    Bits(0, n);
    Bits(static_cast<uint32_t>(x), n + 1);
  }
  // Trailing bits, then emulation prevention: a NAL unit's payload.
  std::string Nal(uint8_t header) {
    Bit(1);
    while (bits_ % 8 != 0) Bit(0);
    std::string out = std::string("\0\0\0\1", 4) + char(header);
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) out += '\3', zeros = 0;
      out += char(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
  std::string Raw() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Main-profile parameter sets: 4-bit frame numbers, 6-bit order count, timing information when
// `timeScale` is not 0.
std::string Sps(bool frameMbsOnly, uint32_t unitsInTick = 0, uint32_t timeScale = 0) {
  BitWriter w;
  w.Bits(77, 8), w.Bits(0, 8), w.Bits(30, 8);
  w.Ue(0);                                 // id
  w.Ue(0), w.Ue(0), w.Ue(2);               // frame number bits - 4, order count type, its bits - 4
  w.Ue(2), w.Bit(0);                       // reference frames, gaps
  w.Ue(44), w.Ue(frameMbsOnly ? 35 : 17);  // 720 x 576
  w.Bit(frameMbsOnly);
  if (!frameMbsOnly) w.Bit(0);
  w.Bit(1), w.Bit(0);  // direct 8x8, no cropping
  w.Bit(timeScale != 0);
  if (timeScale != 0) {
    w.Bits(0, 4);  // no aspect, overscan, signal type or chroma location
    w.Bit(1), w.Bits(unitsInTick, 32), w.Bits(timeScale, 32), w.Bit(1);
    w.Bits(0, 5);  // no HRD, picture structure or restrictions
  }
  return w.Nal(0x67);
}

// `bottomPoc`: frame slices carry the bottom field's order count as a delta.
std::string Pps(bool bottomPoc = false) {
  BitWriter w;
  w.Ue(0), w.Ue(0), w.Bit(0), w.Bit(bottomPoc), w.Ue(0), w.Ue(0), w.Ue(0), w.Bit(0), w.Bits(0, 2);
  return w.Nal(0x68);
}

// A slice with some payload after its header; a frame slice of a stream whose picture
// parameter set says so carries `deltaBottom`.
std::string Slice(bool idr, uint32_t type, uint32_t frameNum, int field, uint32_t pocLsb,
                  int refIdc, const int* deltaBottom = nullptr) {
  BitWriter w;
  w.Ue(0), w.Ue(type), w.Ue(0), w.Bits(frameNum, 4);
  if (field >= 0) {
    w.Bit(field != 2);  // -1 frame coded (frame_mbs_only), 2 a frame in a field stream
    if (field != 2) w.Bit(field);
  }
  if (idr) w.Ue(0);
  w.Bits(pocLsb, 6);
  if (deltaBottom != nullptr) w.Ue(*deltaBottom > 0 ? 2 * *deltaBottom - 1 : -2 * *deltaBottom);
  for (int i = 0; i < 40; ++i) w.Bits(0xA5, 8);
  return w.Nal(static_cast<uint8_t>(refIdc << 5 | (idr ? 5 : 1)));
}

TEST(EsHandMadeTest, H264FieldPairsAreOneUnitAndNoTimingMeans25Fps) {
  // IDR top/bottom field pair, P field pair, B field pair shown between them.
  const std::string stream = Sps(false) + Pps() + Slice(true, 7, 0, 0, 0, 3) +
                             Slice(false, 5, 0, 1, 1, 3) + Slice(false, 5, 1, 0, 8, 2) +
                             Slice(false, 5, 1, 1, 9, 2) + Slice(false, 6, 2, 0, 4, 0) +
                             Slice(false, 6, 2, 1, 5, 0);
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(stream, &index, &error), OpenResult::kOk) << error;
  EXPECT_EQ(index.info.width, 720);
  EXPECT_EQ(index.info.height, 576);
  EXPECT_TRUE(index.info.interlaced);
  EXPECT_EQ(index.info.rateNum, 25);
  EXPECT_EQ(index.info.rateDen, 1);
  ASSERT_EQ(index.units.size(), 3u);
  EXPECT_EQ(index.units[0].offset, 0);
  int64_t next = 0;
  for (const EsAccessUnit& unit : index.units) {
    EXPECT_EQ(unit.offset, next);
    next += unit.size;
  }
  EXPECT_EQ(next, int64_t(stream.size()));
  EXPECT_EQ(index.units[0].display, 0);
  EXPECT_EQ(index.units[1].display, 2);
  EXPECT_EQ(index.units[2].display, 1);
  EXPECT_TRUE(index.units[0].key);
  EXPECT_TRUE(index.units[0].headers);
  EXPECT_FALSE(index.units[1].key);
}

// Each picture's field order: a field pair's first field says it, a frame the lower order
// count of its two fields; the stream's is its first picture's.
TEST(EsHandMadeTest, H264FieldOrderIsEachPicturesOwn) {
  const int later = 1, earlier = -1;
  // A bottom-first field pair, then frames whose bottom field comes later, then earlier.
  const std::string stream = Sps(false) + Pps(true) + Slice(true, 7, 0, 1, 0, 3) +
                             Slice(false, 5, 0, 0, 1, 3) + Slice(false, 5, 1, 2, 4, 2, &later) +
                             Slice(false, 5, 2, 2, 8, 2, &earlier);
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(stream, &index, &error), OpenResult::kOk) << error;
  ASSERT_EQ(index.units.size(), 3u);
  EXPECT_FALSE(index.units[0].topFieldFirst);
  EXPECT_TRUE(index.units[1].topFieldFirst);
  EXPECT_FALSE(index.units[2].topFieldFirst);
  EXPECT_FALSE(index.info.topFieldFirst);
}

// MPEG-2 start-code units.
std::string Code(uint8_t code, const std::string& body) {
  return std::string("\0\0\1", 3) + char(code) + body;
}

std::string SequenceHeader() {  // 720x576, 4:3, 25 fps, then the sequence extension
  BitWriter w;
  w.Bits(720, 12), w.Bits(576, 12), w.Bits(2, 4), w.Bits(3, 4), w.Bits(0x3FFFF, 18), w.Bit(1);
  w.Bits(112, 10), w.Bit(0), w.Bit(0), w.Bit(0);
  BitWriter e;
  e.Bits(1, 4), e.Bits(0x48, 8), e.Bit(0), e.Bits(1, 2), e.Bits(0, 2), e.Bits(0, 2);
  e.Bits(0, 12), e.Bit(1), e.Bits(0, 8), e.Bit(0), e.Bits(0, 2), e.Bits(0, 5);
  return Code(0xB3, w.Raw()) + Code(0xB5, e.Raw());
}

std::string Gop() { return Code(0xB8, std::string("\x00\x08\x00\x00", 4)); }

// A picture header, its coding extension and one slice. Structure 1 top, 2 bottom, 3 frame.
std::string Picture(uint32_t reference, uint32_t type, uint32_t structure, bool topFirst = true) {
  BitWriter p;
  p.Bits(reference, 10), p.Bits(type, 3), p.Bits(0xFFFF, 16), p.Bits(0, 3);
  BitWriter x;
  x.Bits(8, 4), x.Bits(0xFFFF, 16), x.Bits(0, 2), x.Bits(structure, 2), x.Bit(topFirst);
  x.Bits(0, 13);
  return Code(0x00, p.Raw()) + Code(0xB5, x.Raw()) + Code(0x01, std::string(30, '\x55'));
}

TEST(EsHandMadeTest, Mpeg2FieldPicturesPairAndGopsOrderTheDisplay) {
  // GOP 1: I (fields), P, B; GOP 2 (open): I, then B shown before it.
  const std::string stream = SequenceHeader() + Gop() + Picture(0, 1, 1) + Picture(0, 1, 2) +
                             Picture(2, 2, 3) + Picture(1, 3, 3) + Gop() + Picture(1, 1, 1) +
                             Picture(1, 1, 2) + Picture(0, 3, 3) + Code(0xB7, "");
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(stream, &index, &error), OpenResult::kOk) << error;
  EXPECT_EQ(index.codec, EsCodec::kMpeg2);
  EXPECT_EQ(index.info.width, 720);
  EXPECT_EQ(index.info.aspectX, 4);
  EXPECT_EQ(index.info.aspectY, 3);
  EXPECT_TRUE(index.info.interlaced);
  ASSERT_EQ(index.units.size(), 5u);
  const int64_t displays[] = {0, 2, 1, 4, 3};
  const bool keys[] = {true, false, false, true, false};
  int64_t next = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(index.units[i].display, displays[i]) << i;
    EXPECT_EQ(index.units[i].key, keys[i]) << i;
    EXPECT_EQ(index.units[i].offset, next) << i;
    next += index.units[i].size;
  }
  EXPECT_EQ(next, int64_t(stream.size()));  // the end code stays with the last picture
  EXPECT_EQ(index.units[3].offset, int64_t(stream.find(Gop(), stream.find(Gop()) + 1)));
}

// Each picture's own field order, not only the first picture's: frames say it with their
// flag, field pairs with the field that comes first.
TEST(EsHandMadeTest, Mpeg2FieldOrderIsEachPicturesOwn) {
  const std::string stream = SequenceHeader() + Gop() + Picture(0, 1, 3, false) +
                             Picture(1, 2, 3, true) + Picture(2, 2, 2) + Picture(2, 2, 1) +
                             Picture(3, 2, 1) + Picture(3, 2, 2) + Code(0xB7, "");
  EsIndex index;
  std::string error;
  ASSERT_EQ(Index(stream, &index, &error), OpenResult::kOk) << error;
  ASSERT_EQ(index.units.size(), 4u);
  const bool expected[] = {false, true, false, true};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(index.units[i].topFieldFirst, expected[i]) << i;
  EXPECT_FALSE(index.info.topFieldFirst);
}

// Damaged and foreign input ---------------------------------------------------------------

// Every cut of a stream, inside its headers and first pictures, is indexed or refused: units
// never reach past the data, and the refusal says why.
TEST_F(EsSourceTest, EveryCutOfAStreamStaysInsideTheData) {
  const std::string h264 = ReadFile(Encode(
      "t.h264", "size=64x64:rate=25 -frames:v 4 -pix_fmt yuv420p -c:v libx264 -bf 1 -f h264"));
  const std::string mpeg2 =
      ReadFile(Encode("t.m2v", "size=64x64:rate=25 -frames:v 4 -c:v mpeg2video -f mpeg2video"));
  for (const std::string* stream : {&h264, &mpeg2}) {
    for (size_t cut = 0; cut < std::min<size_t>(stream->size(), 1200); ++cut) {
      const std::string data = stream->substr(0, cut);
      EsIndex index;
      std::string error;
      const OpenResult result = Index(data, &index, &error);
      if (result != OpenResult::kOk) {
        EXPECT_FALSE(error.empty()) << cut;
        continue;
      }
      for (const EsAccessUnit& unit : index.units) {
        ASSERT_LE(unit.offset + int64_t(unit.size), int64_t(cut)) << cut;
      }
    }
  }
}

// Header bytes overwritten with extreme values: large counts and codes are refused, not used.
TEST_F(EsSourceTest, OverwrittenHeaderBytesAreRefusedOrKeptInBounds) {
  const std::string h264 = ReadFile(Encode(
      "o.h264", "size=64x64:rate=25 -frames:v 3 -pix_fmt yuv420p -c:v libx264 -bf 1 -f h264"));
  for (size_t at = 4; at < std::min<size_t>(h264.size(), 200); ++at) {
    for (const char value : {'\x00', '\xFF', '\x80', '\x01'}) {
      std::string data = h264;
      data[at] = value;
      EsIndex index;
      std::string error;
      if (Index(data, &index, &error) != OpenResult::kOk) continue;
      EXPECT_GT(index.info.width, 0);
      for (const EsAccessUnit& unit : index.units) {
        ASSERT_LE(unit.offset + int64_t(unit.size), int64_t(data.size())) << at;
      }
    }
  }
}

TEST(EsForeignInputTest, ContainersAndOtherFilesAreRefusedWithTheReason) {
  struct Case {
    std::string data;
    OpenResult result;
    const char* says;
  };
  std::string ts(188 * 3, '\0');
  for (size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
  ts.replace(20, 8, std::string("\0\0\1\xB3\x2D\x01\xE0\x24", 8));
  // Start codes close together: the first ones are read before the packet's second sync byte.
  std::string ts_codes = ts;
  ts_codes.replace(40, 4, std::string("\0\0\1\xB8", 4));
  const Case cases[] = {
      {ts, OpenResult::kUnsupportedCodec, "an MPEG transport stream"},
      {ts_codes, OpenResult::kUnsupportedCodec, "an MPEG transport stream"},
      {std::string("\0\0\0\x20"
                   "ftypisom",
                   12) +
           Sps(true) + Pps() + Slice(true, 7, 0, -1, 0, 3),
       OpenResult::kUnsupportedCodec, "an MP4 file"},
      {"not a video\n", OpenResult::kUnreadable,
       "not an MPEG-1, MPEG-2 or H.264 elementary stream"},
      {"", OpenResult::kUnreadable, "not an MPEG-1, MPEG-2 or H.264 elementary stream"},
      // A program whose data happens to hold start codes and a readable parameter set.
      {std::string("MZ\x90\0\3\0\0\0", 8) + Sps(true) + Pps() + Slice(true, 7, 0, -1, 0, 3),
       OpenResult::kUnreadable, "not an MPEG-1, MPEG-2 or H.264 elementary stream"},
      // A unit that is no NAL unit before the parameter set.
      {Slice(true, 7, 0, -1, 0, 3) + std::string("\0\0\1\x80", 4) + Sps(true) + Pps() +
           Slice(true, 7, 0, -1, 0, 3),
       OpenResult::kUnreadable, "not an MPEG-1, MPEG-2 or H.264 elementary stream"},
      {Sps(true) + Pps(), OpenResult::kUnreadable, "the H.264 stream has no picture"},
      {SequenceHeader() + Gop(), OpenResult::kUnreadable, "the MPEG video stream has no picture"},
  };
  // The same whatever pieces the reader hands the file out in.
  for (size_t piece : {SIZE_MAX, size_t{1}, size_t{7}}) {
    for (const Case& c : cases) {
      EsIndex index;
      std::string error;
      EXPECT_EQ(Index(c.data, &index, &error, piece), c.result) << c.says << " " << piece;
      EXPECT_NE(error.find(c.says), std::string::npos) << error << " " << piece;
    }
  }
}

// A stream with no start code at all (/dev/zero) is given up within the search bound, however
// long it would go on: the bound holds inside a unit too, not only between units.
TEST(EsForeignInputTest, AStreamWithoutStartCodesIsGivenUpWithinTheSearchBound) {
  constexpr int64_t kEndless = int64_t{256} << 20;  // stands for a stream that never ends
  for (const char fill : {'\0', '\xFF'}) {
    int64_t served = 0;
    const EsReader zeros = [&](uint8_t* buffer, size_t size) -> int64_t {
      if (served >= kEndless) return 0;
      std::memset(buffer, fill, size);
      served += static_cast<int64_t>(size);
      return static_cast<int64_t>(size);
    };
    EsIndex index;
    std::string error;
    EXPECT_EQ(IndexElementaryStream(zeros, &index, &error), OpenResult::kUnreadable);
    EXPECT_NE(error.find("not an MPEG-1, MPEG-2 or H.264 elementary stream"), std::string::npos)
        << error;
    EXPECT_LE(served, int64_t{18} << 20) << "bytes read before giving up";
  }
}

// Frame rates from the timing information; one outside 1 to 1000 frames a second (a damaged
// header) is not believed.
TEST(EsHandMadeTest, H264FrameRateFromTimingInformation) {
  const struct {
    uint32_t unitsInTick, timeScale;
    int rateNum, rateDen;
  } cases[] = {{1001, 60000, 30000, 1001},
               {1, 100, 50, 1},
               {1, 0xFFFFFFFF, 25, 1},
               {0xFFFFFFFF, 3, 25, 1},
               {0xFFFFFFFB, 0xFFFFFFFF, 25, 1},
               {3, 0xFFFFFFFF, 25, 1},
               // Terms beyond an int's comfort: the closest small fraction.
               {2147483629, 4294967291, 1, 1}};
  for (const auto& c : cases) {
    const std::string stream =
        Sps(true, c.unitsInTick, c.timeScale) + Pps() + Slice(true, 7, 0, -1, 0, 3);
    EsIndex index;
    std::string error;
    ASSERT_EQ(Index(stream, &index, &error), OpenResult::kOk) << error;
    EXPECT_EQ(index.info.rateNum, c.rateNum) << c.timeScale << "/" << c.unitsInTick;
    EXPECT_EQ(index.info.rateDen, c.rateDen) << c.timeScale << "/" << c.unitsInTick;
    EXPECT_GT(index.frameDuration, 0);
    EXPECT_GE(index.Time(1LL << 40), index.Time(1));
  }
}

TEST(EsForeignInputTest, APictureBeyondTheDecoderIsNotSupported) {
  BitWriter w;
  w.Bits(77, 8), w.Bits(0, 8), w.Bits(51, 8), w.Ue(0), w.Ue(0), w.Ue(0), w.Ue(2), w.Ue(1);
  w.Bit(0), w.Ue(319), w.Ue(179), w.Bit(1), w.Bit(1), w.Bit(0), w.Bit(0);  // 5120 x 2880
  const std::string stream = w.Nal(0x67) + Pps() + Slice(true, 7, 0, -1, 0, 3);
  EsIndex index;
  std::string error;
  EXPECT_EQ(Index(stream, &index, &error), OpenResult::kUnsupportedCodec);
  EXPECT_EQ(error, "the picture size 5120x2880 is larger than any the decoder takes");
}

}  // namespace

// H.264 delivered as MP4 and Matroska splitters deliver it: 3- and 4-byte start codes become
// 4-byte lengths, trailing zero bytes stay behind, and only the parameter sets go in the block.
TEST(EsAvc1Test, StartCodesBecomeLengthsAndTheBlockGetsOnlyTheParameterSets) {
  const std::vector<uint8_t> unit = {0, 0, 0, 1,    0x09, 0xF0, 0, 0, 1,    0x67, 0x42, 0x80, 0,
                                     0, 0, 1, 0x68, 0xCE, 0,    0, 1, 0x65, 0x88, 0x84, 0,    0};
  std::vector<uint8_t> out(unit.size() + unit.size() / 3 + 4, 0xEE);
  const size_t written = StartCodesToLengths(unit.data(), unit.size(), out.data());
  const std::vector<uint8_t> expected = {0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 0x42, 0x80,
                                         0, 0, 0, 2, 0x68, 0xCE, 0, 0, 0, 3, 0x65, 0x88, 0x84};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(written)), expected);
  EXPECT_EQ(Avc1ParameterSets(unit),
            (std::vector<uint8_t>{0, 3, 0x67, 0x42, 0x80, 0, 2, 0x68, 0xCE}));
  EXPECT_TRUE(Avc1ParameterSets({0, 0, 1, 0x65, 0x88}).empty());
}

}  // namespace krvn::tools
