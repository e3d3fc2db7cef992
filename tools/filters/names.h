// Words for result codes and names for the identifiers the tools print.
#ifndef KRVN_TOOLS_FILTERS_NAMES_H_
#define KRVN_TOOLS_FILTERS_NAMES_H_

#include <string>

#include "platform/dshow.h"

namespace krvn::tools {

// "0x80004005 (E_FAIL: unspecified failure)".
std::string DescribeResult(HRESULT hr);
// "{73646976-0000-0010-8000-00AA00389B71}".
std::string GuidText(const GUID& guid);
// "MEDIATYPE_Video" for a known identifier, else its text form.
std::string GuidName(const GUID& guid);
std::string Narrow(const std::wstring& text);
std::wstring Widen(const std::string& text);

}  // namespace krvn::tools

#endif  // KRVN_TOOLS_FILTERS_NAMES_H_
