/*
 * Turns picture numbers and input start times into the start and stop times of output samples. In
 * normal play the lowest input time seen becomes a base, and each picture is placed by its
 * number's distance from that base. In fast or reverse play, input times go through the ring and
 * are scaled by the speed around a pair of anchors, one in input time and one in output time. The
 * two modes meet at the end of the last output picture, which fast and reverse play uses as a
 * lower limit for its next start.
 */
#include "filter/core/time_stamping.h"

#include <algorithm>

namespace {
constexpr auto kKeep = std::nullopt;
}  // namespace

void CTimeStampRing::Push(REFERENCE_TIME start) {
  const DWORD write = m_dwRingWrite;
  m_rtRing[write] = start;
  m_dwRingWrite = (write + 1) % kSize;
}

// Scans the pending entries, since they are not sorted. With 300, 100, 200 queued and `latest`
// false, 100 is taken, 300 moves into its slot and the read index steps on, leaving 300, 200. When
// nothing is pending, `start` is left untouched, which TakeQueued relies on.
bool CTimeStampRing::Take(bool latest, REFERENCE_TIME* start) {
  const DWORD read = m_dwRingRead;
  const DWORD write = m_dwRingWrite;
  if (read == write) return false;
  DWORD chosen = read;
  REFERENCE_TIME value = m_rtRing[read];
  for (DWORD at = (read + 1) % kSize; at != write; at = (at + 1) % kSize) {
    const REFERENCE_TIME candidate = m_rtRing[at];
    if (latest ? candidate > value : candidate < value) {
      chosen = at;
      value = candidate;
    }
  }
  // The entry at the read index moves into the chosen one's place: the streaming thread only
  // ever writes at the write index, outside the pending entries.
  if (chosen != read) m_rtRing[chosen] = m_rtRing[read].Get();
  m_dwRingRead = (read + 1) % kSize;
  *start = value;
  return true;
}

// Writes both indexes, so neither Push nor Take may run at the same time.
void CTimeStampRing::Clear() {
  for (auto& entry : m_rtRing) entry = 0;
  m_dwRingRead = 0;
  m_dwRingWrite = 0;
}

// With the reference at 400, an input time of 500 changes nothing and 300 replaces it.
// kNoReference needs its own test: as the smallest value it never compares greater than `start`.
void TimeBase::InputTimeSeen(REFERENCE_TIME start) {
  REFERENCE_TIME current = m_rtCurrent;
  // A failed exchange reloads `current`: the output thread advanced it meanwhile.
  while (current == kNoReference || current > start) {
    if (m_rtCurrent.CompareExchange(current, start)) {
      m_bNewReference.Exchange(1);
      return;
    }
  }
}

// The caller has to report the offset it used through Stamped, because the repeat detection below
// compares against that value and nothing here updates it.
TimeBase::Normal TimeBase::StampNormal(const PictureInfo& info, DWORD lastDeliveredTag,
                                       REFERENCE_TIME d, bool oneFieldPerSample, bool fieldWeave) {
  Normal result;
  m_dwPictureOffset = info.picture_number;
  REFERENCE_TIME current = m_rtCurrent;
  if (m_bNewReference) {
    // State 2 is set by the end of a flush and lasts until a new base is taken. Both early returns
    // leave the new-reference flag set, so the next picture is tried again.
    const bool sameTag = m_lFlushState == 2 && info.picture_tag == lastDeliveredTag;
    if (current == kNoReference || sameTag) {
      result.kind = sameTag ? Normal::Kind::kRepeatOfLast : Normal::Kind::kDropped;
      return result;
    }
    // From here on this picture's number stands for the reference time, and later pictures count
    // from it.
    m_dwBasePictureNumber = info.picture_number;
    m_rtBaseTime = current;
    m_lFlushState = 0;
    m_bNewReference.Exchange(0);
  }

  const DWORD offset = info.picture_number - m_dwBasePictureNumber;
  m_dwPictureOffset = offset;
  result.offset = offset;
  // Reached when the reference was lost with no new one pending, as after ReferenceLost.
  if (current == kNoReference) {
    result.kind = Normal::Kind::kUnreferenced;
    return result;
  }

  // With a base time of 1,000,000, offset 3 and d = 400,000, the picture starts at 2,200,000.
  REFERENCE_TIME start = m_rtBaseTime + static_cast<REFERENCE_TIME>(offset) * d;
  REFERENCE_TIME stop;
  const LONG lastOffset = m_lLastStampedOffset;
  if (oneFieldPerSample) {
    // A field shown again (a repeated field of a pulled-down picture) moves what follows by half
    // a picture.
    if (static_cast<LONG>(offset) == lastOffset) {
      m_lFieldRepeat = m_lFieldRepeat + 1;
    } else {
      m_lFieldRepeat = 0;
    }
    start += (m_lRepeatAdjust * d) / 2;
    // With d = 400,000, three fields of the base picture start 0, 200,000 and 400,000 after the
    // base. The third raises the adjustment only after its own start has used it, so the next
    // picture starts at 400,000 + 200,000 = 600,000, just where the third field stops.
    if (m_lFieldRepeat == 2) m_lRepeatAdjust = m_lRepeatAdjust + 1;
    start += (m_lFieldRepeat * d) / 2;
    stop = start + d / 2;
  } else {
    if (fieldWeave) {
      // A woven sample is a whole frame, so a repeat moves itself and all that follows by a full
      // d.
      if (static_cast<LONG>(offset) == lastOffset) m_lRepeatAdjust = m_lRepeatAdjust + 1;
      start += m_lRepeatAdjust * d;
    }
    stop = start + d;
  }
  // The reference advances to the picture's end unless an input time moved it meanwhile: that
  // one is newer and stays.
  m_rtCurrent.CompareExchange(current, stop);
  result.kind = Normal::Kind::kStamped;
  result.start = start;
  result.stop = stop;
  return result;
}

// The end of a flush raises the new-reference flag while clearing the reference, so StampNormal
// drops pictures until an input time arrives. A new segment clears the reference only.
void TimeBase::ResetFor(StreamEvent event) {
  using T = TimeBase;
  // clang-format off
  ApplyResetRules(this, event,
      //                            Pause from Stopped  BeginFlush  EndFlush      NewSegment
      Reset(&T::m_rtCurrent,          {kNoReference,      kKeep,      kNoReference, kNoReference}),
      Reset(&T::m_bNewReference,      {kKeep,             kKeep,      1,            kKeep}),
      Reset(&T::m_dwPictureOffset,    {0,                 kKeep,      65536,        kKeep}),
      Reset(&T::m_lFlushState,        {0,                 1,          2,            kKeep}),
      Reset(&T::m_lLastStampedOffset, {-1,                kKeep,      -1,           kKeep}),
      Reset(&T::m_lFieldRepeat,       {0,                 kKeep,      0,            kKeep}),
      Reset(&T::m_lRepeatAdjust,      {0,                 kKeep,      0,            kKeep}));
  // clang-format on
}

// Speed and direction survive a seek, so fast or reverse play continues at the same rate. The ring
// has no row in the table and is emptied separately; its times belong to the old place.
void TrickClock::ResetFor(StreamEvent event) {
  using T = TrickClock;
  // clang-format off
  ApplyResetRules(this, event,
      //                            Pause from Stopped  BeginFlush  EndFlush      NewSegment
      Reset(&T::m_fPlaybackSpeed,     {0.0f,              kKeep,      kKeep,        kKeep}),
      Reset(&T::m_bReverse,           {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_bRateChanged,       {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_rtPrevInput,        {0,                 kKeep,      kKeep,        kKeep}),
      // After a seek the times before it are no anchor: the next picture starts afresh, and
      // no start is held back by the end of the last picture before the seek.
      Reset(&T::m_rtCurInput,         {0,                 kKeep,      0,            kKeep}),
      Reset(&T::m_rtNextInput,        {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_rtLastOutputStart,  {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_rtLastOutputStop,   {0,                 kKeep,      0,            kKeep}),
      Reset(&T::m_rtTrickDuration,    {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_rtInputAnchor,      {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_rtOutputAnchor,     {0,                 kKeep,      kKeep,        kKeep}),
      Reset(&T::m_bHalfStepPending,   {0,                 kKeep,      kKeep,        kKeep}));
  // clang-format on
  if (event == StreamEvent::kPauseFromStopped || event == StreamEvent::kEndFlush) m_ring.Clear();
}

// The zero in m_rtCurInput makes the next Stamp anchor afresh, which also makes a pending rate
// change moot. The last output stop is kept as the lower limit.
void TrickClock::Leave() {
  m_rtPrevInput = 0;
  m_rtCurInput = 0;
  m_rtTrickDuration = 0;
  m_rtInputAnchor = 0;
  m_rtOutputAnchor = 0;
  m_ring.Discard();
  m_bRateChanged.Exchange(0);
}

// Reverse play shows pictures in falling time order, so it takes the latest time first.
REFERENCE_TIME TrickClock::TakeQueued(REFERENCE_TIME fallback) {
  REFERENCE_TIME next = fallback;
  m_ring.Take(m_bReverse != 0, &next);
  return next;
}

// At speed 2, with anchors 1,000,000 (input) and 5,000,000 (output), an input time of 1,800,000
// starts at 800,000 / 2 + 5,000,000 = 5,400,000.
TrickClock::Trick TrickClock::Stamp(const PictureInfo& info, DWORD pictureOffset, REFERENCE_TIME d,
                                    REFERENCE_TIME streamTime, bool oneFieldPerSample) {
  Trick result;
  if (m_rtCurInput == 0) {
    const REFERENCE_TIME next = TakeQueued(m_rtNextInput);
    m_rtNextInput = next;
    m_rtCurInput = next;
    m_rtInputAnchor = next;
    m_rtOutputAnchor = next;
    m_bRateChanged.Exchange(0);
    return result;
  }
  // Both anchors move to the last stamped picture, so the new speed scales only what comes after
  // it.
  if (m_bRateChanged.Exchange(0)) {
    m_rtOutputAnchor = m_rtLastOutputStart.Get();
    m_rtInputAnchor = m_rtCurInput.Get();
  }
  const bool oneField = oneFieldPerSample;
  const REFERENCE_TIME current = m_rtCurInput;
  REFERENCE_TIME next;
  if (oneField && (info.picture_flags & kPictureFlagsSecondField) != 0 && pictureOffset != 0) {
    m_bHalfStepPending = 1;
    next = TakeQueued(current);
  } else if (oneField && m_bHalfStepPending) {
    m_bHalfStepPending = 0;
    const REFERENCE_TIME previous = m_rtPrevInput;
    // This field takes no queued time but half the last input step: from 1,000,000 and 1,400,000
    // it gets 1,600,000. Without a usable step, half of d serves.
    REFERENCE_TIME h = (current - previous) / 2;
    if (h <= 0 || previous == 0) h = d / 2;
    next = current + h;
  } else {
    next = TakeQueued(current);
  }
  m_rtNextInput = next;

  const float speed = m_fPlaybackSpeed;
  REFERENCE_TIME start;
  // Input time went backwards, as it does in reverse play, so scaling from the old anchor would
  // give falling output times.
  if (next < m_rtInputAnchor || next < current) {
    m_rtInputAnchor = next;
    m_rtOutputAnchor = streamTime;
    // Never before the previous picture's end, or a renderer would see time run backwards.
    start = std::max(streamTime, m_rtLastOutputStop.Get());
  } else {
    start = static_cast<REFERENCE_TIME>(static_cast<double>(next - m_rtInputAnchor) / speed +
                                        static_cast<double>(m_rtOutputAnchor));
    const REFERENCE_TIME gap = start > streamTime ? start - streamTime : streamTime - start;
    // More than 50 ms away from the stream time, early or late, the clock is anchored again at the
    // stream time.
    if (gap > 500000) {
      m_rtInputAnchor = next;
      m_rtOutputAnchor = streamTime;
      start = streamTime;
    }
    if (start < m_rtLastOutputStop) start = m_rtLastOutputStop;
  }

  if (next > current) {
    const auto duration = static_cast<REFERENCE_TIME>(static_cast<double>(next - current) / speed);
    // A step longer than half a second counts as a gap: the previous duration stays, or half a
    // second is used if there is none.
    if (duration > 5000000) {
      if (m_rtTrickDuration <= 0) m_rtTrickDuration = 5000000;
    } else {
      m_rtTrickDuration = duration;
    }
  } else if (m_rtTrickDuration == 0) {
    // Input time did not advance, so no duration can be measured; an earlier one is kept if there
    // is one.
    m_rtTrickDuration = d / 2;
  }
  const REFERENCE_TIME stop = start + (oneField ? m_rtTrickDuration / 2 : m_rtTrickDuration.Get());
  m_rtLastOutputStop = stop;
  // The pair shifts by one picture, giving the next call the step it halves for a field.
  m_rtPrevInput = current;
  m_rtCurInput = next;
  m_rtLastOutputStart = start;
  result.timed = true;
  result.start = start;
  result.stop = stop;
  return result;
}
