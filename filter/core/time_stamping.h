// The state behind the presentation times of decoded pictures, in three groups, each with the
// threads that change it and one reset table:
//   TimeBase        normal play: where picture numbers meet input times
//   TrickClock      fast and reverse play: speed, anchors and the last output times
//   CTimeStampRing  the input times queued for fast and reverse play
// The input pin (streaming thread) feeds them, the output thread stamps from them (each group's
// stamping is its own operation, called by CHDDecFilter::Receive), and the stream events reset
// them while the output thread stamps nothing.
#ifndef KRVN_FILTER_CORE_TIME_STAMPING_H_
#define KRVN_FILTER_CORE_TIME_STAMPING_H_

#include "devicelib/krvDIL.h"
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

// PictureInfo flags the output thread sets on a second field (both bits) and clears on a
// first field; the time stamping reads them.
constexpr uint32_t kPictureFlagsSecondField = 0x18;

// Normal play: the reference time (m_rtCurrent) where the pictures' numbers meet input times.
// The streaming thread lowers the reference to each earlier input time and drops it at a
// discontinuity; the output thread advances it past each picture it stamps. Both change it and
// the new-reference flag in one atomic step each, so that an input time arriving while a picture
// is stamped is not overwritten by the picture's end. The other fields: the output thread, and
// the stream events' resets (m_lFlushState at a flush).
class TimeBase {
 public:
  // What normal play makes of one picture.
  struct Normal {
    enum class Kind {
      kDropped,       // a new reference is pending but there is no input time yet
      kRepeatOfLast,  // after a seek: the picture delivered before it, again; dropped
      kUnreferenced,  // no input time at all: the caller stamps from the clock
      kStamped,       // start and stop are the picture's times
    } kind = Kind::kDropped;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    DWORD offset = 0;  // the picture's number counted from the reference picture
  };

  REFERENCE_TIME Current() const { return m_rtCurrent; }
  bool NewReference() const { return m_bNewReference != 0; }
  DWORD PictureOffset() const { return m_dwPictureOffset; }
  LONG FlushState() const { return m_lFlushState; }
  LONG LastStampedOffset() const { return m_lLastStampedOffset; }

  // Streaming thread. An input start time: the reference moves down to it, never up.
  void InputTimeSeen(REFERENCE_TIME start);
  // A discontinuity: no reference until the next input time.
  void ReferenceLost() { m_rtCurrent.Exchange(kNoReference); }

  // Output thread. Times one picture of `d` (100-ns units) in normal play; the reference
  // advances to its end.
  Normal StampNormal(const PictureInfo& info, DWORD lastDeliveredTag, REFERENCE_TIME d,
                     bool oneFieldPerSample, bool fieldWeave);
  // The sample took the times of the picture at `offset`.
  void Stamped(DWORD offset) { m_lLastStampedOffset = static_cast<LONG>(offset); }
  // A picture went out: a reference the input set meanwhile counts as used.
  void NewReferenceUsed() { m_bNewReference.Exchange(0); }

  void ResetFor(StreamEvent event);

 private:
  friend struct FilterTestView;

  Shared<REFERENCE_TIME> m_rtCurrent{kNoReference};
  Shared<BYTE> m_bNewReference{0};
  Shared<REFERENCE_TIME> m_rtBaseTime{0};
  Shared<DWORD> m_dwBasePictureNumber{0};
  Shared<DWORD> m_dwPictureOffset{0};
  Shared<LONG> m_lFlushState{0};
  Shared<LONG> m_lLastStampedOffset{-1};
  Shared<LONG> m_lFieldRepeat{0};
  Shared<LONG> m_lRepeatAdjust{0};
};

// Fast and reverse play. The speed, the direction and the rate-changed flag: the application's
// thread (rate changes through the input pin's property set); the queued input times: the
// streaming thread; the rest, and the rate-changed flag's clearing: the output thread. The
// rate-changed flag, which two threads change, changes in one atomic step each time.
class TrickClock {
 public:
  // What fast or reverse play makes of one picture.
  struct Trick {
    bool timed = false;  // false: the first picture, which only anchors the clock
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
  };

  float PlaybackSpeed() const { return m_fPlaybackSpeed; }
  bool Reverse() const { return m_bReverse != 0; }
  bool RateChanged() const { return m_bRateChanged != 0; }
  bool FastOrReverse() const { return m_fPlaybackSpeed > 1.0f || m_bReverse; }
  REFERENCE_TIME CurInput() const { return m_rtCurInput; }
  REFERENCE_TIME TrickDuration() const { return m_rtTrickDuration; }
  REFERENCE_TIME InputAnchor() const { return m_rtInputAnchor; }
  REFERENCE_TIME OutputAnchor() const { return m_rtOutputAnchor; }
  const CTimeStampRing& Ring() const { return m_ring; }

  // Application's thread: the rate changes.
  void SpeedChanged(float speed) {
    m_bRateChanged.Exchange(1);
    m_fPlaybackSpeed = speed;
  }
  void ReverseStarted() { m_bReverse = 1; }
  void NormalRateRestored() {
    m_fPlaybackSpeed = 0.0f;
    m_bReverse = 0;
  }

  // Streaming thread: an input start time, queued for the pictures that come of it.
  void QueueInputTime(REFERENCE_TIME start) { m_ring.Push(start); }

  // Output thread. Times one picture of `d` (100-ns units) at stream time `streamTime`;
  // `pictureOffset` is normal play's count of the picture.
  Trick Stamp(const PictureInfo& info, DWORD pictureOffset, REFERENCE_TIME d,
              REFERENCE_TIME streamTime, bool oneFieldPerSample);
  // A normal-play picture: the next fast or reverse picture starts afresh from the times
  // queued after it.
  void Leave();
  // A normal-play picture ended at `stop`: no fast or reverse picture starts before it.
  void NormalPictureEnded(REFERENCE_TIME stop) { m_rtLastOutputStop = stop; }

  void ResetFor(StreamEvent event);

 private:
  friend struct FilterTestView;

  // The next queued input time in display order, or `fallback` when none is queued.
  REFERENCE_TIME TakeQueued(REFERENCE_TIME fallback);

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
};

#endif  // KRVN_FILTER_CORE_TIME_STAMPING_H_
