/*
 * Keeps a registry in one text file in .reg form. A call that reads or changes keys resolves its
 * handle to a root and a path, then makes a Call, which takes g_mutex and uses the session of the
 * thread's transaction or opens a new one. A Session locks the file and parses it into a Hive; its
 * status must be checked before the Hive is used. Changing calls edit the Hive and Commit, which
 * formats the whole of it and renames it into place. Handles hold paths, not pointers, because a
 * Hive dies with its session.
 */
#include "platform/win32/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/kernel.h"
#include "platform/win32/strings.h"

namespace {

using krvn::win32::EqualsIgnoreCase;
using krvn::win32::FromUtf8;
using krvn::win32::ToUpper;
using krvn::win32::ToUtf8;

// The bytes are held as callers see them, so strings are WCHARs here and become UTF-16LE only in
// the file's hex forms.
struct Value {
  std::wstring name;  // empty for the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A key owns its whole subtree, so erasing a child destroys everything below it. The order of
// values is what RegEnumValueW's index follows; the sorted children set the order for
// RegEnumKeyExW.
struct Key {
  std::wstring name;
  std::vector<Value> values;
  std::map<std::wstring, std::unique_ptr<Key>> children;  // by upper-case name

  // The pointer holds only until values is next changed. An empty name finds the default value.
  Value* FindValue(std::wstring_view value_name) {
    for (auto& value : values)
      if (EqualsIgnoreCase(value.name, value_name)) return &value;
    return nullptr;
  }
  // The name is folded before the lookup, so L"software" and L"Software" both reach the entry
  // L"SOFTWARE".
  Key* Child(std::wstring_view child) {
    auto it = children.find(ToUpper(child));
    return it == children.end() ? nullptr : it->second.get();
  }
  Key* MakeChild(std::wstring_view child) {
    auto& slot = children[ToUpper(child)];
    // operator[] leaves a null slot for a new name, which tells it from an existing child. An
    // existing child keeps the spelling it was first given.
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = std::wstring(child);
    }
    return slot.get();
  }
};

// Positions here are also the indices into Hive::roots and the results of RootIndex and
// PredefinedRoot, so the order must follow the predefined handles from 0x80000000 up.
const wchar_t* const kRootNames[] = {L"HKEY_CLASSES_ROOT", L"HKEY_CURRENT_USER",
                                     L"HKEY_LOCAL_MACHINE", L"HKEY_USERS"};

struct Hive {
  Key roots[4];
};

// An open key names its place by path, so a handle survives the file being rewritten by
// another process; it fails with ERROR_KEY_DELETED once its key is gone.
struct OpenKey {
  int root;
  // The parts below the root, without the root's name; empty for the root itself.
  std::vector<std::wstring> path;
  // The access asked for at opening; setting and deleting values test KEY_SET_VALUE in it.
  REGSAM sam;
};

// Serialises this process's registry calls; a transaction holds it for its whole life, and the
// calls of its own thread take it again.
std::recursive_mutex g_mutex;

// The first variable that is set and not empty wins: KRVN_REGISTRY names the file itself, the
// others only a base directory. It is read again for each new session, so a change of environment
// takes effect at the next one.
std::string RegistryPath() {
  if (const char* path = std::getenv("KRVN_REGISTRY"); path && *path) return path;
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    base = "/tmp";
  }
  return base + "/krvn/registry.reg";
}

void MakeParentDirectories(const std::string& path) {
  // Starting at 1 skips a leading slash: "/a/b/registry.reg" makes "/a" and then "/a/b". Results
  // are ignored because the directories mostly exist; a real failure shows when a file in them is
  // opened.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    ::mkdir(path.substr(0, pos).c_str(), 0700);
  }
}

// ---- Text form -------------------------------------------------------------------------------

std::vector<BYTE> WideToUtf16Le(std::wstring_view text) {
  std::vector<BYTE> out;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    auto put = [&out](uint32_t unit) {
      out.push_back(static_cast<BYTE>(unit & 0xFF));
      out.push_back(static_cast<BYTE>(unit >> 8));
    };
    // Characters above 0xFFFF need a surrogate pair. U+1F600 leaves 0xF600, whose upper bits give
    // 0xD83D and lower ten bits 0xDE00, stored as 3D D8 00 DE.
    if (c >= 0x10000) {
      c -= 0x10000;
      put(0xD800 | (c >> 10));
      put(0xDC00 | (c & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

std::wstring Utf16LeToWide(const BYTE* data, size_t size) {
  std::wstring out;
  // The bound drops an odd last byte. A surrogate without its partner is passed through as a
  // single character.
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
      const uint32_t low = data[i + 2] | (data[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    out += static_cast<wchar_t>(unit);
  }
  return out;
}

std::wstring WideFromBytes(const std::vector<BYTE>& data) {
  // Division keeps whole characters only. Copying avoids reading the byte vector through a WCHAR
  // pointer, for which it need not be aligned.
  std::wstring out(data.size() / sizeof(WCHAR), L'\0');
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(WCHAR));
  return out;
}

std::vector<BYTE> BytesFromWide(std::wstring_view text) {
  std::vector<BYTE> out(text.size() * sizeof(WCHAR));
  if (!out.empty()) std::memcpy(out.data(), text.data(), out.size());
  return out;
}

std::string Quote(std::wstring_view text) {
  std::string out = "\"";
  for (char c : ToUtf8(text)) {
    // Working on UTF-8 bytes is enough, since neither a backslash nor a quote occurs inside a
    // multi-byte sequence. C:\x becomes "C:\\x".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Finished physical lines go to out, while the last one stays in line for the caller to end. A
// long line breaks after a comma with a backslash, and the next starts with two spaces that Parse
// strips when it joins them.
void AppendHex(std::string& line, std::string& out, const std::vector<BYTE>& bytes) {
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
    line += hex;
    if (i + 1 < bytes.size()) {
      line += ',';
      if (line.size() > 76) {
        out += line + "\\\n";
        line = "  ";
      }
    }
  }
}

// Chooses the most readable form that ParseValueData can read back: quoted text, dword, or hex
// with the type in brackets. Plain "hex:" stands for REG_BINARY.
std::string FormatValue(const Value& value) {
  std::string line = value.name.empty() ? "@=" : Quote(value.name) + "=";
  std::string out;
  char buffer[32];
  if (value.type == REG_SZ) {
    std::wstring text = WideFromBytes(value.data);
    if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    // Only a string with exactly one NUL, at its end, survives the quoted form (which reads back
    // with that NUL); any other keeps its bytes in hex(1) form.
    if (BytesFromWide(text + L'\0') == value.data) return line + Quote(text) + "\n";
    line += "hex(1):";
    AppendHex(line, out, WideToUtf16Le(WideFromBytes(value.data)));
    return out + line + "\n";
  }
  // A REG_DWORD of another size, which a file can hold in hex(4) form, falls through to the hex
  // form and keeps its bytes.
  if (value.type == REG_DWORD && value.data.size() == 4) {
    DWORD v;
    std::memcpy(&v, value.data.data(), 4);
    std::snprintf(buffer, sizeof(buffer), "dword:%08x", v);
    return line + buffer + "\n";
  }
  std::vector<BYTE> bytes = value.data;
  // These two types are text as well, so the file gets UTF-16LE units, not this host's wider
  // characters; ParseValueData converts them back.
  if (value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ)
    bytes = WideToUtf16Le(WideFromBytes(value.data));
  if (value.type == REG_BINARY) {
    line += "hex:";
  } else {
    std::snprintf(buffer, sizeof(buffer), "hex(%x):", value.type);
    line += buffer;
  }
  AppendHex(line, out, bytes);
  return out + line + "\n";
}

// Writes a key before its children. The bracketed line appears even when there are no values,
// which is how an empty key survives.
void FormatKey(const Key& key, const std::wstring& path, std::string& out) {
  out += "[" + ToUtf8(path) + "]\n";
  for (const auto& value : key.values) out += FormatValue(value);
  out += "\n";
  for (const auto& [upper, child] : key.children)
    FormatKey(*child, path + L"\\" + child->name, out);
}

std::string Format(const Hive& hive) {
  std::string out = "Windows Registry Editor Version 5.00\n\n";
  for (int r = 0; r < 4; ++r) {
    // A root's own values, which a file may give it, are kept like any key's.
    if (!hive.roots[r].values.empty()) {
      out += "[" + ToUtf8(kRootNames[r]) + "]\n";
      for (const auto& value : hive.roots[r].values) out += FormatValue(value);
      out += "\n";
    }
    for (const auto& [upper, child] : hive.roots[r].children)
      FormatKey(*child, std::wstring(kRootNames[r]) + L"\\" + child->name, out);
  }
  return out;
}

std::vector<std::wstring> SplitPath(std::wstring_view path) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  // Empty parts are skipped, so leading, trailing and doubled backslashes do no harm:
  // L"\\a\\\\b\\" gives a and b. The test includes path.size(), and start then moves past it to
  // end the loop.
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Accepts full names and three short forms, in any case; the index returned is the one for
// Hive::roots.
std::optional<int> RootIndex(std::wstring_view name) {
  for (int r = 0; r < 4; ++r)
    if (EqualsIgnoreCase(name, kRootNames[r])) return r;
  if (EqualsIgnoreCase(name, L"HKCR")) return 0;
  if (EqualsIgnoreCase(name, L"HKCU")) return 1;
  if (EqualsIgnoreCase(name, L"HKLM")) return 2;
  return std::nullopt;
}

// Appends to out, which may hold some bytes already when a bad digit makes it return false. Empty
// text is valid and gives no bytes.
bool ParseHexBytes(std::string_view text, std::vector<BYTE>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    // Digits come in pairs: "0a,1" fails on the lone 1. Checking both here also means stoi cannot
    // throw.
    if (i + 1 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out.push_back(static_cast<BYTE>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
    if (i < text.size() && text[i] != ',' && text[i] != ' ') return false;
  }
  return true;
}

// Reads a quoted string starting at text[pos] == '"'; leaves pos after the closing quote.
bool ParseQuoted(std::string_view text, size_t& pos, std::wstring& out) {
  std::string raw;
  ++pos;
  while (pos < text.size() && text[pos] != '"') {
    // A backslash makes the next character literal, whatever it is, which undoes Quote.
    if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
    raw += text[pos++];
  }
  if (pos >= text.size()) return false;
  ++pos;
  out = FromUtf8(raw);
  return true;
}

// The prefix decides the type and form. Numbers are checked digit by digit before stoul, so a
// damaged line gives false and not an exception.
bool ParseValueData(std::string_view text, Value& value) {
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::wstring s;
    // Text after the closing quote makes the line bad.
    if (!ParseQuoted(text, pos, s) || pos != text.size()) return false;
    value.type = REG_SZ;
    // The quoted form leaves out the terminator, so it is put back into the stored bytes.
    value.data = BytesFromWide(s + L'\0');
    return true;
  }
  if (text.rfind("dword:", 0) == 0) {
    const std::string digits(text.substr(6));
    // Exactly eight digits are needed, the width FormatValue writes.
    if (digits.size() != 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    const DWORD v = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
    value.type = REG_DWORD;
    value.data.resize(4);
    std::memcpy(value.data.data(), &v, 4);
    return true;
  }
  if (text.rfind("hex", 0) == 0) {
    size_t pos = 3;
    DWORD type = REG_BINARY;
    if (pos < text.size() && text[pos] == '(') {
      const size_t close = text.find(')', pos);
      if (close == std::string_view::npos) return false;
      const std::string digits(text.substr(pos + 1, close - pos - 1));
      if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
      // A value type is 32 bits: more significant digits than that is a damaged line.
      const size_t first = digits.find_first_not_of('0');
      if (first != std::string::npos && digits.size() - first > 8) return false;
      type = static_cast<DWORD>(std::stoul(digits, nullptr, 16));
      pos = close + 1;
    }
    if (pos >= text.size() || text[pos] != ':') return false;
    std::vector<BYTE> bytes;
    if (!ParseHexBytes(text.substr(pos + 1), bytes)) return false;
    value.type = type;
    // These types hold UTF-16LE in the file and WCHARs in memory; other types keep their bytes as
    // they are.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
      value.data = BytesFromWide(Utf16LeToWide(bytes.data(), bytes.size()));
    } else {
      value.data = std::move(bytes);
    }
    return true;
  }
  return false;
}

// A byte order mark selects UTF-16LE or is stripped from UTF-8; text with no mark is taken as
// UTF-8.
std::string DecodeFileText(const std::string& raw) {
  if (raw.size() >= 2 && static_cast<BYTE>(raw[0]) == 0xFF && static_cast<BYTE>(raw[1]) == 0xFE) {
    return ToUtf8(Utf16LeToWide(reinterpret_cast<const BYTE*>(raw.data()) + 2, raw.size() - 2));
  }
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

// Parses the file's text into `hive`. On a line it cannot read, returns false with
// "line N: reason" in `problem` (N counts the file's lines from 1; a value continued over
// several lines is named by its first).
bool Parse(const std::string& raw, Hive& hive, std::string* problem) {
  const std::string text = DecodeFileText(raw);
  std::vector<std::pair<size_t, std::string>> lines;  // first line number, joined text
  {
    std::string current;
    size_t current_start = 0;
    size_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
      if (!current.empty()) {
        // Only a continuation loses its indentation; blanks that start a fresh line are kept.
        const size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? "" : line.substr(first);
      } else {
        current_start = number;
      }
      if (!line.empty() && line.back() == '\\') {
        line.pop_back();
        current += line;
        continue;
      }
      lines.emplace_back(current_start, current + line);
      current.clear();
    }
    if (!current.empty()) lines.emplace_back(current_start, current);
  }
  size_t i = 0;
  // Reads i by reference, so it must be called while i still indexes the line at fault.
  auto bad = [&](const std::string& why) {
    *problem = "line " + std::to_string(lines[i].first) + ": " + why;
    return false;
  };
  while (i < lines.size() && lines[i].second.empty()) ++i;
  if (i == lines.size()) return true;  // an empty file is an empty registry
  if (lines[i].second != "Windows Registry Editor Version 5.00" && lines[i].second != "REGEDIT4")
    return bad("not a registry file (it must begin with \"Windows Registry Editor Version 5.00\")");
  Key* current = nullptr;
  for (++i; i < lines.size(); ++i) {
    const std::string& line = lines[i].second;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return bad("a key line must end with ]");
      std::wstring path = FromUtf8(line.substr(1, line.size() - 2));
      bool remove = !path.empty() && path[0] == L'-';
      if (remove) path.erase(0, 1);
      // The calls name keys and values by NUL-terminated strings: a name with a NUL in it could
      // be listed but never opened.
      if (path.find(L'\0') != std::wstring::npos) return bad("a NUL character in a key name");
      auto parts = SplitPath(path);
      if (parts.empty()) return bad("a key without a name");
      auto root = RootIndex(parts[0]);
      if (!root) return bad("unknown root key '" + ToUtf8(parts[0]) + "'");
      Key* key = &hive.roots[*root];
      if (remove) {
        // Stops one part early to reach the parent: [-HKCU\a\b] walks to a and erases b with its
        // subtree. A missing parent leaves key null, so there is nothing to delete; a root alone
        // is not removed.
        for (size_t k = 1; key && k + 1 < parts.size(); ++k) key = key->Child(parts[k]);
        if (key && parts.size() > 1) key->children.erase(ToUpper(parts.back()));
        // The erased subtree may hold the key current points to, so the pointer must go. A value
        // line that follows is then an error until the next key line.
        current = nullptr;
        continue;
      }
      // Missing parents are created on the way, so a file need not list them.
      for (size_t k = 1; k < parts.size(); ++k) key = key->MakeChild(parts[k]);
      current = key;
      continue;
    }
    if (current == nullptr) return bad("a value outside any key");
    Value value;
    size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (line[0] == '"') {
      if (!ParseQuoted(line, pos, value.name)) return bad("a value name without its closing quote");
      if (value.name.find(L'\0') != std::wstring::npos)
        return bad("a NUL character in a value name");
    } else {
      return bad("neither a [key] nor a \"value\"=data line");
    }
    if (pos >= line.size() || line[pos] != '=') return bad("no = after the value name");
    const std::string_view data = std::string_view(line).substr(pos + 1);
    // A bare minus deletes the value if it exists. The text "-" arrives with its quotes and is not
    // mistaken for it.
    if (data == "-") {
      std::erase_if(current->values,
                    [&](const Value& v) { return EqualsIgnoreCase(v.name, value.name); });
      continue;
    }
    if (!ParseValueData(data, value)) {
      // At most 40 bytes of the data are quoted, so a long hex value does not flood the message.
      std::string shown(data.substr(0, 40));
      return bad("bad value data '" + shown + (data.size() > 40 ? "...'" : "'"));
    }
    // A repeated name replaces the earlier value in its place, so the last line wins.
    if (Value* existing = current->FindValue(value.name)) {
      *existing = std::move(value);
    } else {
      current->values.push_back(std::move(value));
    }
  }
  return true;
}

// ---- The file under its locks ----------------------------------------------------------------

std::string g_problem;                // RegistryProblem(); guarded by g_mutex
// Write calls this with the change number when half of the new text is in the temporary file.
void (*g_write_hook)(int) = nullptr;  // SetRegistryWriteHookForTesting; guarded by g_mutex
int g_changes = 0;                    // file changes this process made; guarded by g_mutex

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A writer that died between writing its new version and renaming it left that version beside
// the file. Called under the exclusive lock, when no other writer can be writing one.
void RemoveLeftovers(const std::string& path) {
  // With no slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the file name.
  // For registry.reg the prefix is "registry.reg.tmp.", which matches leftovers of any process.
  const std::string dir = Directory(path);
  const std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp.";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
      ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

// Holds the file lock for one registry operation and gives the parsed hive. Changes are
// written whole to a temporary file that is renamed over the registry, so a reader always
// sees one whole version: readers take the shared lock when they can open the lock file and
// read without it when they cannot (a registry an administrator keeps, readable by all).
// A file that cannot be used is never replaced; g_problem says which and why. A session of a
// transaction lives as long as the transaction: its calls change the hive it read, and the file
// changes once, when the transaction commits.
class Session {
 public:
  // Takes the file lock before reading and keeps it until destruction, so a read, a change and a
  // write form one step for other processes. The outcome is in status(), since a constructor
  // returns nothing.
  explicit Session(bool write) : path_(RegistryPath()), write_(write) {
    g_problem.clear();
    MakeParentDirectories(path_);
    // The lock is a separate file because the rename gives the registry a new inode: a lock on the
    // old one would not hold off a process that opens the new one.
    const std::string lock = path_ + ".lock";
    lock_fd_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 && write) {
      Fail(errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN,
           lock + ": " + std::strerror(errno));
      return;
    }
    // A signal can interrupt the wait for another process, so EINTR tries again. Without a
    // descriptor, possible only for a reader here, the loop is skipped.
    while (lock_fd_ >= 0 && ::flock(lock_fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        Fail(ERROR_CANTOPEN, lock + ": " + std::strerror(errno));
        return;
      }
    }
    Read();
  }
  ~Session() {
    // Closing the descriptor also releases the flock lock.
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  LSTATUS status() const { return status_; }
  Hive& hive() { return hive_; }

  // A call's change: written now, or kept for the transaction's commit.
  LSTATUS Commit() {
    // In a read transaction a changing call reaches this point with a session not opened for
    // writing, and is turned away here.
    if (!write_) return ERROR_CANTWRITE;
    if (LSTATUS status = CheckWritable(); status != ERROR_SUCCESS) return status;
    if (deferred_) {
      changed_ = true;
      return ERROR_SUCCESS;
    }
    return Write();
  }
  // Makes the calls' changes wait for CommitDeferred: the session of a transaction.
  void Defer() { deferred_ = true; }
  // Writes what the calls changed since Defer, in one change of the file.
  LSTATUS CommitDeferred() {
    // Later calls in the same transaction write at once, since nothing is deferred after this. An
    // earlier failure is returned without writing.
    deferred_ = false;
    if (status_ != ERROR_SUCCESS) return status_;
    return changed_ ? Write() : ERROR_SUCCESS;
  }

 private:
  // The file's own permission says whether it may change, as the platform's read-only
  // attribute does, for an administrator too; the rename would not ask.
  LSTATUS CheckWritable() {
    struct stat st;
    // A file that does not exist yet passes. Mode 0444 is refused by the mode test even where
    // access would let root through.
    if (::stat(path_.c_str(), &st) == 0 &&
        ((st.st_mode & 0222) == 0 || ::access(path_.c_str(), W_OK) != 0))
      return Fail(ERROR_ACCESS_DENIED, path_ + " is read-only");
    return ERROR_SUCCESS;
  }

  // Builds the new version in a temporary file in the same directory, so that the rename stays
  // within one file system and replaces the old version in one step. A failure before the rename
  // leaves the old file untouched.
  LSTATUS Write() {
    struct stat st;
    const bool exists = ::stat(path_.c_str(), &st) == 0;
    RemoveLeftovers(path_);
    const std::string text = Format(hive_);
    const std::string temp = path_ + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return Fail(errno == EACCES || errno == EROFS ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE,
                  path_ + ": cannot write beside it: " + std::strerror(errno));
    }
    // The rename would otherwise give the registry the mode of the temporary file, so the old
    // permission bits are copied first.
    bool ok = !exists || ::fchmod(fd, st.st_mode & 0777) == 0;
    const int change = ++g_changes;
    // The text goes out in two halves so that the hook can run while the temporary file is
    // incomplete.
    ok = ok && WriteAll(fd, std::string_view(text).substr(0, text.size() / 2));
    if (g_write_hook != nullptr) g_write_hook(change);
    ok = ok && WriteAll(fd, std::string_view(text).substr(text.size() / 2));
    // The data is flushed before the rename, so the new name is not put on content that has yet to
    // reach the disk.
    ok = ok && ::fsync(fd) == 0;
    // Saved at once, because close and remove can change errno. A failed rename sets its own,
    // which is used when ok is still true.
    const int error = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
      const int reason = ok ? errno : error;
      std::remove(temp.c_str());
      return Fail(ERROR_CANTWRITE, path_ + ": " + std::strerror(reason));
    }
    return ERROR_SUCCESS;
  }

  static bool WriteAll(int fd, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
      // write may take only part of the text, so the loop goes on from done.
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Records the failure for both readers: status_ for the calls of this session, g_problem for
  // RegistryProblem. Nothing resets status_, so in a transaction a failure makes the later calls
  // fail too.
  LSTATUS Fail(LSTATUS status, const std::string& problem) {
    status_ = status;
    g_problem = "registry file " + problem;
    return status;
  }

  void Read() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file is an empty registry; one that exists but cannot be opened must be an
      // error, or the next write would replace it with almost nothing.
      if (errno != ENOENT)
        Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD,
             path_ + ": " + std::strerror(errno));
      return;  // no file yet: an empty registry
    }
    std::string raw;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    const int error = errno;
    ::close(fd);
    // A directory opens but does not read.
    if (n < 0) {
      Fail(ERROR_CANTREAD, path_ + ": " + std::strerror(error));
      return;
    }
    std::string where;
    // A failed parse may leave hive_ partly filled. The status set here is what keeps callers from
    // using it or writing it back.
    if (!Parse(raw, hive_, &where)) {
      Fail(ERROR_BADDB, path_ + ": " + where +
                            "; the file is damaged and is left as it is: repair or remove it");
    }
  }

  std::string path_;
  bool write_;
  int lock_fd_ = -1;
  LSTATUS status_ = ERROR_SUCCESS;
  // deferred_ makes Commit set changed_ instead of writing, so a transaction that changed nothing
  // leaves the file alone.
  bool deferred_ = false, changed_ = false;
  Hive hive_;
};

// The session of this thread's transaction, while one is open; guarded by g_mutex, which the
// transaction holds.
thread_local Session* t_transaction = nullptr;

// One registry call: the session of the thread's transaction, else a session of its own.
class Call {
 public:
  explicit Call(bool write) : lock_(g_mutex) {
    // The mode asked for is ignored inside a transaction, whose session already has its own.
    // Opening a second one could block on the file lock this thread holds.
    if (t_transaction != nullptr) {
      session_ = t_transaction;
    } else {
      own_.emplace(write);
      session_ = &*own_;
    }
  }
  Session& session() { return *session_; }

 private:
  // Declared first so that it is taken before t_transaction is read and released after own_ has
  // closed the file lock.
  std::lock_guard<std::recursive_mutex> lock_;
  std::optional<Session> own_;
  Session* session_;
};

// The predefined handles are numbers, not pointers to an OpenKey, so they must be recognised
// before any cast. 0x80000002 gives 2, HKEY_LOCAL_MACHINE.
std::optional<int> PredefinedRoot(HKEY key) {
  const auto value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  if (value >= 0x80000000u && value <= 0x80000003u) return static_cast<int>(value - 0x80000000u);
  return std::nullopt;
}

// Resolves a handle plus a sub-key path into a root and full path.
bool Resolve(HKEY key, LPCWSTR sub_key, int& root, std::vector<std::wstring>& path,
             REGSAM* sam = nullptr) {
  // A predefined root needs no opening and carries full access. A null handle is the one case that
  // fails.
  if (auto predefined = PredefinedRoot(key)) {
    root = *predefined;
    path.clear();
    if (sam) *sam = KEY_ALL_ACCESS;
  } else if (key != nullptr) {
    const auto* open = reinterpret_cast<const OpenKey*>(key);
    root = open->root;
    path = open->path;
    if (sam) *sam = open->sam;
  } else {
    return false;
  }
  if (sub_key) {
    // A handle on Software with L"A\\B" gives Software, A, B. Whether that path exists is left to
    // Find.
    for (auto& part : SplitPath(sub_key)) path.push_back(std::move(part));
  }
  return true;
}

// Walks down one part at a time and gives null at the first missing one; an empty path gives the
// root.
Key* Find(Hive& hive, int root, const std::vector<std::wstring>& path) {
  Key* key = &hive.roots[root];
  for (const auto& part : path) {
    key = key->Child(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

HKEY MakeHandle(int root, std::vector<std::wstring> path, REGSAM sam) {
  return reinterpret_cast<HKEY>(new OpenKey{root, std::move(path), sam});
}

// On entry the count includes room for the terminator, on return it does not: L"Run" needs at
// least 4 and reports 3. When the buffer is too small the count is left as it was.
LSTATUS CopyOut(const std::wstring& text, LPWSTR buffer, LPDWORD chars) {
  if (chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (buffer == nullptr || *chars <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *chars = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Sizes are in bytes. The type is given even when the data does not fit.
LSTATUS CopyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD data_size) {
  if (type) *type = value.type;
  // With neither buffer nor size this is a query for the type or for mere existence; a buffer of
  // unknown size is refused.
  if (data_size == nullptr) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  // A null buffer asks for the size and succeeds, while one that is too small fails below but
  // reports the size as well.
  if (data == nullptr) {
    *data_size = needed;
    return ERROR_SUCCESS;
  }
  if (*data_size < needed) {
    *data_size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, value.data.data(), needed);
  *data_size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

std::string krvn::win32::RegistryProblem() {
  // The text belongs to the latest session. A new one clears it, so it should be read before the
  // next registry call outside a transaction.
  std::lock_guard lock(g_mutex);
  return g_problem;
}

// Members are destroyed in reverse order, so the session closes the file lock before the mutex is
// let go. The mutex is owned by a thread, so a transaction must end on the one that began it.
struct krvn::win32::RegistryTransaction::State {
  std::unique_lock<std::recursive_mutex> lock{g_mutex};
  std::optional<Session> session;
};

krvn::win32::RegistryTransaction::RegistryTransaction(Kind kind) {
  std::unique_lock<std::recursive_mutex> lock(g_mutex);
  // An inner transaction has no state_, so its Commit and destructor do nothing and the outer one
  // decides.
  if (t_transaction != nullptr) return;  // joins the one open
  state_ = std::make_unique<State>();
  // The file stays locked from here until the transaction is destroyed; a read transaction takes
  // the shared lock.
  state_->session.emplace(kind == Kind::kWrite);
  state_->session->Defer();
  t_transaction = &*state_->session;
}

krvn::win32::RegistryTransaction::~RegistryTransaction() {
  // Only the transaction that opened the session clears the pointer, before the session goes.
  // Changes not committed are dropped with the Hive.
  if (state_ != nullptr) t_transaction = nullptr;
}

LSTATUS krvn::win32::RegistryTransaction::status() const {
  std::lock_guard lock(g_mutex);
  return t_transaction != nullptr ? t_transaction->status() : ERROR_SUCCESS;
}

LSTATUS krvn::win32::RegistryTransaction::Commit() {
  // Only the first call on the owning transaction writes. Success from an inner one says nothing
  // about the file yet.
  if (state_ == nullptr || committed_) return ERROR_SUCCESS;
  committed_ = true;
  return state_->session->CommitDeferred();
}

void krvn::win32::SetRegistryWriteHookForTesting(void (*hook)(int change)) {
  std::lock_guard lock(g_mutex);
  g_write_hook = hook;
  // Counting starts again, so the first change after setting a hook is number 1.
  g_changes = 0;
}

// The result is nulled before anything can fail. The handle made at the end has its own copy of
// the path and stays usable after this session closes.
LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM sam, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, sub_key, root, path)) return ERROR_INVALID_HANDLE;
  Call call(false);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  if (Find(session.hive(), root, path) == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = MakeHandle(root, std::move(path), sam);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM sam,
                               const LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, sub_key, root, path)) return ERROR_INVALID_HANDLE;
  // An empty path is a predefined root, which cannot be created.
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  // The write session is taken even if the key turns out to exist, so that no other process can
  // create it between the look and the change.
  Call call(true);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  // An existing key is opened without a Commit, so the file is not rewritten.
  if (Find(session.hive(), root, path) != nullptr) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
  } else {
    Key* k = &session.hive().roots[root];
    for (const auto& part : path) k = k->MakeChild(part);
    // The handle and disposition are given only after the change has been accepted.
    if (LSTATUS status = session.Commit(); status != ERROR_SUCCESS) return status;
    if (disposition) *disposition = REG_CREATED_NEW_KEY;
  }
  *result = MakeHandle(root, std::move(path), sam);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  // A predefined root was not allocated, so it must not reach the delete below.
  if (PredefinedRoot(key)) return ERROR_SUCCESS;
  if (key == nullptr) return ERROR_INVALID_HANDLE;
  delete reinterpret_cast<OpenKey*>(key);
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                                LPDWORD data_size) {
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, nullptr, root, path)) return ERROR_INVALID_HANDLE;
  Call call(false);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  Key* k = Find(session.hive(), root, path);
  // The handle was valid but its key has since gone, which is kept apart from a missing value.
  if (k == nullptr) return ERROR_KEY_DELETED;
  const Value* value = k->FindValue(value_name ? value_name : L"");
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyData(*value, type, data, data_size);
}

LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data,
                              DWORD data_size) {
  int root;
  std::vector<std::wstring> path;
  REGSAM sam;
  if (!Resolve(key, nullptr, root, path, &sam)) return ERROR_INVALID_HANDLE;
  // The right is checked against the handle before any lock is taken; predefined roots have full
  // access.
  if (!(sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (data == nullptr && data_size != 0) return ERROR_INVALID_PARAMETER;
  // A wrong size is refused here, so callers cannot store a REG_DWORD that is not four bytes.
  if (type == REG_DWORD && data_size != 4) return ERROR_INVALID_PARAMETER;
  Call call(true);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  Key* k = Find(session.hive(), root, path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  Value value{value_name ? value_name : L"", type, std::vector<BYTE>(data, data + data_size)};
  // An existing value keeps its place and the spelling of its name; only type and data change.
  if (Value* existing = k->FindValue(value.name)) {
    existing->type = value.type;
    existing->data = std::move(value.data);
  } else {
    k->values.push_back(std::move(value));
  }
  return session.Commit();
}

LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  int root;
  std::vector<std::wstring> path;
  REGSAM sam;
  if (!Resolve(key, nullptr, root, path, &sam)) return ERROR_INVALID_HANDLE;
  if (!(sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Call call(true);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  Key* k = Find(session.hive(), root, path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  const std::wstring name = value_name ? value_name : L"";
  const size_t erased =
      std::erase_if(k->values, [&](const Value& v) { return EqualsIgnoreCase(v.name, name); });
  // Nothing was removed, so the call ends without rewriting the file.
  if (erased == 0) return ERROR_FILE_NOT_FOUND;
  return session.Commit();
}

LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD,
                             LPWSTR key_class, LPDWORD class_chars, PFILETIME last_write) {
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, nullptr, root, path)) return ERROR_INVALID_HANDLE;
  Call call(false);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  Key* k = Find(session.hive(), root, path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  // Each call outside a transaction reads the file afresh, so the index refers to the present
  // children: deleting one moves the later ones down by one.
  if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
  auto it = k->children.begin();
  std::advance(it, index);
  // Keys here have no class and no write time, so these outputs are an empty string, 0 and a zero
  // time.
  if (key_class && class_chars && *class_chars > 0) key_class[0] = L'\0';
  if (class_chars) *class_chars = 0;
  if (last_write) *last_write = FILETIME{0, 0};
  return CopyOut(it->second->name, name, name_chars);
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR value_name, LPDWORD name_chars, LPDWORD,
                             LPDWORD type, LPBYTE data, LPDWORD data_size) {
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, nullptr, root, path)) return ERROR_INVALID_HANDLE;
  Call call(false);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  Key* k = Find(session.hive(), root, path);
  if (k == nullptr) return ERROR_KEY_DELETED;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = k->values[index];
  // The name is copied first; if it does not fit, type, data and data size are left untouched.
  if (LSTATUS status = CopyOut(value.name, value_name, name_chars); status != ERROR_SUCCESS)
    return status;
  return CopyData(value, type, data, data_size);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, sub_key, root, path)) return ERROR_INVALID_HANDLE;
  // Only a predefined root gives an empty path, and it cannot be deleted.
  if (path.empty()) return ERROR_ACCESS_DENIED;
  Call call(true);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  // Copied, since pop_back destroys the element; what remains in path names the parent, whose map
  // owns the key.
  const std::wstring leaf = path.back();
  path.pop_back();
  Key* parent = Find(session.hive(), root, path);
  Key* k = parent ? parent->Child(leaf) : nullptr;
  if (k == nullptr) return ERROR_FILE_NOT_FOUND;
  // A key with sub-keys is refused; RegDeleteTreeW is the call that removes a whole branch.
  if (!k->children.empty()) return ERROR_ACCESS_DENIED;
  parent->children.erase(ToUpper(leaf));
  return session.Commit();
}

LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  int root;
  std::vector<std::wstring> path;
  if (!Resolve(key, sub_key, root, path)) return ERROR_INVALID_HANDLE;
  Call call(true);
  Session& session = call.session();
  if (session.status() != ERROR_SUCCESS) return session.status();
  // With no sub-key the named key is emptied but stays, so the caller's handle still finds it.
  if (sub_key == nullptr || path.empty()) {
    Key* k = Find(session.hive(), root, path);
    if (k == nullptr) return ERROR_KEY_DELETED;
    k->children.clear();
    k->values.clear();
    return session.Commit();
  }
  const std::wstring leaf = path.back();
  path.pop_back();
  Key* parent = Find(session.hive(), root, path);
  if (parent == nullptr || parent->Child(leaf) == nullptr) return ERROR_FILE_NOT_FOUND;
  // The map is keyed by upper-case name, so the leaf is folded; erasing it frees the whole branch.
  parent->children.erase(ToUpper(leaf));
  return session.Commit();
}
