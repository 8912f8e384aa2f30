// Reading, showing and writing the Windows picture formats that package
// resources carry: device-independent bitmaps (DIB, the body of a bitmap
// resource), .bmp files, icon images with their AND mask, icon groups and .ico
// files. Host tools use it to show palette bitmaps and MAINICON in a terminal, to
// export them as PNG, and to write the .bmp and .ico files that the resource
// compiler embeds. It has no tie to the component platform.
//
// Every function here but ColourWanted (which reads the environment) is
// pure: it works on its arguments only.
// Thread: any. Locks: none. Refs: none; results are plain values.
// Malformed input raises EBitmapError, whose message names the input and the
// field or pixel at fault.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace BitmapView {

class EBitmapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TRgba {
  std::uint8_t R = 0;
  std::uint8_t G = 0;
  std::uint8_t B = 0;
  std::uint8_t A = 255;
  friend bool operator==(const TRgba&, const TRgba&) = default;
};

struct TNamedColour {
  std::string_view Name;
  TRgba Colour;
};

// The standard 16-colour palette, in the order a 4-bit palette bitmap stores it:
// black, maroon, green, olive, navy, purple, teal, grey, silver, red, lime,
// yellow, blue, fuchsia, aqua, white.
const std::array<TNamedColour, 16>& StandardPalette();
// The index of a colour name in StandardPalette(), or -1.
int StandardColourIndex(std::string_view Name);
// The name of an opaque colour of StandardPalette(), or empty.
std::string_view StandardColourName(TRgba Colour);

// A decoded picture. Pixels always holds every pixel, top row first, whatever
// order the source stored them in; a palette picture also keeps its colour table
// and the index of each pixel.
struct TImage {
  int Width = 0;
  int Height = 0;
  int BitsPerPixel = 32;           // as the source stored it, or as it is to be written
  bool TopDown = false;            // the source stored its top row first
  std::vector<TRgba> Palette;      // colour table of a 1, 4 or 8 bit picture
  std::vector<std::uint8_t> Indices;  // palette index per pixel, top row first
  std::vector<TRgba> Pixels;       // colour per pixel, top row first

  const TRgba& At(int X, int Y) const { return Pixels[static_cast<std::size_t>(Y) * Width + X]; }
  int IndexAt(int X, int Y) const { return Indices[static_cast<std::size_t>(Y) * Width + X]; }
  bool Indexed() const { return !Indices.empty(); }
};

// One entry of an icon group resource (GRPICONDIR) or of an .ico file's directory.
struct TIconEntry {
  int Width = 0;     // 256 where the directory stores 0
  int Height = 0;
  int ColourCount = 0;
  int Planes = 0;
  int BitCount = 0;
  std::uint32_t BytesInRes = 0;
  std::uint32_t Location = 0;  // resource id (icon group) or file offset (.ico)
};

// --- Reading. What names the input in error messages ("MAINICON", a file name).

// A DIB: BITMAPINFOHEADER (or a V4/V5 header), colour table, pixel rows;
// 1, 4, 8, 24 or 32 bits per pixel, uncompressed, bottom-up or top-down.
TImage ParseDib(std::span<const std::uint8_t> Data, std::string_view What = "DIB");
// A .bmp file: BITMAPFILEHEADER followed by a DIB at bfOffBits.
TImage ParseBmp(std::span<const std::uint8_t> Data, std::string_view What = "BMP");
// An icon image (an RT_ICON resource, or one image of an .ico file): a DIB whose
// header gives twice the height, the colour rows, then the 1-bit AND mask. A
// 32-bit image keeps its alpha; otherwise the mask makes pixels transparent.
TImage ParseIconImage(std::span<const std::uint8_t> Data, std::string_view What = "icon image");
// An icon group resource: GRPICONDIR with 14-byte entries naming RT_ICON ids.
std::vector<TIconEntry> ParseIconGroup(std::span<const std::uint8_t> Data,
                                       std::string_view What = "icon group");
// An .ico file: its directory (16-byte entries with file offsets) and each image.
std::vector<TImage> ParseIco(std::span<const std::uint8_t> Data, std::string_view What = "ICO");
// A .bmp file, an .ico file (its first image) or a bare DIB, told by the first bytes.
TImage ParseAny(std::span<const std::uint8_t> Data, std::string_view What);

// --- Writing.

// A DIB with BITMAPINFOHEADER, bottom row first, rows padded to 4 bytes. An
// indexed picture is written at 4 bits per pixel with up to 16 palette entries
// (biClrUsed = their number) or 8 bits with up to 256; any other picture at 32
// bits, BGRA. EBitmapError for an empty picture or one whose indices overrun its
// palette.
std::vector<std::uint8_t> EncodeDib(const TImage& Image);
// A .bmp file: BITMAPFILEHEADER + EncodeDib.
std::vector<std::uint8_t> EncodeBmp(const TImage& Image);
// An icon image for an RT_ICON resource or an .ico file: 32 bits per pixel,
// header height doubled, BGRA rows bottom-up, then an AND mask where every pixel
// with alpha below 128 is set (transparent). At most 256 x 256.
std::vector<std::uint8_t> EncodeIconImage(const TImage& Image);
// An .ico file with the one image of EncodeIconImage.
std::vector<std::uint8_t> EncodeIco(const TImage& Image);
// A PNG (8-bit RGBA, or RGB when every pixel is opaque), through libpng.
std::vector<std::uint8_t> EncodePng(const TImage& Image);

// --- Showing.

enum class TRenderMode {
  HalfBlock,    // two pixel rows per character cell, with the upper half block
  DoubleSpace,  // one pixel row per line, two spaces per pixel
};

// The picture as text with 24-bit ANSI colours, one line per character row,
// each line ending in a colour reset and '\n'. Transparent pixels (alpha below
// 128) show the terminal's own background.
std::string RenderAnsi(const TImage& Image, TRenderMode Mode = TRenderMode::HalfBlock);
// The picture as plain text, for where colour is not wanted: one character
// per pixel, one line per row; '.' is transparent, a palette picture of up to
// 16 colours shows each pixel's palette index as a hex digit, followed by a
// line naming the colours used; other pictures show brightness, dark '@' to
// light ' '.
std::string RenderText(const TImage& Image);
// RenderAnsi when Colour, else RenderText.
std::string Render(const TImage& Image, TRenderMode Mode, bool Colour);

// Whether output to the descriptor Fd (by default standard output) may be
// coloured: Fd is a terminal and the environment variable NO_COLOR is unset
// or empty. Reads the environment.
bool ColourWanted(int Fd = 1);

// A palette bitmap as the palette shows it: the colour of its lower-left
// pixel is its transparent colour, so every pixel of that colour (of that
// palette index, in a palette picture) gets alpha 0. EncodePng then writes
// RGBA and RenderAnsi leaves those pixels to the terminal's background.
TImage WithLowerLeftTransparent(TImage Image);

// --- Files. EBitmapError names the file and the reason.

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& Path);
// Writes beside the target first and renames, so a reader never sees half a file.
void WriteFileBytes(const std::filesystem::path& Path, std::span<const std::uint8_t> Data);

}  // namespace BitmapView
