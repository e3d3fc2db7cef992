// graphprobe: plays an elementary stream through the platform's filter graph into one of the
// platform's own renderers, as a player does, and says what arrived.
//   graphprobe FILE null|vmr9 [--paused] [--captions]
// The graph holds our elementary-stream source, the registered decoder (created through COM)
// and the renderer; with --captions the decoder's "~Line 21" pin goes to a platform Null
// Renderer too. The graph runs straight from Stopped, or with --paused is paused first (and
// given time to cue) and then run. Prints, one per line: "decoder KRVN HD Decoder" (or
// "decoder none"), "paused 0xHR" (the graph's GetState once paused, with --paused), "event
// CODE" for each graph event, "delivered N" (access units the source sent), "pictures N" (the
// samples the renderer took from the decoder), "captions N" (the caption samples its Null
// Renderer took, with --captions) and "complete" once EC_COMPLETE came.
// Exit 0 when the graph ran to EC_COMPLETE, 1 when it failed (said why), 2 usage.
#include <atomic>
#include <cstdio>
#include <cstring>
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

// Stands in front of a renderer's input pin and counts the samples the renderer takes; every
// call goes on to the renderer's own pin, which the decoder thus meets as it is. The platform's
// renderers count nothing that a program can read.
class CountingPin : public IPin, public IMemInputPin {
 public:
  explicit CountingPin(IPin* pin) : pin_(pin) {
    pin_->AddRef();
    pin_->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&memory_));
  }
  CountingPin(const CountingPin&) = delete;
  CountingPin& operator=(const CountingPin&) = delete;

  long Samples() const { return samples_; }
  // Whole pictures: every sample but the second field of a picture sent one field a sample.
  long Pictures() const { return pictures_; }
  bool Usable() const { return memory_ != nullptr; }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IPin)) {
      *ppv = static_cast<IPin*>(this);
    } else if (IsEqualGUID(riid, IID_IMemInputPin)) {
      *ppv = static_cast<IMemInputPin*>(this);
    } else {
      return pin_->QueryInterface(riid, ppv);
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long left = --references_;
    if (left == 0) {
      if (memory_ != nullptr) memory_->Release();
      pin_->Release();
      delete this;
    }
    return static_cast<ULONG>(left);
  }

  // IPin
  STDMETHODIMP Connect(IPin* receive, const AM_MEDIA_TYPE* type) override {
    return pin_->Connect(receive, type);
  }
  STDMETHODIMP ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override {
    return pin_->ReceiveConnection(connector, type);
  }
  STDMETHODIMP Disconnect() override { return pin_->Disconnect(); }
  STDMETHODIMP ConnectedTo(IPin** pin) override { return pin_->ConnectedTo(pin); }
  STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* type) override {
    return pin_->ConnectionMediaType(type);
  }
  STDMETHODIMP QueryPinInfo(PIN_INFO* info) override { return pin_->QueryPinInfo(info); }
  STDMETHODIMP QueryDirection(PIN_DIRECTION* direction) override {
    return pin_->QueryDirection(direction);
  }
  STDMETHODIMP QueryId(LPWSTR* id) override { return pin_->QueryId(id); }
  STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* type) override { return pin_->QueryAccept(type); }
  STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** types) override {
    return pin_->EnumMediaTypes(types);
  }
  STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* count) override {
    return pin_->QueryInternalConnections(pins, count);
  }
  STDMETHODIMP EndOfStream() override { return pin_->EndOfStream(); }
  STDMETHODIMP BeginFlush() override { return pin_->BeginFlush(); }
  STDMETHODIMP EndFlush() override { return pin_->EndFlush(); }
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    return pin_->NewSegment(start, stop, rate);
  }

  // IMemInputPin
  STDMETHODIMP GetAllocator(IMemAllocator** allocator) override {
    return memory_->GetAllocator(allocator);
  }
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
    return memory_->NotifyAllocator(allocator, readOnly);
  }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
    return memory_->GetAllocatorRequirements(props);
  }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    const bool secondField = SecondField(sample);
    const HRESULT hr = memory_->Receive(sample);
    if (hr == S_OK) Count(secondField);
    return hr;
  }
  STDMETHODIMP ReceiveMultiple(IMediaSample** samples, long count, long* done) override {
    // One at a time, so that each is counted as the renderer takes it.
    HRESULT hr = S_OK;
    long taken = 0;
    while (taken < count && (hr = Receive(samples[taken])) == S_OK) ++taken;
    if (done != nullptr) *done = taken;
    return hr;
  }
  STDMETHODIMP ReceiveCanBlock() override { return memory_->ReceiveCanBlock(); }

 private:
  virtual ~CountingPin() = default;

  static bool SecondField(IMediaSample* sample) {
    IMediaSample2* sample2 = nullptr;
    if (FAILED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2))))
      return false;
    AM_SAMPLE2_PROPERTIES props = {};
    const HRESULT hr = sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props));
    sample2->Release();
    return SUCCEEDED(hr) &&
           (props.dwTypeSpecificFlags & AM_VIDEO_FLAG_FIELD_MASK) == AM_VIDEO_FLAG_FIELD2;
  }
  void Count(bool secondField) {
    ++samples_;
    if (!secondField) ++pictures_;
  }

  IPin* const pin_;
  IMemInputPin* memory_ = nullptr;
  std::atomic<long> references_{1};
  std::atomic<long> samples_{0};
  std::atomic<long> pictures_{0};
};

// Connects the pin named `from` of one filter straight to `in` through the graph.
HRESULT Connect(IGraphBuilder* graph, IBaseFilter* upstream, const wchar_t* from, IPin* in) {
  IPin* out = nullptr;
  upstream->FindPin(from, &out);
  if (out == nullptr || in == nullptr) {
    if (out != nullptr) out->Release();
    return VFW_E_NOT_FOUND;
  }
  const HRESULT hr = graph->ConnectDirect(out, in, nullptr);
  out->Release();
  return hr;
}

// A renderer of the platform in the graph, with a counting pin in front of its input pin.
struct Renderer {
  IBaseFilter* filter = nullptr;
  CountingPin* pin = nullptr;

  HRESULT Create(IGraphBuilder* graph, const GUID& clsid, const wchar_t* name) {
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&filter));
    if (FAILED(hr)) return hr;
    hr = graph->AddFilter(filter, name);
    if (FAILED(hr)) return hr;
    IPin* input = FindPin(filter, PINDIR_INPUT);
    if (input == nullptr) return VFW_E_NOT_FOUND;
    pin = new CountingPin(input);
    input->Release();
    return pin->Usable() ? S_OK : E_NOINTERFACE;
  }
  ~Renderer() {
    if (pin != nullptr) pin->Release();
    if (filter != nullptr) filter->Release();
  }
};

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

struct Options {
  std::string file;
  bool vmr9 = false;
  bool paused = false;
  bool captions = false;
  bool clock = false;
};

int Play(const Options& o) {
  HRESULT hr = S_OK;
  auto* source = new krvn::tools::CEsSource(nullptr, &hr);
  source->AddRef();
  std::string error;
  if (source->Open(o.file, &error) != krvn::tools::OpenResult::kOk) {
    std::printf("failed open: %s\n", error.c_str());
    source->Release();
    return 1;
  }
  IGraphBuilder* graph = nullptr;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                        reinterpret_cast<void**>(&graph));
  if (FAILED(hr)) return Fail("CoCreateInstance(FilterGraph)", hr);
  IBaseFilter* decoder = nullptr;
  hr = CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                        reinterpret_cast<void**>(&decoder));
  if (FAILED(hr)) return Fail("CoCreateInstance(KRVN HD Decoder)", hr);
  graph->AddFilter(source, L"File Source");
  graph->AddFilter(decoder, L"KRVN HD Decoder");
  Renderer video, captions;
  hr = video.Create(graph, o.vmr9 ? kVideoMixingRenderer9 : kNullRenderer,
                    o.vmr9 ? L"Video Mixing Renderer 9" : L"Null Renderer");
  if (FAILED(hr)) return Fail("the renderer", hr);
  if (o.captions) {
    hr = captions.Create(graph, kNullRenderer, L"Caption Null Renderer");
    if (FAILED(hr)) return Fail("the caption renderer", hr);
  }
  // Each connection is direct, so that the decoder meets the platform's renderer itself.
  IPin* decoderInput = nullptr;
  decoder->FindPin(L"Input", &decoderInput);
  hr = Connect(graph, source, L"Output", decoderInput);
  if (decoderInput != nullptr) decoderInput->Release();
  if (FAILED(hr)) return Fail("Connect(source, decoder)", hr);
  hr = Connect(graph, decoder, L"OutputPin", video.pin);
  if (FAILED(hr)) return Fail("Connect(decoder, renderer)", hr);
  if (o.captions) {
    hr = Connect(graph, decoder, L"~Line 21", captions.pin);
    if (FAILED(hr)) return Fail("Connect(~Line 21, Null Renderer)", hr);
  }
  std::printf("decoder %s\n", HasDecoder(graph) ? "KRVN HD Decoder" : "none");

  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  if (control == nullptr || events == nullptr)
    return Fail("IMediaControl/IMediaEvent", E_NOINTERFACE);
  if (!o.clock) {
    IMediaFilter* media = nullptr;
    hr = graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&media));
    if (SUCCEEDED(hr)) {
      hr = media->SetSyncSource(nullptr);
      media->Release();
    }
    if (FAILED(hr)) return Fail("SetSyncSource(none)", hr);
  }
  if (o.paused) {
    hr = control->Pause();
    if (FAILED(hr)) return Fail("Pause", hr);
    // A player waits until the renderers hold their first picture.
    OAFilterState state = State_Stopped;
    hr = control->GetState(10000, &state);
    std::printf("paused 0x%08lX\n", static_cast<unsigned long>(hr));
  }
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
  std::printf("pictures %ld\n", video.pin->Pictures());
  std::printf("samples %ld\n", video.pin->Samples());
  if (o.captions) std::printf("captions %ld\n", captions.pin->Samples());
  if (complete) std::printf("complete\n");
  control->Stop();
  control->Release();
  events->Release();
  graph->Release();
  decoder->Release();
  source->Release();
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool usage = argc < 3;
  if (!usage) {
    o.file = argv[1];
    const std::string kind = argv[2];
    usage = kind != "null" && kind != "vmr9";
    o.vmr9 = kind == "vmr9";
  }
  for (int i = 3; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--paused") == 0) {
      o.paused = true;
    } else if (std::strcmp(argv[i], "--captions") == 0) {
      o.captions = true;
    } else if (std::strcmp(argv[i], "--clock") == 0) {
      o.clock = true;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: graphprobe FILE null|vmr9 [--paused] [--captions] [--clock]\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int status = Play(o);
  std::fflush(stdout);
  CoUninitialize();
  return status;
}
