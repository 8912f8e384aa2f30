#include "PictureText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using BitmapView::StandardColourIndex;
using PictureText::EPictureError;
using PictureText::ParsePicture;

constexpr const char* Header4 =
    "# a comment\n"
    "size 3 2\n"
    "bits 4\n"
    "colour . purple\n"
    "colour R red\n"
    "rows\n";

TEST(PictureText, RowsReadTopFirstIntoTheStandardPalette) {
  const auto Img = ParsePicture(std::string(Header4) + "R..\r\n..R\n\n\n", "t.txt");
  ASSERT_EQ(Img.Width, 3);
  ASSERT_EQ(Img.Height, 2);
  EXPECT_EQ(Img.BitsPerPixel, 4);
  ASSERT_EQ(Img.Palette.size(), 16u);
  EXPECT_EQ(Img.Palette[5], (BitmapView::TRgba{0x80, 0x00, 0x80, 255}));
  EXPECT_EQ(Img.IndexAt(0, 0), StandardColourIndex("red"));
  EXPECT_EQ(Img.IndexAt(1, 0), StandardColourIndex("purple"));
  EXPECT_EQ(Img.IndexAt(2, 1), StandardColourIndex("red"));
  EXPECT_EQ(Img.At(2, 1), (BitmapView::TRgba{0xFF, 0, 0, 255}));
}

TEST(PictureText, IconPicturesCarryTransparency) {
  const auto Img = ParsePicture("size 2 1\nbits 32\ncolour - transparent\ncolour W white\nrows\n-W\n", "i.txt");
  EXPECT_EQ(Img.BitsPerPixel, 32);
  EXPECT_FALSE(Img.Indexed());
  EXPECT_EQ(Img.At(0, 0).A, 0);
  EXPECT_EQ(Img.At(1, 0), (BitmapView::TRgba{255, 255, 255, 255}));
}

struct TBadCase {
  const char* Name;
  std::string Text;
  int Line;
  int Column;
  const char* Problem;  // a part of the message
};
void PrintTo(const TBadCase& C, std::ostream* Os) { *Os << C.Name; }


class PictureTextErrors : public testing::TestWithParam<TBadCase> {};

TEST_P(PictureTextErrors, NameFileLineAndColumn) {
  const TBadCase& C = GetParam();
  try {
    ParsePicture(C.Text, "pic.txt");
    FAIL() << "no error for " << C.Name;
  } catch (const EPictureError& E) {
    EXPECT_EQ(E.Line(), C.Line) << E.what();
    EXPECT_EQ(E.Column(), C.Column) << E.what();
    EXPECT_NE(E.Problem().find(C.Problem), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).rfind("pic.txt:" + std::to_string(C.Line) + ":" + std::to_string(C.Column) + ": ", 0),
              0u)
        << E.what();
  }
}

const std::string H = Header4;  // rows start on line 7

INSTANTIATE_TEST_SUITE_P(
    Malformed, PictureTextErrors,
    testing::Values(
        TBadCase{"UnknownCharacter", H + "...\n.Q.\n", 8, 2, "unknown pixel character 'Q'"},
        TBadCase{"TabInRow", H + "..\t\n...\n", 7, 3, "unknown pixel character a tab"},
        TBadCase{"ShortRow", H + "...\n..\n", 8, 3, "row 2 has 2 pixels, expected 3"},
        TBadCase{"LongRow", H + "....\n...\n", 7, 4, "row 1 has 4 pixels, expected 3"},
        TBadCase{"BlankLineInsideRows", H + "...\n\n...\n", 8, 1, "row 2 has 0 pixels"},
        TBadCase{"MissingRows", H + "...\n", 8, 1, "expected 2 rows, found 1"},
        TBadCase{"ExtraRow", H + "...\n...\n...\n", 9, 1, "more rows than the 2"},
        TBadCase{"NoRowsLine", "size 3 2\nbits 4\ncolour . red\n", 4, 1, "missing 'rows'"},
        TBadCase{"BadWidth", "size x 2\n", 1, 6, "the width must be a whole number"},
        TBadCase{"ZeroHeight", "size 3 0\n", 1, 8, "the height must be a whole number"},
        TBadCase{"SizeWithoutHeight", "size 3\n", 1, 7, "expects a width and a height"},
        TBadCase{"SizeTwice", "size 3 2\nsize 3 2\n", 2, 1, "'size' given twice (first on line 1)"},
        TBadCase{"EightBits", "size 3 2\nbits 8\n", 2, 6, "bits must be 4"},
        TBadCase{"UnknownColour", "colour . purpel\n", 1, 10, "unknown colour 'purpel'"},
        TBadCase{"LongLegendCharacter", "colour ab red\n", 1, 8, "a single character"},
        TBadCase{"DuplicateLegendCharacter", "colour R red\n\ncolour R maroon\n", 3, 8,
                 "'R' is already in the legend (line 1)"},
        TBadCase{"TransparentInPaletteBitmap", "size 1 1\ncolour - transparent\nbits 4\nrows\n-\n", 2, 10,
                 "'transparent' needs bits 32"},
        TBadCase{"RowsBeforeSize", "bits 4\ncolour . red\nrows\n", 3, 1, "'rows' before 'size'"},
        TBadCase{"EmptyLegend", "size 1 1\nbits 4\nrows\n.\n", 3, 1, "the legend is empty"},
        TBadCase{"UnknownKeyword", "size 1 1\n  depth 4\n", 2, 3, "unknown header keyword 'depth'"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
