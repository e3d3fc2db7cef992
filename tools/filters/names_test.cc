#include "tools/filters/names.h"

#include <gtest/gtest.h>

namespace krvn::tools {
namespace {

// Each code the tools print says its name and what it means, never a bare "(failure)".
TEST(DescribeResultTest, NamesEachCodeAndItsMeaning) {
  const struct {
    HRESULT code;
    const char* text;
  } kCases[] = {
      {HRESULT_FROM_WIN32(ERROR_KEY_DELETED),
       "0x800703FA (ERROR_KEY_DELETED: the key was deleted by another program)"},
      {VFW_E_BUFFER_OVERFLOW,
       "0x8004020D (VFW_E_BUFFER_OVERFLOW: a sample is larger than the buffers of the allocator"},
      {HRESULT_FROM_WIN32(ERROR_READ_FAULT),
       "0x8007001E (ERROR_READ_FAULT: the file could not be read)"},
      {HRESULT_FROM_WIN32(ERROR_BADDB), "0x800703F1 (ERROR_BADDB: the registry is damaged)"},
      {E_FAIL, "0x80004005 (E_FAIL: unspecified failure)"},
      {E_ACCESSDENIED, "0x80070005 (E_ACCESSDENIED: access denied)"},
      {VFW_E_NOT_COMMITTED, "0x80040211 (VFW_E_NOT_COMMITTED: "},
      {static_cast<HRESULT>(0x80092002), "0x80092002 (fatal decoder failure)"},
      // A system error of no list still says it is one, and which.
      {HRESULT_FROM_WIN32(9999), "0x8007270F (system error 9999)"},
      {static_cast<HRESULT>(0x80AB1234), "0x80AB1234 (failure, facility 171, code 0x1234)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(DescribeResult(c.code).rfind(c.text, 0), 0u) << DescribeResult(c.code);
  }
}

}  // namespace
}  // namespace krvn::tools
