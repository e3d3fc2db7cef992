// The video sink's hold on a first field's sample: the sample goes back to the allocator once
// its pair is written or can no longer complete, and what is written and counted is what a
// writer that copied the field on arrival gives. A sample kept too long shows as a buffer the
// allocator cannot hand out (asked without waiting).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/dshow/testing/test_filters.h"
#include "tools/filters/sinks.h"

namespace krvn::tools {
namespace {

using krvn::dshow::testing::CTestPushSource;

constexpr int kBuffers = 3;
constexpr LONG kBufferBytes = 64;                        // every byte of a sample is its tag
const SampleLayout kField{PixelFormat::kNV12, 8, 4, 8};  // one field per sample
constexpr DWORD kFirst = AM_VIDEO_FLAG_FIELD1 | AM_VIDEO_FLAG_FIELD1FIRST;
constexpr DWORD kSecond = AM_VIDEO_FLAG_FIELD2;

CMediaType FieldType(int width) {
  CMediaType type(&MEDIATYPE_Video);
  type.SetSubtype(&MEDIASUBTYPE_NV12);
  type.SetFormatType(&FORMAT_VideoInfo2);
  auto* info =
      reinterpret_cast<VIDEOINFOHEADER2*>(type.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  *info = {};
  info->bmiHeader.biWidth = width;
  info->bmiHeader.biHeight = kField.height;
  info->dwInterlaceFlags = AMINTERLACE_IsInterlaced | AMINTERLACE_1FieldPerSample;
  return type;
}

// A source that delivers tagged field samples from the test's thread into the sink, through
// the sink's allocator of kBuffers samples; the writer's file is kept in memory.
struct HoldRig {
  HoldRig() : source_(new CTestPushSource(nullptr, nullptr)) {
    writer_.Start(PictureWriter::Container::kY4m,
                  [this](int) { return file_ = open_memstream(&text_, &size_); });
    CVideoSink::Options options;
    options.subtypes = {MEDIASUBTYPE_NV12};
    options.writer = &writer_;
    HRESULT hr = S_OK;
    sink_ = krvn::ComPtr<CVideoSink>(new CVideoSink(nullptr, &hr, options));
    source_->SetMediaType(FieldType(kField.width));
    source_->SetBuffers(kBuffers, kBufferBytes);
  }
  ~HoldRig() {
    source_->Stop();
    if (sink_) sink_->Stop();
    source_->Pin()->Disconnect();
    if (sink_) Pin()->Disconnect();
    if (file_ != nullptr) std::fclose(file_);
    std::free(text_);
  }
  CBaseInputPin* Pin() { return static_cast<CBaseInputPin*>(sink_->GetPin(0)); }
  // Connects source and sink, and pauses both (samples flow while paused: no clock to wait for).
  void Start() {
    const CMediaType type = FieldType(kField.width);
    ASSERT_EQ(source_->Pin()->Connect(Pin(), &type), S_OK);
    ASSERT_EQ(Pin()->GetAllocator(allocator_.Put()), S_OK);
    ASSERT_EQ(sink_->Pause(), S_OK);
    ASSERT_EQ(source_->Pause(), S_OK);
  }
  // Samples the allocator can hand out now (committing it again after a stop or a
  // disconnection: memory with a sample still out is kept as it is).
  int FreeSamples() {
    allocator_->Commit();
    std::vector<IMediaSample*> taken;
    IMediaSample* sample = nullptr;
    while (taken.size() <= kBuffers &&
           allocator_->GetBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT) == S_OK) {
      taken.push_back(sample);
    }
    for (IMediaSample* s : taken) s->Release();
    return int(taken.size());
  }
  std::string Output() {
    if (file_ != nullptr) std::fclose(file_), file_ = nullptr;
    return text_ != nullptr ? std::string(text_, size_) : std::string();
  }

  FILE* file_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
  PictureWriter writer_;  // outlives the sink
  krvn::ComPtr<CTestPushSource> source_;
  krvn::ComPtr<CVideoSink> sink_;
  krvn::ComPtr<IMemAllocator> allocator_;
};

TEST(VideoSinkHoldTest, TheFirstFieldsSampleGoesBackWhenItsPairEnds) {
  const struct Case {
    const char* name;
    std::function<void(HoldRig*)> then;  // after a first field
    int held;                            // samples still out after it
    int64_t frames, unpaired;            // once the writer has finished
  } kCases[] = {
      {"its second field", [](auto* t) { t->source_->DeliverSample(0, 1, 0xB0, kSecond); }, 0, 1,
       0},
      {"a new first field", [](auto* t) { t->source_->DeliverSample(0, 1, 0xA1, kFirst); }, 1, 0,
       2},
      {"end of stream", [](auto* t) { t->Pin()->EndOfStream(); }, 0, 0, 1},
      {"a flush",
       [](auto* t) {
         t->Pin()->BeginFlush();
         t->Pin()->EndFlush();
       },
       0, 0, 1},
      {"stop", [](auto* t) { t->sink_->Stop(); }, 0, 0, 1},
      {"a new type",
       [](auto* t) {
         const CMediaType wider = FieldType(2 * kField.width);
         EXPECT_EQ(t->Pin()->ReceiveConnection(t->source_->Pin(), &wider), S_OK);
       },
       0, 0, 1},
      {"disconnection",
       [](auto* t) {
         t->Pin()->SetReconnectWhenActive(true);
         EXPECT_EQ(t->Pin()->Disconnect(), S_OK);
       },
       0, 0, 1},
      {"destruction",
       [](auto* t) {
         // The source lets go of the sink's pin, so that the sink goes with the test's
         // reference while it is still paused and its pin connected.
         t->source_->Pin()->SetReconnectWhenActive(true);
         EXPECT_EQ(t->source_->Pin()->Disconnect(), S_OK);
         t->sink_.Reset();
       },
       0, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HoldRig rig;
    HoldRig* t = &rig;
    t->Start();
    ASSERT_EQ(t->source_->DeliverSample(0, 1, 0xA0, kFirst), S_OK);
    EXPECT_EQ(t->FreeSamples(), kBuffers - 1);  // the first field waits in its sample
    c.then(t);
    EXPECT_EQ(t->FreeSamples(), kBuffers - c.held);
    EXPECT_TRUE(t->writer_.Finish());
    EXPECT_EQ(t->writer_.Frames(), c.frames);
    EXPECT_EQ(t->writer_.Unpaired(), c.unpaired);
  }
}

// A pair written from its two samples gives the frame a writer gives that copies the first
// field on arrival.
TEST(VideoSinkHoldTest, APairFromTwoSamplesIsTheFrameOfACopiedOne) {
  HoldRig rig;
  rig.Start();
  ASSERT_EQ(rig.source_->DeliverSample(0, 1, 0xA0, kFirst), S_OK);
  ASSERT_EQ(rig.source_->DeliverSample(0, 1, 0xB0, kSecond), S_OK);
  ASSERT_EQ(rig.writer_.Frames(), 1);

  char* text = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&text, &size);
  PictureWriter copying;
  copying.Start(PictureWriter::Container::kY4m, [file](int) { return file; });
  const std::vector<uint8_t> first(kBufferBytes, 0xA0), second(kBufferBytes, 0xB0);
  copying.Write(kField, first.data(), first.size(), PictureWriter::Field::kFirst);
  copying.Write(kField, second.data(), second.size(), PictureWriter::Field::kSecond);
  std::fclose(file);
  const std::string want(text, size);
  std::free(text);
  EXPECT_EQ(copying.Frames(), 1);
  EXPECT_TRUE(rig.Output() == want);
  EXPECT_EQ(rig.FreeSamples(), kBuffers);
}

}  // namespace
}  // namespace krvn::tools
