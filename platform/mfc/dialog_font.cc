#include "platform/mfc/dialog_font.h"

namespace krvn::mfc {
namespace {

constexpr uint32_t kSetFont = 0x40;  // DS_SETFONT

// Where the parts of a template header lie.
struct Layout {
  bool extended = false;
  size_t style = 0;  // offset of the style
  size_t font = 0;   // offset of the font's point size (after the title)
  size_t items = 0;  // offset of the first control (aligned to 4)
  bool has_font = false;
  DialogFont current;
  uint16_t weight = 400;  // FW_NORMAL
  uint8_t italic = 0;
  uint8_t charset = 1;  // DEFAULT_CHARSET
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Word(size_t at, uint16_t* value) const {
    if (at + 2 > size_) return false;
    *value = static_cast<uint16_t>(data_[at] | (data_[at + 1] << 8));
    return true;
  }
  bool Dword(size_t at, uint32_t* value) const {
    uint16_t low = 0, high = 0;
    if (!Word(at, &low) || !Word(at + 2, &high)) return false;
    *value = low | (static_cast<uint32_t>(high) << 16);
    return true;
  }
  // A zero-terminated UTF-16 string at `*at`; `*at` moves past it.
  bool String(size_t* at, std::u16string* text) const {
    for (uint16_t c = 0;; *at += 2) {
      if (!Word(*at, &c)) return false;
      if (c == 0) break;
      if (text != nullptr) text->push_back(static_cast<char16_t>(c));
    }
    *at += 2;
    return true;
  }
  // A menu or class: none (0), an ordinal (0xFFFF and a word) or a string.
  bool NameOrOrdinal(size_t* at) const {
    uint16_t first = 0;
    if (!Word(*at, &first)) return false;
    if (first == 0) {
      *at += 2;
      return true;
    }
    if (first == 0xFFFF) {
      *at += 4;
      return *at <= size_;
    }
    return String(at, nullptr);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

size_t Align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

bool Parse(const uint8_t* data, size_t size, Layout* layout) {
  const Reader in(data, size);
  uint16_t version = 0, signature = 0;
  if (!in.Word(0, &version) || !in.Word(2, &signature)) return false;
  layout->extended = version == 1 && signature == 0xFFFF;
  layout->style = layout->extended ? 12 : 0;
  size_t at = layout->extended ? 26 : 18;  // past the control count and the rectangle
  uint32_t style = 0;
  if (!in.Dword(layout->style, &style) || at > size) return false;
  if (!in.NameOrOrdinal(&at) || !in.NameOrOrdinal(&at) || !in.String(&at, nullptr)) return false;
  layout->font = at;
  layout->has_font = (style & kSetFont) != 0;
  if (layout->has_font) {
    if (!in.Word(at, &layout->current.points)) return false;
    at += 2;
    if (layout->extended) {
      uint16_t italic_charset = 0;
      if (!in.Word(at, &layout->weight) || !in.Word(at + 2, &italic_charset)) return false;
      layout->italic = static_cast<uint8_t>(italic_charset & 0xFF);
      layout->charset = static_cast<uint8_t>(italic_charset >> 8);
      at += 4;
    }
    if (!in.String(&at, &layout->current.face)) return false;
  }
  layout->items = Align4(at);
  return at <= size;
}

void PutWord(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value & 0xFF));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

bool TemplateFont(const uint8_t* data, size_t size, DialogFont* font) {
  Layout layout;
  if (!Parse(data, size, &layout) || !layout.has_font) return false;
  *font = layout.current;
  return true;
}

std::vector<uint8_t> WithFont(const uint8_t* data, size_t size, const DialogFont& font) {
  Layout layout;
  if (!Parse(data, size, &layout)) return {};
  std::vector<uint8_t> out(data, data + layout.font);
  out[layout.style] |= kSetFont;
  PutWord(&out, font.points);
  if (layout.extended) {
    PutWord(&out, layout.weight);
    out.push_back(layout.italic);
    out.push_back(layout.charset);
  }
  for (char16_t c : font.face) PutWord(&out, static_cast<uint16_t>(c));
  PutWord(&out, 0);
  // The controls keep their alignment: they start on the next four-byte boundary as before.
  out.resize(Align4(out.size()), 0);
  if (layout.items < size) out.insert(out.end(), data + layout.items, data + size);
  return out;
}

}  // namespace krvn::mfc
