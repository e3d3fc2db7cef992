/*
 * Checks the output pin first alone, with its connection methods called directly on a filter that
 * was only given a picture size, and then in a graph joined to a sink. Proposals are read from the
 * media type the pin fills in, while choices the pin records are read back through the filter's
 * Format() and Control(). Format changes start from a PictureInfo passed to ChangeOutputFormat,
 * and are judged by the pin's type, the sink's type and the sink's counters. The filter's size,
 * rate and weave state must be set before the call that reads them.
 */
#include "filter/output/output_pin.h"

#include "filter/filter_test_support.h"

namespace krvn::filter::testing {
namespace {

class OutputPinTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    filter_ = MakeFilter();
    ASSERT_NE(filter_, nullptr);
    pin_ = filter_->OutputPin();
    filter_->Format().InputConnected(1440, 1080, 16, 9);
  }
  // A position the settings withhold still returns S_OK and leaves the subtype untouched, so the
  // fresh CMediaType here makes it read as GUID_NULL.
  GUID SubtypeAt(int position) {
    CMediaType type;
    EXPECT_EQ(pin_->GetMediaType(position, &type), S_OK);
    return type.subtype;
  }
  CHDdecOutputPin* pin_ = nullptr;
};

TEST_F(OutputPinTest, ProposesTheFourFormatsWithAVideoInfo2Block) {
  CMediaType type;
  ASSERT_EQ(pin_->GetMediaType(0, &type), S_OK);
  EXPECT_EQ(type.subtype, MEDIASUBTYPE_NV12);
  EXPECT_EQ(type.formattype, FORMAT_VideoInfo2);
  ASSERT_EQ(type.cbFormat, sizeof(VIDEOINFOHEADER2));
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
  EXPECT_EQ(vih->bmiHeader.biWidth, 1440);
  EXPECT_EQ(vih->bmiHeader.biHeight, 1080);
  EXPECT_EQ(vih->bmiHeader.biBitCount, 12);
  EXPECT_EQ(vih->bmiHeader.biCompression, 0x3231564Eu);
  // One and a half bytes per pixel: 1440 * 1080 * 12 / 8 = 2332800.
  EXPECT_EQ(vih->bmiHeader.biSizeImage, 1440u * 1080 * 12 / 8);
  EXPECT_EQ(vih->dwPictAspectRatioX, 16u);
  EXPECT_EQ(vih->dwInterlaceFlags, 0x81u);
  EXPECT_EQ(type.lSampleSize, 1440u * 1080 * 12 / 8);
  EXPECT_EQ(SubtypeAt(1), MEDIASUBTYPE_YUY2);
  EXPECT_EQ(SubtypeAt(2), MEDIASUBTYPE_YV12);
  EXPECT_EQ(SubtypeAt(3), MEDIASUBTYPE_UYVY);
  // Running past the last position is a success code that ends the enumeration; a negative
  // position is an error.
  EXPECT_EQ(pin_->GetMediaType(4, &type), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin_->GetMediaType(-1, &type), E_INVALIDARG);
}

// An odd width cannot end its lines on whole chroma pairs (or 4:2:2 macropixels): the lines are
// declared one pixel wider and the rectangles give the picture. An odd height has ceil(h / 2)
// chroma lines.
TEST_F(OutputPinTest, OddSizesAreDeclaredInEvenLinesWithWholeChromaLines) {
  // Width 719 is declared as 720, and 481 lines need 241 chroma lines: 720 * 722 = 519840 bytes
  // for 4:2:0, and 2 * 720 * 481 = 692640 for packed 4:2:2.
  filter_->Format().InputConnected(719, 481, 16, 9);
  const struct {
    int position;
    DWORD image;
  } cases[] = {{0, 720 * (481 + 241)}, {1, 2 * 720 * 481}, {2, 720 * (481 + 241)}};
  for (const auto& c : cases) {
    CMediaType type;
    ASSERT_EQ(pin_->GetMediaType(c.position, &type), S_OK);
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, 720) << c.position;
    EXPECT_EQ(vih->bmiHeader.biHeight, 481);
    EXPECT_EQ(vih->rcSource.right, 719);
    EXPECT_EQ(vih->rcTarget.right, 719);
    EXPECT_EQ(vih->rcTarget.bottom, 481);
    EXPECT_EQ(vih->bmiHeader.biSizeImage, c.image) << c.position;
    EXPECT_EQ(type.lSampleSize, c.image);
    // Downstream taking the type as it stands pads every line by the one pixel.
    ASSERT_EQ(pin_->SetMediaType(&type), S_OK);
    EXPECT_EQ(filter_->Format().LinePadding(), 1u);
  }
}

TEST_F(OutputPinTest, SettingsAndThe422CapabilityRestrictTheOffer) {
  SetSetting(L"YV12Only", 1);
  EXPECT_EQ(SubtypeAt(0), GUID_NULL);
  EXPECT_EQ(SubtypeAt(1), GUID_NULL);
  EXPECT_EQ(SubtypeAt(2), MEDIASUBTYPE_YV12);
  EXPECT_EQ(SubtypeAt(3), GUID_NULL);
  // Left set, this would go on withholding positions 0, 1 and 3 and hide the effect of the 4:2:2
  // capability.
  SetSetting(L"YV12Only", 0);
  filter_->Format().Set422Supported(false);
  EXPECT_EQ(SubtypeAt(0), MEDIASUBTYPE_NV12);
  EXPECT_EQ(SubtypeAt(1), GUID_NULL);
  EXPECT_EQ(SubtypeAt(3), GUID_NULL);
  CMediaType type;
  pin_->GetMediaType(1, &type);
  // A withheld position keeps a bit count of 0, for which ImageSize returns 0.
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader.biSizeImage, 0u);
}

TEST_F(OutputPinTest, CheckMediaTypeSwitchesTheDeviceEvenForARefusedProposal) {
  krvn::emu::ClearJournal();
  CMediaType uyvy;
  uyvy.SetType(&MEDIATYPE_Video);
  uyvy.SetSubtype(&MEDIASUBTYPE_UYVY);
  // The subtype is known but this format type is not accepted, so the refusal comes after the
  // format and the device mode have been set.
  uyvy.SetFormatType(&FORMAT_MPEG2Video);
  EXPECT_EQ(pin_->CheckMediaType(&uyvy), E_INVALIDARG);
  EXPECT_EQ(filter_->Format().PixelFormat(), static_cast<DWORD>(kFormatUYVY));
  ASSERT_EQ(CallsOf("DtsSet422Mode").size(), 1u);
  // UYVY has format code 3, which the pin's mode table maps to device mode 2.
  EXPECT_NE(CallsOf("DtsSet422Mode")[0].find(", 2)"), std::string::npos);
  CMediaType yv12 = uyvy;
  yv12.SetSubtype(&MEDIASUBTYPE_YV12);
  yv12.SetFormatType(&FORMAT_VideoInfo);
  EXPECT_EQ(pin_->CheckMediaType(&yv12), S_OK);
  EXPECT_EQ(filter_->Format().PixelFormat(), static_cast<DWORD>(kFormatYV12));
}

TEST_F(OutputPinTest, DownstreamStrideBecomesLinePadding) {
  for (LONG biWidth : {1920L, 1440L, 1000L}) {
    CMediaType type;
    pin_->GetMediaType(0, &type);
    // Against a width of 1440, a stride of 1920 gives 480 pixels of padding. The narrower 1000
    // must give 0, since the negative difference would wrap to a huge unsigned value.
    reinterpret_cast<VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader.biWidth = biWidth;
    ASSERT_EQ(pin_->SetMediaType(&type), S_OK);
    EXPECT_EQ(filter_->Format().LinePadding(),
              biWidth > 1440 ? static_cast<DWORD>(biWidth - 1440) : 0u);
  }
  CMediaType other;
  other.SetType(&MEDIATYPE_Video);
  other.SetFormatType(&FORMAT_MPEG2Video);
  EXPECT_EQ(pin_->SetMediaType(&other), VFW_E_TYPE_NOT_ACCEPTED);
}

// At 60 frames per second a frame counts as 16 whole milliseconds. A lateness of 350000 units is
// 35 ms, so 35 / 16 = 2 frames are skipped; 200000 units is 20 ms, only 1 frame, and a single late
// frame asks for nothing.
TEST_F(OutputPinTest, LateRendererAsksTheDecoderToSkip) {
  FilterTestView::FrameRate(filter_) = 60.0;
  Quality q = {Famine, 1000, 350000, 0};
  EXPECT_EQ(pin_->Notify(nullptr, q), S_OK);
  EXPECT_EQ(filter_->Control().PendingSkips(), 2u);
  // Empties the pending requests, so that the next check sees only what the second Notify adds.
  filter_->Control().TakeSkipRequests();
  q.Late = 200000;
  pin_->Notify(nullptr, q);
  EXPECT_EQ(filter_->Control().PendingSkips(), 0u);
}

// ---- Connected to a sink --------------------------------------------------------------------

class ConnectedOutputTest : public FilterTest {
 protected:
  void Connect(const wchar_t* sinkName) {
    if (graph_ == nullptr)
      BuildGraph(
          InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(1920, 1080, 16, 9)));
    // Reconnect the sink under the given name: the pin looks at the downstream filter's name.
    graph_->Disconnect(filter_->OutputPin());
    // Both ends are disconnected because each pin keeps its own side of the connection.
    graph_->Disconnect(sink_->Pin());
    graph_->RemoveFilter(sink_);
    ASSERT_EQ(graph_->AddFilter(sink_, sinkName), S_OK);
    ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
  }
};

// The name is compared whole on every connection, so the second sink, whose name lacks the final
// 2, also turns the weave off again.
TEST_F(ConnectedOutputTest, OverlayMixer2TurnsOnFieldWeave) {
  Connect(L"Overlay Mixer2");
  EXPECT_TRUE(filter_->Format().FieldWeave());
  Connect(L"Overlay Mixer");
  EXPECT_FALSE(filter_->Format().FieldWeave());
}

struct FormatChangeCase {
  uint32_t flags;
  double rate;
  BYTE weave;
  LONG height;
  DWORD interlace;
  REFERENCE_TIME avg;
};

TEST_F(ConnectedOutputTest, FormatChangeBuildsTheNewTypeAndReconnects) {
  Connect(L"Sink");
  const FormatChangeCase cases[] = {
      {0x08, 59.94, 0, 540, 0xB2, 166833},  // one field per sample
      {0x08, 23.976, 0, 1080, 0x81, 417083},
      {0x20, 60.0, 1, 1080, 0xA1, 166666},  // field weave survives an interlaced change
      {0x00, 60.0, 0, 1080, 0x81, 166666},
  };
  for (const auto& c : cases) {
    FilterTestView::FrameRate(filter_) = c.rate;
    filter_->Format().FieldWeaveChosen(c.weave);
    PictureInfo info = {};
    info.width = 1920;
    // The coded height of 1088 is cropped to 1080 in the caller's own structure, which is why info
    // is checked after the call.
    info.height = 1088;
    info.picture_flags = c.flags;
    ASSERT_EQ(ChangeOutputFormat(filter_, &info), S_OK);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(filter_->Format().OutputHeight(), c.height);
    EXPECT_EQ(filter_->Format().AspectX(), 16u);
    // The pin's connection type is the new one.
    const CMediaType& mt = filter_->OutputPin()->CurrentMediaType();
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biHeight, c.height);
    EXPECT_EQ(vih->dwInterlaceFlags, c.interlace) << c.rate;
    EXPECT_EQ(vih->AvgTimePerFrame, c.avg);
    // An even width needs no padding pixel, so the rectangles stay empty.
    EXPECT_EQ(vih->rcSource.right, 0);
  }
  // Each row's type differs from the one before; an equal type would return early without
  // reconnecting.
  EXPECT_EQ(sink_->FormatChangeCount(), 4);
}

}  // namespace
}  // namespace krvn::filter::testing

namespace krvn::filter::testing {
namespace {

// A format change to an odd size reconnects with lines one pixel wider, and the line padding
// follows the new type: the pictures must be written in the lines downstream now reads.
TEST_F(ConnectedOutputTest, AFormatChangeToAnOddSizeDeclaresAndPadsEvenLines) {
  Connect(L"Sink");
  FilterTestView::FrameRate(filter_) = 25.0;
  // Both widths give 720-pixel lines and the same image size, so the second type differs from the
  // first only in its rectangles, which is enough to reconnect and bring the padding from 1 back
  // to 0.
  for (uint32_t width : {719u, 720u}) {
    PictureInfo info = {};
    info.width = width;
    info.height = 481;
    ASSERT_EQ(ChangeOutputFormat(filter_, &info), S_OK);
    const CMediaType type = sink_->ConnectionType();
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
    EXPECT_EQ(vih->bmiHeader.biWidth, 720);
    EXPECT_EQ(vih->rcTarget.right, width == 720 ? 0 : 719);
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 720u * (481 + 241));
    EXPECT_EQ(filter_->Format().LinePadding(), 720 - width);
  }
}

// The samples hold the current picture in its padded lines, even above 1920 x 1080, and a word
// more: the board's room is counted in whole 32-bit words.
TEST_F(ConnectedOutputTest, SamplesHoldThePictureAndAWordMore) {
  BuildGraph(InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(1920, 1088, 16, 9)));
  // The allocator hands out samples only once it is committed, which pausing the graph does.
  ASSERT_EQ(control_->Pause(), S_OK);
  IMediaSample* sample = nullptr;
  ASSERT_EQ(filter_->OutputPin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
  // This picture takes 3133440 bytes, more than the 3110400 of the 1920 x 1080 minimum, so the
  // buffer size has to follow the current picture.
  EXPECT_GE(sample->GetSize(), 1920 * 1088 * 3 / 2 + 4);
  sample->Release();
}

TEST_F(ConnectedOutputTest, ARefusedReconnectionIsTriedFiveTimes) {
  Connect(L"Sink");  // the sink takes NV12 only
  filter_->Format().OutputFormatChosen(kFormatYV12);
  PictureInfo info = {};
  info.width = 720;
  info.height = 480;
  EXPECT_EQ(ChangeOutputFormat(filter_, &info), VFW_E_TYPE_NOT_ACCEPTED);
  // Attempts are counted only if QueryAccept did not fail, since a failure there returns before
  // the first one. The pin sleeps 100 ms after each refusal, so this test takes about half a
  // second.
  EXPECT_EQ(sink_->FormatChangeAttempts(), 5);
  // The filter's output fields follow the decoder even so.
  EXPECT_EQ(filter_->Format().OutputWidth(), 720);
  EXPECT_EQ(sink_->FormatChangeCount(), 0);
}

}  // namespace
}  // namespace krvn::filter::testing
