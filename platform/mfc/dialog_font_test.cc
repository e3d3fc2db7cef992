#include "platform/mfc/dialog_font.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using krvn::mfc::DialogFont;
using krvn::mfc::TemplateFont;
using krvn::mfc::WithFont;

class Bytes {
 public:
  Bytes& Word(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& Dword(uint32_t v) {
    return Word(static_cast<uint16_t>(v)).Word(static_cast<uint16_t>(v >> 16));
  }
  Bytes& Text(std::u16string_view s) {
    for (char16_t c : s) Word(static_cast<uint16_t>(c));
    return Word(0);
  }
  Bytes& Align() {
    while (b.size() % 4 != 0) b.push_back(0);
    return *this;
  }
  std::vector<uint8_t> b;
};

constexpr uint32_t kStyle = 0x40 | 0x40000000 | 0x00C00000;  // DS_SETFONT, WS_CHILD, WS_CAPTION

// One push button "Start Test", id 8, as an extended template's control.
std::vector<uint8_t> ExtendedControl() {
  Bytes c;
  c.Dword(0).Dword(0).Dword(0x50010000).Word(276).Word(99).Word(87).Word(16).Dword(8);
  c.Word(0xFFFF).Word(0x0080).Text(u"Start Test").Word(0);
  return c.b;
}

// DIALOGEX 0, 0, 370, 281 with a caption ("Diag": odd length, so the font is not aligned),
// a font, and one control.
std::vector<uint8_t> Extended(std::u16string_view face, uint16_t points) {
  Bytes t;
  t.Word(1).Word(0xFFFF).Dword(0).Dword(0).Dword(kStyle).Word(1);
  t.Word(0).Word(0).Word(370).Word(281).Word(0).Word(0).Text(u"Diag");
  t.Word(points).Word(700).Word(0x0101).Text(face).Align();  // bold, italic, DEFAULT_CHARSET
  const auto control = ExtendedControl();
  t.b.insert(t.b.end(), control.begin(), control.end());
  return t.b;
}

// A classic DIALOG with a class given by ordinal and one control.
std::vector<uint8_t> Classic(std::u16string_view face, uint16_t points) {
  Bytes t;
  t.Dword(kStyle).Dword(0).Word(1).Word(0).Word(0).Word(100).Word(80);
  t.Word(0).Word(0xFFFF).Word(0x8002).Text(u"");
  t.Word(points).Text(face).Align();
  t.Dword(0x50010000).Dword(0).Word(1).Word(2).Word(30).Word(10).Word(9);
  t.Word(0xFFFF).Word(0x0080).Text(u"Go").Word(0);
  return t.b;
}

std::vector<uint8_t> Tail(const std::vector<uint8_t>& t, size_t n) {
  return {t.end() - static_cast<std::ptrdiff_t>(n), t.end()};
}

TEST(DialogFont, ReplacesTheFontAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> before, expected;
    size_t control_bytes;
  };
  const size_t extended_control = ExtendedControl().size();
  const Case cases[] = {
      {"extended", Extended(u"MS Sans Serif", 8), Extended(u"MS Shell Dlg", 9), extended_control},
      {"classic", Classic(u"MS Sans Serif", 8), Classic(u"MS Shell Dlg", 9), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogFont font;
    ASSERT_TRUE(TemplateFont(c.before.data(), c.before.size(), &font));
    EXPECT_EQ(font.face, u"MS Sans Serif");
    EXPECT_EQ(font.points, 8);
    const auto after = WithFont(c.before.data(), c.before.size(), {u"MS Shell Dlg", 9});
    // Byte for byte the template that was written with that font: header, weight, italic and
    // character set, the control on its four-byte boundary.
    EXPECT_EQ(after, c.expected);
    EXPECT_EQ(Tail(after, c.control_bytes), Tail(c.before, c.control_bytes));
    ASSERT_TRUE(TemplateFont(after.data(), after.size(), &font));
    EXPECT_EQ(font.face, u"MS Shell Dlg");
    EXPECT_EQ(font.points, 9);
  }
}

TEST(DialogFont, ATemplateWithoutAFontGetsOne) {
  auto plain = Classic(u"X", 8);
  // The same template without DS_SETFONT and without its font (the size and "X", 6 bytes):
  // its control then starts on the boundary after the title.
  std::vector<uint8_t> bare(plain.begin(), plain.begin() + 26);
  bare.insert(bare.end(), {0, 0});
  bare.insert(bare.end(), plain.begin() + 32, plain.end());
  bare[0] &= ~0x40;
  DialogFont font;
  EXPECT_FALSE(TemplateFont(bare.data(), bare.size(), &font));
  const auto after = WithFont(bare.data(), bare.size(), {u"X", 8});
  EXPECT_EQ(after, plain);
}

TEST(DialogFont, ATruncatedTemplateIsRefused) {
  const auto whole = Extended(u"MS Sans Serif", 8);
  for (size_t size : {size_t{0}, size_t{3}, size_t{20}, size_t{40}, size_t{60}}) {
    SCOPED_TRACE(size);
    DialogFont font;
    EXPECT_FALSE(TemplateFont(whole.data(), size, &font));
    EXPECT_TRUE(WithFont(whole.data(), size, {u"MS Shell Dlg", 8}).empty());
  }
}

}  // namespace
