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
