#include "BitmapView.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace BitmapView {

namespace {

constexpr std::uint32_t BiRgb = 0;
constexpr std::size_t FileHeaderSize = 14;
constexpr std::size_t InfoHeaderSize = 40;
// Big enough for any resource picture, small enough that a corrupt header
// cannot make us allocate gigabytes.
constexpr std::int64_t MaxSide = 16384;
constexpr std::int64_t MaxPixels = 1 << 24;

[[noreturn]] void Fail(std::string_view What, const std::string& Problem) {
  throw EBitmapError(std::string(What) + ": " + Problem);
}

std::uint16_t Get16(std::span<const std::uint8_t> D, std::size_t At) {
  return static_cast<std::uint16_t>(D[At] | D[At + 1] << 8);
}
std::uint32_t Get32(std::span<const std::uint8_t> D, std::size_t At) {
  return static_cast<std::uint32_t>(D[At]) | static_cast<std::uint32_t>(D[At + 1]) << 8 |
         static_cast<std::uint32_t>(D[At + 2]) << 16 | static_cast<std::uint32_t>(D[At + 3]) << 24;
}

void Put16(std::vector<std::uint8_t>& Out, std::uint32_t V) {
  Out.push_back(static_cast<std::uint8_t>(V));
  Out.push_back(static_cast<std::uint8_t>(V >> 8));
}
void Put32(std::vector<std::uint8_t>& Out, std::uint32_t V) {
  for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back(static_cast<std::uint8_t>(V >> Shift));
}

std::size_t RowBytes(std::int64_t Width, int Bits) {
  return static_cast<std::size_t>(((Width * Bits + 31) / 32) * 4);
}

std::string Pixel(int X, int Y) {
  return "pixel (" + std::to_string(X) + ", " + std::to_string(Y) + ")";
}

bool Transparent(TRgba C) { return C.A < 128; }

// The fields of a DIB header that decoding needs.
struct TDibHeader {
  std::uint32_t HeaderSize;
  std::int64_t Width;
  std::int64_t Height;  // as stored: negative means top-down
  int Bits;
  std::uint32_t ColoursUsed;
  std::size_t PaletteEntries;
  std::size_t BitsOffset;  // offset of the pixel rows within the DIB, after the colour table
};

TDibHeader ReadDibHeader(std::span<const std::uint8_t> Data, std::string_view What) {
  if (Data.size() < 4) Fail(What, "too short for a bitmap header (" + std::to_string(Data.size()) + " bytes)");
  TDibHeader H{};
  H.HeaderSize = Get32(Data, 0);
  if (H.HeaderSize == 12)
    Fail(What, "the 12-byte BITMAPCOREHEADER is not supported (need BITMAPINFOHEADER)");
  if (H.HeaderSize < InfoHeaderSize || H.HeaderSize > 124)
    Fail(What, "header size " + std::to_string(H.HeaderSize) + " is not a BITMAPINFOHEADER (40) or a later version");
  if (Data.size() < H.HeaderSize)
    Fail(What, "header of " + std::to_string(H.HeaderSize) + " bytes, but only " +
                   std::to_string(Data.size()) + " bytes of data");
  H.Width = static_cast<std::int32_t>(Get32(Data, 4));
  H.Height = static_cast<std::int32_t>(Get32(Data, 8));
  const int Planes = Get16(Data, 12);
  H.Bits = Get16(Data, 14);
  const std::uint32_t Compression = Get32(Data, 16);
  H.ColoursUsed = Get32(Data, 32);
  if (H.Width <= 0 || H.Width > MaxSide)
    Fail(What, "width " + std::to_string(H.Width) + " out of range (1 to " + std::to_string(MaxSide) + ")");
  if (H.Height == 0 || H.Height > MaxSide || H.Height < -MaxSide)
    Fail(What, "height " + std::to_string(H.Height) + " out of range (1 to " + std::to_string(MaxSide) +
                   ", negative for top-down)");
  if (Planes != 1) Fail(What, "planes is " + std::to_string(Planes) + ", must be 1");
  if (H.Bits != 1 && H.Bits != 4 && H.Bits != 8 && H.Bits != 24 && H.Bits != 32)
    Fail(What, std::to_string(H.Bits) + " bits per pixel not supported (1, 4, 8, 24 or 32)");
  if (Compression != BiRgb)
    Fail(What, "compression " + std::to_string(Compression) + " not supported (only uncompressed BI_RGB)");
  if (H.Bits <= 8) {
    const std::uint32_t Max = 1u << H.Bits;
    if (H.ColoursUsed > Max)
      Fail(What, "biClrUsed " + std::to_string(H.ColoursUsed) + " exceeds the " + std::to_string(Max) +
                     " colours of " + std::to_string(H.Bits) + " bits per pixel");
    H.PaletteEntries = H.ColoursUsed == 0 ? Max : H.ColoursUsed;
  } else {
    // A true-colour DIB may carry an optional colour table; it is skipped.
    if (H.ColoursUsed > 256)
      Fail(What, "biClrUsed " + std::to_string(H.ColoursUsed) + " too large for a true-colour bitmap");
    H.PaletteEntries = H.ColoursUsed;
  }
  H.BitsOffset = H.HeaderSize + 4 * H.PaletteEntries;
  if (Data.size() < H.BitsOffset)
    Fail(What, "colour table of " + std::to_string(H.PaletteEntries) + " entries truncated at byte " +
                   std::to_string(Data.size()));
  return H;
}

// Decodes Rows colour rows of a DIB whose layout H gives; the rows start at
// Data[H.BitsOffset]. For an icon image Rows is half the header's height.
TImage DecodeRows(std::span<const std::uint8_t> Data, const TDibHeader& H, std::int64_t Rows,
                  std::string_view What) {
  const bool TopDown = H.Height < 0;
  if (H.Width * Rows > MaxPixels)
    Fail(What, std::to_string(H.Width) + " x " + std::to_string(Rows) + " pixels is too large");
  const std::size_t Stride = RowBytes(H.Width, H.Bits);
  const std::size_t Need = H.BitsOffset + Stride * static_cast<std::size_t>(Rows);
  if (Data.size() < Need)
    Fail(What, "pixel data truncated: " + std::to_string(Rows) + " rows of " + std::to_string(Stride) +
                   " bytes need " + std::to_string(Need) + " bytes, the data has " + std::to_string(Data.size()));

  TImage Img;
  Img.Width = static_cast<int>(H.Width);
  Img.Height = static_cast<int>(Rows);
  Img.BitsPerPixel = H.Bits;
  Img.TopDown = TopDown;
  for (std::size_t I = 0; I < (H.Bits <= 8 ? H.PaletteEntries : 0); ++I) {
    const std::size_t At = H.HeaderSize + 4 * I;
    Img.Palette.push_back(TRgba{Data[At + 2], Data[At + 1], Data[At], 255});
  }
  const std::size_t Count = static_cast<std::size_t>(Img.Width) * Img.Height;
  Img.Pixels.resize(Count);
  if (H.Bits <= 8) Img.Indices.resize(Count);

  bool AnyAlpha = false;
  for (int Y = 0; Y < Img.Height; ++Y) {
    const int StoredRow = TopDown ? Y : Img.Height - 1 - Y;
    const std::size_t Row = H.BitsOffset + Stride * static_cast<std::size_t>(StoredRow);
    for (int X = 0; X < Img.Width; ++X) {
      TRgba& P = Img.Pixels[static_cast<std::size_t>(Y) * Img.Width + X];
      if (H.Bits <= 8) {
        const std::size_t Bit = static_cast<std::size_t>(X) * H.Bits;
        const int Shift = 8 - H.Bits - static_cast<int>(Bit % 8);
        const int Index = (Data[Row + Bit / 8] >> Shift) & ((1 << H.Bits) - 1);
        if (static_cast<std::size_t>(Index) >= Img.Palette.size())
          Fail(What, Pixel(X, Y) + " uses colour index " + std::to_string(Index) + ", but the palette has " +
                         std::to_string(Img.Palette.size()) + " entries");
        Img.Indices[static_cast<std::size_t>(Y) * Img.Width + X] = static_cast<std::uint8_t>(Index);
        P = Img.Palette[Index];
      } else {
        const std::size_t At = Row + static_cast<std::size_t>(X) * (H.Bits / 8);
        P = TRgba{Data[At + 2], Data[At + 1], Data[At], H.Bits == 32 ? Data[At + 3] : std::uint8_t{255}};
        AnyAlpha = AnyAlpha || (H.Bits == 32 && P.A != 0);
      }
    }
  }
  // In a plain 32-bit BMP the fourth byte is reserved and usually zero: a
  // picture with no alpha anywhere is opaque.
  if (H.Bits == 32 && !AnyAlpha)
    for (TRgba& P : Img.Pixels) P.A = 255;
  return Img;
}

void CheckImage(const TImage& Image, std::string_view What) {
  if (Image.Width <= 0 || Image.Height <= 0)
    Fail(What, "cannot write an empty picture (" + std::to_string(Image.Width) + " x " +
                   std::to_string(Image.Height) + ")");
  const std::size_t Count = static_cast<std::size_t>(Image.Width) * Image.Height;
  if (Image.Pixels.size() != Count)
    Fail(What, "picture has " + std::to_string(Image.Pixels.size()) + " pixels, " +
                   std::to_string(Image.Width) + " x " + std::to_string(Image.Height) + " needs " +
                   std::to_string(Count));
  if (Image.Indexed() && Image.Indices.size() != Count)
    Fail(What, "picture has " + std::to_string(Image.Indices.size()) + " palette indices for " +
                   std::to_string(Count) + " pixels");
}

std::vector<TIconEntry> ReadIconDirectory(std::span<const std::uint8_t> Data, std::string_view What,
                                          std::size_t EntrySize) {
  if (Data.size() < 6) Fail(What, "too short for an icon directory (" + std::to_string(Data.size()) + " bytes)");
  if (Get16(Data, 0) != 0) Fail(What, "icon directory reserved field is " + std::to_string(Get16(Data, 0)) + ", must be 0");
  if (Get16(Data, 2) != 1) Fail(What, "icon directory type is " + std::to_string(Get16(Data, 2)) + ", must be 1 (icon)");
  const std::size_t Count = Get16(Data, 4);
  if (Count == 0) Fail(What, "icon directory has no images");
  if (Data.size() < 6 + Count * EntrySize)
    Fail(What, "icon directory of " + std::to_string(Count) + " entries truncated at byte " + std::to_string(Data.size()));
  std::vector<TIconEntry> Entries;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::size_t At = 6 + I * EntrySize;
    TIconEntry E;
    E.Width = Data[At] == 0 ? 256 : Data[At];
    E.Height = Data[At + 1] == 0 ? 256 : Data[At + 1];
    E.ColourCount = Data[At + 2];
    E.Planes = Get16(Data, At + 4);
    E.BitCount = Get16(Data, At + 6);
    E.BytesInRes = Get32(Data, At + 8);
    E.Location = EntrySize == 14 ? Get16(Data, At + 12) : Get32(Data, At + 12);
    Entries.push_back(E);
  }
  return Entries;
}

}  // namespace

const std::array<TNamedColour, 16>& StandardPalette() {
  static const std::array<TNamedColour, 16> Colours{{
      {"black", {0x00, 0x00, 0x00}},   {"maroon", {0x80, 0x00, 0x00}}, {"green", {0x00, 0x80, 0x00}},
      {"olive", {0x80, 0x80, 0x00}},   {"navy", {0x00, 0x00, 0x80}},   {"purple", {0x80, 0x00, 0x80}},
      {"teal", {0x00, 0x80, 0x80}},    {"grey", {0x80, 0x80, 0x80}},   {"silver", {0xC0, 0xC0, 0xC0}},
      {"red", {0xFF, 0x00, 0x00}},     {"lime", {0x00, 0xFF, 0x00}},   {"yellow", {0xFF, 0xFF, 0x00}},
      {"blue", {0x00, 0x00, 0xFF}},    {"fuchsia", {0xFF, 0x00, 0xFF}}, {"aqua", {0x00, 0xFF, 0xFF}},
      {"white", {0xFF, 0xFF, 0xFF}},
  }};
  return Colours;
}

int StandardColourIndex(std::string_view Name) {
  const auto& P = StandardPalette();
  for (std::size_t I = 0; I < P.size(); ++I)
    if (P[I].Name == Name) return static_cast<int>(I);
  return -1;
}

std::string_view StandardColourName(TRgba Colour) {
  for (const auto& C : StandardPalette())
    if (C.Colour == Colour) return C.Name;
  return {};
}

TImage ParseDib(std::span<const std::uint8_t> Data, std::string_view What) {
  const TDibHeader H = ReadDibHeader(Data, What);
  return DecodeRows(Data, H, H.Height < 0 ? -H.Height : H.Height, What);
}

TImage ParseBmp(std::span<const std::uint8_t> Data, std::string_view What) {
  if (Data.size() < FileHeaderSize + 4)
    Fail(What, "too short for a BMP file (" + std::to_string(Data.size()) + " bytes)");
  if (Data[0] != 'B' || Data[1] != 'M') Fail(What, "not a BMP file (it does not start with \"BM\")");
  const std::uint32_t OffBits = Get32(Data, 10);
  const auto Dib = Data.subspan(FileHeaderSize);
  const TDibHeader H = ReadDibHeader(Dib, What);
  if (OffBits < FileHeaderSize + H.BitsOffset || OffBits > Data.size())
    Fail(What, "bfOffBits " + std::to_string(OffBits) + " points outside the pixel data (colour table ends at " +
                   std::to_string(FileHeaderSize + H.BitsOffset) + ", file is " + std::to_string(Data.size()) +
                   " bytes)");
  TDibHeader AtOffset = H;
  AtOffset.BitsOffset = OffBits - FileHeaderSize;
  return DecodeRows(Dib, AtOffset, H.Height < 0 ? -H.Height : H.Height, What);
}

TImage ParseIconImage(std::span<const std::uint8_t> Data, std::string_view What) {
  if (Data.size() >= 8 && std::memcmp(Data.data(), "\x89PNG", 4) == 0)
    Fail(What, "PNG-compressed icon images are not supported");
  const TDibHeader H = ReadDibHeader(Data, What);
  if (H.Height < 0) Fail(What, "an icon image cannot be top-down (height " + std::to_string(H.Height) + ")");
  if (H.Height % 2 != 0)
    Fail(What, "icon image height " + std::to_string(H.Height) + " is odd; it must be twice the picture's height");
  const std::int64_t Rows = H.Height / 2;
  TImage Img = DecodeRows(Data, H, Rows, What);

  const std::size_t MaskStride = RowBytes(H.Width, 1);
  const std::size_t MaskAt = H.BitsOffset + RowBytes(H.Width, H.Bits) * static_cast<std::size_t>(Rows);
  if (Data.size() < MaskAt + MaskStride * static_cast<std::size_t>(Rows))
    Fail(What, "AND mask truncated: needs " + std::to_string(MaskStride * Rows) + " bytes at offset " +
                   std::to_string(MaskAt) + ", the data has " + std::to_string(Data.size()));
  bool AnyAlpha = false;
  if (H.Bits == 32)
    for (std::size_t I = 0; I < Img.Pixels.size() && !AnyAlpha; ++I)
      AnyAlpha = Data[H.BitsOffset + 4 * I + 3] != 0;
  if (!AnyAlpha) {
    for (int Y = 0; Y < Img.Height; ++Y) {
      const std::size_t Row = MaskAt + MaskStride * static_cast<std::size_t>(Img.Height - 1 - Y);
      for (int X = 0; X < Img.Width; ++X)
        if ((Data[Row + X / 8] >> (7 - X % 8)) & 1) Img.Pixels[static_cast<std::size_t>(Y) * Img.Width + X].A = 0;
    }
  }
  return Img;
}

std::vector<TIconEntry> ParseIconGroup(std::span<const std::uint8_t> Data, std::string_view What) {
  return ReadIconDirectory(Data, What, 14);
}

std::vector<TImage> ParseIco(std::span<const std::uint8_t> Data, std::string_view What) {
  const auto Entries = ReadIconDirectory(Data, What, 16);
  std::vector<TImage> Images;
  for (std::size_t I = 0; I < Entries.size(); ++I) {
    const TIconEntry& E = Entries[I];
    const std::string Name = std::string(What) + " image " + std::to_string(I + 1);
    if (static_cast<std::uint64_t>(E.Location) + E.BytesInRes > Data.size())
      Fail(Name, std::to_string(E.BytesInRes) + " bytes at offset " + std::to_string(E.Location) +
                     " run past the end of the file (" + std::to_string(Data.size()) + " bytes)");
    TImage Img = ParseIconImage(Data.subspan(E.Location, E.BytesInRes), Name);
    if (Img.Width != E.Width || Img.Height != E.Height)
      Fail(Name, "directory says " + std::to_string(E.Width) + " x " + std::to_string(E.Height) +
                     ", the image is " + std::to_string(Img.Width) + " x " + std::to_string(Img.Height));
    Images.push_back(std::move(Img));
  }
  return Images;
}

TImage ParseAny(std::span<const std::uint8_t> Data, std::string_view What) {
  if (Data.size() >= 2 && Data[0] == 'B' && Data[1] == 'M') return ParseBmp(Data, What);
  if (Data.size() >= 4 && Get16(Data, 0) == 0 && Get16(Data, 2) == 1) return ParseIco(Data, What).front();
  return ParseDib(Data, What);
}

std::vector<std::uint8_t> EncodeDib(const TImage& Image) {
  CheckImage(Image, "DIB writer");
  int Bits = 32;
  if (Image.Indexed()) {
    if (Image.Palette.size() > 256)
      Fail("DIB writer", "palette of " + std::to_string(Image.Palette.size()) + " colours (at most 256)");
    Bits = Image.Palette.size() <= 16 ? 4 : 8;
    for (std::size_t I = 0; I < Image.Indices.size(); ++I)
      if (Image.Indices[I] >= Image.Palette.size())
        Fail("DIB writer", Pixel(static_cast<int>(I % Image.Width), static_cast<int>(I / Image.Width)) +
                               " uses colour index " + std::to_string(Image.Indices[I]) + ", but the palette has " +
                               std::to_string(Image.Palette.size()) + " entries");
  }
  const std::size_t Stride = RowBytes(Image.Width, Bits);
  const std::size_t Colours = Image.Indexed() ? Image.Palette.size() : 0;
  std::vector<std::uint8_t> Out;
  Out.reserve(InfoHeaderSize + 4 * Colours + Stride * Image.Height);
  Put32(Out, InfoHeaderSize);
  Put32(Out, static_cast<std::uint32_t>(Image.Width));
  Put32(Out, static_cast<std::uint32_t>(Image.Height));  // positive: bottom row first
  Put16(Out, 1);
  Put16(Out, static_cast<std::uint32_t>(Bits));
  Put32(Out, BiRgb);
  Put32(Out, static_cast<std::uint32_t>(Stride * Image.Height));
  Put32(Out, 0);  // pixels per metre: unspecified
  Put32(Out, 0);
  Put32(Out, static_cast<std::uint32_t>(Colours));
  Put32(Out, 0);  // all colours important
  for (std::size_t I = 0; I < Colours; ++I) {
    const TRgba C = Image.Palette[I];
    Out.insert(Out.end(), {C.B, C.G, C.R, 0});
  }
  for (int Y = Image.Height - 1; Y >= 0; --Y) {
    std::vector<std::uint8_t> Row(Stride, 0);
    for (int X = 0; X < Image.Width; ++X) {
      if (Bits == 4) {
        Row[X / 2] |= static_cast<std::uint8_t>(Image.IndexAt(X, Y) << (X % 2 == 0 ? 4 : 0));
      } else if (Bits == 8) {
        Row[X] = static_cast<std::uint8_t>(Image.IndexAt(X, Y));
      } else {
        const TRgba C = Image.At(X, Y);
        std::copy_n(std::array<std::uint8_t, 4>{C.B, C.G, C.R, C.A}.begin(), 4, Row.begin() + 4 * X);
      }
    }
    Out.insert(Out.end(), Row.begin(), Row.end());
  }
  return Out;
}

std::vector<std::uint8_t> EncodeBmp(const TImage& Image) {
  const std::vector<std::uint8_t> Dib = EncodeDib(Image);
  const std::uint32_t Colours = Get32(Dib, 32);
  std::vector<std::uint8_t> Out;
  Out.reserve(FileHeaderSize + Dib.size());
  Out.push_back('B');
  Out.push_back('M');
  Put32(Out, static_cast<std::uint32_t>(FileHeaderSize + Dib.size()));
  Put16(Out, 0);
  Put16(Out, 0);
  Put32(Out, static_cast<std::uint32_t>(FileHeaderSize + InfoHeaderSize + 4 * Colours));
  Out.insert(Out.end(), Dib.begin(), Dib.end());
  return Out;
}

std::vector<std::uint8_t> EncodeIconImage(const TImage& Image) {
  CheckImage(Image, "icon writer");
  if (Image.Width > 256 || Image.Height > 256)
    Fail("icon writer", std::to_string(Image.Width) + " x " + std::to_string(Image.Height) +
                            " is larger than an icon can be (256 x 256)");
  const std::size_t Stride = RowBytes(Image.Width, 32);
  const std::size_t MaskStride = RowBytes(Image.Width, 1);
  std::vector<std::uint8_t> Out;
  Put32(Out, InfoHeaderSize);
  Put32(Out, static_cast<std::uint32_t>(Image.Width));
  Put32(Out, static_cast<std::uint32_t>(2 * Image.Height));  // colour rows and mask rows
  Put16(Out, 1);
  Put16(Out, 32);
  Put32(Out, BiRgb);
  Put32(Out, static_cast<std::uint32_t>((Stride + MaskStride) * Image.Height));
  Put32(Out, 0);
  Put32(Out, 0);
  Put32(Out, 0);
  Put32(Out, 0);
  for (int Y = Image.Height - 1; Y >= 0; --Y)
    for (int X = 0; X < Image.Width; ++X) {
      const TRgba C = Image.At(X, Y);
      // A transparent pixel is stored black with alpha 0, as readers that
      // ignore alpha and use the mask expect.
      if (Transparent(C))
        Out.insert(Out.end(), {0, 0, 0, 0});
      else
        Out.insert(Out.end(), {C.B, C.G, C.R, C.A});
    }
  for (int Y = Image.Height - 1; Y >= 0; --Y) {
    std::vector<std::uint8_t> Row(MaskStride, 0);
    for (int X = 0; X < Image.Width; ++X)
      if (Transparent(Image.At(X, Y))) Row[X / 8] |= static_cast<std::uint8_t>(0x80 >> (X % 8));
    Out.insert(Out.end(), Row.begin(), Row.end());
  }
  return Out;
}

std::vector<std::uint8_t> EncodeIco(const TImage& Image) {
  const std::vector<std::uint8_t> Body = EncodeIconImage(Image);
  std::vector<std::uint8_t> Out;
  Put16(Out, 0);
  Put16(Out, 1);  // icon
  Put16(Out, 1);  // one image
  Out.push_back(static_cast<std::uint8_t>(Image.Width == 256 ? 0 : Image.Width));
  Out.push_back(static_cast<std::uint8_t>(Image.Height == 256 ? 0 : Image.Height));
  Out.push_back(0);  // no colour table
  Out.push_back(0);
  Put16(Out, 1);   // planes
  Put16(Out, 32);  // bits per pixel
  Put32(Out, static_cast<std::uint32_t>(Body.size()));
  Put32(Out, 6 + 16);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

std::vector<std::uint8_t> EncodePng(const TImage& Image) {
  CheckImage(Image, "PNG writer");
  const bool Opaque =
      std::all_of(Image.Pixels.begin(), Image.Pixels.end(), [](TRgba C) { return C.A == 255; });
  const int Channels = Opaque ? 3 : 4;
  std::vector<std::uint8_t> Raw;
  Raw.reserve(Image.Pixels.size() * Channels);
  for (const TRgba& C : Image.Pixels) {
    Raw.insert(Raw.end(), {C.R, C.G, C.B});
    if (!Opaque) Raw.push_back(C.A);
  }
  png_image Png;
  std::memset(&Png, 0, sizeof Png);
  Png.version = PNG_IMAGE_VERSION;
  Png.width = static_cast<png_uint_32>(Image.Width);
  Png.height = static_cast<png_uint_32>(Image.Height);
  Png.format = Opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t Size = 0;
  if (!png_image_write_to_memory(&Png, nullptr, &Size, 0, Raw.data(), 0, nullptr))
    Fail("PNG writer", std::string("libpng: ") + Png.message);
  std::vector<std::uint8_t> Out(Size);
  if (!png_image_write_to_memory(&Png, Out.data(), &Size, 0, Raw.data(), 0, nullptr))
    Fail("PNG writer", std::string("libpng: ") + Png.message);
  Out.resize(Size);
  return Out;
}

std::string RenderAnsi(const TImage& Image, TRenderMode Mode) {
  std::ostringstream Out;
  const auto Fg = [&](TRgba C) { Out << "\x1b[38;2;" << int{C.R} << ';' << int{C.G} << ';' << int{C.B} << 'm'; };
  const auto Bg = [&](TRgba C) { Out << "\x1b[48;2;" << int{C.R} << ';' << int{C.G} << ';' << int{C.B} << 'm'; };
  const char* const Reset = "\x1b[0m";
  if (Mode == TRenderMode::DoubleSpace) {
    for (int Y = 0; Y < Image.Height; ++Y) {
      for (int X = 0; X < Image.Width; ++X) {
        const TRgba C = Image.At(X, Y);
        if (Transparent(C))
          Out << Reset;
        else
          Bg(C);
        Out << "  ";
      }
      Out << Reset << '\n';
    }
    return Out.str();
  }
  for (int Y = 0; Y < Image.Height; Y += 2) {
    for (int X = 0; X < Image.Width; ++X) {
      const TRgba Upper = Image.At(X, Y);
      const bool HasLower = Y + 1 < Image.Height;
      const TRgba Lower = HasLower ? Image.At(X, Y + 1) : TRgba{0, 0, 0, 0};
      Out << Reset;
      if (!Transparent(Upper)) {
        Fg(Upper);
        if (!Transparent(Lower)) Bg(Lower);
        Out << "\u2580";  // upper half block
      } else if (!Transparent(Lower)) {
        Fg(Lower);
        Out << "\u2584";  // lower half block
      } else {
        Out << ' ';
      }
    }
    Out << Reset << '\n';
  }
  return Out.str();
}

std::string RenderText(const TImage& Image) {
  const bool Digits = Image.Indexed() && Image.Palette.size() <= 16;
  static constexpr std::string_view Ramp = "@%#*+=-: ";  // dark to light
  std::string Out;
  std::vector<bool> Used(Digits ? Image.Palette.size() : 0);
  for (int Y = 0; Y < Image.Height; ++Y) {
    for (int X = 0; X < Image.Width; ++X) {
      const TRgba C = Image.At(X, Y);
      if (Transparent(C)) {
        Out += '.';
      } else if (Digits) {
        const int Index = Image.IndexAt(X, Y);
        Used[static_cast<std::size_t>(Index)] = true;
        Out += "0123456789abcdef"[Index];
      } else {
        const int Light = (299 * C.R + 587 * C.G + 114 * C.B) / 1000;  // 0 to 255
        Out += Ramp[static_cast<std::size_t>(Light) * (Ramp.size() - 1) / 255];
      }
    }
    Out += '\n';
  }
  std::string Legend;
  for (std::size_t I = 0; I < Used.size(); ++I) {
    if (!Used[I]) continue;
    const TRgba C = Image.Palette[I];
    std::string Name(StandardColourName(C));
    if (Name.empty()) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "#%02x%02x%02x", C.R, C.G, C.B);
      Name = Hex;
    }
    Legend += (Legend.empty() ? "" : ", ") + std::string(1, "0123456789abcdef"[I]) + " " + Name;
  }
  if (!Legend.empty()) Out += "colours: " + Legend + "\n";
  return Out;
}

std::string Render(const TImage& Image, TRenderMode Mode, bool Colour) {
  return Colour ? RenderAnsi(Image, Mode) : RenderText(Image);
}

bool ColourWanted(int Fd) {
  // An empty NO_COLOR counts as unset, as the convention has it.
  const char* NoColour = std::getenv("NO_COLOR");
  return ::isatty(Fd) == 1 && (NoColour == nullptr || *NoColour == '\0');
}

TImage WithLowerLeftTransparent(TImage Image) {
  if (Image.Width <= 0 || Image.Height <= 0) return Image;
  const std::size_t Corner = static_cast<std::size_t>(Image.Height - 1) * Image.Width;
  const TRgba Colour = Image.Pixels[Corner];
  const int Index = Image.Indexed() ? Image.Indices[Corner] : -1;
  for (std::size_t I = 0; I < Image.Pixels.size(); ++I)
    if (Index >= 0 ? Image.Indices[I] == Index : Image.Pixels[I] == Colour) Image.Pixels[I].A = 0;
  return Image;
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw EBitmapError(Path.string() + ": cannot open for reading: " + std::strerror(errno));
  std::vector<std::uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) throw EBitmapError(Path.string() + ": read error");
  return Data;
}

void WriteFileBytes(const std::filesystem::path& Path, std::span<const std::uint8_t> Data) {
  std::filesystem::path Temp = Path;
  Temp += ".tmp";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    if (!Out) throw EBitmapError(Path.string() + ": cannot open for writing: " + std::strerror(errno));
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    Out.close();
    if (!Out) {
      std::error_code Ignored;
      std::filesystem::remove(Temp, Ignored);
      throw EBitmapError(Path.string() + ": write error");
    }
  }
  std::error_code Error;
  std::filesystem::rename(Temp, Path, Error);
  if (Error) {
    const std::string Reason = Error.message();
    std::filesystem::remove(Temp, Error);
    throw EBitmapError(Path.string() + ": cannot replace: " + Reason);
  }
}

}  // namespace BitmapView
