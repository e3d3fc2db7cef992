// krvdec's source filter on damaged media files: the input, written as a file whose name ends
// in an extension chosen by its first byte, is opened with CAvSource::Open and, when that
// succeeds, played through a graph into a sink that takes any video type until the graph
// completes.
//
// Properties: Open says why it refuses a file, or gives a stream it can describe (a size the
// decoder could be asked for, a frame rate, a media type of a format it knows); a stream that
// opens always ends, with end of stream or an error event, well within the time allowed; Stop
// returns; every sample that was delivered reached the sink and fit its buffer.
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/fuzz_support.h"
#include "platform/dshow/testing/test_filters.h"
#include "tools/filters/av_source.h"

namespace {

using krvn::dshow::testing::CTestSink;
using krvn::tools::CAvSource;
using krvn::tools::OpenResult;

constexpr LONG kCompletionMs = 10000;

void Silent(void*, int, const char*, va_list) {}

// The sink's allocator: the memory allocator of the base classes, except that its block outlives
// the allocator and serves the next input. The source asks for three buffers of at least 4 MiB,
// and a fresh block for every input (mapped, poisoned and unpoisoned by the address sanitizer)
// cost more than the rest of a run. The samples are new for every commit, so a sample kept past
// its run is still caught.
class CReusedBlockAllocator : public CBaseAllocator {
 public:
  CReusedBlockAllocator() : CBaseAllocator(NAME("Fuzz allocator"), nullptr, &s_hr) {}
  ~CReusedBlockAllocator() override {
    krvn::LockGuard lock(m_mutex);
    Free();
  }

 protected:
  HRESULT Alloc() KRVN_REQUIRES(m_mutex) override {
    const size_t span = size_t(m_lSize) + size_t(m_lPrefix);
    const size_t total = span * size_t(m_lCount) + size_t(m_lAlignment);
    if (total > s_size) {
      s_block.reset(new (std::nothrow) BYTE[total]);
      s_size = s_block ? total : 0;
      if (!s_block) return E_OUTOFMEMORY;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(s_block.get());
    const uintptr_t mask = uintptr_t(m_lAlignment) - 1;
    BYTE* next = s_block.get() + (((base + mask) & ~mask) - base);
    for (LONG i = 0; i < m_lCount; ++i, next += span) {
      HRESULT hr = S_OK;
      auto* sample = new CMediaSample(NAME("Fuzz sample"), this, &hr, next + m_lPrefix, m_lSize);
      m_all.push_back(sample);
      m_lFree.push_back(sample);
    }
    return S_OK;
  }
  void Free() KRVN_REQUIRES(m_mutex) override {
    for (CMediaSample* sample : m_all) delete sample;
    m_all.clear();
    m_lFree.clear();
  }

 private:
  static inline HRESULT s_hr = S_OK;
  static inline std::unique_ptr<BYTE[]> s_block;
  static inline size_t s_size = 0;
};

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

void Play(CAvSource* source) {
  HRESULT hr = S_OK;
  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  KRVN_FUZZ_CHECK(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, reinterpret_cast<void**>(&graph)) == S_OK);
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  auto* sink = new CTestSink(nullptr, &hr);
  sink->AddRef();
  sink->Accept(MEDIATYPE_Video, GUID_NULL);
  auto* allocator = new CReusedBlockAllocator();
  allocator->AddRef();
  KRVN_FUZZ_CHECK(sink->Pin()->NotifyAllocator(allocator, FALSE) == S_OK);
  allocator->Release();
  KRVN_FUZZ_CHECK(graph->AddFilter(source, L"Source") == S_OK);
  KRVN_FUZZ_CHECK(graph->AddFilter(sink, L"Sink") == S_OK);
  KRVN_FUZZ_CHECK(graph->ConnectDirect(source->GetPin(0), sink->Pin(), nullptr) == S_OK);
  if (SUCCEEDED(control->Run())) {
    LONG code = 0;
    KRVN_FUZZ_CHECK(events->WaitForCompletion(kCompletionMs, &code) == S_OK);
    KRVN_FUZZ_CHECK(code == EC_COMPLETE || code == EC_ERRORABORT);
  }
  KRVN_FUZZ_CHECK(SUCCEEDED(control->Stop()));
  const auto samples = sink->Samples();
  KRVN_FUZZ_CHECK(static_cast<int64_t>(samples.size()) == source->SamplesDelivered());
  for (const auto& sample : samples) KRVN_FUZZ_CHECK(sample.length > 0);
  graph->RemoveFilter(source);
  graph->RemoveFilter(sink);
  Release(events);
  Release(control);
  Release(graph);
  sink->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  krvn::fuzz::PrivateDir();
  av_log_set_callback(Silent);
  CoInitialize(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kExtensions[] = {".ts",  ".mp4", ".mkv", ".m2v", ".h264",
                                            ".vc1", ".mpg", ".avi", ".m1v", ""};
  const std::string path =
      krvn::fuzz::PrivateDir() + "/input" + kExtensions[data[0] % std::size(kExtensions)];
  krvn::fuzz::WriteFile(path, data + 1, size - 1);

  HRESULT hr = S_OK;
  auto* source = new CAvSource(nullptr, &hr);
  source->AddRef();
  std::string error;
  const OpenResult opened = source->Open(path, &error);
  if (opened != OpenResult::kOk) {
    KRVN_FUZZ_CHECK(!error.empty());
  } else {
    const auto& info = source->Info();
    KRVN_FUZZ_CHECK(info.width > 0 && info.width <= 4096 && info.height > 0 && info.height <= 4096);
    KRVN_FUZZ_CHECK(info.rateNum > 0 && info.rateDen > 0);
    KRVN_FUZZ_CHECK(info.aspectX > 0 && info.aspectY > 0);
    KRVN_FUZZ_CHECK(source->MediaType().IsValid() && source->MediaType().pbFormat != nullptr);
    Play(source);
  }
  source->Release();
  std::remove(path.c_str());
  return 0;
}
