/*
 * Turns result codes and GUIDs into printable text, and strings from wide to narrow and back. A
 * result code is looked up in the table of full results first, then, if it wraps a system error,
 * in the table of those errors, and failing both is split into its numeric parts. A GUID goes
 * through a name table of its own and falls back to its text form. An unknown value therefore
 * still yields text that identifies it. The tables are constant and the functions share no
 * changing state, so they can be called in any order.
 */
#include "tools/filters/names.h"

#include <cstdio>

#include "filter/core/guids.h"

namespace krvn::tools {

namespace {

// One row for a complete HRESULT, compared in all its bits. A row whose name is just the code's
// own hex text marks a result without a symbolic name, and DescribeResult then prints the meaning
// alone.
struct KnownResult {
  HRESULT code;
  const char* name;
  const char* meaning;
};

// The # operator takes the argument as it is written, before macro expansion, so E_FAIL gives the
// text "E_FAIL" and not its number. The macro fills the rows of both tables, so both structs must
// keep their fields in the order code, name, meaning.
#define KRVN_RESULT(code, meaning) \
  { code, #code, meaning }

// Every result the platform's calls, the filter and the tools' own filters can give the tools.
const KnownResult kKnownResults[] = {
    KRVN_RESULT(S_OK, "success"),
    KRVN_RESULT(S_FALSE, "success, with nothing done"),
    KRVN_RESULT(E_FAIL, "unspecified failure"),
    KRVN_RESULT(E_ABORT, "the operation was aborted"),
    KRVN_RESULT(E_OUTOFMEMORY, "out of memory"),
    KRVN_RESULT(E_INVALIDARG, "invalid argument"),
    KRVN_RESULT(E_NOTIMPL, "not implemented"),
    KRVN_RESULT(E_NOINTERFACE, "interface not supported"),
    KRVN_RESULT(E_POINTER, "invalid pointer"),
    KRVN_RESULT(E_HANDLE, "invalid handle"),
    KRVN_RESULT(E_UNEXPECTED, "unexpected failure"),
    KRVN_RESULT(E_ACCESSDENIED, "access denied"),
    KRVN_RESULT(CO_E_NOTINITIALIZED, "COM is not initialised on this thread"),
    KRVN_RESULT(CO_E_ALREADYINITIALIZED, "COM is initialised already"),
    KRVN_RESULT(CO_E_CLASSSTRING, "the class identifier text is not valid"),
    KRVN_RESULT(CO_E_IIDSTRING, "the interface identifier text is not valid"),
    KRVN_RESULT(CO_E_DLLNOTFOUND, "the registered server library cannot be found"),
    KRVN_RESULT(CO_E_ERRORINDLL, "the registered server library cannot be loaded"),
    KRVN_RESULT(REGDB_E_CLASSNOTREG, "class not registered"),
    KRVN_RESULT(REGDB_E_IIDNOTREG, "interface not registered"),
    KRVN_RESULT(REGDB_E_READREGDB, "the registry could not be read"),
    KRVN_RESULT(CLASS_E_CLASSNOTAVAILABLE, "class not available"),
    KRVN_RESULT(CLASS_E_NOAGGREGATION, "the class cannot be aggregated"),
    KRVN_RESULT(VFW_S_NO_MORE_ITEMS, "the end of the list was reached"),
    KRVN_RESULT(VFW_S_PARTIAL_RENDER, "only some of the streams were rendered"),
    KRVN_RESULT(VFW_S_DUPLICATE_NAME,
                "a filter of that name was in the graph: the name was changed"),
    KRVN_RESULT(VFW_S_STATE_INTERMEDIATE, "the filter is still changing state"),
    KRVN_RESULT(VFW_S_NO_STOP_TIME, "the sample has a start time but no stop time"),
    KRVN_RESULT(VFW_E_INVALIDMEDIATYPE, "invalid media type"),
    KRVN_RESULT(VFW_E_INVALIDSUBTYPE, "invalid media subtype"),
    KRVN_RESULT(VFW_E_NEED_OWNER, "the object has no owner"),
    KRVN_RESULT(VFW_E_ENUM_OUT_OF_SYNC, "the list changed while it was read"),
    KRVN_RESULT(VFW_E_ALREADY_CONNECTED, "the pin is connected already"),
    KRVN_RESULT(VFW_E_FILTER_ACTIVE, "the filter is running or paused"),
    KRVN_RESULT(VFW_E_NO_TYPES, "the pin offers no media type"),
    KRVN_RESULT(VFW_E_NO_ACCEPTABLE_TYPES, "no media type both pins accept"),
    KRVN_RESULT(VFW_E_INVALID_DIRECTION, "the two pins have the same direction"),
    KRVN_RESULT(VFW_E_NOT_CONNECTED, "pin not connected"),
    KRVN_RESULT(VFW_E_NO_ALLOCATOR, "no sample allocator is available"),
    KRVN_RESULT(VFW_E_RUNTIME_ERROR, "a run-time error occurred"),
    KRVN_RESULT(VFW_E_BUFFER_NOTSET, "the allocator's buffers are not set"),
    KRVN_RESULT(VFW_E_BUFFER_OVERFLOW,
                "a sample is larger than the buffers of the allocator (a damaged or unusual "
                "stream)"),
    KRVN_RESULT(VFW_E_BADALIGN, "invalid buffer alignment"),
    KRVN_RESULT(VFW_E_ALREADY_COMMITTED, "the allocator is committed already"),
    KRVN_RESULT(VFW_E_BUFFERS_OUTSTANDING, "samples of the allocator are still in use"),
    KRVN_RESULT(VFW_E_NOT_COMMITTED, "the allocator is not committed (the graph is stopping)"),
    KRVN_RESULT(VFW_E_SIZENOTSET, "the allocator's buffer size is not set"),
    KRVN_RESULT(VFW_E_NO_CLOCK, "no reference clock"),
    KRVN_RESULT(VFW_E_NO_SINK, "no event sink"),
    KRVN_RESULT(VFW_E_NO_INTERFACE, "an interface the graph needs is missing"),
    KRVN_RESULT(VFW_E_NOT_FOUND, "not found"),
    KRVN_RESULT(VFW_E_CANNOT_CONNECT, "no combination of filters connects the pins"),
    KRVN_RESULT(VFW_E_CANNOT_RENDER, "no combination of filters renders the stream"),
    KRVN_RESULT(VFW_E_CHANGING_FORMAT, "the format cannot be changed now"),
    KRVN_RESULT(VFW_E_NOT_STOPPED, "the filter is not stopped"),
    KRVN_RESULT(VFW_E_NOT_PAUSED, "the filter is not paused"),
    KRVN_RESULT(VFW_E_NOT_RUNNING, "the filter is not running"),
    KRVN_RESULT(VFW_E_WRONG_STATE, "the filter is in the wrong state for this"),
    KRVN_RESULT(VFW_E_START_TIME_AFTER_END, "the start time is after the end time"),
    KRVN_RESULT(VFW_E_INVALID_RECT, "invalid rectangle"),
    KRVN_RESULT(VFW_E_TYPE_NOT_ACCEPTED, "media type not accepted"),
    KRVN_RESULT(VFW_E_SAMPLE_REJECTED, "the sample was refused"),
    KRVN_RESULT(VFW_E_TIMEOUT, "the wait timed out"),
    KRVN_RESULT(VFW_E_SAMPLE_TIME_NOT_SET, "the sample has no time stamp"),
    KRVN_RESULT(VFW_E_MEDIA_TIME_NOT_SET, "the sample has no media time"),
    KRVN_RESULT(VFW_E_NOT_IN_GRAPH, "the filter is not in a graph"),
    {static_cast<HRESULT>(0x80092002), "0x80092002", "fatal decoder failure"},
};

// One row for a system error, by its plain number and not as an HRESULT. Lookups compare it with
// the low 16 bits of a result, so a code above 0xFFFF would never match here.
struct KnownError {
  DWORD code;
  const char* name;
  const char* meaning;
};

// The system errors that the platform's calls give as HRESULT_FROM_WIN32.
const KnownError kKnownErrors[] = {
    KRVN_RESULT(ERROR_INVALID_FUNCTION, "invalid function"),
    KRVN_RESULT(ERROR_FILE_NOT_FOUND, "the file or registry key was not found"),
    KRVN_RESULT(ERROR_PATH_NOT_FOUND, "the path was not found"),
    KRVN_RESULT(ERROR_BAD_FORMAT, "the library is not one this system can load"),
    KRVN_RESULT(ERROR_INVALID_DATA, "invalid data"),
    KRVN_RESULT(ERROR_NOT_READY, "the device is not ready"),
    KRVN_RESULT(ERROR_WRITE_FAULT, "the file could not be written"),
    KRVN_RESULT(ERROR_READ_FAULT, "the file could not be read"),
    KRVN_RESULT(ERROR_SHARING_VIOLATION, "the file is in use by another program"),
    KRVN_RESULT(ERROR_HANDLE_EOF, "the end of the file was reached"),
    KRVN_RESULT(ERROR_NOT_SUPPORTED, "not supported"),
    KRVN_RESULT(ERROR_FILE_EXISTS, "the file exists"),
    KRVN_RESULT(ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"),
    KRVN_RESULT(ERROR_INVALID_NAME, "the name is not valid"),
    KRVN_RESULT(ERROR_MOD_NOT_FOUND, "the library or one it needs was not found"),
    KRVN_RESULT(ERROR_PROC_NOT_FOUND, "the library lacks an entry point"),
    KRVN_RESULT(ERROR_DIR_NOT_EMPTY, "the directory is not empty"),
    KRVN_RESULT(ERROR_BUSY, "the resource is in use"),
    KRVN_RESULT(ERROR_ALREADY_EXISTS, "it exists already"),
    KRVN_RESULT(ERROR_MORE_DATA, "more data is available than fits"),
    KRVN_RESULT(ERROR_NO_MORE_ITEMS, "no more items"),
    KRVN_RESULT(ERROR_BADDB, "the registry is damaged"),
    KRVN_RESULT(ERROR_BADKEY, "the registry key is not valid"),
    KRVN_RESULT(ERROR_CANTOPEN, "the registry could not be opened"),
    KRVN_RESULT(ERROR_CANTREAD, "the registry could not be read"),
    KRVN_RESULT(ERROR_CANTWRITE, "the registry could not be written"),
    KRVN_RESULT(ERROR_KEY_DELETED, "the key was deleted by another program"),
    KRVN_RESULT(ERROR_DLL_INIT_FAILED, "the library failed to initialise"),
    KRVN_RESULT(ERROR_CANCELLED, "the operation was cancelled"),
    KRVN_RESULT(ERROR_TIMEOUT, "the wait timed out"),
};

#undef KRVN_RESULT

}  // namespace

// Goes from the most specific description to the least. The full table must come before the system
// errors: 0x80070005 also has the form of a wrapped system error, but is to read as
// E_ACCESSDENIED, not as system error 5.
std::string DescribeResult(HRESULT hr) {
  char text[16];
  // Always ten characters, "0x" and eight upper-case digits, so it fits with its terminator. The
  // cast gives %X the unsigned argument it expects.
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  for (const KnownResult& known : kKnownResults) {
    // The first matching row wins, so if two names had the same value the earlier row would be the
    // one printed.
    if (known.code != hr) continue;
    // Compares contents, not pointers. A nameless row must spell its name exactly as the format
    // above does, upper-case digits included, or the number would be printed twice: 0x80092002
    // gives "0x80092002 (fatal decoder failure)".
    if (std::string(known.name) == text) return std::string(text) + " (" + known.meaning + ")";
    return std::string(text) + " (" + known.name + ": " + known.meaning + ")";
  }
  // Unsigned, so that the masks and the shift below work on plain bits without a sign.
  const unsigned code = static_cast<unsigned>(hr);
  // The upper half 0x8007 is what HRESULT_FROM_WIN32 puts above an error number: the failure bit
  // and facility 7. The lower half is the error itself, so 0x8007001E holds 0x1E, or 30, which is
  // ERROR_READ_FAULT.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    const DWORD error = code & 0xFFFF;
    for (const KnownError& known : kKnownErrors) {
      if (known.code == error) {
        return std::string(text) + " (" + known.name + ": " + known.meaning + ")";
      }
    }
    // Printed in decimal, the way system errors are usually listed: 0x8007270F ends in 0x270F, so
    // it reads "system error 9999".
    return std::string(text) + " (system error " + std::to_string(error) + ")";
  }
  // A code of no list here still says what kind of code it is.
  char kind[64];
  // The mask keeps 13 facility bits and drops the severity bit with the two below it. For
  // 0x80AB1234 the shift gives 0x80AB and the mask 0xAB, so it reads facility 171, code 0x1234.
  // The longest result is 38 characters, well within the buffer.
  std::snprintf(kind, sizeof(kind), " (%s, facility %u, code 0x%04X)",
                FAILED(hr) ? "failure" : "success", (code >> 16) & 0x1FFF, code & 0xFFFF);
  // One side has to be a std::string, as two character arrays cannot be added.
  return text + std::string(kind);
}

// The first three fields are printed as numbers and the last eight bytes in memory order, with a
// dash after the second of them. That makes 32 digits, four dashes and two braces: 38 characters
// and the terminator, in a buffer of 40.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Tries the known identifiers in order and otherwise returns the text form, so the result is never
// empty. The names are for reading only: some are shortened, and GUID_NULL reads "any", so they
// cannot be turned back into identifiers by a general rule.
std::string GuidName(const GUID& guid) {
  struct Known {
    const GUID* guid;
    const char* name;
  };
  // Rows hold the addresses of the identifiers, not copies, and the table is set up once for all
  // calls.
  static const Known kKnown[] = {
      {&MEDIATYPE_Video, "MEDIATYPE_Video"},
      {&MEDIATYPE_AUXLine21Data, "MEDIATYPE_AUXLine21Data"},
      {&MEDIASUBTYPE_MPEG2_VIDEO, "MEDIASUBTYPE_MPEG2_VIDEO"},
      {&MEDIASUBTYPE_MPEG1Video, "MEDIASUBTYPE_MPEG1Video"},
      {&MEDIASUBTYPE_H264, "H264"},
      {&MEDIASUBTYPE_AVC1, "AVC1"},
      {&MEDIASUBTYPE_WVC1, "WVC1"},
      {&MEDIASUBTYPE_NV12, "NV12"},
      {&MEDIASUBTYPE_YV12, "YV12"},
      {&MEDIASUBTYPE_YUY2, "YUY2"},
      {&MEDIASUBTYPE_UYVY, "UYVY"},
      {&MEDIASUBTYPE_Line21_BytePair, "MEDIASUBTYPE_Line21_BytePair"},
      {&MEDIASUBTYPE_KrvnCaptions, "Line 21 GOP packets"},
      {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},
      {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
      {&FORMAT_MPEGVideo, "FORMAT_MPEGVideo"},
      {&GUID_NULL, "any"},
  };
  for (const Known& known : kKnown) {
    if (IsEqualGUID(*known.guid, guid)) return known.name;
  }
  return GuidText(guid);
}

// Keeps ASCII and puts one '?' for each other wchar_t, so the length stays the same but the lost
// characters cannot be recovered. Where wchar_t has 16 bits, a character stored as a surrogate
// pair becomes two question marks.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Converts each char by itself without decoding, so only ASCII text keeps its meaning: a UTF-8
// character of two bytes would become two wide characters.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace krvn::tools
