#include "filter/input/time_stamping.h"

namespace {
constexpr auto kKeep = std::nullopt;
}  // namespace

void CTimeStampRing::Push(REFERENCE_TIME start) {
  const DWORD write = m_dwRingWrite;
  m_rtRing[write] = start;
  m_dwRingWrite = (write + 1) % kSize;
}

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

void CTimeStampRing::Clear() {
  for (auto& entry : m_rtRing) entry = 0;
  m_dwRingRead = 0;
  m_dwRingWrite = 0;
}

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

void TrickClock::Leave() {
  m_rtPrevInput = 0;
  m_rtCurInput = 0;
  m_rtTrickDuration = 0;
  m_rtInputAnchor = 0;
  m_rtOutputAnchor = 0;
  m_ring.Discard();
  m_bRateChanged = 0;
}
