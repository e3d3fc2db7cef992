// graphprobe: plays a stream through the platform's filter graph into one of the platform's own
// renderers, as a player does, and says what arrived.
//   graphprobe FILE null|vmr9|vmr7|evr|grabber [--paused] [--captions] [--clock] [--avc1]
//                   [--hold GOFILE]
//   graphprobe FILE render|mci [--hold GOFILE]
// Built by hand (null ... grabber), the graph holds our elementary-stream source (with --avc1 it
// delivers H.264 as MP4 and Matroska splitters do), the registered decoder (created through COM)
// and the renderer; grabber is the platform's Sample Grabber in front of a Null Renderer; with
// --captions the decoder's "~Line 21" pin goes to a platform Null Renderer too. The graph runs
// straight from Stopped, or with --paused is paused first (and given time to cue) and then run.
// render builds nothing: IGraphBuilder::RenderFile finds source, decoder and renderer itself.
// mci plays the file through the platform's media control interface ("open FILE type
// mpegvideo alias v", "play v wait").
// Prints, one per line: "decoder KRVN HD Decoder" (or "decoder none"), "filter NAME" for each
// filter of a graph RenderFile built, "window X Y W H" (where the video window was put: no
// frame, at the desktop's corner, the picture's own size), "paused 0xHR" (with --paused),
// "event CODE" for each graph event, "delivered N" (access units the source sent), "pictures N"
// and "samples N" (what the renderer took from the decoder), "captions N" (with --captions),
// "connected WxH FOURCC BYTES" and "mismatched N" (the renderer's connected type, and the
// samples whose length is not that type's picture size), "complete" once EC_COMPLETE came.
// With --hold, once the stream ended it prints "still" and keeps the last picture on the screen
// until GOFILE exists (at most 60 s), for a screenshot.
// Exit 0 when the graph ran to EC_COMPLETE, 1 when it failed (said why), 2 usage.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter/core/guids.h"
#include "tests/wine/probe_text.h"
#include "tools/filters/es_source.h"

// After the platform's headers, which it needs.
#include <mmsystem.h>

namespace {

// The platform's renderers, by class.
constexpr GUID kNullRenderer = {
    0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
constexpr GUID kVideoMixingRenderer9 = {
    0x51B4ABF3, 0x748F, 0x4E3B, {0xA2, 0x76, 0xC8, 0x28, 0x33, 0x0E, 0x92, 0x6A}};
constexpr GUID kVideoMixingRenderer7 = {
    0xB87BEB7B, 0x8D29, 0x423F, {0xAE, 0x4D, 0x65, 0x82, 0xC1, 0x01, 0x75, 0xAC}};
constexpr GUID kEnhancedVideoRenderer = {
    0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
constexpr GUID kSampleGrabber = {
    0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};

// The picture of a video type: size, FOURCC and the bytes one picture takes; false when the
// type carries no video format block.
bool PictureOf(const AM_MEDIA_TYPE& type, LONG* width, LONG* height, DWORD* fourcc, DWORD* bytes) {
  const BITMAPINFOHEADER* bmi = nullptr;
  if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.pbFormat != nullptr &&
      type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat)->bmiHeader;
  } else if (IsEqualGUID(type.formattype, FORMAT_VideoInfo) && type.pbFormat != nullptr &&
             type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader;
  }
  if (bmi == nullptr) return false;
  *width = bmi->biWidth;
  *height = bmi->biHeight < 0 ? -bmi->biHeight : bmi->biHeight;
  *fourcc = bmi->biCompression;
  *bytes =
      bmi->biSizeImage != 0
          ? bmi->biSizeImage
          : static_cast<DWORD>(*width * *height * (bmi->biBitCount > 0 ? bmi->biBitCount : 12) / 8);
  return true;
}

// Runs this thread's window messages (the renderers' windows made on it paint through them)
// for at most `milliseconds`.
void PumpMessages(DWORD milliseconds) {
  const DWORD deadline = GetTickCount() + milliseconds;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
  }
}

// Waits until `file` exists, at most `seconds`, keeping the windows of this thread painted.
bool WaitForFile(const std::string& file, int seconds) {
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  while (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return false;
    PumpMessages(50);
  }
  return true;
}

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
  // Samples whose length is not the connected type's picture size.
  long Mismatched() const { return mismatched_; }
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
    const bool mismatched = !MatchesConnection(sample);
    const HRESULT hr = memory_->Receive(sample);
    if (hr == S_OK) Count(secondField);
    if (hr == S_OK && mismatched) ++mismatched_;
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
  // A renderer reads each sample by the type it connected with (a program that grabs frames
  // too): a sample of another size is misread.
  bool MatchesConnection(IMediaSample* sample) {
    AM_MEDIA_TYPE type = {};
    if (FAILED(pin_->ConnectionMediaType(&type))) return true;
    LONG width = 0, height = 0;
    DWORD fourcc = 0, bytes = 0;
    const bool known = PictureOf(type, &width, &height, &fourcc, &bytes);
    CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) type.pUnk->Release();
    return !known || static_cast<DWORD>(sample->GetActualDataLength()) == bytes;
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
  std::atomic<long> mismatched_{0};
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

enum class Kind { kNull, kVmr9, kVmr7, kEvr, kGrabber, kRender, kMci };

struct Options {
  std::string file;
  Kind kind = Kind::kNull;
  bool paused = false;
  bool captions = false;
  bool clock = false;
  bool avc1 = false;
  std::string hold;  // the file whose appearance ends the hold; empty: no hold
};

// The picture size of the decoder's connected output; 0 x 0 when it is not connected.
void DecoderPicture(IBaseFilter* decoder, LONG* width, LONG* height) {
  *width = *height = 0;
  IPin* out = nullptr;
  if (decoder == nullptr || FAILED(decoder->FindPin(L"OutputPin", &out))) return;
  AM_MEDIA_TYPE type = {};
  if (SUCCEEDED(out->ConnectionMediaType(&type))) {
    DWORD fourcc = 0, bytes = 0;
    PictureOf(type, width, height, &fourcc, &bytes);
    CoTaskMemFree(type.pbFormat);
    if (type.pUnk != nullptr) type.pUnk->Release();
  }
  out->Release();
}

// Puts the graph's video window at the desktop's corner without a frame, at the picture's own
// size, so that a screenshot of that rectangle is the picture as the renderer draws it.
void PlaceVideoWindow(IUnknown* graphOrRenderer, LONG width, LONG height) {
  IVideoWindow* window = nullptr;
  if (width <= 0 || FAILED(graphOrRenderer->QueryInterface(IID_IVideoWindow,
                                                           reinterpret_cast<void**>(&window)))) {
    std::printf("window none\n");
    return;
  }
  window->put_WindowStyle(WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  const HRESULT hr = window->SetWindowPosition(0, 0, width, height);
  window->put_Visible(OATRUE);
  window->Release();
  std::printf("window 0 0 %ld %ld 0x%08lX\n", static_cast<long>(width), static_cast<long>(height),
              static_cast<unsigned long>(hr));
}

// Once the stream has ended: the last picture stays on the screen until the hold file exists.
void Hold(const Options& o) {
  if (o.hold.empty()) return;
  std::printf("still\n");
  std::fflush(stdout);
  if (!WaitForFile(o.hold, 60)) std::printf("hold timed out\n");
}

// Runs the graph to EC_COMPLETE (or an abort, or 60 s); true when it completed.
bool RunToCompletion(IMediaEvent* events) {
  bool complete = false, aborted = false;
  const DWORD deadline = GetTickCount() + 60000;
  while (!complete && !aborted && static_cast<LONG>(GetTickCount() - deadline) < 0) {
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
  return complete;
}

const GUID& RendererClass(Kind kind) {
  switch (kind) {
    case Kind::kVmr9:
      return kVideoMixingRenderer9;
    case Kind::kVmr7:
      return kVideoMixingRenderer7;
    case Kind::kEvr:
      return kEnhancedVideoRenderer;
    case Kind::kGrabber:
      return kSampleGrabber;
    default:
      return kNullRenderer;
  }
}

void PrintConnected(CountingPin* pin) {
  AM_MEDIA_TYPE type = {};
  if (FAILED(pin->ConnectionMediaType(&type))) return;
  LONG width = 0, height = 0;
  DWORD fourcc = 0, bytes = 0;
  if (PictureOf(type, &width, &height, &fourcc, &bytes)) {
    std::printf("connected %ldx%ld %.4s %lu\n", static_cast<long>(width), static_cast<long>(height),
                reinterpret_cast<const char*>(&fourcc), static_cast<unsigned long>(bytes));
  }
  CoTaskMemFree(type.pbFormat);
  if (type.pUnk != nullptr) type.pUnk->Release();
  std::printf("mismatched %ld\n", pin->Mismatched());
}

int Play(const Options& o) {
  HRESULT hr = S_OK;
  auto* source = new krvn::tools::CEsSource(nullptr, &hr);
  source->AddRef();
  if (o.avc1) source->DeliverAvc1();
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
  Renderer video, captions, grabbed;
  hr = video.Create(graph, RendererClass(o.kind),
                    o.kind == Kind::kGrabber ? L"Sample Grabber" : L"Video Renderer");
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
  if (o.kind == Kind::kGrabber) {
    // The grabber passes the samples on: a Null Renderer behind it ends the stream.
    hr = grabbed.Create(graph, kNullRenderer, L"Null Renderer");
    IPin* grabberOut = FindPin(video.filter, PINDIR_OUTPUT);
    if (SUCCEEDED(hr) && grabberOut != nullptr)
      hr = graph->ConnectDirect(grabberOut, grabbed.pin, nullptr);
    if (grabberOut != nullptr) grabberOut->Release();
    if (FAILED(hr)) return Fail("Connect(Sample Grabber, Null Renderer)", hr);
  }
  if (o.captions) {
    hr = Connect(graph, decoder, L"~Line 21", captions.pin);
    if (FAILED(hr)) return Fail("Connect(~Line 21, Null Renderer)", hr);
  }
  std::printf("decoder %s\n", HasDecoder(graph) ? "KRVN HD Decoder" : "none");
  if (!o.hold.empty() && (o.kind == Kind::kVmr9 || o.kind == Kind::kVmr7)) {
    LONG width = 0, height = 0;
    DecoderPicture(decoder, &width, &height);
    PlaceVideoWindow(video.filter, width, height);
  }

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
  const bool complete = RunToCompletion(events);
  std::printf("delivered %lld\n", static_cast<long long>(source->SamplesDelivered()));
  std::printf("pictures %ld\n", video.pin->Pictures());
  std::printf("samples %ld\n", video.pin->Samples());
  PrintConnected(video.pin);
  if (o.captions) std::printf("captions %ld\n", captions.pin->Samples());
  if (complete) std::printf("complete\n");
  Hold(o);
  control->Stop();
  control->Release();
  events->Release();
  graph->Release();
  decoder->Release();
  source->Release();
  return complete ? 0 : 1;
}

// The platform builds the whole graph from the file's name.
int Render(const Options& o) {
  IGraphBuilder* graph = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
  if (FAILED(hr)) return Fail("CoCreateInstance(FilterGraph)", hr);
  hr = graph->RenderFile(Wide(o.file).c_str(), nullptr);
  if (FAILED(hr)) return Fail("RenderFile", hr);
  IEnumFilters* filters = nullptr;
  IBaseFilter* decoder = nullptr;
  if (SUCCEEDED(graph->EnumFilters(&filters))) {
    IBaseFilter* filter = nullptr;
    while (filters->Next(1, &filter, nullptr) == S_OK) {
      FILTER_INFO info = {};
      if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
        std::printf("filter %ls\n", info.achName);
        if (info.pGraph != nullptr) info.pGraph->Release();
      }
      CLSID clsid = GUID_NULL;
      if (decoder == nullptr && SUCCEEDED(filter->GetClassID(&clsid)) &&
          IsEqualGUID(clsid, CLSID_KrvnHDDecoder)) {
        decoder = filter;
        decoder->AddRef();
      }
      filter->Release();
    }
    filters->Release();
  }
  std::printf("decoder %s\n", decoder != nullptr ? "KRVN HD Decoder" : "none");
  if (!o.hold.empty()) {
    LONG width = 0, height = 0;
    DecoderPicture(decoder, &width, &height);
    PlaceVideoWindow(graph, width, height);
  }
  IMediaControl* control = nullptr;
  IMediaEvent* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
  if (control == nullptr || events == nullptr)
    return Fail("IMediaControl/IMediaEvent", E_NOINTERFACE);
  hr = control->Run();
  if (FAILED(hr)) return Fail("Run", hr);
  const bool complete = RunToCompletion(events);
  if (complete) std::printf("complete\n");
  Hold(o);
  control->Stop();
  control->Release();
  events->Release();
  if (decoder != nullptr) decoder->Release();
  graph->Release();
  return complete ? 0 : 1;
}

// A command string to the media control interface; prints it and its answer.
MCIERROR Mci(const std::wstring& command, std::wstring* answer = nullptr, HWND notify = nullptr) {
  WCHAR text[256] = {};
  const MCIERROR rc = mciSendStringW(command.c_str(), text, 256, notify);
  std::printf("mci %ls = %lu%s%ls\n", command.c_str(), static_cast<unsigned long>(rc),
              text[0] ? " " : "", text);
  if (answer != nullptr) *answer = text;
  return rc;
}

// Waits for the media control interface's notification to `window`, at most `seconds`: its
// code (MCI_NOTIFY_SUCCESSFUL when the play reached the end), 0 when none came.
WPARAM WaitForNotify(HWND window, int seconds) {
  const DWORD deadline = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
      if (msg.message == MM_MCINOTIFY) return msg.wParam;
      DispatchMessageW(&msg);
    }
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    if (left <= 0) return 0;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
  }
}

// The platform's player path: the media control interface opens the file (RenderFile within),
// plays it to the end and reports that by notification. With --hold the play is paused once a
// picture is up, for the screenshot, and then resumed.
int PlayMci(const Options& o) {
  const HWND sink =
      CreateWindowW(L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (Mci(L"open \"" + Wide(o.file) + L"\" type mpegvideo alias v style popup") != 0) return 1;
  std::wstring size;
  Mci(L"where v source", &size);  // "0 0 W H"
  long x = 0, y = 0, width = 0, height = 0;
  std::swscanf(size.c_str(), L"%ld %ld %ld %ld", &x, &y, &width, &height);
  if (!o.hold.empty() && width > 0) {
    Mci(L"put v window at 0 0 " + std::to_wstring(width) + L" " + std::to_wstring(height));
    std::printf("window 0 0 %ld %ld\n", width, height);
  }
  Mci(L"set v time format milliseconds");
  if (Mci(L"play v notify", nullptr, sink) != 0) return 1;
  if (!o.hold.empty()) {
    // Paused half a second in: the renderer holds the picture it shows.
    const DWORD deadline = GetTickCount() + 20000;
    std::wstring position;
    while (static_cast<LONG>(GetTickCount() - deadline) < 0) {
      WCHAR text[64] = {};
      mciSendStringW(L"status v position", text, 64, nullptr);
      if (std::wcstol(text, nullptr, 10) > 500) break;
      PumpMessages(20);
    }
    Mci(L"pause v");
    Hold(o);
    if (Mci(L"resume v") != 0) Mci(L"play v notify", nullptr, sink);
  }
  const WPARAM code = WaitForNotify(sink, 60);
  std::printf("notify %lu\n", static_cast<unsigned long>(code));
  if (code == MCI_NOTIFY_SUCCESSFUL) std::printf("complete\n");
  Mci(L"close v");
  DestroyWindow(sink);
  return code == MCI_NOTIFY_SUCCESSFUL ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Options o;
  bool usage = argc < 3;
  if (!usage) {
    o.file = argv[1];
    const std::string kind = argv[2];
    const struct {
      const char* name;
      Kind kind;
    } kKinds[] = {{"null", Kind::kNull}, {"vmr9", Kind::kVmr9},       {"vmr7", Kind::kVmr7},
                  {"evr", Kind::kEvr},   {"grabber", Kind::kGrabber}, {"render", Kind::kRender},
                  {"mci", Kind::kMci}};
    usage = true;
    for (const auto& k : kKinds) {
      if (kind == k.name) o.kind = k.kind, usage = false;
    }
  }
  for (int i = 3; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--paused") == 0) {
      o.paused = true;
    } else if (std::strcmp(argv[i], "--captions") == 0) {
      o.captions = true;
    } else if (std::strcmp(argv[i], "--clock") == 0) {
      o.clock = true;
    } else if (std::strcmp(argv[i], "--avc1") == 0) {
      o.avc1 = true;
    } else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      o.hold = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: graphprobe FILE null|vmr9|vmr7|evr|grabber [--paused] [--captions] "
                 "[--clock] [--avc1] [--hold GOFILE]\n"
                 "       graphprobe FILE render|mci [--hold GOFILE]\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int status = o.kind == Kind::kRender ? Render(o)
                     : o.kind == Kind::kMci  ? PlayMci(o)
                                             : Play(o);
  std::fflush(stdout);
  CoUninitialize();
  return status;
}
