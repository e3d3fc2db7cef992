/*
 * Ties a source filter's streaming thread to its state: the pin starts the thread on going active
 * and ends it on going inactive, while the filter's gate lets samples through only after a
 * successful Run and closes before Stop or Pause proceeds.
 */
#include "platform/dshow/push_source.h"

CPushSource::CPushSource(LPCWSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_lock, clsid, phr) {}

STDMETHODIMP CPushSource::Stop() {
  m_gate.SetRunning(false);
  return CBaseFilter::Stop();
}

STDMETHODIMP CPushSource::Pause() {
  m_gate.SetRunning(false);
  return CBaseFilter::Pause();
}

STDMETHODIMP CPushSource::Run(REFERENCE_TIME tStart) {
  const HRESULT hr = CBaseFilter::Run(tStart);
  // Opened last, so the base class has handled the start time first; a failed Run closes the gate.
  m_gate.SetRunning(SUCCEEDED(hr));
  return hr;
}

void CPushSource::StartStreaming() {
  if (HasStream()) m_gate.Start([this] { StreamingThread(); });
}

void CPushSource::StopStreaming() { m_gate.Stop(); }

CPushPin::CPushPin(LPCWSTR pObjectName, CPushSource* pSource, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pSource, pLock, phr, pName), m_pPushSource(pSource) {}

HRESULT CPushPin::Active() {
  const HRESULT hr = CBaseOutputPin::Active();
  if (SUCCEEDED(hr)) m_pPushSource->StartStreaming();
  return hr;
}

HRESULT CPushPin::Inactive() {
  // Decommitting first wakes a streaming thread blocked in GetDeliveryBuffer.
  const HRESULT hr = CBaseOutputPin::Inactive();
  m_pPushSource->StopStreaming();
  return hr;
}
