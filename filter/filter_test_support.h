// Test fixture of the decoder filter: a private registry and board, the filter made directly
// (so tests reach its state) or through COM, and a small graph of a push source, the filter
// and sinks on its video and caption pins.
#ifndef KRVN_FILTER_FILTER_TEST_SUPPORT_H_
#define KRVN_FILTER_FILTER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/control.h"
#include "filter/core/filter.h"
#include "filter/input/input_pin.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"
#include "platform/dshow/testing/test_filters.h"
#include "tests/support/support.h"

// The tests' view into the filter's private state, for set-ups the product's own operations do
// not make (a flag raised without the event that raises it, a time put in place). Reading goes
// through the groups' own accessors.
struct FilterTestView {
  static Shared<BYTE>& Flushing(CHDDecFilter* f) { return f->Control().m_bFlushing; }
  static Shared<REFERENCE_TIME>& Current(CHDDecFilter* f) { return f->Time().m_rtCurrent; }
  static Shared<BYTE>& NewReference(CHDDecFilter* f) { return f->Time().m_bNewReference; }
  static Shared<LONG>& FlushState(CHDDecFilter* f) { return f->Time().m_lFlushState; }
  static Shared<float>& PlaybackSpeed(CHDDecFilter* f) { return f->Trick().m_fPlaybackSpeed; }
  static Shared<BYTE>& Reverse(CHDDecFilter* f) { return f->Trick().m_bReverse; }
  static Shared<REFERENCE_TIME>& CurInput(CHDDecFilter* f) { return f->Trick().m_rtCurInput; }
  static Shared<REFERENCE_TIME>& LastOutputStop(CHDDecFilter* f) {
    return f->Trick().m_rtLastOutputStop;
  }
  static CTimeStampRing& Ring(CHDDecFilter* f) { return f->Trick().m_ring; }
  static Shared<double>& FrameRate(CHDDecFilter* f) { return f->m_dFrameRate; }
  static FilterSettings& Settings(CHDDecFilter* f) { return f->m_settings; }
};

namespace krvn::filter::testing {

using krvn::dshow::testing::CTestPushSource;
using krvn::dshow::testing::CTestSink;
using krvn::testing::kWaitDeadline;
using krvn::testing::WaitUntil;

// A 112-byte VIDEOINFOHEADER2-shaped block (also the head of an MPEG2VIDEOINFO).
std::vector<BYTE> VideoInfo2Block(LONG width, LONG height, DWORD aspectX, DWORD aspectY);
CMediaType InputType(const GUID& subtype, const GUID& format, const std::vector<BYTE>& block);

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a 4-byte setting (REG_DWORD unless another type is given) under the filter's key.
  void SetSetting(const wchar_t* name, DWORD value);
  void SetSettingBytes(const wchar_t* name, const std::vector<BYTE>& bytes, DWORD type);

  // The filter, made through its creation function; null (with the result) when that fails.
  CHDDecFilter* MakeFilter(HRESULT* result = nullptr);
  // Names of the device calls since the board's journal was last cleared, optionally only
  // those starting with one of `prefixes`.
  std::vector<std::string> Calls(const std::vector<std::string>& prefixes = {});
  // The full journal lines (with arguments) of one function.
  std::vector<std::string> CallsOf(const std::string& function);

  // Graph: push source -> filter -> video sink (NV12 by default), and a caption sink when
  // asked. The filter is made with MakeFilter and added to a filter graph.
  void BuildGraph(const CMediaType& input, const GUID& outputSubtype = MEDIASUBTYPE_NV12,
                  bool captions = false);
  void ReleaseGraph();
  // Connects the video sink again under another filter name (the output pin decides field
  // weave by the name of the filter it connects to).
  void ReconnectSinkAs(const wchar_t* name);
  // Delivers `size` bytes of `data` (or a filler) as one sample from the source.
  HRESULT Send(const BYTE* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop,
               bool timed = true, bool discontinuity = false);
  HRESULT SendFiller(REFERENCE_TIME start, REFERENCE_TIME stop, bool timed = true);

  krvn::testing::TempDir temp_{"krvn-filter"};
  const std::string dir_ = temp_.path();
  krvn::testing::TempRegistry registry_{dir_};
  CHDDecFilter* filter_ = nullptr;
  IGraphBuilder* graph_ = nullptr;
  IMediaControl* control_ = nullptr;
  CTestPushSource* source_ = nullptr;
  CTestSink* sink_ = nullptr;
  CTestSink* ccSink_ = nullptr;
};

// The number of threads of this process, to see that none is left behind.
int ThreadCount();
// Whether the thread with this system id still exists in this process.
bool ThreadAlive(DWORD id);

}  // namespace krvn::filter::testing

#endif  // KRVN_FILTER_FILTER_TEST_SUPPORT_H_
