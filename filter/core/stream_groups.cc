/*
 * Applies a stream event to the flush, drain, skip and end-of-stream state by storing one column
 * of a single table.
 */
#include "filter/core/stream_groups.h"

// A requested drain survives kBeginFlush and is dropped at kEndFlush, while a pending end of
// stream is cleared only by a fresh start. kNewSegment changes nothing here. m_rtLastInputStart
// has no row, so it keeps its value through these events.
void StreamControl::ResetFor(StreamEvent event) {
  constexpr auto kKeep = std::nullopt;
  using T = StreamControl;
  // clang-format off
  ApplyResetRules(this, event,
      //                             Pause from Stopped  BeginFlush  EndFlush  NewSegment
      Reset(&T::m_dwFreshStart,        {1,                 kKeep,      kKeep,    kKeep}),
      Reset(&T::m_bFlushing,           {0,                 1,          0,        kKeep}),
      Reset(&T::m_bFlushPending,       {kKeep,             0,          kKeep,    kKeep}),
      Reset(&T::m_dwInputSendCount,    {0,                 kKeep,      0,        kKeep}),
      Reset(&T::m_bDrainPending,       {kKeep,             kKeep,      0,        kKeep}),
      Reset(&T::m_bReestimate,         {0,                 kKeep,      kKeep,    kKeep}),
      Reset(&T::m_rtReestimateStart,   {kNoReestimateStart, kKeep,     kKeep,    kKeep}),
      Reset(&T::m_dwPendingSkip,       {0,                 kKeep,      kKeep,    kKeep}),
      Reset(&T::m_bEndOfStreamPending, {0,                 kKeep,      kKeep,    kKeep}));
  // clang-format on
}
