// Presentation times of decoded pictures, and their delivery: CHDDecFilter::Receive, on the
// output thread.
#include <algorithm>

#include "filter/core/filter.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"

namespace {

// The next input time of the time-stamp ring in display order, or `fallback` when none is
// pending.
REFERENCE_TIME TakeFromRing(CHDDecFilter* f, REFERENCE_TIME fallback) {
  // Take leaves `next` alone when the ring is empty, so the fallback stands. In reverse play the
  // latest pending time comes first in display order.
  REFERENCE_TIME next = fallback;
  f->m_trick.m_ring.Take(f->m_trick.m_bReverse != 0, &next);
  return next;
}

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
  // The properties are read first and written back whole, so that only the type-specific flags
  // change and the sample's other fields stay as they were.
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

// Stamps by counting: start is the base time plus the distance from the base picture times `d`.
// With base picture 100 at 1000000 and d = 400000, picture 103 gets 2200000 to 2600000, before any
// shift for repeated pictures or fields.
void StampNormal(CHDDecFilter* f, IMediaSample* sample, const PictureInfo* info, REFERENCE_TIME d,
                 REFERENCE_TIME streamTime, Stamp& stamp) {
  f->m_trick.Leave();
  f->m_time.m_dwPictureOffset = info->picture_number;

  if (f->m_time.m_bNewReference) {
    const PictureInfo last = f->LastDelivered();
    // After a flush (state 2, set by EndFlush) a picture with the tag of the last delivered one
    // counts as a leftover and is dropped. The new-reference flag stays set, so the next picture
    // is tested again.
    const bool sameTag = f->m_time.m_lFlushState == 2 && info->picture_tag == last.picture_tag;
    if (f->m_time.m_rtCurrent == kNoReference || sameTag) {
      if (sameTag) {
        f->SetLastDelivered(*info);
        f->SetDrainReference(*info);
      }
      stamp.dropped = true;
      stamp.result = S_OK;
      return;
    }
    f->m_time.m_dwBasePictureNumber = info->picture_number;
    f->m_time.m_rtBaseTime = f->m_time.m_rtCurrent;
    f->m_time.m_lFlushState = 0;
    f->m_time.m_bNewReference = 0;
  }

  // The subtraction is unsigned, so the distance survives a wrap of the picture number: 2 -
  // 0xFFFFFFFF gives 3.
  const DWORD offset = info->picture_number - f->m_time.m_dwBasePictureNumber;
  f->m_time.m_dwPictureOffset = offset;

  if (f->m_time.m_rtCurrent == kNoReference) {
    OutputDebugStringW(L"CHDDecFilter::Receive():: m_rtCurrent =0\n");
    // With no input time to go by, the picture is set 20 ms (200000 units of 100 ns) ahead of the
    // stream clock. m_rtCurrent is left alone, so later pictures come this way too until a
    // reference arrives.
    stamp.start = f->CurrentStreamTime() + 200000;
    stamp.stop = stamp.start + d;
    stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
    stamp.timed = true;
    return;
  }

  REFERENCE_TIME start = f->m_time.m_rtBaseTime + static_cast<REFERENCE_TIME>(offset) * d;
  REFERENCE_TIME stop;
  const LONG lastOffset = f->m_time.m_lLastStampedOffset;
  if (f->OneFieldPerSample()) {
    // Fields of one picture share its number, so an unchanged offset means a further field. The
    // reset value -1 keeps offset 0 from matching after a flush.
    if (static_cast<LONG>(offset) == lastOffset) {
      f->m_time.m_lFieldRepeat = f->m_time.m_lFieldRepeat + 1;
    } else {
      f->m_time.m_lFieldRepeat = 0;
    }
    start += (f->m_time.m_lRepeatAdjust * d) / 2;
    // A third field lengthens the picture by d / 2, which must shift the pictures after it but not
    // this field, so the adjustment grows only after it was added above. With d = 400000 the
    // fields start at 0, 200000 and 400000, and the next picture at 600000.
    if (f->m_time.m_lFieldRepeat == 2) f->m_time.m_lRepeatAdjust = f->m_time.m_lRepeatAdjust + 1;
    start += (f->m_time.m_lFieldRepeat * d) / 2;
    stop = start + d / 2;
  } else {
    if (f->Format().FieldWeave()) {
      if (static_cast<LONG>(offset) == lastOffset)
        f->m_time.m_lRepeatAdjust = f->m_time.m_lRepeatAdjust + 1;
      start += f->m_time.m_lRepeatAdjust * d;
    }
    stop = start + d;
  }
  f->m_time.m_rtCurrent = stop;
  f->Trace(L"Set Normal Mode Time Stamp, Pic = %u, Start = %lu\n", offset,
           static_cast<DWORD>(start));
  TraceStamp(f, L"Normal", start, stop, streamTime);
  stamp.start = start;
  stamp.stop = stop;
  stamp.timed = true;
  stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
  if (SUCCEEDED(stamp.result)) f->m_time.m_lLastStampedOffset = static_cast<LONG>(offset);
  f->m_trick.m_rtLastOutputStop = f->m_time.m_rtCurrent;
}

// Stamps from queued input times instead of picture numbers: start is the output anchor plus the
// input time since the input anchor, divided by the speed. At speed 4, an input 8000000 past its
// anchor comes out 2000000 past the output anchor.
void StampTrick(CHDDecFilter* f, IMediaSample* sample, const PictureInfo* info, REFERENCE_TIME d,
                REFERENCE_TIME streamTime, Stamp& stamp) {
  // Zero means that play starts afresh after a reset or a normal-play picture. This picture sets
  // both anchors and leaves with stamp.timed still false, which Receive checks for the captions.
  if (f->m_trick.m_rtCurInput == 0) {
    const REFERENCE_TIME next = TakeFromRing(f, f->m_trick.m_rtNextInput);
    f->m_trick.m_rtNextInput = next;
    f->m_trick.m_rtCurInput = next;
    f->m_trick.m_rtInputAnchor = next;
    f->m_trick.m_rtOutputAnchor = next;
    f->m_trick.m_bRateChanged = 0;
    return;
  }
  // The anchors move up to the last output first, or the new speed would also apply to time
  // already played: 40000000 of input is 20000000 at speed 2 but 10000000 at speed 4, a jump back.
  if (f->m_trick.m_bRateChanged) {
    f->m_trick.m_rtOutputAnchor = f->m_trick.m_rtLastOutputStart;
    f->m_trick.m_rtInputAnchor = f->m_trick.m_rtCurInput;
    f->m_trick.m_bRateChanged = 0;
  }
  const bool oneField = f->OneFieldPerSample();
  const REFERENCE_TIME current = f->m_trick.m_rtCurInput;
  REFERENCE_TIME next;
  if (oneField && (info->picture_flags & kPictureFlagsSecondField) != 0 &&
      f->m_time.m_dwPictureOffset != 0) {
    f->m_trick.m_bHalfStepPending = 1;
    next = TakeFromRing(f, current);
  } else if (oneField && f->m_trick.m_bHalfStepPending) {
    // This field steps by half the last gap and takes nothing from the ring: previous 1000000 and
    // current 1400000 give 1600000. With falling times or no previous one, half of `d` is the
    // step.
    f->m_trick.m_bHalfStepPending = 0;
    const REFERENCE_TIME previous = f->m_trick.m_rtPrevInput;
    REFERENCE_TIME h = (current - previous) / 2;
    if (h <= 0 || previous == 0) h = d / 2;
    next = current + h;
  } else {
    next = TakeFromRing(f, current);
  }
  f->m_trick.m_rtNextInput = next;

  const float speed = f->m_trick.m_fPlaybackSpeed;
  REFERENCE_TIME start;
  // An input time that went back, as in reverse play, cannot be scaled from the old anchor, so the
  // count restarts at the stream clock.
  if (next < f->m_trick.m_rtInputAnchor || next < current) {
    f->m_trick.m_rtInputAnchor = next;
    f->m_trick.m_rtOutputAnchor = streamTime;
    // Never before the previous picture's end, or a renderer would see time run backwards.
    start = std::max(streamTime, f->m_trick.m_rtLastOutputStop.Get());
  } else {
    start =
        static_cast<REFERENCE_TIME>(static_cast<double>(next - f->m_trick.m_rtInputAnchor) / speed +
                                    static_cast<double>(f->m_trick.m_rtOutputAnchor));
    const REFERENCE_TIME gap = start > streamTime ? start - streamTime : streamTime - start;
    // More than 50 ms off the stream clock, early or late, the old anchors are given up. The
    // comparison with the last stop has to follow, as the stream time may still lie before it.
    if (gap > 500000) {
      f->m_trick.m_rtInputAnchor = next;
      f->m_trick.m_rtOutputAnchor = streamTime;
      start = streamTime;
    }
    if (start < f->m_trick.m_rtLastOutputStop) start = f->m_trick.m_rtLastOutputStop;
  }

  if (next > current) {
    const auto duration = static_cast<REFERENCE_TIME>(static_cast<double>(next - current) / speed);
    // A gap of 2000000 at speed 4 lasts 500000. Past half a second the previous duration is kept,
    // or half a second is used if there is none.
    if (duration > 5000000) {
      if (f->m_trick.m_rtTrickDuration <= 0) f->m_trick.m_rtTrickDuration = 5000000;
    } else {
      f->m_trick.m_rtTrickDuration = duration;
    }
  } else if (f->m_trick.m_rtTrickDuration == 0) {
    f->m_trick.m_rtTrickDuration = d / 2;
  }
  const REFERENCE_TIME stop =
      start + (oneField ? f->m_trick.m_rtTrickDuration / 2 : f->m_trick.m_rtTrickDuration.Get());
  f->m_trick.m_rtLastOutputStop = stop;
  f->m_trick.m_rtPrevInput = current;
  f->m_trick.m_rtCurInput = next;
  f->m_trick.m_rtLastOutputStart = start;
  f->Trace(L"Set Trick Mode Time Stamp, Start = %lu\n", static_cast<DWORD>(start));
  TraceStamp(f, L"Trick", start, stop, streamTime);
  stamp.start = start;
  stamp.stop = stop;
  stamp.timed = true;
  stamp.result = sample->SetTime(&stamp.start, &stamp.stop);
}

}  // namespace

// Marks the sample's fields, stamps it by the play mode, then delivers it while the session runs;
// captions and the damage event follow only a delivery that succeeded.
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
    if (stamp.dropped) return S_OK;
  }

  // Recorded even when the session is not running and nothing goes out; the tag check after a
  // flush compares with it.
  SetLastDelivered(*info);
  if (m_pSession->IsRunning()) {
    stamp.result = m_pOutputPin->Deliver(sample);
    if (SUCCEEDED(stamp.result)) {
      // The first picture of fast or reverse play carries no times of its own; its captions
      // go out with the input time it was anchored at.
      REFERENCE_TIME start = stamp.start, stop = stamp.stop;
      if (!stamp.timed) {
        start = m_trick.m_rtCurInput;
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
    // StampTrick does not clear this flag, so it is cleared here after fast and reverse pictures
    // too.
    m_time.m_bNewReference = 0;
  }
  return stamp.result;
}
