// The output thread: pulls decoded pictures out of the board, pairs fields, drops repeats, and
// hands each finished picture to CHDDecFilter::Receive.
#include <optional>

#include "devicelib/frame_rates.h"
#include "filter/core/filter.h"
#include "filter/output/caption_pin.h"
#include "filter/output/field_weave.h"
#include "filter/output/output_pin.h"
#include "filter/output/picture_copy.h"
#include "platform/objbase.h"

namespace {

constexpr HRESULT kDecoderFailure = static_cast<HRESULT>(0x80092002);
// A round that finds no sample to fill (flushing, or the allocator has none) waits this long.
constexpr DWORD kIdleSleepMs = 2;
// End of stream once the board has come to rest: more than this many returns of one picture.
constexpr DWORD kEndOfStreamRepeats = 30;
// The most pictures the board is asked to skip in one retrieval.
constexpr DWORD kMaxSkipCount = 3;
// A picture number this far beyond the last delivered one is not of this stream.
constexpr DWORD kMaxPictureJump = 10000;
// A drain is over once the board repeats a picture this often: the drain reference itself
// (the board at rest on the picture it rested on before) many times, any other a few.
constexpr BYTE kDrainRestRepeats = 30;
constexpr BYTE kDrainSettleRepeats = 3;

enum class RoundEnd {
  kNext,   // the round is over; another follows while the decoder runs
  kFlush,  // flush the capture queue and go back to the event wait
  kLeave,  // leave the inner loop (flushing if a library call happened)
};

HRESULT ObtainOutputSample(CHDDecFilter* f, IMediaSample** sample) {
  CHDdecOutputPin* pin = f->OutputPin();
  if (FAILED(pin->GetDeliveryBuffer(sample, nullptr, nullptr, 0)) || *sample == nullptr)
    return E_FAIL;
  AM_MEDIA_TYPE* attached = nullptr;
  if ((*sample)->GetMediaType(&attached) == S_OK && attached != nullptr) {
    // A renderer that needs another stride says so with a type on an empty sample.
    CMediaType type(*attached);
    DeleteMediaType(attached);
    pin->SetMediaType(&type);
  }
  return S_OK;
}

// The thread's own state lives in this object on the thread's stack; nothing is allocated per
// picture.
class OutputThread {
 public:
  explicit OutputThread(CHDDecFilter* filter) : filter_(filter), session_(filter->Session()) {}
  DWORD Run();

 private:
  // What the sample holds, as the negotiated output type lays it out.
  struct Layout {
    LONG width, height;
    DWORD padding, format, stride;
    bool packed, weave, interlacedOutput, interlacedStream;
    size_t lumaPlane;  // bytes; the chroma follows it
    LONG imageBytes;   // the picture as the declared type has it, padding included
  };

  RoundEnd Round();
  RoundEnd RoundSteps();
  // The steps of a round, in their order.
  bool TakeSample();
  Layout CurrentLayout() const;
  void BuildRequest(const Layout& l, BYTE* buffer);
  bool Retrieve(DtsStatus* status);
  std::optional<RoundEnd> EndOfStreamSteps(DtsStatus status);
  std::optional<RoundEnd> TakePictureInfo(DtsStatus status);
  RoundEnd Dispatch(DtsStatus status, LONG imageBytes);
  RoundEnd Deliver(LONG length);
  bool FieldPairing(const Layout& l, BYTE* buffer);  // false: the round ends here (repeat drop)
  // Field weave: the field just retrieved into the current sample went onto the lines of
  // field `requestedBottom_`; puts it onto its own (`bottom`) when those are the others.
  void PlaceOnOwnLines(const Layout& l, BYTE* buffer, bool bottom);
  void RepeatDrop();
  void FormatChange();
  void FatalStop();
  void DrainStep();
  void DeliverEndOfStream();
  void CaptureFlush();
  void ReleaseHeld() {
    held_.Reset();
    heldCaptionCount_ = 0;
  }
  // Makes the current sample, which holds a first field, the held one, and keeps that field's
  // caption bytes: the board gives them with the first field only, and the woven frame goes out
  // with the second field's record.
  void HoldCurrent() {
    if (held_.Get() != current_.Get()) held_ = current_;
    heldCaptionCount_ = std::min<uint32_t>(record_.caption_count, sizeof(heldCaptions_));
    memcpy(heldCaptions_, record_.captions, heldCaptionCount_);
  }
  // Puts the held first field's caption bytes ahead of the second field's own.
  void TakeHeldCaptions() {
    const uint32_t own = std::min<uint32_t>(record_.caption_count, sizeof(record_.captions));
    const uint32_t total =
        std::min<uint32_t>(heldCaptionCount_ + own, sizeof(record_.captions) / 3 * 3);
    memmove(record_.captions + heldCaptionCount_, record_.captions,
            total > heldCaptionCount_ ? total - heldCaptionCount_ : 0);
    memcpy(record_.captions, heldCaptions_, std::min(heldCaptionCount_, total));
    record_.caption_count = total;
    heldCaptionCount_ = 0;
  }

  CHDDecFilter* const filter_;
  CHDDecSession* const session_;
  // The sample of this round; every exit of the round gives it back (Round).
  krvn::ComPtr<IMediaSample> current_;
  // A first field waiting for its second in field weave; its own reference.
  krvn::ComPtr<IMediaSample> held_;
  bool awaitingSecond_ = false;
  // Field weave: the lines the next retrieval writes (the bottom field's, or the top's); the
  // held first field's own (bottom or top); and the field order of the last picture, which the
  // next picture most likely shares: its first field is asked for on those lines.
  bool requestedBottom_ = false;
  bool heldBottom_ = false;
  bool lastBottomFirst_ = false;
  DWORD lastPictureNumber_ = 0;
  bool capturePending_ = false;
  PictureInfo info_ = {};
  ProcOutRecord record_ = {};
  BYTE heldCaptions_[sizeof(ProcOutRecord::captions)] = {};
  uint32_t heldCaptionCount_ = 0;
};

DWORD OutputThread::Run() {
  info_ = filter_->LastDelivered();
  const HANDLE events[2] = {filter_->ExitEvent(), filter_->RunEvent()};
  for (;;) {
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) break;
    ResetEvent(filter_->ThreadIdleEvent());
    bool flushed = false;
    while (session_->IsRunning()) {
      const RoundEnd end = Round();
      if (end == RoundEnd::kFlush) {
        CaptureFlush();
        flushed = true;
        break;
      }
      if (end == RoundEnd::kLeave) break;
    }
    if (!flushed && capturePending_) CaptureFlush();
    // Whatever ended the rounds (Stop, a flush, an error) broke the pair a held first field
    // waited for: its second field will not come, and the sample goes back to its allocator.
    ReleaseHeld();
    awaitingSecond_ = false;
    SetEvent(filter_->ThreadIdleEvent());
    // The run event stays set while the decoder is not running (after a fatal status, or
    // between BeginFlush and EndFlush): sleep until it runs again instead of spinning.
    if (!session_->IsRunning()) {
      const HANDLE idle[2] = {filter_->ExitEvent(), session_->m_hRunningEvent};
      if (WaitForMultipleObjects(2, idle, FALSE, INFINITE) == WAIT_OBJECT_0) break;
    }
  }
  ReleaseHeld();
  return 1;
}

RoundEnd OutputThread::Round() {
  const RoundEnd end = RoundSteps();
  current_.Reset();  // a held first field keeps its own reference
  return end;
}

RoundEnd OutputThread::RoundSteps() {
  if (!TakeSample()) {
    Sleep(kIdleSleepMs);
    return RoundEnd::kNext;
  }
  const Layout layout = CurrentLayout();
  // The sample's memory, which the request points into.
  BYTE* buffer = nullptr;
  if (FAILED(current_->GetPointer(&buffer))) return RoundEnd::kLeave;
  BuildRequest(layout, buffer);
  DtsStatus status;
  if (!Retrieve(&status)) return RoundEnd::kLeave;
  if (const auto end = EndOfStreamSteps(status)) return *end;
  if (const auto end = TakePictureInfo(status)) return *end;
  // A picture: the drain watches it, and an interlaced stream's fields are paired.
  if (status == DTS_STS_SUCCESS) {
    if (filter_->Control().DrainPending()) DrainStep();
    lastPictureNumber_ = info_.picture_number;
    if (layout.interlacedStream && !FieldPairing(layout, buffer)) return RoundEnd::kNext;
  }
  // A new picture format: the output type follows it before anything is delivered.
  if (record_.flags & DTS_RES_FMT_CHANGE) {
    FormatChange();
    return RoundEnd::kNext;
  }
  return Dispatch(status, layout.imageBytes);
}

// A sample to fill: the held one, with a first field in it, or a new one.
bool OutputThread::TakeSample() {
  if (held_) {
    current_ = held_;
    return true;
  }
  if (filter_->Control().Flushing()) return false;
  if (FAILED(ObtainOutputSample(filter_, current_.Put()))) {
    current_.Reset();
    return false;
  }
  return true;
}

// The sizes of this round. The sample's data is the picture as the declared type lays it out: its
// padded lines, and for NV12 and YV12 ceil(height / 2) chroma lines.
OutputThread::Layout OutputThread::CurrentLayout() const {
  Layout l;
  const OutputFormat& format = filter_->Format();
  l.width = format.OutputWidth();
  l.height = format.OutputHeight();
  l.padding = format.LinePadding();
  l.format = format.PixelFormat();
  l.packed = l.format == kFormatYUY2 || l.format == kFormatUYVY;
  l.weave = format.FieldWeave();
  l.interlacedOutput = format.InterlacedOutput();
  l.interlacedStream = format.InterlacedStream();
  l.stride = static_cast<DWORD>(l.width) + l.padding;
  l.lumaPlane = size_t{l.stride} * static_cast<DWORD>(l.height) * (l.packed ? 2 : 1);
  l.imageBytes =
      static_cast<LONG>(OutputImageBytes(l.packed, l.stride, static_cast<DWORD>(l.height)));
  return l;
}

// The retrieval request. The chroma follows the whole luma plane, woven or not.
void OutputThread::BuildRequest(const Layout& l, BYTE* buffer) {
  memset(&record_, 0, sizeof(record_));
  const size_t chromaOffset = l.lumaPlane;
  size_t lumaAt = 0;
  size_t chromaAt = chromaOffset;
  // A woven frame has its top field on the even lines and its bottom field on the odd ones: the
  // second field takes the lines its first field left, a first field those of the last
  // picture's first field (moved afterwards if this picture's order is the other).
  requestedBottom_ = held_ ? !heldBottom_ : lastBottomFirst_;
  if (requestedBottom_ && l.interlacedOutput && l.weave) {
    lumaAt += l.packed ? 2 * size_t{l.stride} : l.stride;
    chromaAt += l.format == kFormatYV12 ? l.stride / 2 : l.stride;
  }
  // The sizes given to the library are the room the granted sample really has behind each
  // address, so that neither retrieval method can write past the sample's end. Sizes are whole
  // words: the luma room runs up to the chroma, which follows in the same sample, so its last
  // partial word is counted; at the sample's end only whole words are (the allocator was asked
  // for a word of slack behind the picture).
  const size_t sampleSize = static_cast<size_t>(current_->GetSize() > 0 ? current_->GetSize() : 0);
  auto words = [sampleSize](size_t from, size_t to) -> uint32_t {
    if (to <= from) return 0;
    const size_t end = std::min(from + (to - from + 3) / 4 * 4, sampleSize);
    return end > from ? static_cast<uint32_t>((end - from) / 4) : 0;
  };
  record_.luma = buffer + lumaAt;
  if (l.packed) {
    record_.luma_size = words(lumaAt, sampleSize);
  } else {
    record_.luma_size = words(lumaAt, std::min(chromaOffset, sampleSize));
    record_.chroma = buffer + chromaAt;
    record_.chroma_size = words(chromaAt, sampleSize);
  }
  record_.picture.width = static_cast<uint32_t>(l.width);
  record_.picture.height = static_cast<uint32_t>(l.height);
  // Taken in one step: a request the renderer makes meanwhile waits for the next retrieval.
  if (const DWORD pending = filter_->Control().TakeSkipRequests(); pending != 0) {
    record_.skip_count = static_cast<uint8_t>(std::min(pending, kMaxSkipCount));
    filter_->Counters().SkipsRequested(record_.skip_count);
  }
  record_.flags = DTS_REQ_SIZE_VALID;
  if (l.padding != 0) {
    record_.flags |= DTS_REQ_LINE_PADDING;
    record_.line_padding = l.padding;
  }
  if (l.interlacedStream) {
    record_.flags |= DTS_REQ_INTERLACED;
    if (!l.weave) {
      record_.picture.height = 2 * static_cast<uint32_t>(l.height);
    } else {
      record_.line_padding += static_cast<uint32_t>(l.width) + l.padding;
      record_.flags |= DTS_REQ_LINE_PADDING;
    }
  }
  if (l.format == kFormatYV12) record_.flags |= DTS_REQ_YV12;
}

// The library call. A flush or Stop that cleared the running flag while this round was
// being prepared has already woken the board's waiting retrievals: a call made now would wait
// out its whole time-out, so the round ends instead (false).
bool OutputThread::Retrieve(DtsStatus* status) {
  ResetEvent(session_->m_hOutsideLibEvent);
  if (!session_->IsRunning()) {
    SetEvent(session_->m_hOutsideLibEvent);
    return false;
  }
  capturePending_ = true;
  const DWORD timeout = filter_->Settings().m_dwProcOutTimeOut;
  *status = (session_->m_dwConfigWord & DTS_CONFIG_COPY_RETRIEVAL)
                ? DtsProcOutput(session_->m_hDevice, timeout, &record_)
                : ProcessOutputNoCopy(session_->m_hDevice, timeout, &record_);
  SetEvent(session_->m_hOutsideLibEvent);
  return true;
}

// End of stream once the same picture keeps coming back. A board that rests on a picture
// the filter never delivered (its fields refused, or the picture dropped as a repeat) shows
// the same at rest, and so does a board that hands out pictures the sample cannot take: both
// count, or such a stream would never end. End of stream on a time-out as well.
std::optional<RoundEnd> OutputThread::EndOfStreamSteps(DtsStatus status) {
  if (filter_->Control().EndOfStreamPending()) {
    const DWORD number = record_.picture.picture_number;
    const bool returnedAgain = status == DTS_STS_SUCCESS && (record_.flags & DTS_RES_INFO_VALID) &&
                               number == lastPictureNumber_;
    const bool refused = status == DTS_STS_BUFFER_TOO_SMALL || status == DTS_STS_PIC_UNUSABLE;
    if (number == filter_->LastDelivered().picture_number || returnedAgain || refused) {
      session_->m_dwEosRepeat = session_->m_dwEosRepeat + 1;
    } else {
      session_->m_dwEosRepeat = 0;
    }
  }
  if (session_->m_dwEosRepeat > kEndOfStreamRepeats) {
    if (filter_->Control().EndOfStreamPending()) DeliverEndOfStream();
    session_->m_dwEosRepeat = 0;
    return RoundEnd::kFlush;
  }
  if (status == DTS_STS_TIMEOUT && filter_->Control().EndOfStreamPending()) {
    DeliverEndOfStream();
    return RoundEnd::kFlush;
  }
  // A drain that times out is over too: the board has nothing more to give (it decoded nothing
  // of what it held), and the input side must not wait for pictures that never come.
  if (status == DTS_STS_TIMEOUT && filter_->Control().DrainPending()) {
    session_->m_bDrainRepeat = 0;
    filter_->Control().DrainDone();
  }
  return std::nullopt;
}

// The picture's information: a round without it ends here.
std::optional<RoundEnd> OutputThread::TakePictureInfo(DtsStatus status) {
  if (status == DTS_STS_SUCCESS || status == DTS_STS_FMT_CHANGE) {
    if (!(record_.flags & DTS_RES_INFO_VALID)) {
      ReleaseHeld();
      return RoundEnd::kNext;
    }
    info_ = record_.picture;
  } else if (status == DTS_STS_PIC_UNUSABLE || status == DTS_STS_BUFFER_TOO_SMALL) {
    if (status == DTS_STS_BUFFER_TOO_SMALL)
      filter_->Trace(L"Picture dropped: it does not fit the output sample (%ld bytes)\n",
                     current_->GetSize());
    ReleaseHeld();
    return RoundEnd::kNext;
  }
  return std::nullopt;
}

// What the retrieval's status makes of the round: a delivery, a fatal stop, the next round
// or a capture flush.
RoundEnd OutputThread::Dispatch(DtsStatus status, LONG imageBytes) {
  switch (status) {
    case DTS_STS_SUCCESS:
      return Deliver(imageBytes);
    case DTS_STS_DEVICE_FAILURE:
    case DTS_STS_DEVICE_ERROR:
      FatalStop();
      return RoundEnd::kFlush;
    case DTS_STS_FMT_CHANGE:
    case DTS_STS_TIMEOUT:
      ReleaseHeld();
      return RoundEnd::kNext;
    default:
      ReleaseHeld();
      return RoundEnd::kFlush;
  }
}

RoundEnd OutputThread::Deliver(LONG length) {
  if (filter_->Control().Flushing()) return RoundEnd::kNext;
  const PictureInfo last = filter_->LastDelivered();
  if (session_->m_dwPaused == 1) {
    if (info_.picture_number > last.picture_number &&
        info_.picture_tag == session_->m_dwLastDeliveredTag) {
      return RoundEnd::kNext;
    }
    session_->m_dwPaused = 0;
  }
  if (!filter_->Format().InterlacedStream() && info_.picture_number == last.picture_number &&
      info_.picture_tag == session_->m_dwLastDeliveredTag) {
    return RoundEnd::kNext;
  }
  if (info_.picture_number > last.picture_number &&
      info_.picture_number - last.picture_number > kMaxPictureJump) {
    ReleaseHeld();
    return RoundEnd::kNext;
  }
  if (held_) return RoundEnd::kNext;  // the first field waits for its second
  if (FAILED(current_->SetActualDataLength(length))) return RoundEnd::kFlush;
  // The pairing's marks overwrite the order bit of the copy that goes on: the sample's order
  // comes from the board's own record (a woven frame's from where its first field went).
  filter_->Format().DeliveringFirstFieldBottom(
      filter_->Format().FieldWeave()
          ? heldBottom_
          : (record_.picture.picture_flags & DTS_PIC_FLAG_BOTTOM_FIRST) != 0);
  if (FAILED(filter_->Receive(current_.Get(), &info_, record_.captions, record_.caption_count)))
    return RoundEnd::kFlush;
  session_->m_dwLastDeliveredTag = info_.picture_tag;
  return RoundEnd::kNext;
}

bool OutputThread::FieldPairing(const Layout& l, BYTE* buffer) {
  constexpr uint32_t kFieldBits = kPictureFlagsSecondField;
  const PictureInfo last = filter_->LastDelivered();
  const bool same =
      info_.picture_number == last.picture_number && info_.picture_tag == last.picture_tag;
  const bool second = (record_.flags & DTS_RES_SECOND_FIELD) != 0;
  const bool weave = filter_->Format().FieldWeave();
  // A first field: the board's order says whether it is the top or the bottom one.
  const bool bottomFirst = (info_.picture_flags & DTS_PIC_FLAG_BOTTOM_FIRST) != 0;
  auto holdFirstField = [&] {
    PlaceOnOwnLines(l, buffer, bottomFirst);
    heldBottom_ = bottomFirst;
    lastBottomFirst_ = bottomFirst;
    HoldCurrent();
  };
  if (!awaitingSecond_ && !second) {
    info_.picture_flags &= ~kFieldBits;
    awaitingSecond_ = true;
    if (weave) holdFirstField();
    if (same && info_.field_code == 3) {
      awaitingSecond_ = false;
      RepeatDrop();
      return false;
    }
  } else if (awaitingSecond_ && second) {
    if (weave && !held_) {
      // Its first field was dropped: the second alone would leave half the frame stale.
      awaitingSecond_ = false;
      RepeatDrop();
      return false;
    }
    info_.picture_flags |= kFieldBits;
    awaitingSecond_ = false;
    if (weave) {  // the current sample now holds the woven frame
      TakeHeldCaptions();
      ReleaseHeld();
    }
    if (same && info_.field_code == 4) {
      RepeatDrop();
      return false;
    }
  } else if (!awaitingSecond_ && second) {
    if (same || weave) {
      ReleaseHeld();
      RepeatDrop();
      return false;
    }
    info_.picture_flags |= kFieldBits;
  } else {
    if (same) {
      RepeatDrop();
      return false;
    }
    info_.picture_flags &= ~kFieldBits;
    // The new first field went into the held sample, onto the lines its second field was
    // asked for. The held first field is dropped: the new field goes onto its own lines and
    // the held sample becomes its frame, whose other lines its own second field overwrites,
    // so that no frame goes out with fields of two pictures.
    if (weave) holdFirstField();
  }
  return true;
}

void OutputThread::PlaceOnOwnLines(const Layout& l, BYTE* buffer, bool bottom) {
  if (bottom == requestedBottom_ || !l.interlacedOutput) return;
  const size_t size = static_cast<size_t>(std::max<LONG>(current_->GetSize(), 0));
  auto move = [&](size_t at, size_t stride, int rows) {
    if (at < size) krvn::weave::MoveToOwnLines(buffer + at, stride, rows, size - at, bottom);
  };
  const int rows = static_cast<int>(l.height);
  if (l.packed) {
    move(0, 2 * size_t{l.stride}, rows);
    return;
  }
  move(0, l.stride, rows);
  const int chromaRows = (rows + 1) / 2;
  if (l.format == kFormatYV12) {
    // V before U: a top field's last V line may lie on the U plane's first line.
    const size_t half = l.stride / 2;
    move(l.lumaPlane, half, chromaRows);
    move(l.lumaPlane + half * size_t(chromaRows), half, chromaRows);
  } else {
    move(l.lumaPlane, l.stride, chromaRows);
  }
}

// A dropped field ends the pair it belonged to, in fast and reverse play too: a first field
// kept held would take the next picture's first field on its second field's lines.
void OutputThread::RepeatDrop() {
  filter_->Counters().RepeatDropped();
  if (filter_->Format().FieldWeave()) ReleaseHeld();
}

void OutputThread::DrainStep() {
  const PictureInfo reference = filter_->DrainReference();
  const bool matches = info_.picture_number == reference.picture_number &&
                       info_.picture_tag == reference.picture_tag;
  if (info_.picture_number == lastPictureNumber_) {
    session_->m_bDrainRepeat = static_cast<BYTE>(session_->m_bDrainRepeat + 1);
  } else {
    session_->m_bDrainRepeat = 0;
  }
  if (session_->m_bDrainRepeat > (matches ? kDrainRestRepeats : kDrainSettleRepeats)) {
    filter_->SetDrainReference(info_);
    session_->m_bDrainRepeat = 0;
    filter_->Control().DrainDone();
  }
}

void OutputThread::FormatChange() {
  current_.Reset();
  ReleaseHeld();
  lastPictureNumber_ = 0;
  SetFrameRateFromCode(filter_, record_.picture.frame_rate_code);
  if (FAILED(ChangeOutputFormat(filter_, &info_)))
    filter_->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(kDecoderFailure), 0);
  if (filter_->Settings().m_bUseInputFrameRate) filter_->Control().RequestReestimate();
}

void OutputThread::FatalStop() {
  ReleaseHeld();
  if (session_->IsRunning()) {
    filter_->NotifyEvent(EC_ERRORABORT, static_cast<LONG_PTR>(kDecoderFailure), 0);
    session_->SetRunning(false);
  }
}

void OutputThread::DeliverEndOfStream() {
  if (filter_->CaptionPin()->IsConnected()) filter_->CaptionPin()->EndOfStream();
  filter_->OutputPin()->EndOfStream();
  filter_->Control().EndOfStreamDelivered();
}

void OutputThread::CaptureFlush() {
  DtsFlushRxCapture(session_->m_hDevice, 1);
  capturePending_ = false;
  awaitingSecond_ = false;
  ReleaseHeld();
}

}  // namespace

DWORD WINAPI OutputThreadProc(LPVOID filter) {
  OutputThread thread(static_cast<CHDDecFilter*>(filter));
  return thread.Run();
}

void SetFrameRateFromCode(CHDDecFilter* filter, DWORD code) {
  if (code == 0) return;  // the board did not say: the rate stays as it was
  const double rate = krvn::board::FrameRateOfCode(code);
  // Codes outside the board's table read as film.
  filter->m_dFrameRate = rate > 0 ? rate : 23.976;
}
