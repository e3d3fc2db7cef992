// krvdec: decodes a video file through a filter graph with the registered "KRVN HD Decoder",
// as a player does, and writes the pictures, captions and time stamps to files.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/core/guids.h"
#include "platform/dshow.h"
#include "platform/dshow/runtime/runtime.h"
#include "tools/filters/av_source.h"
#include "tools/filters/names.h"
#include "tools/filters/sinks.h"

namespace krvn::tools {
namespace {

// Exit codes, as docs/krvdec.md lists them.
enum Exit {
  kOk = 0,
  kFailure = 1,
  kUsage = 2,
  kInputMissing = 3,
  kUnsupported = 4,
  kNotRegistered = 5,
  kNoBoard = 6,
  kGraphAbort = 7,
};

const char kUsageText[] =
    "usage: krvdec INPUT [options]\n"
    "Decodes the video of INPUT (H.264, MPEG-2, MPEG-1 or VC-1; elementary stream, MPEG\n"
    "transport stream, Matroska or MP4) through the registered \"KRVN HD Decoder\" filter.\n"
    "  -o FILE              write the pictures: FILE.y4m (YUV4MPEG2) or FILE.yuv (raw samples)\n"
    "  --captions FILE      write the closed captions as Scenarist SCC text\n"
    "  --timestamps FILE    write one line per sample: start stop type-flags sample-flags\n"
    "  --format F           accept only nv12, yv12, yuy2 or uyvy from the decoder\n"
    "  --rate R             play at R times normal speed (the decoder's rate change)\n"
    "  --start SECONDS      start at the key frame at or before this position\n"
    "  --realtime           present pictures at their times on the reference clock\n"
    "  --weave              present the renderer as \"Overlay Mixer2\" (whole woven frames)\n"
    "  --quiet              no progress line\n"
    "Register the filter first: krvreg register PATH/libkrvDFilter.so\n";

struct Options {
  std::string input, output, captions, timestamps;
  std::vector<GUID> subtypes;
  std::string formatName = "any";
  double rate = 1.0;
  bool rateSet = false;
  double start = 0;
  bool realtime = false, weave = false, quiet = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "krvdec: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

bool ParseNumber(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && std::isfinite(*value);
}

// Returns -1 when the options are good, else the exit code.
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&v)) return UsageError(arg + " needs a file name");
      o->output = v;
    } else if (arg == "--captions") {
      if (!value(&v)) return UsageError(arg + " needs a file name");
      o->captions = v;
    } else if (arg == "--timestamps") {
      if (!value(&v)) return UsageError(arg + " needs a file name");
      o->timestamps = v;
    } else if (arg == "--format") {
      if (!value(&v)) return UsageError(arg + " needs nv12, yv12, yuy2 or uyvy");
      const std::string f = v;
      if (f == "nv12")
        o->subtypes = {MEDIASUBTYPE_NV12};
      else if (f == "yv12")
        o->subtypes = {MEDIASUBTYPE_YV12};
      else if (f == "yuy2")
        o->subtypes = {MEDIASUBTYPE_YUY2};
      else if (f == "uyvy")
        o->subtypes = {MEDIASUBTYPE_UYVY};
      else
        return UsageError("unknown format '" + f + "' (nv12, yv12, yuy2 or uyvy)");
      o->formatName = f;
    } else if (arg == "--rate") {
      if (!value(&v) || !ParseNumber(v, &o->rate) || o->rate < 0.1 || o->rate > 16) {
        return UsageError("--rate needs a speed from 0.1 to 16");
      }
      o->rateSet = true;
    } else if (arg == "--start") {
      if (!value(&v) || !ParseNumber(v, &o->start) || o->start < 0 || o->start > 1e6) {
        return UsageError("--start needs a position in seconds");
      }
    } else if (arg == "--realtime") {
      o->realtime = true;
    } else if (arg == "--weave") {
      o->weave = true;
    } else if (arg == "--quiet" || arg == "-q") {
      o->quiet = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return UsageError("unknown option " + arg);
    } else if (o->input.empty()) {
      o->input = arg;
    } else {
      return UsageError("more than one input file: " + o->input + ", " + arg);
    }
  }
  if (o->input.empty()) return UsageError("no input file");
  const size_t dot = o->output.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : o->output.substr(dot);
  if (!o->output.empty() && ext != ".y4m" && ext != ".yuv" && ext != ".raw") {
    return UsageError("the output file must end in .y4m or .yuv: " + o->output);
  }
  if (o->subtypes.empty()) {
    o->subtypes = {MEDIASUBTYPE_NV12, MEDIASUBTYPE_YV12, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_UYVY};
  }
  return -1;
}

std::string RegistryFile() {
  if (const char* path = std::getenv("KRVN_REGISTRY"); path && *path) return path;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::string(data) + "/krvn/registry.reg";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/krvn/registry.reg";
  }
  return "/tmp/krvn/registry.reg";
}

std::string Clock(REFERENCE_TIME t) {
  if (t < 0) t = 0;
  const int64_t cs = t / 100000;
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%02d", int(cs / 360000), int(cs / 6000 % 60),
                int(cs / 100 % 60), int(cs % 100));
  return text;
}

const char* EventName(LONG code) {
  switch (code) {
    case EC_COMPLETE:
      return "EC_COMPLETE";
    case EC_USERABORT:
      return "EC_USERABORT";
    case EC_ERRORABORT:
      return "EC_ERRORABORT";
    case EC_QUALITY_CHANGE:
      return "EC_QUALITY_CHANGE";
    case EC_ERRORABORTEX:
      return "EC_ERRORABORTEX";
    default:
      return nullptr;
  }
}

// Why the decoder could not be put between the source and the renderer.
int DiagnoseConnectFailure(HRESULT connect) {
  std::vector<krvn::dshow::RegisteredFilter> filters;
  krvn::dshow::ReadRegisteredFilters(&filters);
  bool registered = false;
  for (const auto& f : filters)
    registered = registered || IsEqualGUID(f.clsid, CLSID_KrvnHDDecoder);
  if (!registered) {
    std::fprintf(stderr,
                 "krvdec: the \"KRVN HD Decoder\" filter is not registered (registry %s).\n"
                 "Register it first: krvreg register PATH/libkrvDFilter.so\n",
                 RegistryFile().c_str());
    return kNotRegistered;
  }
  IBaseFilter* decoder = nullptr;
  const HRESULT hr = CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBaseFilter, reinterpret_cast<void**>(&decoder));
  if (SUCCEEDED(hr)) {
    decoder->Release();
    std::fprintf(stderr, "krvdec: the decoder does not connect to this stream: %s\n",
                 DescribeResult(connect).c_str());
    return kUnsupported;
  }
  if (hr == E_FAIL) {
    std::fprintf(stderr,
                 "krvdec: the \"KRVN HD Decoder\" filter could not be created: no decoder board "
                 "could be opened (%s). Is the board present and not in use?\n",
                 DescribeResult(hr).c_str());
    return kNoBoard;
  }
  std::fprintf(stderr,
               "krvdec: the \"KRVN HD Decoder\" filter is registered but cannot be loaded: %s.\n"
               "Register it again: krvreg register PATH/libkrvDFilter.so\n",
               DescribeResult(hr).c_str());
  return kNotRegistered;
}

IPin* FindPin(IBaseFilter* filter, const wchar_t* name) {
  IPin* pin = nullptr;
  return SUCCEEDED(filter->FindPin(name, &pin)) ? pin : nullptr;
}

// The decoder that intelligent connect put into the graph, or null.
IBaseFilter* FindDecoder(IGraphBuilder* graph) {
  IEnumFilters* filters = nullptr;
  if (FAILED(graph->EnumFilters(&filters))) return nullptr;
  IBaseFilter* found = nullptr;
  IBaseFilter* filter = nullptr;
  while (found == nullptr && filters->Next(1, &filter, nullptr) == S_OK) {
    CLSID clsid = GUID_NULL;
    if (SUCCEEDED(filter->GetClassID(&clsid)) && IsEqualGUID(clsid, CLSID_KrvnHDDecoder)) {
      found = filter;
    } else {
      filter->Release();
    }
  }
  filters->Release();
  return found;
}

template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

int Run(const Options& o) {
  // The input first: a missing file is the commonest mistake.
  if (FILE* f = std::fopen(o.input.c_str(), "rb")) {
    std::fclose(f);
  } else {
    std::fprintf(stderr, "krvdec: cannot read %s: %s\n", o.input.c_str(), std::strerror(errno));
    return kInputMissing;
  }
  PictureWriter writer;
  bool writing = false;
  if (!o.output.empty()) {
    const size_t dot = o.output.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : o.output.substr(dot);
    PictureWriter::Container container;
    if (ext == ".y4m") {
      container = PictureWriter::Container::kY4m;
    } else if (ext == ".yuv" || ext == ".raw") {
      container = PictureWriter::Container::kRaw;
    } else {
      return UsageError("the output file must end in .y4m or .yuv: " + o.output);
    }
    std::string error;
    if (!writer.Open(o.output, container, &error)) {
      std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      return kFailure;
    }
    writing = true;
  }
  FILE* scc = nullptr;
  FILE* timestamps = nullptr;
  if (!o.captions.empty() && (scc = std::fopen(o.captions.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "krvdec: cannot create %s: %s\n", o.captions.c_str(),
                 std::strerror(errno));
    return kFailure;
  }
  if (!o.timestamps.empty() && (timestamps = std::fopen(o.timestamps.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "krvdec: cannot create %s: %s\n", o.timestamps.c_str(),
                 std::strerror(errno));
    return kFailure;
  }

  HRESULT hr = S_OK;
  auto* source = new CAvSource(nullptr, &hr);
  source->AddRef();
  std::string error;
  switch (source->Open(o.input, &error)) {
    case OpenResult::kOk:
      break;
    case OpenResult::kUnreadable:
      std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      source->Release();
      return kInputMissing;
    case OpenResult::kNoVideo:
    case OpenResult::kUnsupportedCodec:
      std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      source->Release();
      return kUnsupported;
  }
  const StreamInfo& info = source->Info();
  writer.SetFrameRate(info.rateNum, info.rateDen);
  writer.SetPictureAspect(info.aspectX, info.aspectY);
  writer.SetTopFieldFirst(info.topFieldFirst);

  CVideoSink::Options sinkOptions;
  sinkOptions.subtypes = o.subtypes;
  sinkOptions.writer = writing ? &writer : nullptr;
  sinkOptions.timestamps = timestamps;
  sinkOptions.realtime = o.realtime;
  auto* sink = new CVideoSink(nullptr, &hr, sinkOptions);
  sink->AddRef();
  CCaptionSink* captionSink = nullptr;

  IGraphBuilder* graph = nullptr;
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  IMediaSeeking* seeking = nullptr;
  IBaseFilter* decoder = nullptr;
  IPin* sourcePin = nullptr;
  IPin* sinkPin = nullptr;
  int exitCode = kOk;
  std::map<std::string, int> eventCounts;
  HRESULT abortCode = S_OK;
  auto started = std::chrono::steady_clock::now();
  double seconds = 0;

  do {
    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&graph));
    if (FAILED(hr)) {
      std::fprintf(stderr, "krvdec: no filter graph: %s\n", DescribeResult(hr).c_str());
      exitCode = kFailure;
      break;
    }
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
    graph->AddFilter(source, L"File Source");
    // The decoder weaves fields into whole frames for a renderer of this name.
    graph->AddFilter(sink, o.weave ? L"Overlay Mixer2" : L"Video Renderer");
    sourcePin = FindPin(source, L"Output");
    sinkPin = FindPin(sink, L"Input");
    hr = graph->Connect(sourcePin, sinkPin);
    if (FAILED(hr)) {
      exitCode = DiagnoseConnectFailure(hr);
      break;
    }
    decoder = FindDecoder(graph);
    if (decoder == nullptr) {
      std::fprintf(stderr, "krvdec: the graph connected without the \"KRVN HD Decoder\"\n");
      exitCode = kFailure;
      break;
    }
    if (scc != nullptr) {
      captionSink = new CCaptionSink(nullptr, &hr, scc, info.rateNum, info.rateDen);
      captionSink->AddRef();
      graph->AddFilter(captionSink, L"Caption Renderer");
      IPin* ccOut = FindPin(decoder, L"~Line 21");
      IPin* ccIn = FindPin(captionSink, L"Input");
      hr =
          ccOut != nullptr && ccIn != nullptr ? graph->ConnectDirect(ccOut, ccIn, nullptr) : E_FAIL;
      SafeRelease(ccOut);
      SafeRelease(ccIn);
      if (FAILED(hr)) {
        std::fprintf(stderr, "krvdec: the caption pin does not connect: %s\n",
                     DescribeResult(hr).c_str());
        exitCode = kFailure;
        break;
      }
    }
    graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
    if (o.start > 0) {
      LONGLONG position = static_cast<LONGLONG>(o.start * 1e7);
      hr = seeking != nullptr ? seeking->SetPositions(&position, AM_SEEKING_AbsolutePositioning,
                                                      nullptr, AM_SEEKING_NoPositioning)
                              : E_NOINTERFACE;
      if (FAILED(hr)) {
        std::fprintf(stderr, "krvdec: cannot seek to %.3f s: %s\n", o.start,
                     DescribeResult(hr).c_str());
        exitCode = kFailure;
        break;
      }
    }
    hr = control->Pause();
    if (FAILED(hr)) {
      std::fprintf(stderr, "krvdec: the graph does not pause: %s\n", DescribeResult(hr).c_str());
      exitCode = kFailure;
      break;
    }
    if (o.rateSet) {
      // The decoder takes the rate from its input pin's property set once it is paused (pausing
      // from stopped resets it), before the first sample arrives.
      IPin* input = FindPin(decoder, L"Input");
      IKsPropertySet* props = nullptr;
      hr = input != nullptr
               ? input->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props))
               : E_NOINTERFACE;
      if (SUCCEEDED(hr)) {
        AM_SimpleRateChange change = {};
        change.StartTime = 0;
        change.Rate = static_cast<LONG>(std::lround(10000.0 / o.rate));
        hr = props->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, &change,
                        sizeof(change));
        props->Release();
      }
      SafeRelease(input);
      if (FAILED(hr)) {
        std::fprintf(stderr, "krvdec: the decoder refused the rate %.3g: %s\n", o.rate,
                     DescribeResult(hr).c_str());
        exitCode = kFailure;
        break;
      }
    }
    LONGLONG duration = 0;
    if (seeking != nullptr) seeking->GetDuration(&duration);
    started = std::chrono::steady_clock::now();
    hr = control->Run();
    if (FAILED(hr)) {
      std::fprintf(stderr, "krvdec: the graph does not run: %s\n", DescribeResult(hr).c_str());
      exitCode = kFailure;
      break;
    }
    bool done = false;
    auto lastProgress = started;
    while (!done) {
      LONG code = 0;
      LONG_PTR p1 = 0, p2 = 0;
      if (events->GetEvent(&code, &p1, &p2, 200) == S_OK) {
        const char* name = EventName(code);
        char unknown[16];
        std::snprintf(unknown, sizeof(unknown), "event 0x%X", static_cast<unsigned>(code));
        ++eventCounts[name != nullptr ? name : unknown];
        if (code == EC_COMPLETE) done = true;
        if (code == EC_ERRORABORT || code == EC_ERRORABORTEX || code == EC_USERABORT) {
          abortCode = static_cast<HRESULT>(p1);
          done = true;
          exitCode = kGraphAbort;
        }
        events->FreeEventParams(code, p1, p2);
      }
      const auto now = std::chrono::steady_clock::now();
      if (!o.quiet && (done || now - lastProgress > std::chrono::milliseconds(500))) {
        lastProgress = now;
        const double elapsed = std::chrono::duration<double>(now - started).count();
        std::fprintf(stderr, "\rpictures %lld  %.1f/s  position %s of %s ",
                     static_cast<long long>(sink->Pictures()),
                     elapsed > 0 ? sink->Pictures() / elapsed : 0.0,
                     Clock(sink->Position()).c_str(), Clock(duration).c_str());
        if (done) std::fputc('\n', stderr);
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    control->Stop();
  } while (false);

  if (exitCode == kGraphAbort) {
    std::fprintf(stderr, "krvdec: the graph aborted: %s\n", DescribeResult(abortCode).c_str());
  }
  const bool wroteAll = !writing || writer.Close();
  if (scc != nullptr && std::fclose(scc) != 0) exitCode = exitCode ? exitCode : kFailure;
  if (timestamps != nullptr && std::fclose(timestamps) != 0) {
    exitCode = exitCode ? exitCode : kFailure;
  }
  if (!wroteAll) {
    std::fprintf(stderr, "krvdec: writing %s failed\n", o.output.c_str());
    if (exitCode == kOk) exitCode = kFailure;
  }
  if (exitCode == kOk || exitCode == kGraphAbort) {
    const GUID subtype = sink->Subtype();
    std::printf("krvdec: %s\n", o.input.c_str());
    std::printf("  stream     %s %dx%d %.3f fps %s, picture aspect %d:%d\n", info.codec.c_str(),
                info.width, info.height, double(info.rateNum) / info.rateDen,
                info.interlaced ? "interlaced" : "progressive", info.aspectX, info.aspectY);
    std::printf("  decoder    KRVN HD Decoder %s\n", GuidText(CLSID_KrvnHDDecoder).c_str());
    std::printf("  output     %s%s%s\n", GuidName(subtype).c_str(),
                writing ? " -> " : " (not written)", writing ? o.output.c_str() : "");
    const int64_t pictures = writing ? writer.Frames() : sink->Pictures();
    std::printf("  pictures   %lld (samples %lld, dropped %lld, late %lld)\n",
                static_cast<long long>(pictures), static_cast<long long>(sink->Samples()),
                static_cast<long long>(writer.Dropped() + sink->WriteFailures()),
                static_cast<long long>(sink->Late()));
    if (captionSink != nullptr) {
      std::printf("  captions   %lld pairs in %lld packets -> %s\n",
                  static_cast<long long>(captionSink->Pairs()),
                  static_cast<long long>(captionSink->Packets()), o.captions.c_str());
    }
    std::printf("  time       %.2f s (%.1f pictures/s)\n", seconds,
                seconds > 0 ? pictures / seconds : 0.0);
    std::printf("  events    ");
    for (const auto& [name, count] : eventCounts) std::printf(" %s %d", name.c_str(), count);
    std::printf("%s\n", eventCounts.empty() ? " none" : "");
  }
  SafeRelease(seeking);
  SafeRelease(decoder);
  SafeRelease(sourcePin);
  SafeRelease(sinkPin);
  SafeRelease(events);
  SafeRelease(control);
  SafeRelease(graph);
  SafeRelease(captionSink);
  SafeRelease(sink);
  SafeRelease(source);
  return exitCode;
}

}  // namespace
}  // namespace krvn::tools

int main(int argc, char** argv) {
  krvn::tools::Options options;
  const int parsed = krvn::tools::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  CoInitialize(nullptr);
  const int code = krvn::tools::Run(options);
  CoUninitialize();
  return code;
}
