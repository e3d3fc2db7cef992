// The state behind the presentation times of decoded pictures, in three groups, each with the
// thread that writes it and one reset table:
//   TimeBase       normal play: where picture numbers meet input times
//   TrickClock     fast and reverse play: speed, anchors and the last output times
//   TimeStampRing  the input times queued for fast and reverse play
// The input pin (streaming thread) feeds them, CHDDecFilter::Receive (output thread) stamps
// from them, and the application's thread resets them at the stream events, while neither of
// the other threads uses them.
#ifndef KRVN_FILTER_INPUT_TIME_STAMPING_H_
#define KRVN_FILTER_INPUT_TIME_STAMPING_H_

#include "filter/core/shared.h"
#include "platform/dshow.h"

// m_rtCurrent when there is no reference time. A stream's first time stamp is very often 0,
// which must count as a reference like any other.
constexpr REFERENCE_TIME kNoReference = INT64_MIN;

// Input start times queued for fast and reverse play. The streaming thread pushes (under the
// receive lock) and is the only writer of the write index; the output thread takes and
// discards and is the only writer of the read index. Clear runs on the application's thread
// while neither does. There is no overflow check: 1024 times queued and none taken read as
// empty, the oldest being overwritten.
class CTimeStampRing {
 public:
  static constexpr DWORD kSize = 1024;

  void Push(REFERENCE_TIME start);
  // Takes the earliest pending time (the latest with `latest`): samples arrive in decode order,
  // pictures come out in display order. False when none is pending.
  bool Take(bool latest, REFERENCE_TIME* start);
  // Forgets every pending time (output thread).
  void Discard() { m_dwRingRead = m_dwRingWrite.Get(); }
  void Clear();
  DWORD Pending() const { return (m_dwRingWrite + kSize - m_dwRingRead) % kSize; }

 private:
  Shared<REFERENCE_TIME> m_rtRing[kSize];
  Shared<DWORD> m_dwRingRead{0};
  Shared<DWORD> m_dwRingWrite{0};
};

// Normal play. m_rtCurrent and m_bNewReference: the streaming thread sets them from input
// times; the output thread advances m_rtCurrent and clears m_bNewReference as it stamps. The
// other fields: the output thread, and m_lFlushState the application's thread at a flush.
struct TimeBase {
  Shared<REFERENCE_TIME> m_rtCurrent{kNoReference};
  Shared<BYTE> m_bNewReference{0};
  Shared<REFERENCE_TIME> m_rtBaseTime{0};
  Shared<DWORD> m_dwBasePictureNumber{0};
  Shared<DWORD> m_dwPictureOffset{0};
  Shared<LONG> m_lFlushState{0};
  Shared<LONG> m_lLastStampedOffset{-1};
  Shared<LONG> m_lFieldRepeat{0};
  Shared<LONG> m_lRepeatAdjust{0};

  void ResetFor(StreamEvent event);
};

// Fast and reverse play. The speed, the direction and m_bRateChanged: the application's
// thread (rate changes through the input pin's property set); the rest: the output thread.
struct TrickClock {
  Shared<float> m_fPlaybackSpeed{0.0f};
  Shared<BYTE> m_bReverse{0};
  Shared<BYTE> m_bRateChanged{0};
  Shared<REFERENCE_TIME> m_rtPrevInput{0};
  Shared<REFERENCE_TIME> m_rtCurInput{0};
  Shared<REFERENCE_TIME> m_rtNextInput{0};
  Shared<REFERENCE_TIME> m_rtLastOutputStart{0};
  Shared<REFERENCE_TIME> m_rtLastOutputStop{0};
  Shared<REFERENCE_TIME> m_rtTrickDuration{0};
  Shared<REFERENCE_TIME> m_rtInputAnchor{0};
  Shared<REFERENCE_TIME> m_rtOutputAnchor{0};
  Shared<BYTE> m_bHalfStepPending{0};
  CTimeStampRing m_ring;

  bool FastOrReverse() const { return m_fPlaybackSpeed > 1.0f || m_bReverse; }
  void ResetFor(StreamEvent event);
  // A normal-play picture: the next fast or reverse picture starts afresh from the times
  // queued after it (output thread).
  void Leave();
};

#endif  // KRVN_FILTER_INPUT_TIME_STAMPING_H_
