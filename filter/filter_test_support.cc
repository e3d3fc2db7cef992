/*
 * Sets up and tears down the surroundings in which the decoder filter is tested. SetUp points the
 * emulated board at a directory of the fixture's own, and BuildGraph makes the filter and joins it
 * to a source and to sinks. Send then pushes samples in at the source pin, while Calls and CallsOf
 * read from the journal what reached the board. The pointers shared by these steps each hold one
 * reference, which ReleaseGraph gives back, except for the filter's own, which lives on until
 * TearDown.
 */
#include "filter/filter_test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace krvn::filter::testing {

std::vector<BYTE> VideoInfo2Block(LONG width, LONG height, DWORD aspectX, DWORD aspectY) {
  std::vector<BYTE> block(sizeof(VIDEOINFOHEADER2), 0);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(block.data());
  vih->dwPictAspectRatioX = aspectX;
  vih->dwPictAspectRatioY = aspectY;
  vih->bmiHeader.biSize = 40;
  vih->bmiHeader.biWidth = width;
  vih->bmiHeader.biHeight = height;
  return block;
}

CMediaType InputType(const GUID& subtype, const GUID& format, const std::vector<BYTE>& block) {
  CMediaType type;
  type.SetType(&MEDIATYPE_Video);
  type.SetSubtype(&subtype);
  type.SetFormatType(&format);
  // An empty block leaves the type with no format block at all, which the input pin's SetMediaType
  // refuses.
  if (!block.empty()) type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
  return type;
}

int ThreadCount() {
  int count = 0;
  // If the directory cannot be opened the count is 0, which no running process can have.
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

bool ThreadAlive(DWORD id) {
  // The id must be the kernel's thread id, not a pthread_t. An id already reused by a newer thread
  // of this process also counts as alive.
  return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

void FilterTest::SetUp() {
  setenv("KRVN_BOARD_DIR", (dir_ + "/board").c_str(), 1);
  // Values inherited from the calling shell must not leak into a test.
  unsetenv("KRVN_BOARD");
  unsetenv("KRVN_BOARD_JOURNAL");
  CoInitialize(nullptr);
  krvn::emu::ResetBoard();
}

void FilterTest::TearDown() {
  // The graph goes first because ReleaseGraph still needs filter_ to take it out of the graph. COM
  // is closed only after the last of these references is gone.
  ReleaseGraph();
  if (filter_) filter_->Release();
  filter_ = nullptr;
  CoUninitialize();
  krvn::emu::ResetBoard();
}

void FilterTest::SetSetting(const wchar_t* name, DWORD value) {
  std::vector<BYTE> bytes(4);
  memcpy(bytes.data(), &value, 4);
  SetSettingBytes(name, bytes, REG_DWORD);
}

void FilterTest::SetSettingBytes(const wchar_t* name, const std::vector<BYTE>& bytes, DWORD type) {
  HKEY key;
  // Opens the key when it already exists, so several settings written by one test add up.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvane\\Lumora\\82114", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

CHDDecFilter* FilterTest::MakeFilter(HRESULT* result) {
  HRESULT hr = S_OK;
  CUnknown* object = CHDDecFilter::CreateInstance(nullptr, &hr);
  if (result) *result = hr;
  if (object == nullptr) return nullptr;
  // A non-null object can still come with a failed result. Its reference count is zero at that
  // point, so it is deleted and not released.
  if (FAILED(hr)) {
    delete object;  // as the class factory does
    return nullptr;
  }
  auto* filter = static_cast<CHDDecFilter*>(object);
  // The object starts with a count of zero; this reference belongs to the caller, who must Release
  // it.
  filter->AddRef();
  return filter;
}

std::vector<std::string> FilterTest::Calls(const std::vector<std::string>& prefixes) {
  std::vector<std::string> names;
  for (const auto& line : krvn::emu::Journal()) {
    const std::string name = line.substr(0, line.find('('));
    bool keep = prefixes.empty();
    // The prefix must match at position 0: "DtsProc" keeps DtsProcInput but not DtsFlushInput. A
    // name that matches several prefixes is still added once.
    for (const auto& p : prefixes) keep = keep || name.rfind(p, 0) == 0;
    if (keep) names.push_back(name);
  }
  return names;
}

// The parenthesis added to the name makes the match exact, so asking for "DtsFlush" does not also
// return lines of DtsFlushInput.
std::vector<std::string> FilterTest::CallsOf(const std::string& function) {
  std::vector<std::string> lines;
  for (const auto& line : krvn::emu::Journal())
    if (line.rfind(function + "(", 0) == 0) lines.push_back(line);
  return lines;
}

// A failed ASSERT leaves only this function, and the test body carries on with a half-built graph.
// ReleaseGraph therefore checks each pointer before using it.
void FilterTest::BuildGraph(const CMediaType& input, const GUID& outputSubtype, bool captions) {
  HRESULT hr = S_OK;
  filter_ = MakeFilter(&hr);
  ASSERT_NE(filter_, nullptr) << std::hex << hr;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(&graph_)),
            S_OK);
  graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_));
  source_ = new CTestPushSource(nullptr, &hr);
  source_->AddRef();
  source_->SetMediaType(input);
  source_->SetBuffers(4, 1 << 20);
  sink_ = new CTestSink(nullptr, &hr);
  sink_->AddRef();
  sink_->Accept(MEDIATYPE_Video, outputSubtype);
  ASSERT_EQ(graph_->AddFilter(source_, L"Source"), S_OK);
  ASSERT_EQ(graph_->AddFilter(filter_, L"KRVN HD Decoder"), S_OK);
  ASSERT_EQ(graph_->AddFilter(sink_, L"Sink"), S_OK);
  // Connecting the input first runs its SetMediaType, which records the picture size and aspect in
  // the filter before the output pin is joined. ConnectDirect puts no other filter in between, so
  // a refused type shows up here as a failure.
  ASSERT_EQ(graph_->ConnectDirect(source_->Pin(), filter_->InputPin(), nullptr), S_OK);
  ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
  if (captions) {
    ccSink_ = new CTestSink(nullptr, &hr);
    ccSink_->AddRef();
    ccSink_->Accept(MEDIATYPE_AUXLine21Data, GUID_NULL);
    ASSERT_EQ(graph_->AddFilter(ccSink_, L"Captions"), S_OK);
    ASSERT_EQ(graph_->ConnectDirect(filter_->CaptionPin(), ccSink_->Pin(), nullptr), S_OK);
  }
}

void FilterTest::ReconnectSinkAs(const wchar_t* name) {
  // Disconnect breaks only the end it is given, so both pins need their own call.
  ASSERT_EQ(graph_->Disconnect(filter_->OutputPin()), S_OK);
  ASSERT_EQ(graph_->Disconnect(sink_->Pin()), S_OK);
  // A filter gets its name when it is added, so renaming means removing and adding it. The
  // fixture's own reference keeps the sink alive in between.
  ASSERT_EQ(graph_->RemoveFilter(sink_), S_OK);
  ASSERT_EQ(graph_->AddFilter(sink_, name), S_OK);
  ASSERT_EQ(graph_->ConnectDirect(filter_->OutputPin(), sink_->Pin(), nullptr), S_OK);
}

void FilterTest::ReleaseGraph() {
  if (control_) {
    // Streaming is stopped before any filter is taken out of the graph.
    control_->Stop();
    control_->Release();
    control_ = nullptr;
  }
  if (graph_) {
    if (source_) graph_->RemoveFilter(source_);
    if (filter_) graph_->RemoveFilter(filter_);
    if (sink_) graph_->RemoveFilter(sink_);
    if (ccSink_) graph_->RemoveFilter(ccSink_);
    graph_->Release();
    graph_ = nullptr;
  }
  // These are the references taken in BuildGraph, separate from the graph's. Clearing the pointers
  // makes a second call do nothing.
  for (CBaseFilter** f :
       {reinterpret_cast<CBaseFilter**>(&source_), reinterpret_cast<CBaseFilter**>(&sink_),
        reinterpret_cast<CBaseFilter**>(&ccSink_)}) {
    if (*f) (*f)->Release();
    *f = nullptr;
  }
}

HRESULT FilterTest::Send(const BYTE* data, LONG size, REFERENCE_TIME start, REFERENCE_TIME stop,
                         bool timed, bool discontinuity) {
  IMediaSample* sample = nullptr;
  HRESULT hr = source_->Pin()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  BYTE* buffer = nullptr;
  sample->GetPointer(&buffer);
  // Data longer than the source's buffer is cut without an error, so a test of large samples must
  // keep within that size.
  if (size > sample->GetSize()) size = sample->GetSize();
  if (data) {
    memcpy(buffer, data, static_cast<size_t>(size));
  } else {
    memset(buffer, 0, static_cast<size_t>(size));
  }
  sample->SetActualDataLength(size);
  if (timed) sample->SetTime(&start, &stop);
  // When input has been sent before, a true flag makes Receive flush the board's input and wait
  // for the drain before this sample goes in.
  sample->SetDiscontinuity(discontinuity);
  hr = source_->Pin()->Deliver(sample);
  sample->Release();
  return hr;
}

HRESULT FilterTest::SendFiller(REFERENCE_TIME start, REFERENCE_TIME stop, bool timed) {
  // On an AVC1 input with 4-byte lengths, the 64 zero bytes read as sixteen units of length 0. The
  // framer drops those, so at most the parameter sets come out.
  return Send(nullptr, 64, start, stop, timed);
}

}  // namespace krvn::filter::testing
