/*
 * Checks the filter from outside: skip requests, creation, settings, pins, state changes and COM
 * registration. Device calls land in the emulated board's journal; a test clears it, drives the
 * filter with Pause, Run and Stop, and compares what was recorded with the sequences kStart and
 * kStop. Failures are injected by queuing a status for a named device function, or by loading a
 * board profile, before the call that should meet it. The server tests load the built library and
 * go through its registration and class-factory entry points instead of making the filter
 * directly.
 */
#include "filter/core/filter.h"

#include <thread>

#include "filter/filter_test_support.h"
#include "platform/com/testing/server_library.h"
#include "platform/dshow/runtime/runtime.h"

namespace krvn::filter::testing {
namespace {

// The decoder control calls of the state machine, the capture flush of Stop included (the
// output thread's own capture flushes use mode 1 and are left out).
std::vector<std::string> StateCalls() {
  static const char* const kNames[] = {"DtsOpenDecoder",  "DtsSetVideoParams", "DtsStartDecoder",
                                       "DtsStartCapture", "DtsPauseDecoder",   "DtsResumeDecoder",
                                       "DtsStopDecoder",  "DtsCloseDecoder"};
  std::vector<std::string> calls;
  // The text before the bracket is compared whole with each name. DtsFlushRxCapture is handled
  // apart because its mode matters: a line with ", 0)" is recorded as DtsFlushRxCapture0, while
  // one ending in ", 1)" is dropped.
  for (const auto& line : krvn::emu::Journal()) {
    const std::string name = line.substr(0, line.find('('));
    for (const char* n : kNames)
      if (name == n) calls.push_back(name);
    if (name == "DtsFlushRxCapture" && line.find(", 0)") != std::string::npos)
      calls.push_back("DtsFlushRxCapture0");
  }
  return calls;
}

// What the first Pause or Run of a stopped filter must make the board see, in this order.
const std::vector<std::string> kStart = {"DtsOpenDecoder", "DtsSetVideoParams", "DtsStartDecoder",
                                         "DtsStartCapture"};
// The capture flush comes last, after the decoder is closed; the order is part of what is
// compared.
const std::vector<std::string> kStop = {"DtsStopDecoder", "DtsCloseDecoder", "DtsFlushRxCapture0"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

using FilterCoreTest = FilterTest;

// The latest skip request is what the board gets: it replaces one not yet taken, and a take
// leaves none.
TEST(StreamControlTest, TheLatestSkipRequestIsTakenOnce) {
  StreamControl control;
  control.SkipRequested(2);
  control.SkipRequested(5);
  EXPECT_EQ(control.TakeSkipRequests(), 5u);
  // Zero is the answer for nothing pending, so the replaced 2 was not kept behind the 5.
  EXPECT_EQ(control.TakeSkipRequests(), 0u);
}

// A request the renderer makes while the output thread takes the one before is not lost between
// the take's read and its clearing: the second of two quick requests always reaches the taker.
TEST(StreamControlTest, ARequestRacingItsTakeIsNotLost) {
  StreamControl control;
  std::atomic<DWORD> lastTaken{0};
  std::atomic<bool> taking{true};
  std::thread taker([&] {
    while (taking.load()) {
      // Empty takes are not stored; otherwise the next spin after the second request was taken
      // could overwrite it with 0 before the main thread looked.
      if (const DWORD taken = control.TakeSkipRequests(); taken != 0) lastTaken.store(taken);
    }
  });
  // Each round uses two fresh numbers, 1 and 2 in round 1 up to 3999 and 4000 in round 2000, so a
  // value left from an earlier round cannot end the wait. The odd request may be taken or
  // replaced; the even one has to arrive.
  for (DWORD round = 1; round <= 2000; ++round) {
    control.SkipRequested(2 * round - 1);
    control.SkipRequested(2 * round);
    const auto taken = krvn::testing::WaitUntil([&] { return lastTaken.load() == 2 * round; },
                                                krvn::testing::kWaitDeadline,
                                                "the second request taken");
    if (!taken) {
      ADD_FAILURE() << taken.message() << " (round " << round << ")";
      // Leaves the loop rather than the test: the taker must still be told to end and be joined,
      // as destroying a joinable std::thread terminates the process.
      break;
    }
  }
  taking = false;
  taker.join();
}

TEST_F(FilterCoreTest, CreationFailsWithoutABoardAndLeavesNoThread) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  // The session treats any non-zero status of the device open as a failure, so both values must
  // end in the same E_FAIL.
  for (int status : {1, 5}) {
    krvn::emu::ResetBoard();
    krvn::emu::QueueStatuses("DtsDeviceOpen", {status});
    const int threads = ThreadCount();
    HRESULT hr = S_OK;
    EXPECT_EQ(MakeFilter(&hr), nullptr);
    EXPECT_EQ(hr, E_FAIL) << status;
    // A thread that was ending when they were counted may go as well.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, kWaitDeadline,
                          "the threads of the filter that failed to go"))
        << ThreadCount() << " threads, " << threads << " before";
  }
}

TEST_F(FilterCoreTest, SettingsDefaultsAndOverrides) {
  // Settings are read only when a filter is made, so each set of registry values below needs a new
  // filter.
  CHDDecFilter* f = MakeFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Settings().m_bFilterDebug, 0);
  EXPECT_EQ(f->Settings().m_bForcedInterlaced, 0);
  EXPECT_EQ(f->Settings().m_bForcedProgressive, 0);
  EXPECT_EQ(f->Settings().m_dwProcOutTimeOut, 15000u);
  EXPECT_EQ(f->Settings().m_bUseInputFrameRate, 1);
  EXPECT_EQ(f->Settings().m_bDeliverCCData, 1);
  EXPECT_EQ(f->FrameRate(), 60.0);
  f->Release();

  // Switches are reduced to 0 or 1, so 7 reads back as 1. "Interlaced" has three outcomes: missing
  // forces neither mode, 0 forces progressive and non-zero forces interlaced. A time-out of 0 is
  // not taken and leaves 15000.
  SetSetting(L"FilterDebug", 7);
  SetSetting(L"Interlaced", 0);
  SetSetting(L"ProcOutTimeOut", 0);
  SetSetting(L"UseInputFrameRate", 0);
  SetSettingBytes(L"DeliverCCData", {0, 0, 0, 0, 0, 0, 0, 0}, REG_BINARY);  // 8 bytes: ignored
  f = MakeFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Settings().m_bFilterDebug, 1);
  EXPECT_EQ(f->Settings().m_bForcedInterlaced, 0);
  EXPECT_EQ(f->Settings().m_bForcedProgressive, 1);
  EXPECT_EQ(f->Settings().m_dwProcOutTimeOut, 15000u);
  EXPECT_EQ(f->Settings().m_bUseInputFrameRate, 0);
  EXPECT_EQ(f->Settings().m_bDeliverCCData, 1);
  f->Release();

  SetSetting(L"Interlaced", 2);
  // Unlike 0, a very large time-out is kept as it stands.
  SetSetting(L"ProcOutTimeOut", 0xFFFFFFF0u);
  SetSettingBytes(L"DeliverCCData", {0, 0, 0, 0}, REG_BINARY);  // any type that fits
  f = MakeFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Settings().m_bForcedInterlaced, 1);
  EXPECT_EQ(f->Settings().m_bForcedProgressive, 0);
  EXPECT_EQ(f->Settings().m_dwProcOutTimeOut, 0xFFFFFFF0u);
  EXPECT_EQ(f->Settings().m_bDeliverCCData, 0);
  f->Release();
}

TEST_F(FilterCoreTest, PinsByIndexAndName) {
  CHDDecFilter* f = MakeFilter();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetPinCount(), 3);
  EXPECT_EQ(f->GetPin(0), static_cast<CBasePin*>(f->InputPin()));
  EXPECT_EQ(f->GetPin(1), static_cast<CBasePin*>(f->OutputPin()));
  EXPECT_EQ(f->GetPin(2), static_cast<CBasePin*>(f->CaptionPin()));
  // An index past either end gives null rather than a pin.
  EXPECT_EQ(f->GetPin(3), nullptr);
  EXPECT_EQ(f->GetPin(-1), nullptr);
  IPin* pin = nullptr;
  // FindPin goes by the pin's identifier, which for the video pin is "OutputPin"; "Output", its
  // name in the setup data, finds nothing. Each pin found carries a reference that the caller has
  // to release.
  ASSERT_EQ(f->FindPin(L"OutputPin", &pin), S_OK);
  EXPECT_EQ(pin, static_cast<IPin*>(f->OutputPin()));
  pin->Release();
  EXPECT_NE(f->FindPin(L"Output", &pin), S_OK);
  ASSERT_EQ(f->FindPin(L"~Line 21", &pin), S_OK);
  pin->Release();
  f->Release();
}

TEST_F(FilterCoreTest, ReleasingAStoppedFilterEndsItsThreadAndClosesTheDevice) {
  CHDDecFilter* f = MakeFilter();
  ASSERT_NE(f, nullptr);
  // Taken now because the filter must not be touched once Release has deleted it.
  const DWORD thread = f->OutputThreadId();
  EXPECT_TRUE(ThreadAlive(thread));
  // Drops the calls made by creation, so the one DtsDeviceClose counted below comes from the
  // release.
  krvn::emu::ClearJournal();
  f->Release();
  // The thread has ended when Release returns; its system thread may take a moment to go.
  EXPECT_TRUE(
      WaitUntil([&] { return !ThreadAlive(thread); }, kWaitDeadline, "the output thread to go"));
  EXPECT_EQ(Calls({"DtsDeviceClose"}).size(), 1u);
}

struct StateCase {
  const char* name;
  std::string steps;  // P pause, R run, S stop
  // The expected StateCalls() result for the whole walk, not for each step.
  std::vector<std::string> calls;
};

class StateMachineTest : public FilterTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateMachineTest, DeviceCallsFollowTheStateTables) {
  // A connected graph is needed here: with the output unconnected, Stop makes no decoder calls and
  // the expected kStop would be missing.
  BuildGraph(
      InputType(MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, VideoInfo2Block(720, 480, 4, 3)));
  krvn::emu::ClearJournal();
  for (char step : GetParam().steps) {
    switch (step) {
      case 'P':
        EXPECT_EQ(filter_->Pause(), S_OK);
        break;
      case 'R':
        EXPECT_EQ(filter_->Run(0), S_OK);
        break;
      case 'S':
        EXPECT_EQ(filter_->Stop(), S_OK);
        break;
    }
  }
  EXPECT_EQ(StateCalls(), GetParam().calls);
  // Algorithm 1 for MPEG-2, stream type 0.
  if (!CallsOf("DtsSetVideoParams").empty()) {
    // The lookups are guarded because a mismatch in the comparison above does not end the test,
    // and indexing an empty list would be undefined.
    EXPECT_NE(CallsOf("DtsSetVideoParams")[0].find(", 1, 0, 0, 1, 0)"), std::string::npos);
    EXPECT_NE(CallsOf("DtsOpenDecoder")[0].find(", 0)"), std::string::npos);
  }
  // Cases such as Pause and RunPauseRun end with the decoder started, so the filter is stopped
  // before the fixture goes; the calls this makes are no longer compared.
  filter_->Stop();
}

// In RestartMakesNoResume, R gives kStart, P a pause, S kStop, the next P kStart again, and the
// last R nothing, since the restart has cleared the paused mark. A repeated Pause adds no call,
// but a repeated Stop makes the stop calls again, as StopTwice expects.
INSTANTIATE_TEST_SUITE_P(
    Transitions, StateMachineTest,
    ::testing::Values(StateCase{"Pause", "P", kStart}, StateCase{"PauseTwice", "PP", kStart},
                      StateCase{"RunFromStopped", "R", kStart}, StateCase{"PauseRun", "PR", kStart},
                      StateCase{"RunPauseRun", "RPR",
                                Concat({kStart, {"DtsPauseDecoder", "DtsResumeDecoder"}})},
                      StateCase{"RunPausePauseRun", "RPPR",
                                Concat({kStart, {"DtsPauseDecoder", "DtsResumeDecoder"}})},
                      StateCase{"RestartMakesNoResume", "RPSPR",
                                Concat({kStart, {"DtsPauseDecoder"}, kStop, kStart})},
                      StateCase{"StopTwice", "PSS", Concat({kStart, kStop, kStop})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilterCoreTest, StopWithAnUnconnectedOutputLeavesTheDecoderAlone) {
  HRESULT hr;
  filter_ = MakeFilter(&hr);
  ASSERT_NE(filter_, nullptr);
  krvn::emu::ClearJournal();
  // Pause starts the decoder even with no pin connected. The expected sequence ends there because
  // Stop adds no decoder call, although the state still becomes stopped.
  EXPECT_EQ(filter_->Pause(), S_OK);
  EXPECT_EQ(filter_->Stop(), S_OK);
  EXPECT_EQ(StateCalls(), kStart);
  FILTER_STATE state;
  filter_->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
}

TEST_F(FilterCoreTest, FailedDecoderOpenKeepsTheFilterStopped) {
  BuildGraph(InputType(MEDIASUBTYPE_H264, FORMAT_VideoInfo2, VideoInfo2Block(1280, 720, 16, 9)));
  // The functions are taken in calling order, so each round fails one step further into the start.
  // Whatever the step, Pause must report E_FAIL and leave nothing marked as running.
  for (const char* function : {"DtsOpenDecoder", "DtsSetVideoParams", "DtsStartDecoder"}) {
    krvn::emu::QueueStatuses(function, {7});
    EXPECT_EQ(filter_->Pause(), E_FAIL) << function;
    FILTER_STATE state;
    filter_->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_FALSE(filter_->Session()->IsRunning());
    // A zero time-out only polls: WAIT_TIMEOUT means the run event is not set, so the output
    // thread has not been set to work on a decoder that failed to start.
    EXPECT_EQ(WaitForSingleObject(filter_->RunEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    filter_->Stop();
  }
}

// ---- The COM server, through the registered library ---------------------------------------

class ServerTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // A library that does not load ends the test here, since the test body is skipped after a
    // fatal failure in SetUp.
    ASSERT_TRUE(server_.Load(KRVN_FILTER_PATH));
  }
  static bool ClassKeyExists() {
    HKEY key;
    // The text form of CLSID_KrvnHDDecoder; the two have to change together.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{5B1D7C42-93AE-4F0B-8C61-2E7D40A9F3B8}", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  krvn::com::testing::ServerLibrary server_;
};

TEST_F(ServerTest, RegistersTheFilterWithTheMapperAndCreatesItThroughCom) {
  ASSERT_EQ(server_.Register(), S_OK);
  std::vector<krvn::dshow::RegisteredFilter> filters;
  ASSERT_EQ(krvn::dshow::ReadRegisteredFilters(&filters), S_OK);
  // Points into the filters list, so it is valid only until that list is cleared further down.
  const krvn::dshow::RegisteredFilter* ours = nullptr;
  for (const auto& f : filters)
    if (f.clsid == CLSID_KrvnHDDecoder) ours = &f;
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->name, L"KRVN HD Decoder");
  EXPECT_EQ(ours->merit, 0x00800000u);
  ASSERT_EQ(ours->pins.size(), 3u);
  // The mapper's record keeps each pin's direction, not its name.
  EXPECT_EQ(ours->pins[0].flags & REG_PINFLAG_B_OUTPUT, 0u);
  EXPECT_NE(ours->pins[1].flags & REG_PINFLAG_B_OUTPUT, 0u);
  EXPECT_NE(ours->pins[2].flags & REG_PINFLAG_B_OUTPUT, 0u);
  // The indices follow the order of the input types in the setup data, so reordering that table
  // breaks these checks.
  ASSERT_EQ(ours->pins[0].types.size(), 6u);
  EXPECT_EQ(ours->pins[0].types[1].minor, MEDIASUBTYPE_MPEG2_VIDEO);
  EXPECT_EQ(ours->pins[0].types[4].minor, MEDIASUBTYPE_H264);
  EXPECT_EQ(ours->pins[0].types[5].minor, MEDIASUBTYPE_AVC1);
  EXPECT_EQ(ours->pins[2].types[0].minor, MEDIASUBTYPE_KrvnCaptions);

  IBaseFilter* filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            S_OK);
  // The living filter object keeps the library in use.
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);
  // IAMovieSetup finds no setup data on the object.
  IAMovieSetup* setup = nullptr;
  ASSERT_EQ(filter->QueryInterface(IID_IAMovieSetup, reinterpret_cast<void**>(&setup)), S_OK);
  EXPECT_EQ(setup->Register(), S_FALSE);
  setup->Release();
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"Input", &pin), S_OK);
  // The reference from FindPin is now the last one. Pins of the DirectShow base classes pass their
  // count on to the filter, so the filter goes only with the pin's release below.
  filter->Release();
  EXPECT_EQ(server_.CanUnloadNow(), S_FALSE);  // a pin keeps the filter alive
  pin->Release();
  EXPECT_EQ(server_.CanUnloadNow(), S_OK);

  ASSERT_EQ(server_.Unregister(), S_OK);
  EXPECT_FALSE(ClassKeyExists());
  // Emptied first, so that records read before unregistering cannot be mistaken for ones still
  // there.
  filters.clear();
  krvn::dshow::ReadRegisteredFilters(&filters);
  for (const auto& f : filters) EXPECT_NE(f.clsid, CLSID_KrvnHDDecoder);
  // Unregistering on a clean machine succeeds.
  EXPECT_EQ(server_.Unregister(), S_OK);
}

TEST_F(ServerTest, NoBoardMeansEveryCreationFails) {
  ASSERT_EQ(server_.Register(), S_OK);
  // The class is already registered, so the E_FAIL below comes from making the filter and not from
  // a class that cannot be found.
  krvn::emu::LoadProfile("fail.DtsDeviceOpen = 5, 5\n");
  IBaseFilter* filter = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            E_FAIL);
  EXPECT_EQ(filter, nullptr);
  IClassFactory* factory = nullptr;
  // A class that is not among the library's factory templates is refused with its own code,
  // distinct from a failed creation.
  EXPECT_EQ(server_.GetClassObject(CLSID_FilterGraph, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
}  // namespace krvn::filter::testing
