// End of stream, flush and new segment: the filter's side of the input pin's stream control.
#include "filter/core/filter.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"

HRESULT CHDDecFilter::EndOfStream() {
  // The decoder gives back what it holds; the output thread delivers end of stream once the
  // pictures stop coming.
  DtsFlushInput(m_pSession->m_hDevice, 0);
  m_bEndOfStreamPending = 1;
  return S_OK;
}

HRESULT CHDDecFilter::BeginFlush() {
  m_bFlushing = 1;
  m_bFlushPending = 0;
  m_pSession->SetRunning(false);
  const DtsDeviceHandle device = m_pSession->m_hDevice;
  DtsFlushInput(device, 2);
  WaitForSingleObject(m_pSession->m_hOutsideLibEvent, 5000);
  DtsFlushRxCapture(device, 1);
  if (m_pCCPin->IsConnected()) m_pCCPin->DeliverBeginFlush();
  EmptyCaptionAccumulator();
  m_pOutputPin->DeliverBeginFlush();
  m_lFlushState = 1;
  return S_OK;
}

HRESULT CHDDecFilter::EndFlush() {
  // Times queued for fast or reverse play, and the end of the last picture stamped there, belong
  // to the stream before the seek: the stream after it starts its own.
  m_dwRingRead = 0;
  m_dwRingWrite = 0;
  m_rtCurInput = 0;
  m_rtLastOutputStop = 0;
  m_bFlushing = 0;
  if (m_pCCPin->IsConnected()) m_pCCPin->DeliverEndFlush();
  m_pOutputPin->DeliverEndFlush();
  if (!IsStopped()) m_pSession->SetRunning(true);
  m_dwPictureOffset = 65536;
  m_rtCurrent = kNoReference;
  m_lFlushState = 2;
  m_lLastStampedOffset = -1;
  m_lFieldRepeat = 0;
  m_lRepeatAdjust = 0;
  m_bDrainPending = 0;
  m_dwInputSendCount = 0;
  m_bNewReference = 1;
  if (m_pSession->IsRunning()) DtsResumeDecoder(m_pSession->m_hDevice);
  return S_OK;
}

HRESULT CHDDecFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_rtSegmentStart = tStart;
  m_rtSegmentStop = tStop;
  m_dSegmentRate = dRate;
  m_rtCurrent = kNoReference;
  if (m_pCCPin->IsConnected()) {
    const HRESULT hr = m_pCCPin->DeliverNewSegment(tStart, tStop, dRate);
    if (FAILED(hr)) return hr;
  }
  return m_pOutputPin->DeliverNewSegment(tStart, tStop, dRate);
}
