// krvdec: decodes a video file through a filter graph with the registered "KRVN HD Decoder",
// as a player does, and writes the pictures, captions and time stamps to files.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "filter/core/guids.h"
#include "platform/com/com_ptr.h"
#include "platform/dshow.h"
#include "tools/filters/av_source.h"
#include "tools/filters/es_source.h"
#include "tools/filters/filter_list.h"
#include "tools/filters/names.h"
#include "tools/filters/sinks.h"
#include "tools/krvdec/device_journal.h"
#include "tools/krvdec/output_file.h"
#include "tools/krvdec/stop_signals.h"

namespace krvn::tools {
namespace {

// A stop ends every wait of the device library on a board server at once, answering or not:
// the emulated board's client mode has a hook for it (a board maker's library has none).
void EndBoardServerWaits() {
#if defined(_WIN32)
  if (HMODULE dil = GetModuleHandleW(L"krvDIL.dll"))
    if (auto hook = reinterpret_cast<void (*)(void)>(GetProcAddress(dil, "KrvnStopServerCalls")))
      hook();
#else
  if (void* dil = dlopen("libkrvDIL.so", RTLD_LAZY | RTLD_NOLOAD)) {
    if (auto hook = reinterpret_cast<void (*)(void)>(dlsym(dil, "KrvnStopServerCalls"))) hook();
    dlclose(dil);
  }
#endif
}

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
  kSignalled = 128,  // plus the signal's number: 130 SIGINT, 143 SIGTERM
};

// Where the builds differ: Linux reads containers with libavformat and connects the decoder
// directly; Windows has no libavformat and lets the platform's graph find the decoder.
#ifdef _WIN32
constexpr bool kHaveDemuxer = false;
constexpr bool kIntelligentConnect = true;
const char kInputText[] = "an H.264, MPEG-2 or MPEG-1 elementary stream";
const char kSourceText[] =
    "  --source es          read INPUT as an elementary stream (the only source of this build)\n";
const char kFilterPath[] = "PATH\\krvDFilter.dll";
#else
constexpr bool kHaveDemuxer = true;
constexpr bool kIntelligentConnect = false;
const char kInputText[] =
    "H.264, MPEG-2, MPEG-1 or VC-1; elementary stream, MPEG\n"
    "transport stream, Matroska or MP4";
const char kSourceText[] =
    "  --source av|es       read INPUT with libavformat (av, the default) or as an elementary\n"
    "                       stream by our own reader (es)\n"
    "  --start-codes        av: deliver H.264 from MP4 and Matroska in start-code form (H264)\n"
    "                       instead of as their splitters do (AVC1, length-prefixed)\n";
const char kFilterPath[] = "PATH/libkrvDFilter.so";
#endif

std::string UsageText() {
  return std::string("usage: krvdec INPUT [options]\nDecodes the video of INPUT (") + kInputText +
         ") through the registered \"KRVN HD Decoder\" filter.\n"
         "  -o FILE              write the pictures: FILE.y4m (YUV4MPEG2) or FILE.yuv (raw "
         "samples)\n"
         "  --captions FILE      write the closed captions as Scenarist SCC text\n"
         "  --timestamps FILE    write one line per sample: start stop type-flags sample-flags\n"
         "  --format F           accept only nv12, yv12, yuy2 or uyvy from the decoder\n"
         "  --rate R             play at R times normal speed (the decoder's rate change)\n"
         "  --start SECONDS      start at the key frame at or before this position\n"
         "  --realtime           present pictures at their times on the reference clock\n"
         "  --weave              present the renderer as \"Overlay Mixer2\" (whole woven "
         "frames)\n" +
         kSourceText +
         "  --quiet              no progress line\n"
         "Register the filter first: krvreg register " +
         kFilterPath + "\n";
}

struct Options {
  std::string input, output, captions, timestamps;
  std::vector<GUID> subtypes;
  std::string formatName = "any";
  double rate = 1.0;
  bool rateSet = false;
  double start = 0;
  bool realtime = false, weave = false, quiet = false;
  bool elementary = !kHaveDemuxer;  // --source es
  bool startCodes = false;          // --start-codes
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "krvdec: %s\n%s", message.c_str(), UsageText().c_str());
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
      std::fputs(UsageText().c_str(), stdout);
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
    } else if (arg == "--source") {
      const std::string source = value(&v) ? v : "";
      if (source != "es" && (source != "av" || !kHaveDemuxer)) {
        return UsageError(kHaveDemuxer ? "--source needs av or es" : "--source needs es");
      }
      o->elementary = source == "es";
    } else if (arg == "--start-codes" && kHaveDemuxer) {
      o->startCodes = true;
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

// Files ------------------------------------------------------------------------------------

// The pictures go to OUT.EXT, after a change of picture size to OUT-2.EXT, OUT-3.EXT, ...
std::string PictureFileName(const std::string& output, int index) {
  if (index == 0) return output;
  const size_t dot = output.rfind('.');
  return output.substr(0, dot) + "-" + std::to_string(index + 1) + output.substr(dot);
}

// Why an output may not be written where it is named ("" when it may): it is the input, or
// another output.
std::string Conflict(const std::string& output, const std::string& input,
                     const std::vector<std::string>& others) {
  if (SameFile(output, input)) {
    return "the output " + output + " is the input file " + input +
           " (writing it would destroy the input)";
  }
  for (const std::string& other : others) {
    if (!other.empty() && Collide(output, other)) {
      return "two outputs name the same file: " + output + " and " + other;
    }
  }
  return "";
}

// The files of one run: the pictures (one file per picture size), the captions and the time
// stamps. The application's thread creates and closes them; while the graph runs, the
// renderers write them, and the video renderer's thread asks for the next pictures file.
class Outputs {
 public:
  explicit Outputs(const Options& o) : o_(o) {}

  // Creates the files named on the command line; false after printing why.
  bool Create() {
    std::string error;
    if (!o_.output.empty()) {
      pictures_.push_back(std::make_unique<OutputFile>());
      if (!pictures_.back()->Create(o_.output, &error)) return Refuse(error);
    }
    if (!o_.captions.empty() && !captions_.Create(o_.captions, &error)) return Refuse(error);
    if (!o_.timestamps.empty() && !timestamps_.Create(o_.timestamps, &error)) {
      return Refuse(error);
    }
    return true;
  }

  // The picture writer's files: the first was made by Create.
  FILE* PicturesFile(int index) {
    if (index < int(pictures_.size())) return pictures_[size_t(index)]->Stream();
    const std::string name = PictureFileName(o_.output, index);
    pictureError_ = Conflict(name, o_.input, {o_.output, o_.captions, o_.timestamps});
    if (!pictureError_.empty()) return nullptr;
    pictures_.push_back(std::make_unique<OutputFile>());
    if (!pictures_.back()->Create(name, &pictureError_)) return nullptr;
    return pictures_.back()->Stream();
  }
  // The picture writer's writes of whole planes and lines, straight from the samples.
  bool WritePictures(FILE* stream, const PictureWriter::Piece* pieces, size_t count) {
    for (auto& file : pictures_) {
      if (file->Stream() == stream) return file->WritePieces(pieces, count);
    }
    return false;
  }
  FILE* Captions() const { return captions_.Stream(); }
  FILE* Timestamps() const { return timestamps_.Stream(); }
  // Whether the captions or time-stamps file failed (any thread); the pictures files are
  // the video renderer's to watch (CVideoSink::WriteFailed).
  bool Failed() const { return captions_.Failed() || timestamps_.Failed(); }

  // Removes every file, for a run that ended before the graph ran.
  void Abandon() {
    for (auto& file : pictures_) file->Discard();
    captions_.Discard();
    timestamps_.Discard();
  }

  enum class Keep { kNothing, kAllOrNothing, kEachComplete };
  // Finishes every file and prints why one failed. kAllOrNothing puts them in place when all
  // are complete, kEachComplete each one that is; the first `pictureFiles` pictures files
  // count (a pictures file that never got a picture is not one). The others are removed.
  // False when a file failed.
  bool Close(Keep keep, int pictureFiles) {
    std::vector<OutputFile*> files;
    for (int i = 0; i < int(pictures_.size()); ++i) {
      if (i < pictureFiles) files.push_back(pictures_[size_t(i)].get());
    }
    if (!o_.captions.empty()) files.push_back(&captions_);
    if (!o_.timestamps.empty()) files.push_back(&timestamps_);
    bool ok = pictureError_.empty();
    if (!ok) std::fprintf(stderr, "krvdec: %s\n", pictureError_.c_str());
    std::vector<bool> complete;
    for (OutputFile* file : files) {
      std::string error;
      complete.push_back(file->Finish(keep != Keep::kNothing, &error));
      if (!complete.back()) std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      ok = ok && complete.back();
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const bool put =
          keep == Keep::kEachComplete ? complete[i] : keep == Keep::kAllOrNothing && ok;
      std::string error;
      if (put && files[i]->Commit(&error)) {
        kept_.push_back(files[i]->Target());
      } else if (put) {
        std::fprintf(stderr, "krvdec: %s\n", error.c_str());
        ok = false;
      }
    }
    Abandon();
    return ok;
  }
  // The files put in place by Close.
  const std::vector<std::string>& Kept() const { return kept_; }

 private:
  bool Refuse(const std::string& error) {
    std::fprintf(stderr, "krvdec: %s\n", error.c_str());
    return false;
  }

  const Options& o_;
  std::vector<std::unique_ptr<OutputFile>> pictures_;
  OutputFile captions_, timestamps_;
  std::string pictureError_;  // why the next pictures file could not be made
  std::vector<std::string> kept_;
};

// Whether the input is a pipe that may be read (errno says why not), or not a pipe at all.
#ifdef _WIN32
bool IsPipe(const std::string&, bool* readable) {
  *readable = false;
  return false;
}
#else
bool IsPipe(const std::string& path, bool* readable) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  *readable = access(path.c_str(), R_OK) == 0;
  return true;
}
#endif

// The graph ----------------------------------------------------------------------------------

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
    case EC_CLOCK_CHANGED:
      return "EC_CLOCK_CHANGED";
    case EC_ERRORABORTEX:
      return "EC_ERRORABORTEX";
    case EC_STREAM_ERROR_STILLPLAYING:
      return "EC_STREAM_ERROR_STILLPLAYING";
    default:
      return nullptr;
  }
}

std::string StreamText(const StreamInfo& info) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s %dx%d %.3f fps %s", info.codec.c_str(), info.width,
                info.height, double(info.rateNum) / info.rateDen,
                info.interlaced ? "interlaced" : "progressive");
  return text;
}

// ", the board's first failed call: NAME(...) = STATUS (meaning)", or "" when not known.
std::string FailedCallText(const DeviceJournal& journal) {
  const std::string call = journal.FailedCall();
  return call.empty() ? "" : "; the board's first failed call: " + call;
}

IPin* FindPin(IBaseFilter* filter, const wchar_t* name) {
  IPin* pin = nullptr;
  return SUCCEEDED(filter->FindPin(name, &pin)) ? pin : nullptr;
}

template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// One decode: builds the graph, runs it to the end (or to a stop signal) and finishes the
// files. Every step returns kContinue or the exit code, having said why.
class Decode {
 public:
  Decode(const Options& o, DeviceJournal* journal) : o_(o), journal_(journal), outputs_(o) {}
  int Run();

 private:
  static constexpr int kContinue = -1;
  int CheckFiles();
  int OpenSource();
  int CheckRegistered();
  int CreateDecoder();
  int ConnectDirectly();
  int ConnectThroughMapper();
  void AddFilters();
  int BuildGraph();
  int ConnectCaptions();
  int Start();
  int Wait();
  int Finish(int code);
  void ReportProgress(bool last);
  void PrintSummary();
  // The exit code of a stop signal taken between steps, or kContinue.
  int Interrupted() const { return StopSignal() != 0 ? kSignalled + StopSignal() : kContinue; }

  const Options& o_;
  DeviceJournal* journal_;
  Outputs outputs_;
  PictureWriter writer_;
  // Opens the input with a new source filter, which the run keeps.
  template <typename Source>
  OpenResult Adopt(Source* source, std::string* error) {
    source_ = krvn::ComPtr<CBaseFilter>(source);
    info_ = &source->Info();
    delivered_ = [source] { return source->SamplesDelivered(); };
    if constexpr (requires { source->StartError(); }) {
      startError_ = [source] { return source->StartError(); };
    }
    return source->Open(o_.input, error);
  }
  const StreamInfo& Info() const { return *info_; }
  // Pictures the decoder reported damaged (concealed by the board), one event each.
  int64_t Damaged() const {
    const auto it = eventCounts_.find("EC_STREAM_ERROR_STILLPLAYING");
    return it != eventCounts_.end() ? it->second : 0;
  }

  krvn::ComPtr<CBaseFilter> source_;
  bool sourceAdded_ = false;            // the source and the renderer are in the graph
  const StreamInfo* info_ = nullptr;    // the source's
  std::function<int64_t()> delivered_;  // access units the source delivered
  // Why the source could not start where it was asked to, for a source that says.
  std::function<std::string()> startError_;
  krvn::ComPtr<CVideoSink> sink_;
  krvn::ComPtr<CCaptionSink> captionSink_;
  krvn::ComPtr<IBaseFilter> decoder_;
  krvn::ComPtr<IGraphBuilder> graph_;
  krvn::ComPtr<IMediaControl> control_;
  krvn::ComPtr<IMediaEventEx> events_;
  krvn::ComPtr<IMediaSeeking> seeking_;
  std::map<std::string, int> eventCounts_;
  LONGLONG duration_ = 0;
  std::chrono::steady_clock::time_point started_, lastProgress_;
  double seconds_ = 0;
};

int Decode::Run() {
  for (int (Decode::*step)() : {&Decode::CheckFiles, &Decode::OpenSource, &Decode::BuildGraph,
                                &Decode::ConnectCaptions, &Decode::Start}) {
    int code = (this->*step)();
    if (code == kContinue) code = Interrupted();
    if (code != kContinue) {
      if (code >= kSignalled) {
        std::fprintf(stderr, "krvdec: stopped by %s\n", SignalName(code - kSignalled));
      }
      // Nothing may write the files any more once they are gone.
      if (control_.Get()) control_->Stop();
      outputs_.Abandon();
      UnblockStopSignals();  // nothing left to finish
      return code;
    }
  }
  return Finish(Wait());
}

// The input first, a missing file being the commonest mistake; then the outputs, none of
// which may overwrite the input or another.
int Decode::CheckFiles() {
  bool readable = false;
  if (IsPipe(o_.input, &readable)) {
    // Opened once, by the source: a pipe opened and closed here would lose what its writer
    // wrote meanwhile, or end that writer with a broken pipe.
    if (!readable) {
      std::fprintf(stderr, "krvdec: cannot read %s: %s\n", o_.input.c_str(), std::strerror(errno));
      return kInputMissing;
    }
  } else if (FILE* f = std::fopen(o_.input.c_str(), "rb")) {
    std::fclose(f);
  } else {
    std::fprintf(stderr, "krvdec: cannot read %s: %s\n", o_.input.c_str(), std::strerror(errno));
    return kInputMissing;
  }
  const std::string* outputs[] = {&o_.output, &o_.captions, &o_.timestamps};
  for (size_t i = 0; i < 3; ++i) {
    if (outputs[i]->empty()) continue;
    std::vector<std::string> later;
    for (size_t j = i + 1; j < 3; ++j) later.push_back(*outputs[j]);
    const std::string conflict = Conflict(*outputs[i], o_.input, later);
    if (!conflict.empty()) {
      std::fprintf(stderr, "krvdec: %s\n", conflict.c_str());
      return kUsage;
    }
  }
  return kContinue;
}

// The source, then the output files: nothing is created for a file that cannot be decoded.
int Decode::OpenSource() {
  HRESULT hr = S_OK;
  std::string error;
  OpenResult opened;
#ifndef _WIN32
  if (!o_.elementary) {
    auto* source = new CAvSource(nullptr, &hr);
    source->DeliverStartCodes(o_.startCodes);
    opened = Adopt(source, &error);
  } else
#endif
  {
    auto* source = new CEsSource(nullptr, &hr);
    // The rate is set between Pause and Run: no sample may reach the decoder before it.
    if (o_.rateSet) source->HoldUntilRun();
    opened = Adopt(source, &error);
  }
  if (opened != OpenResult::kOk && error.compare(0, o_.input.size(), o_.input) != 0) {
    error = o_.input + ": " + error;
  }
  // The source has its input: from here on a stop request finishes the run and its files.
  StopEndsTheRun();
  switch (opened) {
    case OpenResult::kOk:
      break;
    case OpenResult::kUnreadable:
      std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      return kInputMissing;
    case OpenResult::kNoVideo:
    case OpenResult::kUnsupportedCodec:
      std::fprintf(stderr, "krvdec: %s\n", error.c_str());
      return kUnsupported;
  }
  if (!outputs_.Create()) return StopSignal() != 0 ? kContinue : kFailure;
  const StreamInfo& info = Info();
  if (!o_.output.empty()) {
    const size_t dot = o_.output.rfind('.');
    const bool y4m = o_.output.substr(dot) == ".y4m";
    writer_.Start(y4m ? PictureWriter::Container::kY4m : PictureWriter::Container::kRaw,
                  [this](int index) { return outputs_.PicturesFile(index); });
    writer_.SetGatherWrite([this](FILE* stream, const PictureWriter::Piece* pieces, size_t count) {
      return outputs_.WritePictures(stream, pieces, count);
    });
    writer_.SetFrameRate(info.rateNum, info.rateDen);
    writer_.SetPictureAspect(info.aspectX, info.aspectY);
    writer_.SetTopFieldFirst(info.topFieldFirst);
  }
  CVideoSink::Options sinkOptions;
  sinkOptions.subtypes = o_.subtypes;
  sinkOptions.writer = o_.output.empty() ? nullptr : &writer_;
  sinkOptions.timestamps = outputs_.Timestamps();
  sinkOptions.realtime = o_.realtime;
  sink_ = krvn::ComPtr<CVideoSink>(new CVideoSink(nullptr, &hr, sinkOptions));
  return kContinue;
}

// Whether the decoder is registered with the filter mapper; if not, says why (exit 5).
int Decode::CheckRegistered() {
  std::vector<ListedFilter> filters;
  ListRegisteredFilters(&filters);
  for (const auto& f : filters) {
    if (IsEqualGUID(f.clsid, CLSID_KrvnHDDecoder)) return kContinue;
  }
  // A registry file that cannot be read is not an unregistered filter: registering again
  // would fail the same way, so the file and what is wrong with it are named instead.
  if (const std::string problem = RegistryProblem(); !problem.empty()) {
    std::fprintf(stderr, "krvdec: the filter mapper cannot be read: %s\n", problem.c_str());
    return kNotRegistered;
  }
  std::fprintf(stderr,
               "krvdec: the \"KRVN HD Decoder\" filter is not registered (registry %s).\n"
               "Register it first: krvreg register %s\n",
               RegistryName().c_str(), kFilterPath);
  return kNotRegistered;
}

// The registered decoder, created once: creating it again to find out why it failed could
// hide a failure that happens once (a board busy for a moment).
int Decode::CreateDecoder() {
  if (const int code = CheckRegistered(); code != kContinue) return code;
  journal_->Mark();
  const HRESULT hr = CoCreateInstance(CLSID_KrvnHDDecoder, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IBaseFilter, decoder_.PutVoid());
  if (SUCCEEDED(hr)) return kContinue;
  decoder_.Reset();
  if (hr == E_FAIL) {
    std::fprintf(stderr,
                 "krvdec: the \"KRVN HD Decoder\" filter could not be created: no decoder board "
                 "could be opened (CoCreateInstance: %s%s). Is the board present and not in "
                 "use?\n",
                 DescribeResult(hr).c_str(), FailedCallText(*journal_).c_str());
    return kNoBoard;
  }
  std::fprintf(stderr,
               "krvdec: the \"KRVN HD Decoder\" filter is registered but cannot be loaded "
               "(CoCreateInstance: %s).\nRegister it again: krvreg register %s\n",
               DescribeResult(hr).c_str(), kFilterPath);
  return kNotRegistered;
}

// Source -> decoder -> renderer, the decoder created here and connected directly. The
// decoder's refusal of the stream or of every picture format the renderer takes is "not
// supported".
int Decode::ConnectDirectly() {
  if (const int code = CreateDecoder(); code != kContinue) return code;
  AddFilters();
  IPin* sourceOut = FindPin(source_.Get(), L"Output");
  IPin* decoderIn = FindPin(decoder_.Get(), L"Input");
  HRESULT hr = sourceOut != nullptr && decoderIn != nullptr
                   ? graph_->ConnectDirect(sourceOut, decoderIn, nullptr)
                   : VFW_E_NOT_FOUND;
  SafeRelease(sourceOut);
  SafeRelease(decoderIn);
  const std::string stream = StreamText(Info());
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvdec: the decoder does not take this %s stream: %s\n", stream.c_str(),
                 DescribeResult(hr).c_str());
    return kUnsupported;
  }
  IPin* decoderOut = FindPin(decoder_.Get(), L"OutputPin");
  IPin* sinkIn = FindPin(sink_.Get(), L"Input");
  hr = decoderOut != nullptr && sinkIn != nullptr
           ? graph_->ConnectDirect(decoderOut, sinkIn, nullptr)
           : VFW_E_NOT_FOUND;
  SafeRelease(decoderOut);
  SafeRelease(sinkIn);
  if (FAILED(hr)) {
    std::fprintf(stderr,
                 "krvdec: the decoder offers no picture format the renderer takes (%s) for this "
                 "%s stream: %s\n",
                 o_.formatName.c_str(), stream.c_str(), DescribeResult(hr).c_str());
    return kUnsupported;
  }
  return kContinue;
}

// The filter of the graph with the decoder's class, referenced, or null.
IBaseFilter* FindDecoder(IFilterGraph* graph) {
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

// Source -> renderer by the graph's intelligent connect, which finds the registered decoder
// through the filter mapper, by media type and merit, as a player's graph does. When it finds
// none, the decoder is created and connected directly once, so that the run says why (no
// board, the stream or the picture formats refused) as the direct connection does.
int Decode::ConnectThroughMapper() {
  if (const int code = CheckRegistered(); code != kContinue) return code;
  AddFilters();
  IPin* sourceOut = FindPin(source_.Get(), L"Output");
  IPin* sinkIn = FindPin(sink_.Get(), L"Input");
  journal_->Mark();
  const HRESULT hr = sourceOut != nullptr && sinkIn != nullptr ? graph_->Connect(sourceOut, sinkIn)
                                                               : VFW_E_NOT_FOUND;
  SafeRelease(sourceOut);
  SafeRelease(sinkIn);
  decoder_ = krvn::ComPtr<IBaseFilter>::Adopt(FindDecoder(graph_.Get()));
  if (SUCCEEDED(hr) && decoder_) return kContinue;
  if (SUCCEEDED(hr)) {
    std::fprintf(stderr,
                 "krvdec: the graph connected the %s stream through another decoder than the "
                 "\"KRVN HD Decoder\" (one of a higher merit)\n",
                 StreamText(Info()).c_str());
    return kFailure;
  }
  if (decoder_.Get()) graph_->RemoveFilter(decoder_.Get());
  decoder_.Reset();
  return ConnectDirectly();
}

int Decode::BuildGraph() {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                graph_.PutVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvdec: no filter graph (CoCreateInstance: %s)\n",
                 DescribeResult(hr).c_str());
    return kFailure;
  }
  graph_->QueryInterface(IID_IMediaControl, control_.PutVoid());
  graph_->QueryInterface(IID_IMediaEventEx, events_.PutVoid());
  graph_->QueryInterface(IID_IMediaSeeking, seeking_.PutVoid());
  if (!control_ || !events_) {
    std::fprintf(stderr, "krvdec: the filter graph lacks IMediaControl or IMediaEventEx\n");
    return kFailure;
  }
  return kIntelligentConnect ? ConnectThroughMapper() : ConnectDirectly();
}

// Adds the source, the decoder once created and the renderer, each once.
void Decode::AddFilters() {
  if (!sourceAdded_) graph_->AddFilter(source_.Get(), L"File Source");
  if (decoder_.Get()) graph_->AddFilter(decoder_.Get(), L"KRVN HD Decoder");
  // The decoder weaves fields into whole frames for a renderer of this name.
  if (!sourceAdded_)
    graph_->AddFilter(sink_.Get(), o_.weave ? L"Overlay Mixer2" : L"Video Renderer");
  sourceAdded_ = true;
}

int Decode::ConnectCaptions() {
  if (outputs_.Captions() == nullptr) return kContinue;
  const StreamInfo& info = Info();
  HRESULT hr = S_OK;
  captionSink_ = krvn::ComPtr<CCaptionSink>(
      new CCaptionSink(nullptr, &hr, outputs_.Captions(), info.rateNum, info.rateDen));
  graph_->AddFilter(captionSink_.Get(), L"Caption Renderer");
  IPin* ccOut = FindPin(decoder_.Get(), L"~Line 21");
  IPin* ccIn = FindPin(captionSink_.Get(), L"Input");
  hr = ccOut != nullptr && ccIn != nullptr ? graph_->ConnectDirect(ccOut, ccIn, nullptr)
                                           : VFW_E_NOT_FOUND;
  SafeRelease(ccOut);
  SafeRelease(ccIn);
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvdec: the caption pin \"~Line 21\" does not connect: %s\n",
                 DescribeResult(hr).c_str());
    return kFailure;
  }
  return kContinue;
}

// Seek, pause (the decoder starts on the board), set the rate, run.
int Decode::Start() {
  if (o_.start > 0) {
    LONGLONG position = static_cast<LONGLONG>(o_.start * 1e7);
    const HRESULT hr = seeking_ ? seeking_->SetPositions(&position, AM_SEEKING_AbsolutePositioning,
                                                         nullptr, AM_SEEKING_NoPositioning)
                                : E_NOINTERFACE;
    if (FAILED(hr)) {
      std::fprintf(stderr, "krvdec: cannot seek to %.3f s (IMediaSeeking::SetPositions: %s)\n",
                   o_.start, DescribeResult(hr).c_str());
      return kFailure;
    }
  }
  journal_->Mark();
  HRESULT hr = control_->Pause();
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvdec: the graph does not pause (IMediaControl::Pause: %s%s)\n",
                 DescribeResult(hr).c_str(), FailedCallText(*journal_).c_str());
    return kFailure;
  }
  if (o_.rateSet) {
    // The decoder takes the rate from its input pin's property set once it is paused (pausing
    // from stopped resets it), before the first sample arrives.
    IPin* input = FindPin(decoder_.Get(), L"Input");
    IKsPropertySet* props = nullptr;
    hr = input != nullptr
             ? input->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props))
             : E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
      AM_SimpleRateChange change = {};
      change.StartTime = 0;
      change.Rate = static_cast<LONG>(std::lround(10000.0 / o_.rate));
      hr = props->Set(AM_KSPROPSETID_TSRateChange, AM_RATE_SimpleRateChange, nullptr, 0, &change,
                      sizeof(change));
      props->Release();
    }
    SafeRelease(input);
    if (FAILED(hr)) {
      std::fprintf(stderr,
                   "krvdec: the decoder refused the rate %.3g (IKsPropertySet::Set "
                   "AM_RATE_SimpleRateChange: %s)\n",
                   o_.rate, DescribeResult(hr).c_str());
      return kFailure;
    }
  }
  if (seeking_.Get()) seeking_->GetDuration(&duration_);
  started_ = lastProgress_ = std::chrono::steady_clock::now();
  journal_->Mark();
  hr = control_->Run();
  if (FAILED(hr)) {
    std::fprintf(stderr, "krvdec: the graph does not run (IMediaControl::Run: %s%s)\n",
                 DescribeResult(hr).c_str(), FailedCallText(*journal_).c_str());
    return kFailure;
  }
  // The decoder has started: the calls while it decodes need no journal.
  journal_->StopKeeping();
  return kContinue;
}

void Decode::ReportProgress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (o_.quiet || (!last && now - lastProgress_ < std::chrono::milliseconds(500))) return;
  lastProgress_ = now;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  std::fprintf(stderr, "\rpictures %lld  %.1f/s  position %s of %s ",
               static_cast<long long>(sink_->Pictures()),
               elapsed > 0 ? sink_->Pictures() / elapsed : 0.0, Clock(sink_->Position()).c_str(),
               Clock(duration_).c_str());
  if (last) std::fputc('\n', stderr);
}

// Until the stream ends, the graph aborts, an output fails or a stop signal comes; then the
// graph stops, so that nothing writes the files any more.
int Decode::Wait() {
  int code = kContinue;
  HRESULT abortCode = S_OK;
  while (code == kContinue) {
    if (StopSignal() != 0) {
      EndBoardServerWaits();
      break;
    }
    LONG event = 0;
    LONG_PTR p1 = 0, p2 = 0;
    if (events_->GetEvent(&event, &p1, &p2, 200) == S_OK) {
      const char* name = EventName(event);
      char unknown[16];
      std::snprintf(unknown, sizeof(unknown), "event 0x%X", static_cast<unsigned>(event));
      ++eventCounts_[name != nullptr ? name : unknown];
      if (event == EC_COMPLETE) code = kOk;
      if (event == EC_ERRORABORT || event == EC_ERRORABORTEX || event == EC_USERABORT) {
        abortCode = static_cast<HRESULT>(p1);
        code = kGraphAbort;
      }
      events_->FreeEventParams(event, p1, p2);
    }
    // A file that cannot take more (a full disk) ends the run now rather than at the end.
    if (code == kContinue && (outputs_.Failed() || sink_->WriteFailed())) code = kFailure;
    ReportProgress(code != kContinue);
  }
  if (code == kContinue) ReportProgress(true);
  seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  control_->Stop();
  const std::string startError = startError_ ? startError_() : std::string();
  if (code == kGraphAbort && !startError.empty()) {
    std::fprintf(stderr, "krvdec: cannot start at %.3f s: %s\n", o_.start, startError.c_str());
    code = kFailure;
  } else if (code == kGraphAbort) {
    std::fprintf(stderr, "krvdec: the graph aborted: %s\n", DescribeResult(abortCode).c_str());
  }
  return code;
}

// What the run came to: the exit code, the files put in place or removed, the summary.
int Decode::Finish(int code) {
  writer_.Finish();
  const int64_t pictures = sink_->Pictures();
  const int signal = StopSignal();
  // Finishing the files may take a while (a slow disk): a signal now ends krvdec at once, and
  // the files it has not put in place stay hidden beside their targets.
  UnblockStopSignals();
  if (signal != 0) {
    std::fprintf(stderr, "krvdec: stopped by %s after %lld pictures\n", SignalName(signal),
                 static_cast<long long>(pictures));
    code = kSignalled + signal;
  } else if (code == kOk && pictures == 0) {
    const StreamInfo& info = Info();
    if (delivered_() > 0) {
      std::fprintf(stderr,
                   "krvdec: the decoder delivered no picture from the %lld access units of this "
                   "%s stream: the board does not decode it\n",
                   static_cast<long long>(delivered_()), StreamText(info).c_str());
    } else {
      std::fprintf(stderr, "krvdec: %s has no access unit to decode%s\n", o_.input.c_str(),
                   o_.start > 0 ? " from the start position" : "");
    }
    code = kUnsupported;
  } else if (code == kOk && Damaged() >= pictures) {
    std::fprintf(stderr,
                 "krvdec: every one of the %lld pictures of this %s stream was damaged: the "
                 "board could only conceal errors in its data\n",
                 static_cast<long long>(pictures), StreamText(Info()).c_str());
    code = kUnsupported;
  }
  if (writer_.Lost() > 0) {
    std::string why;
    const std::pair<int64_t, const char*> reasons[] = {
        {writer_.Unpaired(), "fields without their partner"},
        {writer_.Short(), "samples shorter than their format says"},
        {writer_.Unwritten(), "not written because an output file failed"},
    };
    for (const auto& [count, reason] : reasons) {
      if (count > 0) why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    }
    std::fprintf(stderr, "krvdec: %lld pictures were lost: %s\n",
                 static_cast<long long>(writer_.Lost()), why.c_str());
    if (code == kOk) code = kFailure;
  }
  // An interrupted run keeps what it wrote, once a picture has come: every file is complete.
  const Outputs::Keep keep = code == kOk                   ? Outputs::Keep::kAllOrNothing
                             : signal != 0 && pictures > 0 ? Outputs::Keep::kEachComplete
                                                           : Outputs::Keep::kNothing;
  if (!outputs_.Close(keep, writer_.Files()) && code == kOk) code = kFailure;
  PrintSummary();
  return code;
}

void Decode::PrintSummary() {
  const StreamInfo& info = Info();
  std::printf("krvdec: %s\n", o_.input.c_str());
  std::printf("  stream     %s, picture aspect %d:%d\n", StreamText(info).c_str(), info.aspectX,
              info.aspectY);
  std::printf("  decoder    KRVN HD Decoder %s\n", GuidText(CLSID_KrvnHDDecoder).c_str());
  std::string written;
  for (const std::string& name : outputs_.Kept()) written += (written.empty() ? "" : ", ") + name;
  const bool asked = !o_.output.empty() || !o_.captions.empty() || !o_.timestamps.empty();
  std::printf("  output     %s%s%s\n", GuidName(sink_->Subtype()).c_str(),
              !asked            ? " (not written)"
              : written.empty() ? " (no file written)"
                                : " -> ",
              written.c_str());
  const int64_t pictures = o_.output.empty() ? sink_->Pictures() : writer_.Frames();
  std::printf("  pictures   %lld (samples %lld, lost %lld, damaged %lld, late %lld)\n",
              static_cast<long long>(pictures), static_cast<long long>(sink_->Samples()),
              static_cast<long long>(writer_.Lost()), static_cast<long long>(Damaged()),
              static_cast<long long>(sink_->Late()));
  if (writer_.Files() > 1) {
    std::printf("  files      %d: the picture size changed\n", writer_.Files());
  }
  if (captionSink_.Get()) {
    std::printf("  captions   %lld pairs in %lld packets\n",
                static_cast<long long>(captionSink_->Pairs()),
                static_cast<long long>(captionSink_->Packets()));
  }
  std::printf("  time       %.2f s (%.1f pictures/s)\n", seconds_,
              seconds_ > 0 ? pictures / seconds_ : 0.0);
  std::printf("  events    ");
  for (const auto& [name, count] : eventCounts_) std::printf(" %s %d", name.c_str(), count);
  std::printf("%s\n", eventCounts_.empty() ? " none" : "");
}

}  // namespace
}  // namespace krvn::tools

int main(int argc, char** argv) {
  // Before any thread exists: every thread inherits the block. Until the input is open, a stop
  // request ends krvdec at once.
  krvn::tools::BlockStopSignals();
  krvn::tools::Options options;
  const int parsed = krvn::tools::ParseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;
  krvn::tools::DeviceJournal journal;
  journal.Begin();
  CoInitialize(nullptr);
  int code;
  {
    krvn::tools::Decode decode(options, &journal);
    code = decode.Run();
  }
  CoUninitialize();
  return code;
}
