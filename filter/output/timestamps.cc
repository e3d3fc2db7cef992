// Presentation times of decoded pictures, and their delivery: CHDDecFilter::Receive, on the
// output thread, which the output thread's round calls for each finished picture. The times come
// from the time-stamping groups (filter/core/time_stamping.h); this file marks the fields, sets
// the times on the sample and delivers it with its captions.
#include <algorithm>

#include "filter/core/filter.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"

namespace {

struct Stamp {
  HRESULT result = S_OK;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool timed = false;    // start and stop belong to this picture
  bool dropped = false;  // the picture is not delivered at all
};

// The trace lines that follow a stamp in both modes; 64-bit times go out as their low 32 bits.
void TraceStamp(CHDDecFilter* f, LPCWSTR mode, REFERENCE_TIME start, REFERENCE_TIME stop,
                REFERENCE_TIME streamTime) {
  f->Trace(L"Set %s Mode Time Stamp, Stop = %lu\n", mode, static_cast<DWORD>(stop));
  f->Trace(L"Set %s Mode Time Stamp, Diff = %ld\n", mode, static_cast<LONG>(stop - start));
  f->Trace(L"Diff between Start and Reference = %ld\n", static_cast<LONG>(start - streamTime));
  f->Trace(L"Diff between Start and Input = %ld\n",
           static_cast<LONG>(start - f->Control().LastInputStart()));
}

void MarkFields(CHDDecFilter* f, IMediaSample* sample, const PictureInfo* info, Stamp& stamp) {
  if (!f->Format().InterlacedOutput()) return;
  IMediaSample2* sample2 = nullptr;
  if (FAILED(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&sample2)))) return;
  AM_SAMPLE2_PROPERTIES props = {};
  if (SUCCEEDED(sample2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)))) {
    // Samples of an interlaced picture say which of its fields comes first: the top one
    // (field 1) or the bottom one.
    const DWORD order = f->Format().InterlacedStream() && !f->Format().FirstFieldBottom()
                            ? AM_VIDEO_FLAG_FIELD1FIRST
                            : 0;
    if (f->OneFieldPerSample()) {
      props.dwTypeSpecificFlags =
          ((info->picture_flags & kPictureFlagsSecondField) == kPictureFlagsSecondField
               ? AM_VIDEO_FLAG_FIELD2
               : AM_VIDEO_FLAG_FIELD1) |
          order;
    } else if (f->Format().FieldWeave()) {
      props.dwTypeSpecificFlags = AM_VIDEO_FLAG_INTERLEAVED_FRAME | order;
    } else {
      props.dwTypeSpecificFlags = AM_VIDEO_FLAG_WEAVE;
    }
    stamp.result = sample2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props));
  }
  sample2->Release();
}

void StampNormal(CHDDecFilter* f, IMediaSample* sample, const PictureInfo* info, REFERENCE_TIME d,
                 REFERENCE_TIME streamTime, Stamp& stamp) {
  f->Trick().Leave();
  const TimeBase::Normal normal = f->Time().StampNormal(
      *info, f->LastDelivered().picture_tag, d, f->OneFieldPerSample(), f->Format().FieldWeave());
  switch (normal.kind) {
    case TimeBase::Normal::Kind::kRepeatOfLast:
      f->SetLastDelivered(*info);
      f->SetDrainReference(*info);
      [[fallthrough]];
    case TimeBase::Normal::Kind::kDropped:
      stamp.dropped = true;
      stamp.result = S_OK;
      return;
    case TimeBase::Normal::Kind::kUnreferenced:
      OutputDebugStringW(L"CHDDecFilter::Receive():: m_rtCurrent =0\n");
      stamp.start = f->CurrentStreamTime() + 200000;
      stamp.stop = stamp.start + d;
      stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
      stamp.timed = true;
      return;
    case TimeBase::Normal::Kind::kStamped:
      break;
  }
  f->Trace(L"Set Normal Mode Time Stamp, Pic = %u, Start = %lu\n", normal.offset,
           static_cast<DWORD>(normal.start));
  TraceStamp(f, L"Normal", normal.start, normal.stop, streamTime);
  stamp.start = normal.start;
  stamp.stop = normal.stop;
  stamp.timed = true;
  stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
  if (SUCCEEDED(stamp.result)) f->Time().Stamped(normal.offset);
  f->Trick().NormalPictureEnded(normal.stop);
}

void StampTrick(CHDDecFilter* f, IMediaSample* sample, const PictureInfo* info, REFERENCE_TIME d,
                REFERENCE_TIME streamTime, Stamp& stamp) {
  const TrickClock::Trick trick =
      f->Trick().Stamp(*info, f->Time().PictureOffset(), d, streamTime, f->OneFieldPerSample());
  if (!trick.timed) return;
  f->Trace(L"Set Trick Mode Time Stamp, Start = %lu\n", static_cast<DWORD>(trick.start));
  TraceStamp(f, L"Trick", trick.start, trick.stop, streamTime);
  stamp.start = trick.start;
  stamp.stop = trick.stop;
  stamp.timed = true;
  stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
}

}  // namespace

HRESULT CHDDecFilter::Receive(IMediaSample* sample, const PictureInfo* info,
                              const BYTE* captionBytes, ULONG captionByteCount) {
  Stamp stamp;
  MarkFields(this, sample, info, stamp);
  const REFERENCE_TIME d = PictureDuration();
  const REFERENCE_TIME streamTime = CurrentStreamTime();
  Trace(L"Current Stream Time= %lu\n", static_cast<DWORD>(streamTime));

  if (FastOrReverse()) {
    StampTrick(this, sample, info, d, streamTime, stamp);
  } else {
    StampNormal(this, sample, info, d, streamTime, stamp);
    if (stamp.dropped) {
      m_counters.StaleDropped();
      return S_OK;
    }
  }

  SetLastDelivered(*info);
  if (m_pSession->IsRunning()) {
    stamp.result = m_pOutputPin->Deliver(sample);
    if (SUCCEEDED(stamp.result)) {
      m_counters.PictureDelivered();
      // The first picture of fast or reverse play carries no times of its own; its captions
      // go out with the input time it was anchored at.
      REFERENCE_TIME start = stamp.start, stop = stamp.stop;
      if (!stamp.timed) {
        start = m_trick.CurInput();
        stop = start + d;
      }
      ReceiveCaptionBytes(this, captionBytes, captionByteCount, start, stop);
      // A picture the board could only conceal is shown all the same; the application hears
      // of it once a picture (in fields, the first field speaks for both).
      const bool secondField =
          (info->picture_flags & kPictureFlagsSecondField) == kPictureFlagsSecondField;
      if ((info->picture_flags & DTS_PIC_FLAG_DAMAGED) != 0 &&
          !(OneFieldPerSample() && secondField)) {
        NotifyEvent(EC_STREAM_ERROR_STILLPLAYING,
                    static_cast<LONG_PTR>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)),
                    static_cast<LONG_PTR>(info->picture_number));
      }
    }
    m_time.NewReferenceUsed();
  }
  return stamp.result;
}
