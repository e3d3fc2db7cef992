// The decoder's property page without its window: the filter's page and status interfaces on a
// running graph, the texts the page shows, and the settings it writes.
#include "filter/filter_test_support.h"
#include "filter/propertypage/page_model.h"
#include "filter/propertypage/resource.h"

namespace krvn::filter::testing {
namespace {

using krvn::emu::ScriptedPicture;
using krvn::page::DecoderPageModel;
using krvn::page::Settings;
using krvn::page::StatusTexts;

// An unknown name fails the test but still returns 0, a valid index, so the rest of the test runs
// on without leaving the table.
size_t SettingIndex(const wchar_t* name) {
  for (size_t i = 0; i < Settings().size(); ++i)
    if (wcscmp(Settings()[i].name, name) == 0) return i;
  ADD_FAILURE() << "no setting named " << ::testing::PrintToString(std::wstring(name));
  return 0;
}

// The fallback matches no text of the page, so a control missing from StatusTexts shows up as a
// readable mismatch.
std::wstring TextOf(const KrvnDecoderStatus& status, int control) {
  for (const auto& t : StatusTexts(status))
    if (t.control == control) return t.text;
  return L"(no such control)";
}

class PropertyPageTest : public FilterTest {
 protected:
  // Fetches and releases the interface on each call, so the tests can poll it in a wait without
  // keeping a reference. If the interface is missing, the expectation fails and a zeroed record
  // comes back.
  KrvnDecoderStatus Status() {
    IKrvnDecoderStatus* status = nullptr;
    EXPECT_EQ(filter_->QueryInterface(IID_IKrvnDecoderStatus, reinterpret_cast<void**>(&status)),
              S_OK);
    KrvnDecoderStatus s = {};
    s.cbSize = sizeof(s);
    if (status != nullptr) {
      EXPECT_EQ(status->GetStatus(&s), S_OK);
      status->Release();
    }
    return s;
  }
  // Numbers run on from first: (4, 2) queues pictures 4 and 5 with tags 404 and 405. A second
  // batch has to start where the previous one ended.
  void QueuePictures(uint32_t first, uint32_t count) {
    for (uint32_t n = first; n < first + count; ++n) {
      ScriptedPicture p;
      p.info.picture_number = n;
      p.info.picture_tag = 400 + n;
      p.info.width = 720;
      p.info.height = 480;
      p.info.frame_rate_code = 20;
      krvn::emu::QueuePicture(p);
    }
  }
};

// Follows one stream from the connection to the page's texts: first the page's class id, then a
// snapshot taken while three pictures are delivered, then the counter moving on as more arrive.
TEST_F(PropertyPageTest, FilterNamesItsPageAndReportsTheRunningStream) {
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)));
  ISpecifyPropertyPages* pages = nullptr;
  ASSERT_EQ(filter_->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&pages)),
            S_OK);
  CAUUID ids = {};
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  ASSERT_EQ(ids.cElems, 1u);
  EXPECT_EQ(ids.pElems[0], CLSID_KrvnDecoderPropertyPage);
  // The array belongs to the caller, who frees it with the COM allocator.
  CoTaskMemFree(ids.pElems);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  pages->Release();

  ASSERT_EQ(control_->Pause(), S_OK);
  ASSERT_EQ(SendFiller(100000000, 100000001), S_OK);
  ASSERT_EQ(control_->Run(), S_OK);
  QueuePictures(1, 3);
  ASSERT_TRUE(sink_->WaitForSamples(3, static_cast<DWORD>(kWaitDeadline.count())));
  // The sink holds a sample before the filter's delivery returns and counts it.
  ASSERT_TRUE(WaitUntil([&] { return Status().dwPicturesDelivered == 3; }, kWaitDeadline,
                        "the status to count three pictures delivered"));
  // A fresh snapshot, taken once the count has settled, so that all the checks below look at the
  // same record.
  KrvnDecoderStatus s = Status();
  EXPECT_EQ(s.dwCodec, static_cast<DWORD>(kCodecMpeg2));
  EXPECT_EQ(s.lWidth, 720);
  EXPECT_EQ(s.lHeight, 480);
  EXPECT_TRUE(s.bOutputConnected);
  EXPECT_EQ(s.dwOutputFormat, static_cast<DWORD>(kFormatNV12));
  // Ties the filter's own count to what the renderer side really received.
  EXPECT_EQ(s.dwPicturesDelivered, sink_->Samples().size());
  EXPECT_EQ(TextOf(s, IDC_BOARD_NAME), L"KRVN 582116");  // the emulated board's default profile
  EXPECT_NE(TextOf(s, IDC_BOARD_FIRMWARE), L"Not available");
  EXPECT_NE(TextOf(s, IDC_BOARD_DRIVER), L"Not available");
  EXPECT_EQ(TextOf(s, IDC_INPUT_CODEC), L"MPEG-2");
  EXPECT_EQ(TextOf(s, IDC_INPUT_SIZE), L"720 x 480");
  EXPECT_EQ(TextOf(s, IDC_OUTPUT_FORMAT), L"NV12");
  EXPECT_EQ(TextOf(s, IDC_OUTPUT_SAMPLES), L"Whole frames");

  // The counters are live: two more pictures, two more delivered.
  QueuePictures(4, 2);
  // The count runs on from the first batch: 3 and 2 make 5.
  EXPECT_TRUE(WaitUntil([&] { return Status().dwPicturesDelivered == 5; }, kWaitDeadline,
                        "the status to count two more pictures"));
  EXPECT_EQ(sink_->Samples().size(), 5u);
  ASSERT_EQ(control_->Stop(), S_OK);
}

// Each counter counts its own event: a repeated first field dropped, the board asked to skip
// for a late renderer, and the caption samples sent.
TEST_F(PropertyPageTest, CountersCountDropsSkipsAndCaptions) {
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)),
      MEDIASUBTYPE_NV12, true);
  ASSERT_EQ(control_->Pause(), S_OK);
  // Asks for seven, while the counter is expected to show three below: it counts what is passed on
  // to the board, not what was requested. The request is in place before the graph runs.
  filter_->Control().SkipRequested(7);  // as a late renderer's notice leaves it
  ASSERT_EQ(SendFiller(100000000, 100000001), S_OK);
  ASSERT_EQ(control_->Run(), S_OK);
  // Builds an interlaced picture whose field count goes both into the picture's info and into the
  // script, so the two can't disagree.
  auto interlaced = [](uint32_t number, int fields) {
    ScriptedPicture p;
    p.info.picture_number = number;
    p.info.picture_tag = 500 + number;
    p.info.width = 720;
    p.info.height = 480;
    p.info.frame_rate_code = 1;
    p.info.picture_flags = DTS_PIC_FLAG_INTERLACED;
    p.info.field_code = static_cast<uint32_t>(fields);  // 3: the first field comes again
    p.fields = fields;
    return p;
  };
  ScriptedPicture first = interlaced(2, 2);
  // Twelve groups of three bytes, 36 in all, with k in the last two so that each group differs.
  // Only the first picture carries captions.
  for (uint8_t k = 0; k < 12; ++k) first.captions.insert(first.captions.end(), {0xFC, k, k});
  krvn::emu::QueuePicture(first);
  krvn::emu::QueuePicture(interlaced(3, 3));
  krvn::emu::QueuePicture(interlaced(4, 2));
  // The three pictures have 2, 3 and 2 fields, seven together; the repeated one is dropped, which
  // leaves six samples of one field each.
  ASSERT_TRUE(WaitUntil([&] { return Status().dwPicturesDelivered == 6; }, kWaitDeadline,
                        "six fields delivered"));
  // The filter's count and the sink's can be apart for a moment, so the test waits for them to
  // agree. The check for at least one sample further down keeps 0 == 0 from being enough.
  ASSERT_TRUE(WaitUntil([&] { return Status().dwCaptionSamples == ccSink_->Samples().size(); },
                        kWaitDeadline, "the status to count the caption samples sent"));
  const KrvnDecoderStatus s = Status();
  EXPECT_EQ(sink_->Samples().size(), 6u);
  // The repeated field must land in its own counter and not in this one.
  EXPECT_EQ(s.dwStaleDropped, 0u);
  EXPECT_EQ(s.dwRepeatsDropped, 1u);
  EXPECT_EQ(s.dwLateSkips, 3u);  // the most the board is asked to skip at once
  EXPECT_GE(s.dwCaptionSamples, 1u);
  EXPECT_TRUE(s.bInterlacedStream);
  EXPECT_TRUE(s.bOneFieldPerSample);
  EXPECT_EQ(TextOf(s, IDC_OUTPUT_SAMPLES), L"One field per sample");
  EXPECT_EQ(TextOf(s, IDC_INPUT_SCAN), L"Interlaced");
  ASSERT_EQ(control_->Stop(), S_OK);
}

// Uses a filter that is in no graph, so the connection texts come from a record the filter itself
// filled in and not from one set up by hand.
TEST_F(PropertyPageTest, StatusOfAnUnconnectedFilterAndBadRecords) {
  filter_ = MakeFilter();
  ASSERT_NE(filter_, nullptr);
  const KrvnDecoderStatus s = Status();
  for (int control : {IDC_INPUT_CODEC, IDC_INPUT_SIZE, IDC_INPUT_RATE, IDC_OUTPUT_FORMAT,
                      IDC_OUTPUT_SIZE, IDC_OUTPUT_SAMPLES})
    EXPECT_EQ(TextOf(s, control), L"Not connected") << control;
  // Counters have no "Not connected" form; with nothing delivered they read zero.
  EXPECT_EQ(TextOf(s, IDC_COUNT_DELIVERED), L"0");

  IKrvnDecoderStatus* status = nullptr;
  ASSERT_EQ(filter_->QueryInterface(IID_IKrvnDecoderStatus, reinterpret_cast<void**>(&status)),
            S_OK);
  KrvnDecoderStatus small = {};
  // Four bytes short of the full record: the filter must refuse it instead of writing past what
  // the caller says it has.
  small.cbSize = sizeof(small) - 4;
  EXPECT_EQ(status->GetStatus(&small), E_INVALIDARG);
  EXPECT_EQ(status->GetStatus(nullptr), E_POINTER);
  status->Release();
}

// The texts of the output's sample shapes, which a snapshot alone decides.
TEST_F(PropertyPageTest, SampleShapeTexts) {
  struct Case {
    BOOL oneField, weave;
    const wchar_t* text;
  };
  // Needs no graph: StatusTexts works from the record alone, so the flags are set by hand. The
  // case with both flags set isn't listed.
  for (const Case& c : {Case{TRUE, FALSE, L"One field per sample"},
                        Case{FALSE, TRUE, L"Woven frames"}, Case{FALSE, FALSE, L"Whole frames"}}) {
    KrvnDecoderStatus s = {};
    // Without a connected output the text would be "Not connected" whatever the two flags say.
    s.bOutputConnected = TRUE;
    s.bOneFieldPerSample = c.oneField;
    s.bFieldWeave = c.weave;
    EXPECT_EQ(TextOf(s, IDC_OUTPUT_SAMPLES), c.text);
  }
}

// Takes a model through its whole cycle against the registry: load, edit and undo, refuse bad
// text, write, remove a value, and load again into a second model.
TEST_F(PropertyPageTest, EditsAreDirtyUntilApplyWritesThem) {
  // Has to come before Load, which reads the registry once; a later change would go unseen.
  SetSetting(L"ProcOutTimeOut", 0);  // stored 0: the filter takes 15000
  DecoderPageModel model;
  model.Load();
  const size_t yv12 = SettingIndex(L"YV12Only");
  const size_t timeout = SettingIndex(L"ProcOutTimeOut");
  const size_t interlaced = SettingIndex(L"Interlaced");
  const size_t rate = SettingIndex(L"UseInputFrameRate");
  EXPECT_FALSE(model.IsDirty());
  EXPECT_FALSE(model.Checked(yv12));
  EXPECT_TRUE(model.Checked(rate));  // absent: on, as the filter takes it
  EXPECT_EQ(model.Text(timeout), L"15000");
  EXPECT_EQ(model.Choice(interlaced), 0);

  // An edit back to what the filter takes is no change.
  model.SetChecked(yv12, true);
  EXPECT_TRUE(model.IsDirty());
  // The value was never stored, so off equals its fallback of 0 and the edit is dropped instead of
  // being kept as a written 0.
  model.SetChecked(yv12, false);
  EXPECT_FALSE(model.IsDirty());
  // One text for each way to fail: empty, a letter, a sign, and 4294967296, one more than 32 bits
  // hold though it has the allowed ten digits.
  for (const wchar_t* bad : {L"", L"12a", L"-5", L"4294967296"})
    EXPECT_FALSE(model.SetText(timeout, bad)) << ::testing::PrintToString(std::wstring(bad));
  // Refused text must leave no half-made edit behind.
  EXPECT_FALSE(model.IsDirty());

  model.SetChecked(yv12, true);
  ASSERT_TRUE(model.SetText(timeout, L"250"));
  // Choice 1 is stored as 0, which differs from the absent value before it and so counts as a
  // change.
  model.SetChoice(interlaced, 1);  // progressive
  ASSERT_EQ(model.Apply(), S_OK);
  EXPECT_FALSE(model.IsDirty());
  // None of the expected values is 99, so a read that leaves the variable untouched can't pass by
  // chance.
  DWORD value = 99;
  EXPECT_EQ(ReadFilterSetting(L"YV12Only", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(ReadFilterSetting(L"ProcOutTimeOut", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 250u);
  EXPECT_EQ(ReadFilterSetting(L"Interlaced", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 0u);

  // "From the stream" removes the override again.
  model.SetChoice(interlaced, 0);
  ASSERT_EQ(model.Apply(), S_OK);
  // The value itself must be gone: a stored 0 would force progressive instead of leaving it to the
  // stream.
  EXPECT_NE(ReadFilterSetting(L"Interlaced", &value), ERROR_SUCCESS);
  // A second model knows only what is in the registry, so this shows that the first one's state
  // was really written.
  DecoderPageModel reloaded;
  reloaded.Load();
  EXPECT_TRUE(reloaded.Checked(yv12));
  EXPECT_EQ(reloaded.Text(timeout), L"250");
  EXPECT_EQ(reloaded.Choice(interlaced), 0);
}

// What Apply writes, the filter takes as it reads its settings: the output restriction at the
// video pin's next offer, the time-out in the next filter made.
TEST_F(PropertyPageTest, FilterTakesAppliedSettings) {
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)));
  // Asks for the output pin's first four types and keeps those it grants, so the same question can
  // be put before and after the settings change.
  auto offered = [this] {
    std::vector<GUID> subtypes;
    for (int i = 0; i < 4; ++i) {
      CMediaType type;
      if (filter_->OutputPin()->GetMediaType(i, &type) == S_OK) subtypes.push_back(type.subtype);
    }
    return subtypes;
  };
  // The unrestricted filter leads with NV12; without this check, the YV12 result below could be
  // the default.
  ASSERT_EQ(offered().front(), MEDIASUBTYPE_NV12);
  DecoderPageModel model;
  model.Load();
  model.SetChecked(SettingIndex(L"YV12Only"), true);
  ASSERT_TRUE(model.SetText(SettingIndex(L"ProcOutTimeOut"), L"4321"));
  ASSERT_EQ(model.Apply(), S_OK);

  // The filter is the one built before Apply, so the restriction has to reach it without a new
  // instance.
  ASSERT_EQ(control_->Pause(), S_OK);
  ASSERT_EQ(control_->Stop(), S_OK);
  for (const GUID& subtype : offered()) {
    // Entries without a subtype are passed over; the others must all be the one format left.
    if (subtype != GUID_NULL) {
      EXPECT_EQ(subtype, MEDIASUBTYPE_YV12);
    }
  }
  // The board opens for one filter at a time.
  ReleaseGraph();
  filter_->Release();
  // The reference was just given up, so the pointer is cleared and nothing can use it again.
  filter_ = nullptr;
  CHDDecFilter* next = MakeFilter();
  ASSERT_NE(next, nullptr);
  // 4321 was typed as text, so it has come through the model and the registry into the new
  // filter's settings.
  EXPECT_EQ(next->Settings().m_dwProcOutTimeOut, 4321u);
  // Held in a local and not in filter_, so the test has to release it itself.
  next->Release();
}

}  // namespace
}  // namespace krvn::filter::testing
