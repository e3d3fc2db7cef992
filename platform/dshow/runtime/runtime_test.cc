// Graph run time: graphs of the test filters, the filter mapper with a registered filter
// library, and that library's server entry points.
#include "platform/dshow/runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/com/testing/server_library.h"
#include "platform/dshow/runtime/test_server.h"
#include "platform/dshow/testing/test_filters.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"
#include "tests/support/support.h"

namespace {

using krvn::dshow::RegisteredFilter;
using krvn::dshow::testing::CTestPushSource;
using krvn::dshow::testing::CTestSink;

constexpr LONG kWaitMs = 10000;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&m_graph)),
              S_OK);
    m_graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&m_control));
    m_graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&m_events));
  }
  void TearDown() override {
    if (m_control != nullptr) m_control->Stop();
    if (m_events != nullptr) m_events->Release();
    if (m_control != nullptr) m_control->Release();
    if (m_graph != nullptr) m_graph->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
  }

  // A source of `count` NV12 samples and a sink, both added to the graph and owned by it.
  void AddSourceAndSink(int count) {
    m_source = new CTestPushSource(nullptr, nullptr);
    CMediaType type(&MEDIATYPE_Video);
    type.SetSubtype(&MEDIASUBTYPE_NV12);
    m_source->SetMediaType(type);
    m_source->SetStream(count, 400000);
    m_sink = new CTestSink(nullptr, nullptr);
    m_sink->Accept(MEDIATYPE_Video, MEDIASUBTYPE_NV12);
    ASSERT_EQ(m_graph->AddFilter(m_source, L"Source"), S_OK);
    ASSERT_EQ(m_graph->AddFilter(m_sink, L"Sink"), S_OK);
  }

  // The next event, skipping none; 0 when none comes.
  LONG NextEvent(LONG_PTR* param1 = nullptr) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (m_events->GetEvent(&code, &p1, &p2, kWaitMs) != S_OK) return 0;
    if (param1 != nullptr) *param1 = p1;
    return code;
  }

  std::string RegistryText() {
    std::ifstream in(m_dir + "/registry.reg");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    std::transform(all.begin(), all.end(), all.begin(), ::toupper);
    return all;
  }

  static std::string GuidText(const GUID& guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return krvn::win32::ToUtf8(text);
  }

  krvn::testing::TempDir m_temp{"krvn-dshow"};
  const std::string m_dir = m_temp.path();
  krvn::testing::TempRegistry m_registry{m_dir};
  IGraphBuilder* m_graph = nullptr;
  IMediaControl* m_control = nullptr;
  IMediaEventEx* m_events = nullptr;
  CTestPushSource* m_source = nullptr;  // owned by the graph
  CTestSink* m_sink = nullptr;          // owned by the graph
};

TEST_F(RuntimeTest, SamplesFlowInOrderAndCompletionIsSignalled) {
  AddSourceAndSink(12);
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  ASSERT_EQ(m_control->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(m_events->WaitForCompletion(kWaitMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(NextEvent(), EC_COMPLETE);

  const auto samples = m_sink->Samples();
  ASSERT_EQ(samples.size(), 12u);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].firstByte, i);
    EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 400000);
    EXPECT_EQ(samples[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 400000);
    EXPECT_TRUE(samples[i].whileRunning);
  }
  EXPECT_EQ(m_sink->SegmentStarts(), std::vector<REFERENCE_TIME>{0});

  // Stop and run again: the stream starts over and completes again.
  ASSERT_EQ(m_control->Stop(), S_OK);
  ASSERT_EQ(m_control->Pause(), S_OK);
  OAFilterState state;
  EXPECT_EQ(m_control->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  ASSERT_EQ(m_control->Run(), S_OK);
  EXPECT_EQ(NextEvent(), EC_COMPLETE);
  EXPECT_EQ(m_sink->Samples().size(), 24u);
  EXPECT_EQ(m_sink->EndOfStreamCount(), 2);
}

TEST_F(RuntimeTest, FiltersChangeStateDownstreamFirstAndUseTheGraphClock) {
  AddSourceAndSink(1);
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  ASSERT_EQ(m_control->Pause(), S_OK);
  IReferenceClock* sourceClock = nullptr;
  IReferenceClock* sinkClock = nullptr;
  m_source->GetSyncSource(&sourceClock);
  m_sink->GetSyncSource(&sinkClock);
  ASSERT_NE(sourceClock, nullptr);
  EXPECT_EQ(sourceClock, sinkClock);
  REFERENCE_TIME t1 = 0, t2 = 0;
  sourceClock->GetTime(&t1);
  sourceClock->GetTime(&t2);
  EXPECT_GE(t2, t1);
  sourceClock->Release();
  sinkClock->Release();
  // Pausing did not let samples through: the source sends only while running.
  EXPECT_TRUE(m_sink->Samples().empty());
  ASSERT_EQ(m_control->Run(), S_OK);
  ASSERT_TRUE(m_sink->WaitForEndOfStream(kWaitMs));
  CRefTime streamTime;
  EXPECT_EQ(m_sink->StreamTime(streamTime), S_OK);
  // The sink stops first and decommits its allocator, so the source's thread ends.
  EXPECT_EQ(m_control->Stop(), S_OK);
  FILTER_STATE state;
  m_source->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
}

// A renderer that needs a sample to finish pausing holds up a run from Stopped: the graph runs
// its filters only once the sample has come (Run answers S_FALSE until then), as the
// platform's graph does.
TEST_F(RuntimeTest, RunFromStoppedWaitsUntilTheRendererHasItsFirstSample) {
  AddSourceAndSink(0);
  m_sink->CueLikeThePlatformsRenderers();
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  ASSERT_EQ(m_control->Run(), S_FALSE);
  OAFilterState state;
  EXPECT_EQ(m_control->GetState(0, &state), VFW_S_STATE_INTERMEDIATE);
  EXPECT_EQ(state, State_Running);
  FILTER_STATE sinkState;
  m_sink->GetState(0, &sinkState);
  EXPECT_EQ(sinkState, State_Paused);

  // The sink holds the sample it cued on until the graph runs it.
  std::thread streaming([this] {
    EXPECT_EQ(m_source->DeliverSample(0, 400000, 7), S_OK);
    m_source->Pin()->DeliverEndOfStream();
  });
  EXPECT_EQ(m_control->GetState(kWaitMs, &state), S_OK);
  streaming.join();
  m_sink->GetState(0, &sinkState);
  EXPECT_EQ(sinkState, State_Running);
  LONG code = 0;
  ASSERT_EQ(m_events->WaitForCompletion(kWaitMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  const auto samples = m_sink->Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_FALSE(samples[0].whileRunning);
}

TEST_F(RuntimeTest, ErrorAbortReachesTheApplication) {
  AddSourceAndSink(0);
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  ASSERT_EQ(m_control->Pause(), S_OK);
  m_sink->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(0x80092002), 0);
  LONG_PTR param = 0;
  EXPECT_EQ(NextEvent(&param), EC_ERRORABORT);
  EXPECT_EQ(param, static_cast<LONG_PTR>(0x80092002));
  LONG code = 0;
  EXPECT_EQ(m_events->WaitForCompletion(0, &code), S_OK);
  EXPECT_EQ(code, EC_ERRORABORT);
}

TEST_F(RuntimeTest, GraphKeepsNamesAndRemovesFilters) {
  AddSourceAndSink(0);
  auto* second = new CTestSink(nullptr, nullptr);
  EXPECT_EQ(m_graph->AddFilter(second, L"Sink"), VFW_S_DUPLICATE_NAME);
  IBaseFilter* found = nullptr;
  ASSERT_EQ(m_graph->FindFilterByName(L"Sink 0001", &found), S_OK);
  EXPECT_EQ(found, static_cast<IBaseFilter*>(second));
  FILTER_INFO info = {};
  found->QueryFilterInfo(&info);
  EXPECT_STREQ(info.achName, L"Sink 0001");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(m_graph));
  info.pGraph->Release();
  found->Release();

  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  ASSERT_EQ(m_graph->RemoveFilter(m_sink), S_OK);
  EXPECT_FALSE(m_source->Pin()->IsConnected());
  IEnumFilters* filters = nullptr;
  ASSERT_EQ(m_graph->EnumFilters(&filters), S_OK);
  IBaseFilter* all[3] = {};
  ULONG fetched = 0;
  filters->Next(3, all, &fetched);
  EXPECT_EQ(fetched, 2u);
  for (ULONG i = 0; i < fetched; ++i) all[i]->Release();
  filters->Release();
}

TEST_F(RuntimeTest, ReconnectExChangesTheConnectionType) {
  AddSourceAndSink(0);
  m_sink->Accept(MEDIATYPE_Video, GUID_NULL);
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  CMediaType yv12(&MEDIATYPE_Video);
  yv12.SetSubtype(&MEDIASUBTYPE_YV12);
  m_source->SetMediaType(yv12);
  IFilterGraph2* graph2 = nullptr;
  ASSERT_EQ(m_graph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(&graph2)), S_OK);
  EXPECT_EQ(graph2->ReconnectEx(m_source->Pin(), &yv12), S_OK);
  graph2->Release();
  EXPECT_EQ(*m_sink->Pin()->CurrentMediaType().Subtype(), MEDIASUBTYPE_YV12);
}

// The registered test library: its two renderers accept NV12 video with different merits.
class RegistrationTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_TRUE(m_server.Load(KRVN_DSHOW_TEST_SERVER));
  }

  krvn::com::testing::ServerLibrary m_server;
};

// The FilterData value (binary) registered for a filter of the legacy category; empty when it
// has none.
std::vector<BYTE> RegisteredFilterData(const CLSID& filter) {
  WCHAR clsid[40], category[40];
  StringFromGUID2(filter, clsid, 40);
  StringFromGUID2(CLSID_LegacyAmFilterCategory, category, 40);
  const std::wstring path = std::wstring(L"CLSID\\") + category + L"\\Instance\\" + clsid;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  BYTE data[256];
  DWORD type = 0, size = sizeof(data);
  const LONG result = RegQueryValueExW(key, L"FilterData", nullptr, &type, data, &size);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS || type != REG_BINARY) return {};
  return std::vector<BYTE>(data, data + size);
}

// Words and GUIDs as the platform serializes them, in that order.
std::vector<BYTE> Serialized(std::initializer_list<DWORD> words,
                             std::initializer_list<GUID> guids) {
  std::vector<BYTE> out;
  for (DWORD v : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
  for (const GUID& g : guids) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&g);
    out.insert(out.end(), bytes, bytes + 16);
  }
  return out;
}

// FilterData is the platform's serialized REGFILTER2, byte for byte, so that the platform's
// mapper reads what ours wrote and the other way round.
TEST_F(RegistrationTest, FilterDataIsThePlatformsSerializedRegfilter2) {
  ASSERT_EQ(m_server.Register(), S_OK);
  EXPECT_EQ(RegisteredFilterData(CLSID_TestRendererHigh),
            Serialized({2, MERIT_NORMAL, 1, 0,                  // version, merit, pins, reserved
                        0x33697030, REG_PINFLAG_B_RENDERER, 0,  // "0pi3", flags, instances
                        1, 0, 0,                                // types, mediums, category
                        0x33797430, 0, 56, 72},                 // "0ty3", 0, major, minor
                       {MEDIATYPE_Video, MEDIASUBTYPE_NV12}));
}

// A pin with a category: a flag, then the category's offset, as the platform's mapper writes
// and reads it; the read-out finds the pin's types behind it.
TEST_F(RuntimeTest, FilterDataFlagsAPinCategoryAndKeepsItsOffset) {
  // {5D2F7E31-8C4A-4B6E-9F13-2A7C6D0E8B41}
  const CLSID clsid = {
      0x5d2f7e31, 0x8c4a, 0x4b6e, {0x9f, 0x13, 0x2a, 0x7c, 0x6d, 0x0e, 0x8b, 0x41}};
  const REGPINTYPES types = {&MEDIATYPE_Video, &MEDIASUBTYPE_NV12};
  REGFILTERPINS2 pin = {};
  pin.dwFlags = REG_PINFLAG_B_OUTPUT;
  pin.nMediaTypes = 1;
  pin.lpMediaType = &types;
  pin.clsPinCategory = &MEDIATYPE_Stream;  // any GUID other than the types'
  REGFILTER2 rf2 = {};
  rf2.dwVersion = 2;
  rf2.dwMerit = MERIT_NORMAL;
  rf2.cPins2 = 1;
  rf2.rgPins2 = &pin;
  IFilterMapper2* mapper = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void**>(&mapper)),
            S_OK);
  ASSERT_EQ(mapper->RegisterFilter(clsid, L"Categorised", nullptr, &CLSID_LegacyAmFilterCategory,
                                   nullptr, &rf2),
            S_OK);
  mapper->Release();

  EXPECT_EQ(RegisteredFilterData(clsid),
            Serialized({2, MERIT_NORMAL, 1, 0,                // version, merit, pins, reserved
                        0x33697030, REG_PINFLAG_B_OUTPUT, 0,  // "0pi3", flags, instances
                        1, 0, 1, 60,             // types, mediums, a category, its offset
                        0x33797430, 0, 76, 92},  // "0ty3", 0, major, minor
                       {MEDIATYPE_Stream, MEDIATYPE_Video, MEDIASUBTYPE_NV12}));

  std::vector<RegisteredFilter> filters;
  ASSERT_EQ(krvn::dshow::ReadRegisteredFilters(&filters), S_OK);
  ASSERT_EQ(filters.size(), 1u);
  ASSERT_EQ(filters[0].pins.size(), 1u);
  ASSERT_EQ(filters[0].pins[0].types.size(), 1u);
  EXPECT_EQ(filters[0].pins[0].types[0].major, MEDIATYPE_Video);
  EXPECT_EQ(filters[0].pins[0].types[0].minor, MEDIASUBTYPE_NV12);
}

TEST_F(RegistrationTest, RegisteredFiltersAreListedWithMeritPinsAndTypes) {
  ASSERT_EQ(m_server.Register(), S_OK);
  std::vector<RegisteredFilter> filters;
  ASSERT_EQ(krvn::dshow::ReadRegisteredFilters(&filters), S_OK);
  ASSERT_EQ(filters.size(), 2u);
  const auto high = std::find_if(filters.begin(), filters.end(), [](const RegisteredFilter& f) {
    return f.clsid == CLSID_TestRendererHigh;
  });
  ASSERT_NE(high, filters.end());
  EXPECT_EQ(high->name, L"Test Renderer High");
  EXPECT_EQ(high->merit, static_cast<DWORD>(MERIT_NORMAL));
  ASSERT_EQ(high->pins.size(), 1u);
  EXPECT_EQ(high->pins[0].name, L"");  // the platform's layout keeps no pin names
  EXPECT_EQ(high->pins[0].flags, static_cast<DWORD>(REG_PINFLAG_B_RENDERER));
  ASSERT_EQ(high->pins[0].types.size(), 1u);
  EXPECT_EQ(high->pins[0].types[0].major, MEDIATYPE_Video);
  EXPECT_EQ(high->pins[0].types[0].minor, MEDIASUBTYPE_NV12);

  // COM finds the library through the keys registration wrote.
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestRendererLow, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter)),
            S_OK);
  CLSID clsid;
  filter->GetClassID(&clsid);
  EXPECT_EQ(clsid, CLSID_TestRendererLow);
  filter->Release();

  // The mapper matches by type, highest merit first, and above the merit asked for.
  IFilterMapper2* mapper = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void**>(&mapper)),
            S_OK);
  const struct {
    GUID subtype;
    DWORD merit;
    std::vector<GUID> expected;
  } cases[] = {
      {MEDIASUBTYPE_NV12, 0, {CLSID_TestRendererHigh, CLSID_TestRendererLow}},
      {MEDIASUBTYPE_NV12, MERIT_NORMAL, {CLSID_TestRendererHigh}},
      {GUID_NULL, 0, {CLSID_TestRendererHigh, CLSID_TestRendererLow}},
      {MEDIASUBTYPE_YV12, 0, {}},
  };
  for (const auto& c : cases) {
    const GUID types[2] = {MEDIATYPE_Video, c.subtype};
    IEnumMoniker* monikers = nullptr;
    ASSERT_EQ(mapper->EnumMatchingFilters(&monikers, 0, FALSE, c.merit, TRUE, 1, types, nullptr,
                                          nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    std::vector<GUID> got;
    IMoniker* moniker = nullptr;
    while (monikers->Next(1, &moniker, nullptr) == S_OK) {
      IBaseFilter* created = nullptr;
      ASSERT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                      reinterpret_cast<void**>(&created)),
                S_OK);
      created->GetClassID(&clsid);
      got.push_back(clsid);
      created->Release();
      moniker->Release();
    }
    monikers->Release();
    EXPECT_EQ(got, c.expected);
  }
  mapper->Release();
}

TEST_F(RegistrationTest, RenderChoosesTheHighestMeritFilter) {
  ASSERT_EQ(m_server.Register(), S_OK);
  m_source = new CTestPushSource(nullptr, nullptr);
  CMediaType type(&MEDIATYPE_Video);
  type.SetSubtype(&MEDIASUBTYPE_NV12);
  m_source->SetMediaType(type);
  m_source->SetStream(3, 400000);
  ASSERT_EQ(m_graph->AddFilter(m_source, L"Source"), S_OK);
  ASSERT_EQ(m_graph->Render(m_source->Pin()), S_OK);
  IBaseFilter* renderer = nullptr;
  ASSERT_EQ(m_graph->FindFilterByName(L"Test Renderer High", &renderer), S_OK);
  renderer->Release();
  EXPECT_EQ(m_graph->FindFilterByName(L"Test Renderer Low", &renderer), VFW_E_NOT_FOUND);
  ASSERT_EQ(m_control->Run(), S_OK);
  LONG code = 0;
  EXPECT_EQ(m_events->WaitForCompletion(kWaitMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
}

TEST_F(RegistrationTest, ConnectFallsBackToARegisteredFilter) {
  ASSERT_EQ(m_server.Register(), S_OK);
  AddSourceAndSink(0);
  // A sink of another type cannot take NV12 directly, and no registered filter turns NV12 into
  // it: the connection fails and leaves no filter behind.
  auto* other = new CTestSink(nullptr, nullptr);
  other->Accept(MEDIATYPE_Video, MEDIASUBTYPE_UYVY);
  ASSERT_EQ(m_graph->AddFilter(other, L"Other"), S_OK);
  EXPECT_EQ(m_graph->Connect(m_source->Pin(), other->Pin()), VFW_E_CANNOT_CONNECT);
  IBaseFilter* left = nullptr;
  EXPECT_EQ(m_graph->FindFilterByName(L"Test Renderer High", &left), VFW_E_NOT_FOUND);
  EXPECT_FALSE(m_source->Pin()->IsConnected());
}

TEST_F(RegistrationTest, UnregisteringLeavesNoKeyOfTheClass) {
  // Unregistering what was never registered succeeds.
  EXPECT_EQ(m_server.Unregister(), S_OK);
  ASSERT_EQ(m_server.Register(), S_OK);
  ASSERT_NE(RegistryText().find(GuidText(CLSID_TestRendererHigh)), std::string::npos);
  ASSERT_EQ(m_server.Unregister(), S_OK);
  const std::string text = RegistryText();
  EXPECT_EQ(text.find(GuidText(CLSID_TestRendererHigh)), std::string::npos);
  EXPECT_EQ(text.find(GuidText(CLSID_TestRendererLow)), std::string::npos);
  std::vector<RegisteredFilter> filters;
  krvn::dshow::ReadRegisteredFilters(&filters);
  EXPECT_TRUE(filters.empty());
}

// Registers (or, for an odd round, removes) a filter of its own with the mapper, as another
// filter library's setup would; false when a call fails.
bool RegisterOtherFilter(int writer, int round) {
  CLSID clsid = {0x6a3c0e52, 0x1f7d, 0x4c29, {0x8b, 0x05, 0x3e, 0x9d, 0x71, 0x24, 0xa6, 0x00}};
  clsid.Data4[7] = static_cast<BYTE>(writer);
  IFilterMapper2* mapper = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFilterMapper2, reinterpret_cast<void**>(&mapper)))) {
    return false;
  }
  const AMOVIESETUP_MEDIATYPE types[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NV12}};
  const AMOVIESETUP_PIN pins[] = {
      {const_cast<LPWSTR>(L"Input"), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, types}};
  const AMOVIESETUP_FILTER setup = {&clsid, L"Other", MERIT_UNLIKELY, 1, pins};
  const HRESULT hr = AMovieSetupRegisterFilter2(&setup, mapper, round % 2 == 0);
  mapper->Release();
  return SUCCEEDED(hr);
}

// The writers run in processes of their own, as krvreg runs beside a player: half register the
// test library again and again, half register and remove filters of their own. A reader that
// lists the filters meanwhile always finds the test library's two, and no writer's call fails
// because another removed a key under it.
TEST_F(RegistrationTest, ReadersFindEveryFilterWhileOthersRegisterAndNoWriterFails) {
  ASSERT_EQ(m_server.Register(), S_OK);
  constexpr int kWriters = 20, kRounds = 12;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) {
        const bool ok = w % 2 == 0 ? m_server.Register() == S_OK : RegisterOtherFilter(w, round);
        failed += ok ? 0 : 1;
      }
      _exit(failed);
    }
    writers.push_back(pid);
  }
  int lists = 0, misses = 0, failedCalls = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!writers.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<RegisteredFilter> filters;
    ASSERT_EQ(krvn::dshow::ReadRegisteredFilters(&filters), S_OK);
    ++lists;
    const auto count = std::count_if(filters.begin(), filters.end(), [](const auto& f) {
      return f.clsid == CLSID_TestRendererHigh || f.clsid == CLSID_TestRendererLow;
    });
    if (count != 2) ++misses;
    std::erase_if(writers, [&](pid_t pid) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != pid) return false;
      failedCalls += WIFEXITED(status) ? WEXITSTATUS(status) : kRounds;
      return true;
    });
  }
  for (pid_t pid : writers) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  ASSERT_TRUE(writers.empty()) << "the writers did not finish within 120 s";
  EXPECT_EQ(misses, 0) << "lists without the test library's filters, of " << lists;
  EXPECT_EQ(failedCalls, 0) << "failed registrations, of " << kWriters * kRounds;
}

int g_killAtChange = 0;  // the registry file change at which the writer dies; 0 never

// A registration is one change of the registry file: a writer killed while it writes leaves
// the registration whole or absent, never the class without its filter, and what it was
// writing is cleared away by the next writer.
TEST_F(RegistrationTest, AWriterKilledMidWriteLeavesAllOrNothingAndNoLeftovers) {
  for (int change = 1; change <= 3; ++change) {
    SCOPED_TRACE("killed in change " + std::to_string(change));
    ASSERT_EQ(m_server.Unregister(), S_OK);
    g_killAtChange = change;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      krvn::win32::SetRegistryWriteHookForTesting([](int n) {
        if (n == g_killAtChange) raise(SIGKILL);
      });
      _exit(m_server.Register() == S_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
    const std::string text = RegistryText();
    const std::string clsid = GuidText(CLSID_TestRendererHigh);
    const bool classKey =
        text.find("[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "]") != std::string::npos;
    const bool instance = text.find("\\INSTANCE\\" + clsid + "]") != std::string::npos;
    EXPECT_EQ(classKey, instance) << text;
    // The next writer finds no half-written version beside the file.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Next", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD value = static_cast<DWORD>(change);
    EXPECT_EQ(RegSetValueExW(key, L"Change", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
  }
}

TEST_F(RegistrationTest, CanUnloadOnlyWithoutObjectsAndLocks) {
  EXPECT_EQ(m_server.CanUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  EXPECT_EQ(
      m_server.GetClassObject(GUID_NULL, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(m_server.GetClassObject(CLSID_TestRendererHigh, IID_IBaseFilter,
                                    reinterpret_cast<void**>(&factory)),
            E_NOINTERFACE);
  ASSERT_EQ(m_server.GetClassObject(CLSID_TestRendererHigh, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(m_server.CanUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  IBaseFilter* filter = nullptr;
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(m_graph), IID_IBaseFilter,
                                    reinterpret_cast<void**>(&filter)),
            E_NOINTERFACE);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
            S_OK);
  factory->Release();
  EXPECT_EQ(m_server.CanUnloadNow(), S_FALSE);  // the lock and the filter
  IPin* pin = nullptr;
  ASSERT_EQ(filter->FindPin(L"Input", &pin), S_OK);
  filter->Release();
  EXPECT_EQ(m_server.CanUnloadNow(), S_FALSE);  // a pin keeps its filter
  pin->Release();
  EXPECT_EQ(m_server.CanUnloadNow(), S_FALSE);  // the lock
  // Unlock through a new factory, as a client that kept none would.
  ASSERT_EQ(m_server.GetClassObject(CLSID_TestRendererHigh, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(m_server.CanUnloadNow(), S_OK);
}

TEST_F(RuntimeTest, PassThroughAnswersSeekingFromUpstream) {
  AddSourceAndSink(0);
  ASSERT_EQ(m_graph->Connect(m_source->Pin(), m_sink->Pin()), S_OK);
  IUnknown* passThru = nullptr;
  ASSERT_EQ(CreatePosPassThru(nullptr, FALSE, m_sink->Pin(), &passThru), S_OK);
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(passThru->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
  LONGLONG duration = 0;
  // The test source has no IMediaSeeking: the pass-through says so rather than inventing one.
  EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);
  seeking->Release();
  passThru->Release();
}

}  // namespace
