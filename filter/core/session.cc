/*
 * Opens the board and starts and stops its decoder. OpenHardware has to succeed first, since the
 * later calls use its handle. The running state is raised only after both decoder and capture have
 * started, and lowered before the decoder is stopped.
 */
#include "filter/core/session.h"

#include "filter/core/filter.h"

CHDDecSession::CHDDecSession(CHDDecFilter* owner) : m_pOwner(owner) {
  // The output thread starts outside the library, so a Stop that comes before its first
  // retrieval has nothing to wait for.
  m_hOutsideLibEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_hRunningEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

CHDDecSession::~CHDDecSession() {
  if (m_hOutsideLibEvent) CloseHandle(m_hOutsideLibEvent);
  if (m_hRunningEvent) CloseHandle(m_hRunningEvent);
}

void CHDDecSession::SetRunning(bool running) {
  // Flag and event change under one lock, so two callers cannot leave them disagreeing.
  krvn::LockGuard lock(m_runningLock);
  m_dwRunning = running ? 1 : 0;
  if (running) {
    SetEvent(m_hRunningEvent);
  } else {
    ResetEvent(m_hRunningEvent);
  }
}

HRESULT CHDDecSession::OpenHardware() {
  // A non-zero handle means already open; a second open would overwrite it.
  if (m_hDevice != 0) return E_FAIL;
  if (DtsDeviceOpen(&m_hDevice, 0) != 0) {
    m_hDevice = 0;
    return E_FAIL;
  }
  uint8_t supported = 0;
  if (DtsIs422Supported(m_hDevice, &supported) == 0)
    m_pOwner->Format().Set422Supported(supported != 0);
  uint32_t config = 0;
  DtsGetRegConfig(m_hDevice, &config);
  m_dwConfigWord = config;
  return S_OK;
}

HRESULT CHDDecSession::StartDecoding() {
  m_dwPaused = 0;
  m_dwLastDeliveredTag = 0;
  m_dwEosRepeat = 0;
  m_bDrainRepeat = 0;
  if (DtsStartDecoder(m_hDevice) != 0) return E_FAIL;
  if (DtsStartCapture(m_hDevice) != 0) return E_FAIL;
  SetRunning(true);
  return S_OK;
}

HRESULT CHDDecSession::StopDecoding() {
  SetRunning(false);
  const DtsStatus stop = DtsStopDecoder(m_hDevice);
  // Closed even when the stop failed; either failure gives E_FAIL.
  const DtsStatus close = DtsCloseDecoder(m_hDevice);
  return stop != 0 || close != 0 ? E_FAIL : S_OK;
}
