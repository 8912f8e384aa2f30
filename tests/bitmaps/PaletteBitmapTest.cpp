// The palette bitmaps and main icons as the build writes them. The files are
// read here byte by byte, independently of BitmapView, so that a fault shared by
// its writer and its reader cannot hide.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

enum Colour : int {
  Black, Maroon, Green, Olive, Navy, Purple, Teal, Grey,
  Silver, Red, Lime, Yellow, Blue, Fuchsia, Aqua, White
};

std::vector<std::uint8_t> ReadGenerated(const std::string& Name) {
  std::ifstream In(std::string(VN_GENERATED_DIR) + "/" + Name, std::ios::binary);
  EXPECT_TRUE(In) << Name << " was not generated";
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::uint32_t U32(const std::vector<std::uint8_t>& D, std::size_t At) {
  return D.at(At) | D.at(At + 1) << 8 | D.at(At + 2) << 16 | static_cast<std::uint32_t>(D.at(At + 3)) << 24;
}
std::uint16_t U16(const std::vector<std::uint8_t>& D, std::size_t At) {
  return static_cast<std::uint16_t>(D.at(At) | D.at(At + 1) << 8);
}

constexpr int Side = 24;
constexpr std::size_t PixelsAt = 14 + 40 + 16 * 4;
constexpr std::size_t Stride = 12;  // 24 pixels at 4 bits: exactly 12 bytes, already a multiple of 4

// Palette index of pixel (X, Y), Y counted from the top as one looks at it.
int IndexAt(const std::vector<std::uint8_t>& Bmp, int X, int Y) {
  const std::uint8_t Byte = Bmp.at(PixelsAt + Stride * (Side - 1 - Y) + X / 2);
  return X % 2 == 0 ? Byte >> 4 : Byte & 15;
}

std::set<int> ColoursIn(const std::vector<std::uint8_t>& Bmp, int Top, int Bottom) {
  std::set<int> Found;
  for (int Y = Top; Y <= Bottom; ++Y)
    for (int X = 0; X < Side; ++X) Found.insert(IndexAt(Bmp, X, Y));
  return Found;
}

struct TBitmapCase {
  const char* Name;
  const char* File;
  int Background;
  std::vector<int> ArrowColours;  // must appear below the label
  std::vector<int> Absent;        // must appear nowhere
  bool PointedStem;
};
void PrintTo(const TBitmapCase& C, std::ostream* Os) { *Os << C.Name; }


const std::vector<TBitmapCase> Bitmaps = {
    {"Real", "TVNGENERICREAL.bmp", Purple, {Yellow, Red, Black, Grey, Maroon, White}, {Fuchsia, Olive}, true},
    {"Filter", "TVNGENERICFILTER.bmp", Fuchsia, {Silver, Grey, Black, Red, Maroon, White}, {Purple, Yellow, Olive}, true},
    {"Audio", "TMVGENERICFILTER.bmp", Purple, {Yellow, Olive, Red, White}, {Fuchsia}, false},
};

// The label stands in the top rows; the stem begins below them.
constexpr int LabelBottom = 10;

class PaletteBitmapTest : public testing::TestWithParam<TBitmapCase> {
 protected:
  void SetUp() override { Bmp = ReadGenerated(GetParam().File); }
  std::vector<std::uint8_t> Bmp;
};

TEST_P(PaletteBitmapTest, HeadersDescribeA24By24FourBitBottomUpBitmap) {
  ASSERT_EQ(Bmp.size(), PixelsAt + Stride * Side);
  EXPECT_EQ(Bmp[0], 'B');
  EXPECT_EQ(Bmp[1], 'M');
  EXPECT_EQ(U32(Bmp, 2), Bmp.size());
  EXPECT_EQ(U32(Bmp, 10), PixelsAt);
  EXPECT_EQ(U32(Bmp, 14), 40u);                               // BITMAPINFOHEADER
  EXPECT_EQ(static_cast<std::int32_t>(U32(Bmp, 18)), Side);   // width
  EXPECT_EQ(static_cast<std::int32_t>(U32(Bmp, 22)), Side);   // positive: bottom row first
  EXPECT_EQ(U16(Bmp, 26), 1);                                 // planes
  EXPECT_EQ(U16(Bmp, 28), 4);                                 // bits per pixel
  EXPECT_EQ(U32(Bmp, 30), 0u);                                // BI_RGB
  EXPECT_EQ(U32(Bmp, 46), 16u);                               // biClrUsed
}

TEST_P(PaletteBitmapTest, PaletteIsTheStandardSixteenInOrder) {
  const std::array<std::uint32_t, 16> Rgb = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                             0x008080, 0x808080, 0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00,
                                             0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (std::size_t I = 0; I < Rgb.size(); ++I) {
    const std::size_t At = 54 + 4 * I;  // RGBQUAD: blue, green, red, reserved
    const std::uint32_t Got = Bmp.at(At + 2) << 16 | Bmp.at(At + 1) << 8 | Bmp.at(At);
    EXPECT_EQ(Got, Rgb[I]) << "palette entry " << I;
    EXPECT_EQ(Bmp.at(At + 3), 0) << "palette entry " << I;
  }
}

TEST_P(PaletteBitmapTest, LowerLeftPixelAndCornersAreBackground) {
  // The very first pixel stored is the lower left one, in the high nibble.
  EXPECT_EQ(Bmp.at(PixelsAt) >> 4, GetParam().Background);
  EXPECT_EQ(IndexAt(Bmp, 0, Side - 1), GetParam().Background);
  EXPECT_EQ(IndexAt(Bmp, 0, 0), GetParam().Background);
  EXPECT_EQ(IndexAt(Bmp, Side - 1, 0), GetParam().Background);
}

TEST_P(PaletteBitmapTest, ShowsTheColoursItsDescriptionDemands) {
  const std::set<int> Label = ColoursIn(Bmp, 0, LabelBottom + 1);
  for (int C : {White, Red, Maroon, Black, Silver}) EXPECT_TRUE(Label.count(C)) << "label lacks colour " << C;
  const std::set<int> Below = ColoursIn(Bmp, LabelBottom + 1, Side - 1);
  for (int C : GetParam().ArrowColours) EXPECT_TRUE(Below.count(C)) << "lower part lacks colour " << C;
  const std::set<int> All = ColoursIn(Bmp, 0, Side - 1);
  for (int C : GetParam().Absent) EXPECT_FALSE(All.count(C)) << "unexpected colour " << C;
}

// The signal stems narrow to a red point at the bottom edge; the audio stem
// keeps its white core down to the edge.
TEST_P(PaletteBitmapTest, StemReachesTheBottomEdgeInItsShape) {
  int WhiteBottom = 0, RedBottom = 0, WhiteAbove = 0;
  for (int X = 0; X < Side; ++X) {
    WhiteBottom += IndexAt(Bmp, X, Side - 1) == White;
    RedBottom += IndexAt(Bmp, X, Side - 1) == Red;
    WhiteAbove += IndexAt(Bmp, X, LabelBottom + 2) == White;
  }
  EXPECT_GE(RedBottom, 1);
  EXPECT_GE(WhiteAbove, 1);
  if (GetParam().PointedStem) {
    EXPECT_EQ(WhiteBottom, 0);
    EXPECT_EQ(RedBottom, 1);
  } else {
    EXPECT_EQ(WhiteBottom, WhiteAbove);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, PaletteBitmapTest, testing::ValuesIn(Bitmaps),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Where both pictures are not background, the label pixels agree; and they
// have their background in the same places.
TEST(PaletteBitmaps, LabelsAreIdentical) {
  std::vector<std::vector<std::uint8_t>> Files;
  for (const auto& C : Bitmaps) Files.push_back(ReadGenerated(C.File));
  for (std::size_t I = 1; I < Files.size(); ++I)
    for (int Y = 0; Y <= LabelBottom; ++Y)
      for (int X = 0; X < Side; ++X) {
        const int A = IndexAt(Files[0], X, Y), B = IndexAt(Files[I], X, Y);
        const bool BackA = A == Bitmaps[0].Background, BackB = B == Bitmaps[I].Background;
        EXPECT_EQ(BackA, BackB) << Bitmaps[I].Name << " at (" << X << ", " << Y << ")";
        if (!BackA && !BackB) {
          EXPECT_EQ(A, B) << Bitmaps[I].Name << " at (" << X << ", " << Y << ")";
        }
      }
}

class MainIconTest : public testing::TestWithParam<const char*> {};

TEST_P(MainIconTest, IsOne32By32ImageAt32BitsWithMask) {
  const auto Ico = ReadGenerated(GetParam());
  constexpr std::size_t Image = 6 + 16;
  constexpr std::size_t Colours = 32 * 32 * 4, Mask = 32 * 4;
  ASSERT_EQ(Ico.size(), Image + 40 + Colours + Mask);
  EXPECT_EQ(U16(Ico, 0), 0);
  EXPECT_EQ(U16(Ico, 2), 1);  // icon
  EXPECT_EQ(U16(Ico, 4), 1);  // one image
  EXPECT_EQ(Ico[6], 32);
  EXPECT_EQ(Ico[7], 32);
  EXPECT_EQ(U16(Ico, 12), 32);
  EXPECT_EQ(U32(Ico, 14), 40 + Colours + Mask);
  EXPECT_EQ(U32(Ico, 18), Image);
  EXPECT_EQ(U32(Ico, Image), 40u);
  EXPECT_EQ(U32(Ico, Image + 4), 32u);
  EXPECT_EQ(U32(Ico, Image + 8), 64u);  // colour rows and mask rows
  EXPECT_EQ(U16(Ico, Image + 14), 32);
  EXPECT_EQ(U32(Ico, Image + 16), 0u);

  // Bottom-up: the first stored pixel is the lower left corner, transparent in
  // both the alpha and the mask; the label in the upper half is opaque.
  const std::size_t Pixels = Image + 40, MaskAt = Pixels + Colours;
  EXPECT_EQ(Ico[Pixels + 3], 0);
  EXPECT_TRUE(Ico[MaskAt] & 0x80);
  const int LabelX = 16, LabelY = 3;  // white inside the label frame, from the top
  const std::size_t At = Pixels + 4 * (32 * (31 - LabelY) + LabelX);
  EXPECT_EQ(Ico[At + 3], 255);
  EXPECT_EQ(Ico[At] + Ico[At + 1] + Ico[At + 2], 3 * 255);
  EXPECT_FALSE(Ico[MaskAt + 4 * (31 - LabelY) + LabelX / 8] & (0x80 >> LabelX % 8));
}

INSTANTIATE_TEST_SUITE_P(Icons, MainIconTest, testing::Values("SignalMainIcon.ico", "AudioMainIcon.ico"),
                         [](const auto& Info) {
                           return std::string(Info.param).substr(0, std::string(Info.param).find('M'));
                         });

}  // namespace
