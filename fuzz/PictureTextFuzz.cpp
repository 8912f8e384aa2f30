// Reads arbitrary text as bmptool's picture text. The reader may only answer
// with its own error (EPictureError); a picture it accepts must encode as the
// file format bmptool writes for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "BitmapView.h"
#include "PictureText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  try {
    const BitmapView::TImage Image = PictureText::ParsePicture(Text, "fuzz.txt");
    if (Image.Width <= 0 || Image.Height <= 0) std::abort();
    const auto Encoded = Image.BitsPerPixel == 4 ? BitmapView::EncodeBmp(Image) : BitmapView::EncodeIco(Image);
    if (Encoded.empty()) std::abort();
  } catch (const PictureText::EPictureError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "the picture reader raised something other than EPictureError: %s\n", E.what());
    std::abort();
  }
  return 0;
}
