// Pieces of the graph run time shared between its sources.
#ifndef KRVN_PLATFORM_DSHOW_RUNTIME_INTERNAL_H_
#define KRVN_PLATFORM_DSHOW_RUNTIME_INTERNAL_H_

#include <vector>

#include "platform/dshow/runtime/runtime.h"

namespace krvn::dshow {

// Registered filters of the legacy category that match, highest merit first (registry order
// among equal merits). Types are major/minor pairs; GUID_NULL matches anything unless exact.
void MatchFilters(BOOL exact, DWORD minimumMerit, BOOL inputNeeded, DWORD inputTypeCount,
                  const GUID* inputTypes, BOOL render, BOOL outputNeeded, DWORD outputTypeCount,
                  const GUID* outputTypes, std::vector<RegisteredFilter>* matches);

// Creation functions of the run time's classes.
CUnknown* WINAPI CreateFilterGraph(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* WINAPI CreateFilterMapper(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* WINAPI CreateSystemClock(LPUNKNOWN pUnk, HRESULT* phr);
CUnknown* WINAPI CreateSeekingPassThru(LPUNKNOWN pUnk, HRESULT* phr);

}  // namespace krvn::dshow

#endif  // KRVN_PLATFORM_DSHOW_RUNTIME_INTERNAL_H_
