/*
 * Ties a decoder session, an input pin, a picture pin, a caption pin and an output thread into one
 * DirectShow filter, and carries it through its stopped, paused and running states. The
 * constructor reads the registry settings, opens the device and starts the thread last. Pause from
 * the stopped state sets up the decoder and releases the thread through the run event; Stop takes
 * this back, and the destructor waits for the thread before it frees what the thread may use. The
 * filter lock guards state changes, while picture identities and caption bytes have locks of their
 * own.
 */
#include "filter/core/filter.h"

#include <stdarg.h>

#include <algorithm>
#include <cstring>

#include "filter/core/session.h"
#include "filter/input/input_pin.h"
#include "filter/output/caption_pin.h"
#include "filter/output/output_pin.h"

namespace {

// A value that reads as a flag: present and non-zero.
bool ReadFlag(LPCWSTR name, BYTE* flag) {
  // The result says whether the setting exists, not whether it is on. When it is missing, *flag
  // keeps its value, so the caller's default holds.
  DWORD value = 0;
  if (ReadFilterSetting(name, &value) != ERROR_SUCCESS) return false;
  *flag = value != 0 ? 1 : 0;
  return true;
}

}  // namespace

LONG ReadFilterSetting(LPCWSTR name, DWORD* value) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilterSettingsKey, 0, KEY_QUERY_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  DWORD type = 0;
  DWORD size = sizeof(DWORD);
  // Starts at zero so that a value shorter than four bytes leaves the remaining bytes zero. A
  // longer one makes the query fail, and *value is then left alone.
  DWORD data = 0;
  status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  // Any value type is accepted, as long as it fits in the 4-byte buffer.
  if (status == ERROR_SUCCESS) *value = data;
  return status;
}

FilterSettings FilterSettings::Read() {
  FilterSettings settings;
  ReadFlag(L"FilterDebug", &settings.m_bFilterDebug);
  // One setting drives two fields: non-zero forces interlaced, zero forces progressive, and a
  // missing value changes neither.
  BYTE interlaced = 0;
  if (ReadFlag(L"Interlaced", &interlaced)) {
    settings.m_bForcedInterlaced = interlaced;
    settings.m_bForcedProgressive = interlaced ? 0 : 1;
  }
  // A stored 0 means 15000 here, while a missing value keeps the field's default.
  DWORD timeout = 0;
  if (ReadFilterSetting(L"ProcOutTimeOut", &timeout) == ERROR_SUCCESS)
    settings.m_dwProcOutTimeOut = timeout != 0 ? timeout : 15000;
  ReadFlag(L"UseInputFrameRate", &settings.m_bUseInputFrameRate);
  ReadFlag(L"DeliverCCData", &settings.m_bDeliverCCData);
  return settings;
}

// A constructor that fails still yields an object, with E_FAIL in *result, so a non-null return
// alone does not mean success.
CUnknown* WINAPI CHDDecFilter::CreateInstance(LPUNKNOWN outer, HRESULT* result) {
  auto* filter = new (std::nothrow) CHDDecFilter(outer, result);
  if (filter == nullptr && result != nullptr) *result = E_OUTOFMEMORY;
  return filter;
}

CHDDecFilter::CHDDecFilter(LPUNKNOWN outer, HRESULT* result)
    : CBaseFilter(NAME("KRVN HD DECODER"), outer, &m_csFilter, CLSID_KrvnHDDecoder),
      m_settings(FilterSettings::Read()) {
  auto fail = [result] {
    if (result) *result = E_FAIL;
  };
  // The run event is manual-reset and starts unset, so it stays set until Stop resets it. The idle
  // event starts set, so that a Stop before the thread's first round does not wait for it.
  m_thread.m_hRunEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_thread.m_hExitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_thread.m_hThreadIdle = CreateEventW(nullptr, TRUE, TRUE, nullptr);

  HRESULT hr = S_OK;
  // The session comes before the input pin, which takes it as an argument.
  m_pSession = new (std::nothrow) CHDDecSession(this);
  if (m_pSession == nullptr) {
    fail();
    return;
  }
  m_pInputPin = new (std::nothrow) CHDDecInputPin(this, m_pSession, &hr);
  if (m_pInputPin == nullptr || FAILED(hr)) {
    fail();
    return;
  }
  m_pCCPin = new (std::nothrow) CHDdecCCOutputPin(this, &hr);
  if (m_pCCPin == nullptr || FAILED(hr)) {
    fail();
    return;
  }
  m_pOutputPin = new (std::nothrow) CHDdecOutputPin(this, &hr);
  if (m_pOutputPin == nullptr || FAILED(hr)) {
    fail();
    return;
  }

  if (FAILED(m_pSession->OpenHardware()) || m_pSession->m_hDevice == 0) {
    fail();
    return;
  }

  ResetEvent(m_thread.m_hRunEvent);
  ResetEvent(m_thread.m_hExitEvent);
  m_dwVideoAlgorithm = 0;
  // The identities get their start values before the thread exists, so it cannot read them unset.
  PictureInfo identity = {};
  ResetPictureIdentity(identity);
  SetLastDelivered(identity);
  SetDrainReference(identity);

  m_thread.m_hOutputThread =
      CreateThread(nullptr, 0, OutputThreadProc, this, 0, &m_thread.m_dwOutputThreadId);
  if (m_thread.m_hOutputThread == nullptr) {
    fail();
    return;
  }
}

CHDDecFilter::~CHDDecFilter() {
  SetEvent(m_thread.m_hExitEvent);
  if (m_thread.m_hOutputThread != nullptr) {
    // The thread may still be inside a picture retrieval if the filter was released without
    // being stopped: clearing the running flag makes it leave its loop once the library call
    // returns (within "ProcOutTimeOut"), and the filter's memory must outlive it.
    if (m_pSession) m_pSession->SetRunning(false);
    if (WaitForSingleObject(m_thread.m_hOutputThread, 5000) != WAIT_OBJECT_0)
      WaitForSingleObject(m_thread.m_hOutputThread, INFINITE);
    CloseHandle(m_thread.m_hOutputThread);
  }
  // The device is closed only after the thread has ended, and before the session that holds its
  // handle is deleted.
  if (m_pSession != nullptr && m_pSession->m_hDevice != 0) {
    if (DtsDeviceClose(m_pSession->m_hDevice) == 0) m_pSession->m_hDevice = 0;
  }
  delete m_pSession;
  delete m_pInputPin;
  delete m_pCCPin;
  delete m_pOutputPin;
  if (m_thread.m_hExitEvent) CloseHandle(m_thread.m_hExitEvent);
  if (m_thread.m_hRunEvent) CloseHandle(m_thread.m_hRunEvent);
  if (m_thread.m_hThreadIdle) CloseHandle(m_thread.m_hThreadIdle);
}

int CHDDecFilter::GetPinCount() { return 3; }

// The indexes must stay in step with GetPinCount. As the base classes expect, the pin is returned
// without an added reference.
CBasePin* CHDDecFilter::GetPin(int n) {
  switch (n) {
    case 0:
      return m_pInputPin;
    case 1:
      return m_pOutputPin;
    case 2:
      return m_pCCPin;
    default:
      return nullptr;
  }
}

STDMETHODIMP CHDDecFilter::Pause() {
  // The base class was given this same lock and takes it again in its own Pause; the critical
  // section allows that on one thread.
  CAutoLock lock(&m_csFilter);
  if (m_State == State_Running) {
    if (m_pSession->IsRunning()) {
      m_pSession->m_dwPaused = 1;
      DtsPauseDecoder(m_pSession->m_hDevice);
    }
    m_control.FreshStartOver();
    return CBaseFilter::Pause();
  }
  if (m_State == State_Paused) return S_OK;

  // From Stopped: a fresh stream.
  ResetStreamState(StreamEvent::kPauseFromStopped);

  // The order matters: open, set parameters, start, and only then change the filter state. An
  // early return leaves the filter stopped and the run event unset, so the output thread is not
  // released onto a decoder that failed to start.
  const DtsDeviceHandle device = m_pSession->m_hDevice;
  if (DtsOpenDecoder(device, 0) != 0) return E_FAIL;
  if (DtsSetVideoParams(device, m_dwVideoAlgorithm, 0, 0, 1, 0) != 0) return E_FAIL;
  if (HRESULT hr = m_pSession->StartDecoding(); FAILED(hr)) return hr;
  const HRESULT hr = CBaseFilter::Pause();
  SetEvent(m_thread.m_hRunEvent);
  EmptyCaptionAccumulator();
  return hr;
}

STDMETHODIMP CHDDecFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(&m_csFilter);
  // Resumes only a device that was paused while running. On a fresh start the decoder has just
  // been started by Pause, so there is nothing to resume. When Run is called on a stopped filter,
  // the base class calls Pause first.
  if (m_State == State_Paused && !m_control.FreshStart() && m_pSession->IsRunning()) {
    m_pSession->m_dwPaused = 0;
    DtsResumeDecoder(m_pSession->m_hDevice);
  }
  return CBaseFilter::Run(tStart);
}

STDMETHODIMP CHDDecFilter::Stop() {
  const HRESULT hr = CBaseFilter::Stop();
  // Carries the outcome out of the locked block, because the wait for the idle event has to run
  // without the filter lock: the thread may need that lock to finish its round.
  bool stopped = false;
  {
    CAutoLock lock(&m_csFilter);
    if (m_pInputPin->IsConnected() && m_pOutputPin->IsConnected()) {
      // Clearing the running flag first lets a Receive that retries a busy device or waits
      // for a drain leave its loop, so that the receive lock can be taken.
      m_pSession->SetRunning(false);
      // The receive lock is taken while the filter lock is held; code that needs both must keep
      // this order or risk a deadlock.
      CAutoLock receive(&m_csReceive);
      // Reset before decoding stops, so that the thread is not released into another round. The
      // wait below is bounded to five seconds and its result is ignored, so the flush follows
      // either way.
      ResetEvent(m_thread.m_hRunEvent);
      m_pSession->StopDecoding();
      WaitForSingleObject(m_pSession->m_hOutsideLibEvent, 5000);
      DtsFlushRxCapture(m_pSession->m_hDevice, 0);
      EmptyCaptionAccumulator();
      stopped = true;
    }
  }
  // The output thread may still be finishing a round (a format change waits for the filter
  // lock): once it is idle, the graph may disconnect the pins.
  if (stopped) WaitForSingleObject(m_thread.m_hThreadIdle, 5000);
  return hr;
}

REFERENCE_TIME CHDDecFilter::CurrentStreamTime() {
  CRefTime now;
  // 0 also stands for no clock or a failed query, so a caller cannot tell these from the start of
  // the stream.
  if (m_pClock == nullptr || FAILED(StreamTime(now))) return 0;
  return now.GetUnits();
}

REFERENCE_TIME CHDDecFilter::PictureDuration() const {
  // The rate is read once, so the test and the division see the same value. The result is in 100
  // ns units: 25 gives 400000, doubled to 800000 when an interlaced stream goes out interlaced.
  // The fraction is cut before doubling, so 59.94 gives 166833 and then 333666.
  const double rate = m_dFrameRate;
  REFERENCE_TIME d = rate > 0.0 ? static_cast<REFERENCE_TIME>(1e7 / rate) : 0;
  if (m_format.InterlacedOutput() && m_format.InterlacedStream()) d *= 2;
  return d;
}

// Returns a copy made under the lock, so a reader does not see a half-written record. The lock
// covers one call; a get followed by a set is not a single step.
PictureInfo PictureIdentities::LastDelivered() {
  krvn::LockGuard lock(m_pictureLock);
  return m_LastDelivered;
}

void PictureIdentities::SetLastDelivered(const PictureInfo& info) {
  krvn::LockGuard lock(m_pictureLock);
  m_LastDelivered = info;
}

PictureInfo PictureIdentities::DrainReference() {
  krvn::LockGuard lock(m_pictureLock);
  return m_DrainReference;
}

void PictureIdentities::SetDrainReference(const PictureInfo& info) {
  krvn::LockGuard lock(m_pictureLock);
  m_DrainReference = info;
}

// Only these two fields change; the rest of the picture information is kept.
void CHDDecFilter::ResetPictureIdentity(PictureInfo& info) {
  info.picture_number = 0;
  info.picture_tag = 0xFFFFFFFFu;
}

ULONG CaptionAccumulator::Add(const BYTE* bytes, ULONG count, BYTE (&packet)[kCaptionPacketBytes],
                              bool* full) {
  krvn::LockGuard lock(m_captionLock);
  // Takes no more than fits and returns that count, so the caller passes the rest again. With room
  // for 10 bytes and 25 given, it takes 10 and sets *full; 15 remain for the next call.
  const ULONG take = std::min<ULONG>(kCaptionPacketBytes - m_dwCaptionFill, count);
  memcpy(m_CaptionAccum + m_dwCaptionFill, bytes, take);
  m_dwCaptionFill += take;
  *full = m_dwCaptionFill == kCaptionPacketBytes;
  // `packet` is written only when full. Resetting the fill under the same lock means the next call
  // finds room again.
  if (*full) {
    memcpy(packet, m_CaptionAccum, sizeof(packet));
    m_dwCaptionFill = 0;
  }
  return take;
}

void CaptionAccumulator::Empty() {
  krvn::LockGuard lock(m_captionLock);
  memset(m_CaptionAccum, 0, sizeof(m_CaptionAccum));
  m_dwCaptionFill = 0;
}

DWORD CaptionAccumulator::Fill() {
  krvn::LockGuard lock(m_captionLock);
  return m_dwCaptionFill;
}

void CHDDecFilter::Trace(LPCWSTR format, ...) const {
  if (!m_settings.m_bFilterDebug) return;
  // wvsprintfW writes at most 1024 characters, which is the size of this buffer, and it has no
  // floating-point formats.
  WCHAR text[1024];
  va_list args;
  va_start(args, format);
  wvsprintfW(text, format, args);
  va_end(args);
  OutputDebugStringW(text);
}

void CHDDecFilter::ResetStreamState(StreamEvent event) {
  m_time.ResetFor(event);
  m_trick.ResetFor(event);
  m_control.ResetFor(event);
  // Only a start from the stopped state forgets the last delivered picture; other events keep its
  // number and tag. The drain reference is not touched here.
  if (event == StreamEvent::kPauseFromStopped) {
    PictureInfo last = LastDelivered();
    ResetPictureIdentity(last);
    SetLastDelivered(last);
  }
}
