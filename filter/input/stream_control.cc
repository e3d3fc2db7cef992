// End of stream, flush and new segment: the filter's side of the input pin's stream control.
#include "filter/core/filter.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"

HRESULT CHDDecFilter::EndOfStream() {
  // The decoder gives back what it holds; the output thread delivers end of stream once the
  // pictures stop coming.
  DtsFlushInput(m_pSession->m_hDevice, 0);
  m_control.EndOfStreamRequested();
  return S_OK;
}

HRESULT CHDDecFilter::BeginFlush() {
  ResetStreamState(StreamEvent::kBeginFlush);
  m_pSession->SetRunning(false);
  const DtsDeviceHandle device = m_pSession->m_hDevice;
  DtsFlushInput(device, 2);
  WaitForSingleObject(m_pSession->m_hOutsideLibEvent, 5000);
  DtsFlushRxCapture(device, 1);
  if (m_pCCPin->IsConnected()) m_pCCPin->DeliverBeginFlush();
  EmptyCaptionAccumulator();
  m_pOutputPin->DeliverBeginFlush();
  return S_OK;
}

HRESULT CHDDecFilter::EndFlush() {
  ResetStreamState(StreamEvent::kEndFlush);
  if (m_pCCPin->IsConnected()) m_pCCPin->DeliverEndFlush();
  m_pOutputPin->DeliverEndFlush();
  if (!IsStopped()) m_pSession->SetRunning(true);
  if (m_pSession->IsRunning()) DtsResumeDecoder(m_pSession->m_hDevice);
  return S_OK;
}

HRESULT CHDDecFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_segment = Segment{tStart, tStop, dRate};
  ResetStreamState(StreamEvent::kNewSegment);
  if (m_pCCPin->IsConnected()) {
    const HRESULT hr = m_pCCPin->DeliverNewSegment(tStart, tStop, dRate);
    if (FAILED(hr)) return hr;
  }
  return m_pOutputPin->DeliverNewSegment(tStart, tStop, dRate);
}
