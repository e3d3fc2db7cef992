/*
 * Turns decoder status into display texts and keeps the page's setting edits apart from the values
 * in the registry. Load fills each entry's stored value, the setters pass through Edit, which
 * keeps an edit only if it changes what the filter would take, and Apply writes the edits and
 * turns them into stored values. The settings table is the shared key: its index names a setting
 * in every model call and its size fixes the number of entries. Absence is a value in its own
 * right here, so an edit can also mean removing a registry value.
 */
#include "filter/propertypage/page_model.h"

#include <cwchar>
#include <cwctype>

#include "filter/core/filter.h"
#include "filter/propertypage/resource.h"

namespace krvn::page {
namespace {

const wchar_t kNotConnected[] = L"Not connected";
const wchar_t kNotAvailable[] = L"Not available";

std::wstring OrNotAvailable(const WCHAR* text) {
  return text[0] != 0 ? std::wstring(text) : std::wstring(kNotAvailable);
}

// Every number not listed, kCodecNone included, reads as not connected.
std::wstring CodecText(DWORD codec) {
  switch (codec) {
    case kCodecH264:
      return L"H.264";
    case kCodecMpeg2:
      return L"MPEG-2";
    case kCodecMpeg1:
      return L"MPEG-1";
    case kCodecVC1:
      return L"VC-1";
    default:
      return kNotConnected;
  }
}

std::wstring SizeText(LONG width, LONG height) {
  if (width <= 0 || height <= 0) return kNotConnected;
  return std::to_wstring(width) + L" x " + std::to_wstring(height);
}

// Always three decimals: 30000/1001 reads "29.970 fps" and 25 reads "25.000 fps".
std::wstring RateText(double rate) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%.3f fps", rate);
  return text;
}

std::wstring FormatText(DWORD format) {
  // Indexed by the format number, so the order has to follow the numbering; 4 and above are
  // unknown.
  static const wchar_t* const kNames[] = {L"NV12", L"YV12", L"YUY2", L"UYVY"};
  return format < 4 ? kNames[format] : L"Unknown";
}

std::wstring SamplesText(const KrvnDecoderStatus& s) {
  // One field per sample wins if both flags are set.
  if (s.bOneFieldPerSample) return L"One field per sample";
  if (s.bFieldWeave) return L"Woven frames";
  return L"Whole frames";
}

// The value as the filter takes it, for comparing an edit with what is stored.
std::optional<DWORD> Effective(const SettingSpec& spec, std::optional<DWORD> value) {
  // A flag comes down to 0 or 1, so a stored 5 equals 1 and an absent value equals its fallback. A
  // time-out of 0 and an absent one are both 15000. For the interlace list, absent stays absent,
  // as a third state beside 0 and 1.
  switch (spec.kind) {
    case SettingKind::kFlag:
      return value.value_or(spec.fallback) != 0 ? 1 : 0;
    case SettingKind::kMilliseconds:
      return value && *value != 0 ? *value : spec.fallback;
    case SettingKind::kInterlace:
      if (!value) return std::nullopt;
      return *value != 0 ? 1 : 0;
  }
  return value;
}

}  // namespace

// Built on the first call and never changed, so indexes and references into it stay good for the
// life of the program.
const std::vector<SettingSpec>& Settings() {
  static const std::vector<SettingSpec> kSettings = {
      {L"YV12Only", SettingKind::kFlag, 0, IDC_SET_YV12ONLY},
      {L"YUY2Only", SettingKind::kFlag, 0, IDC_SET_YUY2ONLY},
      {L"UYVYOnly", SettingKind::kFlag, 0, IDC_SET_UYVYONLY},
      {L"ProcOutTimeOut", SettingKind::kMilliseconds, 15000, IDC_SET_TIMEOUT},
      {L"UseInputFrameRate", SettingKind::kFlag, 1, IDC_SET_USERATE},
      {L"Interlaced", SettingKind::kInterlace, 0, IDC_SET_INTERLACED},
      {L"DeliverCCData", SettingKind::kFlag, 1, IDC_SET_CAPTIONS},
      {L"FilterDebug", SettingKind::kFlag, 0, IDC_SET_DEBUG},
  };
  return kSettings;
}

std::vector<StatusText> StatusTexts(const KrvnDecoderStatus& s) {
  // The codec decides whether the input texts mean anything: without one, a rate of 0 would
  // otherwise show as "0.000 fps". The counters are shown either way.
  const bool input = s.dwCodec != kCodecNone;
  return {
      {IDC_BOARD_NAME, OrNotAvailable(s.szBoardName)},
      {IDC_BOARD_TYPE, OrNotAvailable(s.szHardwareType)},
      {IDC_BOARD_FIRMWARE, OrNotAvailable(s.szFirmwareVersion)},
      {IDC_BOARD_DRIVER, OrNotAvailable(s.szDriverVersion)},
      {IDC_INPUT_CODEC, CodecText(s.dwCodec)},
      {IDC_INPUT_SIZE, input ? SizeText(s.lWidth, s.lHeight) : kNotConnected},
      {IDC_INPUT_RATE, input ? RateText(s.dFrameRate) : kNotConnected},
      {IDC_INPUT_SCAN, !input                ? kNotConnected
                       : s.bInterlacedStream ? L"Interlaced"
                                             : L"Progressive"},
      {IDC_OUTPUT_FORMAT, s.bOutputConnected ? FormatText(s.dwOutputFormat) : kNotConnected},
      {IDC_OUTPUT_SIZE,
       s.bOutputConnected ? SizeText(s.lOutputWidth, s.lOutputHeight) : kNotConnected},
      {IDC_OUTPUT_SAMPLES, s.bOutputConnected ? SamplesText(s) : kNotConnected},
      {IDC_COUNT_DELIVERED, std::to_wstring(s.dwPicturesDelivered)},
      {IDC_COUNT_REPEATS, std::to_wstring(s.dwRepeatsDropped)},
      {IDC_COUNT_STALE, std::to_wstring(s.dwStaleDropped)},
      {IDC_COUNT_SKIPS, std::to_wstring(s.dwLateSkips)},
      {IDC_COUNT_CAPTIONS, std::to_wstring(s.dwCaptionSamples)},
  };
}

void DecoderPageModel::Load() {
  const auto& specs = Settings();
  for (size_t i = 0; i < specs.size(); ++i) {
    DWORD value = 0;
    // Any failure to read counts as absent, not only a missing value.
    entries_[i].stored = ReadFilterSetting(specs[i].name, &value) == ERROR_SUCCESS
                             ? std::optional<DWORD>(value)
                             : std::nullopt;
    entries_[i].edited.reset();
  }
}

std::optional<DWORD> DecoderPageModel::Value(size_t setting) const {
  const Entry& e = entries_.at(setting);
  // The outer optional says whether there is an edit, the inner one what it is. An edit to
  // "absent" therefore hides a stored 1 instead of falling back to it.
  return e.edited ? *e.edited : e.stored;
}

bool DecoderPageModel::Checked(size_t setting) const {
  return Effective(Settings().at(setting), Value(setting)).value_or(0) != 0;
}

std::wstring DecoderPageModel::Text(size_t setting) const {
  // The dereference needs a kind for which Effective always has a value; an absent interlace
  // setting would have none.
  return std::to_wstring(*Effective(Settings().at(setting), Value(setting)));
}

int DecoderPageModel::Choice(size_t setting) const {
  const std::optional<DWORD> value = Effective(Settings().at(setting), Value(setting));
  // Absent is 0, progressive is 1 and interlaced is 2, the order of kInterlaceChoices.
  return !value ? 0 : *value != 0 ? 2 : 1;
}

void DecoderPageModel::SetChecked(size_t setting, bool on) { Edit(setting, on ? 1 : 0); }

bool DecoderPageModel::SetText(size_t setting, const std::wstring& text) {
  // Ten digits at most keep the sum below 10000000000, far inside 64 bits, so the range test after
  // the loop sees the true value. Leading zeros count: "0000000250" is accepted as 250, one more
  // zero is refused.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (wchar_t c : text) {
    if (!std::iswdigit(static_cast<wint_t>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value > 0xFFFFFFFFull) return false;
  Edit(setting, static_cast<DWORD>(value));
  return true;
}

void DecoderPageModel::SetChoice(size_t setting, int choice) {
  if (choice < 0 || choice > 2) return;
  // The reverse of Choice: 0 asks for the registry value to be removed, 1 stores 0 and 2 stores 1.
  Edit(setting, choice == 0 ? std::nullopt : std::optional<DWORD>(choice == 2 ? 1 : 0));
}

void DecoderPageModel::Edit(size_t setting, std::optional<DWORD> value) {
  const SettingSpec& spec = Settings().at(setting);
  Entry& e = entries_.at(setting);
  // Back to what the filter already takes: nothing to write.
  if (Effective(spec, value) == Effective(spec, e.stored)) {
    e.edited.reset();
  } else {
    // An empty value still sets the outer optional here, which makes it a pending removal;
    // assigning std::nullopt directly would drop the edit.
    e.edited = value;
  }
}

bool DecoderPageModel::IsDirty() const {
  for (const Entry& e : entries_)
    if (e.edited) return true;
  return false;
}

HRESULT DecoderPageModel::Apply() {
  if (!IsDirty()) return S_OK;
  HKEY key = nullptr;
  // Creates the key when it is missing. KEY_SET_VALUE covers both the writes and the deletions
  // below.
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilterSettingsKey, 0, nullptr, 0,
                                KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  const auto& specs = Settings();
  // Stops at the first error. Settings written before it are already marked as stored, so another
  // Apply tries only the rest.
  for (size_t i = 0; i < specs.size() && status == ERROR_SUCCESS; ++i) {
    Entry& e = entries_[i];
    if (!e.edited) continue;
    if (*e.edited) {
      const DWORD value = **e.edited;
      status = RegSetValueExW(key, specs[i].name, 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&value), sizeof(value));
    } else {
      status = RegDeleteValueW(key, specs[i].name);
      // A value that is already gone is the wanted result, not an error.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS) {
      // Copied before the reset, which destroys the edit it is read from.
      e.stored = *e.edited;
      e.edited.reset();
    }
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

}  // namespace krvn::page
