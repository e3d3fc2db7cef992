// graphprobe: plays an elementary stream through the platform's filter graph into one of the
// platform's own renderers, as a player does, and says what arrived.
//   graphprobe FILE null|vmr9
// The graph holds our elementary-stream source, the registered decoder (created through COM)
// and the renderer. Prints, one per line: "decoder KRVN HD Decoder" (or "decoder none"),
// "delivered N" (access units the source sent), "drawn N" (the renderer's IQualProp count, or
// "drawn unknown"), "event NAME" for each graph event and "complete" once EC_COMPLETE came.
// Exit 0 when the graph ran to EC_COMPLETE, 1 when it failed (said why), 2 usage.
#include <cstdio>
#include <string>

#include "filter/core/guids.h"
#include "tools/filters/es_source.h"

namespace {

// The platform's renderers, by class.
constexpr GUID kNullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr GUID kVideoMixingRenderer9 = {
    0x51B4ABF3, 0x748F, 0x4E3B, {0xA2, 0x76, 0xC8, 0x28, 0x33, 0x0E, 0x92, 0x6A}};

int Fail(const char* what, HRESULT hr) {
  std::printf("failed %s: 0x%08lX\n", what, static_cast<unsigned long>(hr));
  return 1;
}

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION direction) {
  IEnumPins* pins = nullptr;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  IPin* found = nullptr;
  while (found == nullptr && pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(pin->QueryDirection(&d)) && d == direction) {
      found = pin;
    } else {
      pin->Release();
    }
  }
  pins->Release();
  return found;
}

// Connects the pin named `from` of one filter to the pin named `to` of another (its first input
// pin when null) through the graph.
HRESULT Connect(IGraphBuilder* graph, IBaseFilter* upstream, const wchar_t* from,
                IBaseFilter* downstream, const wchar_t* to) {
  IPin* out = nullptr;
  IPin* in = nullptr;
  upstream->FindPin(from, &out);
  if (to != nullptr) {
    downstream->FindPin(to, &in);
  } else {
    in = FindPin(downstream, PINDIR_INPUT);
  }
  if (out == nullptr || in == nullptr) return VFW_E_NOT_FOUND;
  // The direct connection's own result says why, where the graph's would only say that no
  // way was found.
  HRESULT hr = graph->ConnectDirect(out, in, nullptr);
  if (FAILED(hr)) {
    std::printf("direct connection: 0x%08lX\n", static_cast<unsigned long>(hr));
    hr = graph->Connect(out, in);
  }
  if (out != nullptr) out->Release();
  if (in != nullptr) in->Release();
  return hr;
}

bool HasDecoder(IGraphBuilder* graph) {
  IEnumFilters* filters = nullptr;
  if (FAILED(graph->EnumFilters(&filters))) return false;
  bool found = false;
  IBaseFilter* filter = nullptr;
  while (filters->Next(1, &filter, nullptr) == S_OK) {
    CLSID clsid = GUID_NULL;
    if (SUCCEEDED(filter->GetClassID(&clsid)) && IsEqualGUID(clsid, CLSID_KrvnHDDecoder)) {
      found = true;
    }
    filter->Release();
  }
  filters->Release();
  return found;
}

int Play(const std::string& file, bool vmr9) {
  HRESULT hr = S_OK;
  auto* source = new krvn::tools::CEsSource(nullptr, &hr);
  source->AddRef();
  std::string error;
  if (source->Open(file, &error) != krvn::tools::OpenResult::kOk) {
    std::printf("failed open: %s\n", error.c_str());
    source->Release();
    return 1;
  }
  IGraphBuilder* graph = nullptr;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void**>(&graph));
  if (FAILED(hr)) return Fail("CoCreateInstance(FilterGraph)", hr);
  IBaseFilter* renderer = nullptr;
  hr = CoCreateInstance(vmr9 ? kVideoMixingRenderer9 : kNullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                        IID_IBaseFilter, reinterpret_cast<void**>(&renderer));
  if (FAILED(hr)) return Fail("CoCreateInstance(renderer)", hr);
  IBaseFilter* decoder = nullptr;
  hr = CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&decoder));
  if (FAILED(hr)) return Fail("CoCreateInstance(KRVN HD Decoder)", hr);
  graph->AddFilter(source, L"File Source");
  graph->AddFilter(decoder, L"KRVN HD Decoder");
  graph->AddFilter(renderer, vmr9 ? L"Video Mixing Renderer 9" : L"Null Renderer");
  // The renderer takes any type, so each connection is made by name; the graph may still put
  // a converter between the decoder and the renderer, as a player's graph would.
  hr = Connect(graph, source, L"Output", decoder, L"Input");
  if (FAILED(hr)) return Fail("Connect(source, decoder)", hr);
  hr = Connect(graph, decoder, L"OutputPin", renderer, nullptr);
  if (FAILED(hr)) return Fail("Connect(decoder, renderer)", hr);
  std::printf("decoder %s\n", HasDecoder(graph) ? "KRVN HD Decoder" : "none");

  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  if (control == nullptr || events == nullptr)
    return Fail("IMediaControl/IMediaEvent", E_NOINTERFACE);
  hr = control->Run();
  if (FAILED(hr)) return Fail("Run", hr);
  bool complete = false, aborted = false;
  const DWORD deadline = GetTickCount() + 60000;
  while (!complete && !aborted && GetTickCount() < deadline) {
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events->GetEvent(&code, &p1, &p2, 200) != S_OK) continue;
    switch (code) {
      case EC_COMPLETE:
        complete = true;
        break;
      case EC_ERRORABORT:
      case EC_USERABORT:
        std::printf("event abort 0x%lX 0x%08lX\n", static_cast<unsigned long>(code),
                    static_cast<unsigned long>(p1));
        aborted = true;
        break;
      default:
        std::printf("event 0x%lX\n", static_cast<unsigned long>(code));
        break;
    }
    events->FreeEventParams(code, p1, p2);
  }
  std::printf("delivered %lld\n", static_cast<long long>(source->SamplesDelivered()));
  IQualProp* quality = nullptr;
  int drawn = -1;
  if (SUCCEEDED(renderer->QueryInterface(IID_IQualProp, reinterpret_cast<void**>(&quality)))) {
    if (FAILED(quality->get_FramesDrawn(&drawn))) drawn = -1;
    quality->Release();
  }
  if (drawn >= 0) {
    std::printf("drawn %d\n", drawn);
  } else {
    std::printf("drawn unknown\n");
  }
  if (complete) std::printf("complete\n");
  control->Stop();
  control->Release();
  events->Release();
  graph->Release();
  renderer->Release();
  decoder->Release();
  source->Release();
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 3 ? argv[2] : "";
  if (kind != "null" && kind != "vmr9") {
    std::fprintf(stderr, "usage: graphprobe FILE null|vmr9\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int status = Play(argv[1], kind == "vmr9");
  std::fflush(stdout);
  CoUninitialize();
  return status;
}
