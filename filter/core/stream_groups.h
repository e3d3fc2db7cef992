// The filter's stream state outside time stamping, in the groups that own it.
#ifndef KRVN_FILTER_CORE_STREAM_GROUPS_H_
#define KRVN_FILTER_CORE_STREAM_GROUPS_H_

#include "filter/core/shared.h"
#include "platform/dshow.h"

// Output format codes.
enum : DWORD { kFormatNV12 = 0, kFormatYV12 = 1, kFormatYUY2 = 2, kFormatUYVY = 3 };

// The output format the pictures are made in. Who changes it, under the filter lock, so that a
// change is whole before the next one:
//   application's thread  at connection: the input's size and aspect and a forced interlacing
//                         (input pin SetMediaType), the pixel format, the line padding and field
//                         weave (video pin); the 4:2:2 capability at device open, in the
//                         filter's constructor before the output thread runs
//   output thread         at a live format change (ChangeOutputFormat)
// The delivered picture's field order is the one exception: only the output thread writes and
// reads it, before each delivery. Readers take the fields without a lock; a round of the output
// thread reads them once, at its start.
class OutputFormat {
 public:
  LONG OutputWidth() const { return m_lOutputWidth; }
  LONG OutputHeight() const { return m_lOutputHeight; }
  DWORD LinePadding() const { return m_dwLinePadding; }
  DWORD PixelFormat() const { return m_dwOutputFormat; }  // kFormatNV12 ... kFormatUYVY
  DWORD AspectX() const { return m_dwAspectX; }
  DWORD AspectY() const { return m_dwAspectY; }
  bool InterlacedStream() const { return m_bInterlacedStream != 0; }
  bool InterlacedOutput() const { return m_bInterlacedOutput != 0; }
  bool FieldWeave() const { return m_bFieldWeave != 0; }
  bool FirstFieldBottom() const { return m_bFirstFieldBottom != 0; }
  bool Supports422() const { return m_b422Supported != 0; }
  // Each field of an interlaced stream goes out as a sample of its own.
  bool OneFieldPerSample() const {
    return m_bInterlacedOutput && m_bInterlacedStream && !m_bFieldWeave;
  }

  // Connection, on the application's thread.
  void InputConnected(LONG width, LONG height, DWORD aspectX, DWORD aspectY) {
    PictureSizeChanged(width, height, aspectX, aspectY);
  }
  void ForceInterlacedOutput(bool interlaced) { m_bInterlacedOutput = interlaced ? 1 : 0; }
  void OutputFormatChosen(DWORD code) { m_dwOutputFormat = code; }
  void LinePaddingAgreed(DWORD padding) { m_dwLinePadding = padding; }
  void FieldWeaveChosen(bool weave) { m_bFieldWeave = weave ? 1 : 0; }
  void Set422Supported(bool supported) { m_b422Supported = supported ? 1 : 0; }

  // A live format change, on the output thread.
  void InterlacingChanged(bool stream, bool output, bool weave) {
    m_bInterlacedStream = stream ? 1 : 0;
    m_bInterlacedOutput = output ? 1 : 0;
    m_bFieldWeave = weave ? 1 : 0;
  }
  void PictureSizeChanged(LONG width, LONG height, DWORD aspectX, DWORD aspectY) {
    m_lOutputWidth = width;
    m_lOutputHeight = height;
    m_dwAspectX = aspectX;
    m_dwAspectY = aspectY;
  }
  // A renderer that will not take one field per sample gets the fields woven into frames of
  // `frameHeight` lines.
  void WeaveFieldsInto(LONG frameHeight) {
    m_bFieldWeave = 1;
    m_lOutputHeight = frameHeight;
  }

  // Output thread, before each delivery: the delivered picture's first field is the bottom one.
  void DeliveringFirstFieldBottom(bool bottom) { m_bFirstFieldBottom = bottom ? 1 : 0; }

 private:
  Shared<LONG> m_lOutputWidth{0};
  Shared<LONG> m_lOutputHeight{0};
  Shared<DWORD> m_dwLinePadding{0};
  Shared<DWORD> m_dwOutputFormat{kFormatNV12};
  Shared<DWORD> m_dwAspectX{0};
  Shared<DWORD> m_dwAspectY{0};
  Shared<BYTE> m_bInterlacedStream{0};
  Shared<BYTE> m_bInterlacedOutput{0};
  Shared<BYTE> m_bFieldWeave{0};
  Shared<BYTE> m_bFirstFieldBottom{0};
  Shared<BYTE> m_b422Supported{0};
};

// Flush, drain and end of stream, and the input side's counters. Who changes what:
//   application's thread  the flush flags (BeginFlush, EndFlush through the reset table, and
//                         FlushRequested before the receive lock is asked for), the fresh start
//   streaming thread      the input counters and times, the re-estimation's start, drain and
//                         end of stream requested
//   output thread         drain done, end of stream delivered, a re-estimation requested at a
//                         format change, the skip requests taken
//   renderer's thread     skip requested
// The flags two threads change (drain, end of stream, re-estimation, pending skips) change in one
// atomic step each, so that a request and its completion or a request and its take never lose one
// another. The reset table runs while the streaming and output threads change nothing.
constexpr REFERENCE_TIME kNoReestimateStart = INT64_MIN;

class StreamControl {
 public:
  bool Flushing() const { return m_bFlushing != 0; }
  bool FlushPending() const { return m_bFlushPending != 0; }
  bool FreshStart() const { return m_dwFreshStart != 0; }
  DWORD InputSendCount() const { return m_dwInputSendCount; }
  REFERENCE_TIME LastInputStart() const { return m_rtLastInputStart; }
  bool ReestimateRequested() const { return m_bReestimate != 0; }
  REFERENCE_TIME ReestimateStart() const { return m_rtReestimateStart; }
  bool DrainPending() const { return m_bDrainPending != 0; }
  bool EndOfStreamPending() const { return m_bEndOfStreamPending != 0; }
  DWORD PendingSkips() const { return m_dwPendingSkip; }

  // Application's thread.
  // BeginFlush has been called: a Receive waiting on the device gives way.
  void FlushRequested() { m_bFlushPending = 1; }
  // Paused from running: the next Run resumes the decoder instead of starting it afresh.
  void FreshStartOver() { m_dwFreshStart = 0; }

  // Streaming thread.
  void InputSent() { m_dwInputSendCount = m_dwInputSendCount + 1; }
  void InputCountRestart() { m_dwInputSendCount = 0; }
  void InputStartSeen(REFERENCE_TIME start) { m_rtLastInputStart = start; }
  // The re-estimation's first time, or kNoReestimateStart to end it.
  void ReestimateFrom(REFERENCE_TIME start) { m_rtReestimateStart = start; }
  void ReestimateDone() {
    m_bReestimate.Exchange(0);
    m_rtReestimateStart = kNoReestimateStart;
  }
  void DrainRequested() { m_bDrainPending.Exchange(1); }
  void EndOfStreamRequested() { m_bEndOfStreamPending.Exchange(1); }

  // Output thread (DrainDone also on the streaming thread, once it has stopped waiting).
  void DrainDone() { m_bDrainPending.Exchange(0); }
  void EndOfStreamDelivered() { m_bEndOfStreamPending.Exchange(0); }
  void RequestReestimate() { m_bReestimate.Exchange(1); }
  // The pictures the board may skip, as the latest request left them; read and cleared in one
  // step, so a request made between the two is never lost.
  DWORD TakeSkipRequests() { return m_dwPendingSkip.Exchange(0); }

  // Renderer's thread: the board may skip `pictures` pictures to catch up; the latest request
  // replaces one not yet taken (each says how late the renderer is now).
  void SkipRequested(DWORD pictures) { m_dwPendingSkip.Exchange(pictures); }

  void ResetFor(StreamEvent event);

 private:
  friend struct FilterTestView;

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
};

#endif  // KRVN_FILTER_CORE_STREAM_GROUPS_H_
