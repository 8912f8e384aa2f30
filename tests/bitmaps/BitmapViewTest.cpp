#include "BitmapView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "PictureText.h"

namespace {

using namespace BitmapView;
using Bytes = std::vector<std::uint8_t>;
using testing::HasSubstr;

template <class F>
std::string ErrorOf(F&& Fn) {
  try {
    Fn();
  } catch (const EBitmapError& E) {
    return E.what();
  }
  return "(no error)";
}

void Put16(Bytes& B, std::uint32_t V) {
  B.push_back(V & 255);
  B.push_back(V >> 8 & 255);
}
void Put32(Bytes& B, std::uint32_t V) {
  for (int S = 0; S < 32; S += 8) B.push_back(V >> S & 255);
}

// The reference picture of these tests: odd width so that rows need padding.
constexpr int W = 5, H = 3;
int RefIndex(int X, int Y, int Colours) { return (X + 2 * Y) % Colours; }
TRgba RefPalette(int I) { return {static_cast<std::uint8_t>(I * 13), static_cast<std::uint8_t>(255 - I), 7, 255}; }
TRgba RefColour(int X, int Y) {
  return {static_cast<std::uint8_t>(40 * X), static_cast<std::uint8_t>(70 * Y), 200, 255};
}

// Writes the reference picture as a DIB, independently of EncodeDib.
Bytes MakeDib(int Bits, bool TopDown, int Colours) {
  Bytes B;
  Put32(B, 40);
  Put32(B, W);
  Put32(B, TopDown ? static_cast<std::uint32_t>(-H) : H);
  Put16(B, 1);
  Put16(B, Bits);
  Put32(B, 0);
  const int Stride = ((W * Bits + 31) / 32) * 4;
  Put32(B, Stride * H);
  Put32(B, 0);
  Put32(B, 0);
  Put32(B, Bits <= 8 ? Colours : 0);
  Put32(B, 0);
  for (int I = 0; I < (Bits <= 8 ? Colours : 0); ++I) {
    const TRgba C = RefPalette(I);
    B.insert(B.end(), {C.B, C.G, C.R, 0});
  }
  for (int Row = 0; Row < H; ++Row) {
    const int Y = TopDown ? Row : H - 1 - Row;
    Bytes R(Stride, 0);
    for (int X = 0; X < W; ++X) {
      if (Bits <= 8) {
        const int Bit = X * Bits;
        R[Bit / 8] |= RefIndex(X, Y, Colours) << (8 - Bits - Bit % 8);
      } else {
        const TRgba C = RefColour(X, Y);
        R[X * Bits / 8] = C.B;
        R[X * Bits / 8 + 1] = C.G;
        R[X * Bits / 8 + 2] = C.R;
        if (Bits == 32) R[X * 4 + 3] = 0;  // reserved, as plain BMPs leave it
      }
    }
    B.insert(B.end(), R.begin(), R.end());
  }
  return B;
}

struct TDibCase {
  const char* Name;
  int Bits;
  bool TopDown;
  int Colours;
};
void PrintTo(const TDibCase& C, std::ostream* Os) { *Os << C.Name; }


class DibParse : public testing::TestWithParam<TDibCase> {};

TEST_P(DibParse, DecodesEveryPixelTopRowFirst) {
  const TDibCase& C = GetParam();
  const TImage Img = ParseDib(MakeDib(C.Bits, C.TopDown, C.Colours));
  ASSERT_EQ(Img.Width, W);
  ASSERT_EQ(Img.Height, H);
  EXPECT_EQ(Img.BitsPerPixel, C.Bits);
  EXPECT_EQ(Img.TopDown, C.TopDown);
  for (int Y = 0; Y < H; ++Y)
    for (int X = 0; X < W; ++X) {
      if (C.Bits <= 8) {
        EXPECT_EQ(Img.IndexAt(X, Y), RefIndex(X, Y, C.Colours)) << X << "," << Y;
        EXPECT_EQ(Img.At(X, Y), RefPalette(RefIndex(X, Y, C.Colours))) << X << "," << Y;
      } else {
        EXPECT_EQ(Img.At(X, Y), RefColour(X, Y)) << X << "," << Y;  // zero alpha bytes mean opaque
      }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DibParse,
                         testing::Values(TDibCase{"Bits1", 1, false, 2}, TDibCase{"Bits4", 4, false, 16},
                                         TDibCase{"Bits4TopDown", 4, true, 16}, TDibCase{"Bits4FewColours", 4, false, 3},
                                         TDibCase{"Bits8", 8, false, 200}, TDibCase{"Bits8TopDown", 8, true, 7},
                                         TDibCase{"Bits24", 24, false, 0}, TDibCase{"Bits24TopDown", 24, true, 0},
                                         TDibCase{"Bits32", 32, false, 0}, TDibCase{"Bits32TopDown", 32, true, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TMalformedCase {
  const char* Name;
  void (*Spoil)(Bytes&);
  const char* Problem;
};
void PrintTo(const TMalformedCase& C, std::ostream* Os) { *Os << C.Name; }


class DibMalformed : public testing::TestWithParam<TMalformedCase> {};

TEST_P(DibMalformed, RaisesAClearError) {
  Bytes Dib = MakeDib(4, false, 3);
  GetParam().Spoil(Dib);
  try {
    ParseDib(Dib, "TVNGENERICREAL");
    FAIL() << "no error";
  } catch (const EBitmapError& E) {
    const std::string Message = E.what();
    EXPECT_EQ(Message.rfind("TVNGENERICREAL: ", 0), 0u) << Message;
    EXPECT_NE(Message.find(GetParam().Problem), std::string::npos) << Message;
  }
}

void Set32(Bytes& B, std::size_t At, std::uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = V >> 8 * I & 255;
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, DibMalformed,
    testing::Values(
        TMalformedCase{"Empty", [](Bytes& B) { B.clear(); }, "too short"},
        TMalformedCase{"HeaderCut", [](Bytes& B) { B.resize(30); }, "header of 40 bytes, but only 30"},
        TMalformedCase{"CoreHeader", [](Bytes& B) { Set32(B, 0, 12); }, "BITMAPCOREHEADER"},
        TMalformedCase{"HeaderSize", [](Bytes& B) { Set32(B, 0, 41000); }, "header size 41000"},
        TMalformedCase{"ZeroWidth", [](Bytes& B) { Set32(B, 4, 0); }, "width 0 out of range"},
        TMalformedCase{"ZeroHeight", [](Bytes& B) { Set32(B, 8, 0); }, "height 0 out of range"},
        TMalformedCase{"HugeHeight", [](Bytes& B) { Set32(B, 8, 0x7FFFFFFF); }, "out of range"},
        TMalformedCase{"Planes", [](Bytes& B) { B[12] = 2; }, "planes is 2"},
        TMalformedCase{"Bits", [](Bytes& B) { B[14] = 5; }, "5 bits per pixel not supported"},
        TMalformedCase{"Compressed", [](Bytes& B) { Set32(B, 16, 2); }, "compression 2 not supported"},
        TMalformedCase{"TooManyColours", [](Bytes& B) { Set32(B, 32, 17); }, "biClrUsed 17 exceeds the 16"},
        TMalformedCase{"PaletteCut", [](Bytes& B) { B.resize(46); }, "colour table of 3 entries truncated"},
        TMalformedCase{"PixelsCut", [](Bytes& B) { B.pop_back(); }, "pixel data truncated"},
        // Index 2 of the reference drawing stays, but the palette shrinks to two entries.
        TMalformedCase{"IndexBeyondPalette",
                       [](Bytes& B) {
                         Set32(B, 32, 2);
                         B.erase(B.begin() + 48, B.begin() + 52);
                       },
                       "uses colour index 2, but the palette has 2 entries"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST(BmpFile, ErrorsNameTheFileHeaderFault) {
  const Bytes Bmp = EncodeBmp(ParseDib(MakeDib(4, false, 16)));
  Bytes BadMagic = Bmp;
  BadMagic[0] = 'X';
  EXPECT_THAT(ErrorOf([&] { ParseBmp(BadMagic, "x.bmp"); }), HasSubstr("x.bmp: not a BMP file"));
  Bytes BadOffset = Bmp;
  BadOffset[10] = 200;
  EXPECT_THAT(ErrorOf([&] { ParseBmp(BadOffset, "x.bmp"); }), HasSubstr("x.bmp: bfOffBits 200 points outside"));
}

// What bmptool writes reads back as the picture text it came from.
class GeneratedRoundTrip : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(GeneratedRoundTrip, ParsersReadBackThePictureText) {
  const auto [Source, Generated] = GetParam();
  const TImage Text = PictureText::ReadPicture(std::string(VN_PICTURES_DIR) + "/" + Source);
  const Bytes File = ReadFileBytes(std::string(VN_GENERATED_DIR) + "/" + Generated);
  const TImage Back = ParseAny(File, Generated);
  ASSERT_EQ(Back.Width, Text.Width);
  ASSERT_EQ(Back.Height, Text.Height);
  EXPECT_EQ(Back.Pixels, Text.Pixels);
  if (Text.Indexed()) {
    EXPECT_EQ(Back.Indices, Text.Indices);
    EXPECT_EQ(Back.Palette, Text.Palette);
    EXPECT_FALSE(Back.TopDown);
    // The resource compiler embeds the DIB without its file header.
    const TImage Dib = ParseDib(std::span(File).subspan(14), Generated);
    EXPECT_EQ(Dib.Indices, Text.Indices);
  } else {
    EXPECT_EQ(ParseIconImage(std::span(File).subspan(22), Generated).Pixels, Text.Pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, GeneratedRoundTrip,
    testing::Values(std::pair{"signal/bitmaps/TVNGenericReal.txt", "TVNGENERICREAL.bmp"},
                    std::pair{"signal/bitmaps/TVNGenericFilter.txt", "TVNGENERICFILTER.bmp"},
                    std::pair{"audio/bitmaps/TMVGenericFilter.txt", "TMVGENERICFILTER.bmp"},
                    std::pair{"signal/bitmaps/MainIcon.txt", "SignalMainIcon.ico"},
                    std::pair{"audio/bitmaps/MainIcon.txt", "AudioMainIcon.ico"}),
    [](const auto& Info) {
      std::string N = Info.param.second;
      return N.substr(0, N.find('.'));
    });

TImage SmallIcon() {
  TImage Img;
  Img.Width = 9;  // mask rows of 2 bytes, padded to 4
  Img.Height = 2;
  for (int I = 0; I < 18; ++I)
    Img.Pixels.push_back(I % 3 == 0 ? TRgba{0, 0, 0, 0} : TRgba{static_cast<std::uint8_t>(I), 50, 60, 255});
  return Img;
}

TEST(IconImage, RoundTripsWithAlphaAndMask) {
  const TImage Img = SmallIcon();
  const std::vector<TImage> Back = ParseIco(EncodeIco(Img), "x.ico");
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_EQ(Back[0].Pixels, Img.Pixels);
}

// Without alpha anywhere, transparency comes from the AND mask alone.
TEST(IconImage, MaskMakesPixelsTransparentWhenAlphaIsUnused) {
  Bytes Data = EncodeIconImage(SmallIcon());
  for (std::size_t I = 0; I < 18; ++I) Data[40 + 4 * I + 3] = 0;
  const TImage Back = ParseIconImage(Data);
  for (int I = 0; I < 18; ++I) EXPECT_EQ(Back.Pixels[I].A, I % 3 == 0 ? 0 : 255) << I;
}

TEST(IconImage, MalformedImagesAndDirectoriesAreRejected) {
  Bytes Odd = EncodeIconImage(SmallIcon());
  Set32(Odd, 8, 3);
  EXPECT_THAT(ErrorOf([&] { ParseIconImage(Odd, "MAINICON"); }), HasSubstr("MAINICON: icon image height 3 is odd"));
  Bytes NoMask = EncodeIconImage(SmallIcon());
  NoMask.resize(NoMask.size() - 2);
  EXPECT_THAT(ErrorOf([&] { ParseIconImage(NoMask); }), HasSubstr("AND mask truncated"));
  const Bytes Ico = EncodeIco(SmallIcon());
  Bytes PastEnd = Ico;
  Set32(PastEnd, 18, 4000);
  EXPECT_THAT(ErrorOf([&] { ParseIco(PastEnd, "x.ico"); }),
              HasSubstr("x.ico image 1: 120 bytes at offset 4000 run past the end"));
  Bytes NoImages = Ico;
  NoImages[4] = 0;
  EXPECT_THAT(ErrorOf([&] { ParseIco(NoImages); }), HasSubstr("no images"));
}

TEST(IconGroup, ListsEntriesWithResourceIds) {
  Bytes Group;
  Put16(Group, 0);
  Put16(Group, 1);
  Put16(Group, 2);
  Group.insert(Group.end(), {32, 32, 0, 0});
  Put16(Group, 1);
  Put16(Group, 32);
  Put32(Group, 4264);
  Put16(Group, 7);
  Group.insert(Group.end(), {0, 0, 16, 0});  // 0 stands for 256
  Put16(Group, 1);
  Put16(Group, 4);
  Put32(Group, 100);
  Put16(Group, 8);
  const auto Entries = ParseIconGroup(Group, "MAINICON");
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Entries[0].Width, 32);
  EXPECT_EQ(Entries[0].BitCount, 32);
  EXPECT_EQ(Entries[0].BytesInRes, 4264u);
  EXPECT_EQ(Entries[0].Location, 7u);
  EXPECT_EQ(Entries[1].Width, 256);
  EXPECT_EQ(Entries[1].ColourCount, 16);
  EXPECT_EQ(Entries[1].Location, 8u);
  Group.pop_back();
  EXPECT_THAT(ErrorOf([&] { ParseIconGroup(Group, "MAINICON"); }), HasSubstr("MAINICON: icon directory of 2 entries truncated"));
}

// The PNG writer's output, read back through libpng itself.
class PngWriter : public testing::TestWithParam<bool> {};

TEST_P(PngWriter, LibpngReadsBackTheSamePixels) {
  const bool WithAlpha = GetParam();
  TImage Img = WithAlpha ? SmallIcon() : ParseDib(MakeDib(24, false, 0));
  const Bytes Png = EncodePng(Img);

  png_image Read;
  std::memset(&Read, 0, sizeof Read);
  Read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&Read, Png.data(), Png.size())) << Read.message;
  EXPECT_EQ(Read.width, static_cast<png_uint_32>(Img.Width));
  EXPECT_EQ(Read.height, static_cast<png_uint_32>(Img.Height));
  EXPECT_EQ((Read.format & PNG_FORMAT_FLAG_ALPHA) != 0, WithAlpha);
  Read.format = PNG_FORMAT_RGBA;
  Bytes Rgba(PNG_IMAGE_SIZE(Read));
  ASSERT_TRUE(png_image_finish_read(&Read, nullptr, Rgba.data(), 0, nullptr)) << Read.message;
  for (std::size_t I = 0; I < Img.Pixels.size(); ++I) {
    const TRgba Got{Rgba[4 * I], Rgba[4 * I + 1], Rgba[4 * I + 2], Rgba[4 * I + 3]};
    if (Img.Pixels[I].A == 0) {
      EXPECT_EQ(Got.A, 0) << I;
    } else {
      EXPECT_EQ(Got, Img.Pixels[I]) << I;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Alpha, PngWriter, testing::Bool(),
                         [](const auto& Info) { return Info.param ? "Rgba" : "Rgb"; });

TEST(PictureWriters, RefuseEmptyOrInconsistentPictures) {
  TImage Empty;
  EXPECT_THROW(EncodeBmp(Empty), EBitmapError);
  EXPECT_THROW(EncodePng(Empty), EBitmapError);
  TImage Overrun = ParseDib(MakeDib(4, false, 3));
  Overrun.Indices[4] = 9;
  EXPECT_THROW(EncodeDib(Overrun), EBitmapError);
  TImage Big;
  Big.Width = 257;
  Big.Height = 1;
  Big.Pixels.resize(257);
  EXPECT_THROW(EncodeIconImage(Big), EBitmapError);
}

TEST(RenderAnsi, HalfBlocksPairRowsAndLeaveTransparencyToTheTerminal) {
  TImage Img;
  Img.Width = 2;
  Img.Height = 3;
  Img.Pixels = {{255, 0, 0, 255}, {0, 0, 0, 0},  // top row
                {0, 0, 255, 255}, {0, 0, 0, 0},  // second row
                {0, 0, 0, 0},     {1, 2, 3, 255}};
  const std::string Out = RenderAnsi(Img);
  const std::string Reset = "\x1b[0m";
  EXPECT_EQ(Out, Reset + "\x1b[38;2;255;0;0m\x1b[48;2;0;0;255m\u2580" + Reset + " " + Reset + "\n" +  //
                     Reset + " " + Reset + "\x1b[38;2;1;2;3m\u2580" + Reset + "\n");
  const std::string Spaces = RenderAnsi(Img, TRenderMode::DoubleSpace);
  EXPECT_EQ(std::count(Spaces.begin(), Spaces.end(), '\n'), 3);
  EXPECT_NE(Spaces.find("\x1b[48;2;0;0;255m  "), std::string::npos);
}

// Without colour a picture is characters only: palette indices as hex
// digits with their colours named, brightness for true colour, '.' where
// transparent.
TEST(RenderText, ShowsIndicesOrBrightnessAndNoEscapeCodes) {
  TImage Indexed = ParseDib(MakeDib(4, false, 3));
  Indexed.Pixels[0].A = 0;
  EXPECT_EQ(RenderText(Indexed), ".1201\n20120\n12012\ncolours: 0 #00ff07, 1 #0dfe07, 2 #1afd07\n");

  TImage Grey;
  Grey.Width = 3;
  Grey.Height = 1;
  Grey.Pixels = {{0, 0, 0, 255}, {255, 255, 255, 255}, {9, 9, 9, 0}};
  EXPECT_EQ(RenderText(Grey), "@ .\n");
  EXPECT_EQ(Render(Grey, TRenderMode::HalfBlock, false), RenderText(Grey));
  EXPECT_EQ(Render(Grey, TRenderMode::HalfBlock, true), RenderAnsi(Grey));
}

struct TColourCase {
  const char* Name;
  bool Terminal;
  std::optional<const char*> NoColour;  // NO_COLOR's value, unset if empty
  bool Wanted;
};

void PrintTo(const TColourCase& C, std::ostream* Os) {
  *Os << C.Name;
}

class ColourWantedTest : public testing::TestWithParam<TColourCase> {
 protected:
  void SetUp() override {
    if (const char* Old = std::getenv("NO_COLOR")) Saved = Old;
  }
  void TearDown() override {
    if (Saved)
      setenv("NO_COLOR", Saved->c_str(), 1);
    else
      unsetenv("NO_COLOR");
  }
  std::optional<std::string> Saved;
};

// Colour only on a terminal, and never with NO_COLOR set to anything.
TEST_P(ColourWantedTest, OnlyOnATerminalWithoutNoColor) {
  const TColourCase& C = GetParam();
  if (C.NoColour)
    setenv("NO_COLOR", *C.NoColour, 1);
  else
    unsetenv("NO_COLOR");
  int Fds[2];
  if (C.Terminal) {
    ASSERT_EQ(openpty(&Fds[0], &Fds[1], nullptr, nullptr, nullptr), 0);
  } else {
    ASSERT_EQ(pipe(Fds), 0);
  }
  EXPECT_EQ(ColourWanted(Fds[1]), C.Wanted);
  close(Fds[0]);
  close(Fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ColourWantedTest,
                         testing::Values(TColourCase{"Terminal", true, std::nullopt, true},
                                         TColourCase{"TerminalWithNoColor", true, "1", false},
                                         TColourCase{"TerminalWithEmptyNoColor", true, "", true},
                                         TColourCase{"Pipe", false, std::nullopt, false},
                                         TColourCase{"PipeWithNoColor", false, "1", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The palette bitmaps' lower-left colour is their transparent colour: gone
// from the PNG (written as RGBA) and from the terminal drawing; the label and
// the arrows stay opaque.
class PaletteTransparency : public testing::TestWithParam<const char*> {};

TEST_P(PaletteTransparency, LowerLeftColourIsTransparentInPngAndDrawing) {
  const TImage Bitmap =
      ParseAny(ReadFileBytes(std::string(VN_GENERATED_DIR) + "/" + GetParam()), GetParam());
  const TImage Shown = WithLowerLeftTransparent(Bitmap);
  const int Background = Bitmap.IndexAt(0, Bitmap.Height - 1);
  int Transparent = 0;
  for (int Y = 0; Y < Shown.Height; ++Y)
    for (int X = 0; X < Shown.Width; ++X) {
      const bool IsBackground = Bitmap.IndexAt(X, Y) == Background;
      Transparent += IsBackground;
      ASSERT_EQ(Shown.At(X, Y).A, IsBackground ? 0 : 255) << X << ", " << Y;
    }
  EXPECT_GT(Transparent, 100);
  EXPECT_EQ(Shown.Indices, Bitmap.Indices);
  EXPECT_EQ(EncodeBmp(Shown), EncodeBmp(Bitmap));  // the resource itself is unchanged

  const Bytes Png = EncodePng(Shown);
  png_image Read;
  std::memset(&Read, 0, sizeof Read);
  Read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&Read, Png.data(), Png.size())) << Read.message;
  EXPECT_EQ(Read.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  Read.format = PNG_FORMAT_RGBA;
  Bytes Rgba(PNG_IMAGE_SIZE(Read));
  ASSERT_TRUE(png_image_finish_read(&Read, nullptr, Rgba.data(), 0, nullptr)) << Read.message;
  EXPECT_EQ(Rgba[4 * (Shown.Height - 1) * Shown.Width + 3], 0);  // lower left
  EXPECT_EQ(Rgba[4 * (1 * Shown.Width + 2) + 3], 255);           // the label's red frame

  // The bottom rows hold background on both sides of the stem: no colour there.
  const std::string Drawing = RenderAnsi(Shown, TRenderMode::DoubleSpace);
  const std::string LastRow = Drawing.substr(Drawing.rfind('\n', Drawing.size() - 2) + 1);
  EXPECT_TRUE(LastRow.starts_with("\x1b[0m  ")) << LastRow;
  const std::string Opaque = RenderAnsi(Bitmap, TRenderMode::DoubleSpace);
  EXPECT_FALSE(Opaque.substr(Opaque.rfind('\n', Opaque.size() - 2) + 1).starts_with("\x1b[0m  "));
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, PaletteTransparency,
                         testing::Values("TVNGENERICREAL.bmp", "TVNGENERICFILTER.bmp",
                                         "TMVGENERICFILTER.bmp"),
                         [](const auto& Info) {
                           const std::string N = Info.param;
                           return N.substr(0, N.find('.'));
                         });

}  // namespace
