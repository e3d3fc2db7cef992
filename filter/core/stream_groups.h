// The filter's stream state outside time stamping, in the groups that own it.
#ifndef KRVN_FILTER_CORE_STREAM_GROUPS_H_
#define KRVN_FILTER_CORE_STREAM_GROUPS_H_

#include "filter/core/shared.h"
#include "platform/dshow.h"

// Output format codes.
enum : DWORD { kFormatNV12 = 0, kFormatYV12 = 1, kFormatYUY2 = 2, kFormatUYVY = 3 };

// The output format the pictures are made in. The application's thread sets it at connection
// (input pin SetMediaType: size and aspect; video pin: pixel format, padding, interlacing,
// weave); the output thread changes it at a live format change, under the filter lock; the
// output thread and the time stamping read it. A round reads it once, at its start.
struct OutputFormat {
  Shared<LONG> m_lOutputWidth{0};
  Shared<LONG> m_lOutputHeight{0};
  Shared<DWORD> m_dwLinePadding{0};
  Shared<DWORD> m_dwOutputFormat{kFormatNV12};
  Shared<DWORD> m_dwAspectX{0};
  Shared<DWORD> m_dwAspectY{0};
  Shared<BYTE> m_bInterlacedStream{0};
  Shared<BYTE> m_bInterlacedOutput{0};
  Shared<BYTE> m_bFieldWeave{0};
  // The field order of the picture being delivered (its first field is the bottom one): the
  // output thread sets it before each delivery, and the time stamping marks the sample with it.
  Shared<BYTE> m_bFirstFieldBottom{0};
  Shared<BYTE> m_b422Supported{0};
};

// Flush, drain and end of stream, and the input side's counters. The application's thread
// sets the flush flags (BeginFlush, EndFlush) and resets the group; the streaming thread
// writes the input counters, the re-estimation and m_bDrainPending (set at a discontinuity)
// and m_bEndOfStreamPending (set at end of stream); the output thread clears the drain and
// end-of-stream flags when the board has given everything, and passes m_dwPendingSkip (set
// by the renderer's quality notifications) on to the board.
constexpr REFERENCE_TIME kNoReestimateStart = INT64_MIN;

struct StreamControl {
  Shared<BYTE> m_bFlushing{0};
  // Set by the input pin's BeginFlush before it waits for the receive lock, so that a Receive
  // retrying a busy device or waiting for a drain gives way to the flush.
  Shared<BYTE> m_bFlushPending{0};
  Shared<DWORD> m_dwFreshStart{0};
  Shared<DWORD> m_dwInputSendCount{0};
  Shared<REFERENCE_TIME> m_rtLastInputStart{0};
  Shared<BYTE> m_bReestimate{0};
  // The first input start time of a re-estimation; kNoReestimateStart until one is seen (0 is a
  // start time like any other).
  Shared<REFERENCE_TIME> m_rtReestimateStart{kNoReestimateStart};
  Shared<BYTE> m_bDrainPending{0};
  Shared<BYTE> m_bEndOfStreamPending{0};
  Shared<DWORD> m_dwPendingSkip{0};

  void ResetFor(StreamEvent event);
};

#endif  // KRVN_FILTER_CORE_STREAM_GROUPS_H_
