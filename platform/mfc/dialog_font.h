// The font of an in-memory dialog template (DLGTEMPLATE or DLGTEMPLATEEX, as a dialog resource
// holds it), read and replaced. A property sheet sizes its frame with its own font, so MFC gives
// each page that font before the pages are made: a page laid out in another font would not fit
// the frame the sheet measured for it. The bytes are the platform's (UTF-16 text, little-endian
// words), so this works alike on every target.
#ifndef KRVN_PLATFORM_MFC_DIALOG_FONT_H_
#define KRVN_PLATFORM_MFC_DIALOG_FONT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krvn::mfc {

struct DialogFont {
  std::u16string face;
  uint16_t points = 0;
};

// The template's font; false when it names none (no DS_SETFONT) or the bytes are not a whole
// template header.
bool TemplateFont(const uint8_t* data, size_t size, DialogFont* font);

// A copy of the template that uses `font` (DS_SETFONT set; weight, italic and character set
// kept from the template's own font when it is an extended one); empty when the bytes are not a
// whole template header.
std::vector<uint8_t> WithFont(const uint8_t* data, size_t size, const DialogFont& font);

}  // namespace krvn::mfc

#endif  // KRVN_PLATFORM_MFC_DIALOG_FONT_H_
