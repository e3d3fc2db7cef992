// DecoderPageModel: what the decoder's property page shows and changes, without its window.
//
// The page's dialog glue (page.cc, Windows) asks the model for the texts of a status snapshot
// and for each setting's value, hands it the user's edits, and calls Apply; the model reads and
// writes the filter's registry key through the platform's registry API. One thread (the
// page's) uses a model.
//
// Settings take effect as the filter reads them: the output-format restrictions at the next
// connection of the video pin, the others in filters made from then on.
#ifndef KRVN_FILTER_PROPERTYPAGE_PAGE_MODEL_H_
#define KRVN_FILTER_PROPERTYPAGE_PAGE_MODEL_H_

#include <optional>
#include <string>
#include <vector>

#include "filter/core/status.h"
#include "platform/windows.h"

namespace krvn::page {

enum class SettingKind {
  kFlag,          // a check box: non-zero is on
  kMilliseconds,  // an edit box: a decimal count, 0 standing for the filter's default
  kInterlace,     // a list: absent (the stream decides), 0 (progressive), non-zero (interlaced)
};

struct SettingSpec {
  const wchar_t* name;  // the registry value
  SettingKind kind;
  DWORD fallback;  // what the filter uses when the value is absent
  int control;     // the page's control
};

// The page's settings, in the page's order.
const std::vector<SettingSpec>& Settings();

// The choices of the "Interlaced" list, in its order.
inline constexpr const wchar_t* kInterlaceChoices[] = {L"From the stream", L"Progressive",
                                                       L"Interlaced"};

struct StatusText {
  int control;
  std::wstring text;
};

// The texts of a snapshot, one for each value control of the page.
std::vector<StatusText> StatusTexts(const KrvnDecoderStatus& status);

class DecoderPageModel {
 public:
  // Reads every setting's current value from the filter's key; edits are dropped.
  void Load();

  // The value shown: the edit when there is one, else the stored value (nullopt: absent).
  std::optional<DWORD> Value(size_t setting) const;
  bool Checked(size_t setting) const;       // kFlag
  std::wstring Text(size_t setting) const;  // kMilliseconds
  int Choice(size_t setting) const;         // kInterlace: an index of kInterlaceChoices

  void SetChecked(size_t setting, bool on);
  // false, and no change, for text that is not a decimal count of milliseconds.
  bool SetText(size_t setting, const std::wstring& text);
  void SetChoice(size_t setting, int choice);

  bool IsDirty() const;
  // Writes every changed setting to the filter's key. On failure the edits stay (the page
  // stays dirty) and the platform's error comes back as an HRESULT.
  HRESULT Apply();

 private:
  void Edit(size_t setting, std::optional<DWORD> value);

  struct Entry {
    std::optional<DWORD> stored;
    std::optional<std::optional<DWORD>> edited;  // set while the user's value differs
  };
  std::vector<Entry> entries_ = std::vector<Entry>(Settings().size());
};

}  // namespace krvn::page

#endif  // KRVN_FILTER_PROPERTYPAGE_PAGE_MODEL_H_
