#include "PictureText.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "rtl/ElfImage.h"

namespace PictureText {

EPictureError::EPictureError(std::string File, int Line, int Column, std::string Problem)
    : std::runtime_error(File + ":" + std::to_string(Line) + ":" + std::to_string(Column) + ": " + Problem),
      FFile(std::move(File)),
      FLine(Line),
      FColumn(Column),
      FProblem(std::move(Problem)) {}

namespace {

constexpr int MaxSide = 256;
constexpr std::string_view TransparentName = "transparent";

std::string Quote(char C) {
  const auto U = static_cast<unsigned char>(C);
  if (U >= 33 && U <= 126) return std::string("'") + C + "'";
  if (C == ' ') return "a space";
  if (C == '\t') return "a tab";
  static const char* Hex = "0123456789ABCDEF";
  return std::string("byte 0x") + Hex[U >> 4] + Hex[U & 15];
}

struct TWord {
  std::string_view Text;
  int Column;  // 1-based
};

std::vector<TWord> Split(std::string_view Line) {
  std::vector<TWord> Words;
  std::size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t')) ++I;
    const std::size_t Start = I;
    while (I < Line.size() && Line[I] != ' ' && Line[I] != '\t') ++I;
    if (I > Start) Words.push_back({Line.substr(Start, I - Start), static_cast<int>(Start) + 1});
  }
  return Words;
}

struct TLegendEntry {
  bool Used = false;
  bool Transparent = false;
  int Index = 0;
  int Line = 0;
  int NameColumn = 0;
};

class TParser {
 public:
  TParser(std::string_view Text, std::string_view File) : FText(Text), FFile(File) {}

  BitmapView::TImage Parse() {
    ParseHeader();
    ParseRows();
    return Build();
  }

 private:
  [[noreturn]] void Fail(int Line, int Column, const std::string& Problem) const {
    throw EPictureError(std::string(FFile), Line, Column, Problem);
  }

  // The next line without its end of line (and a trailing CR), or nothing at
  // the end of the text.
  std::optional<std::string_view> NextLine() {
    if (FPos >= FText.size()) return std::nullopt;
    std::size_t End = FText.find('\n', FPos);
    if (End == std::string_view::npos) End = FText.size();
    std::string_view Line = FText.substr(FPos, End - FPos);
    FPos = End + 1;
    ++FLine;
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    return Line;
  }

  int Number(const TWord& W, std::string_view What) const {
    int Value = 0;
    const auto [End, Error] = std::from_chars(W.Text.data(), W.Text.data() + W.Text.size(), Value);
    if (Error != std::errc() || End != W.Text.data() + W.Text.size() || Value < 1 || Value > MaxSide)
      Fail(FLine, W.Column,
           std::string(What) + " must be a whole number from 1 to " + std::to_string(MaxSide) + ", not '" +
               std::string(W.Text) + "'");
    return Value;
  }

  void ExpectWords(const std::vector<TWord>& Words, std::size_t Count, std::string_view Usage) const {
    if (Words.size() < Count)
      Fail(FLine, static_cast<int>(Words.back().Column + Words.back().Text.size()),
           "'" + std::string(Words[0].Text) + "' expects " + std::string(Usage));
    if (Words.size() > Count)
      Fail(FLine, Words[Count].Column,
           "unexpected '" + std::string(Words[Count].Text) + "' after " + std::string(Usage));
  }

  void ParseHeader() {
    while (auto Line = NextLine()) {
      const auto Words = Split(*Line);
      if (Words.empty() || Words[0].Text[0] == '#') continue;
      const std::string_view Key = Words[0].Text;
      if (Key == "size") {
        if (FWidth) Fail(FLine, 1, "'size' given twice (first on line " + std::to_string(FSizeLine) + ")");
        ExpectWords(Words, 3, "a width and a height");
        FWidth = Number(Words[1], "the width");
        FHeight = Number(Words[2], "the height");
        FSizeLine = FLine;
      } else if (Key == "bits") {
        if (FBits) Fail(FLine, 1, "'bits' given twice (first on line " + std::to_string(FBitsLine) + ")");
        ExpectWords(Words, 2, "4 or 32");
        if (Words[1].Text == "4")
          FBits = 4;
        else if (Words[1].Text == "32")
          FBits = 32;
        else
          Fail(FLine, Words[1].Column,
               "bits must be 4 (palette bitmap) or 32 (icon image), not '" + std::string(Words[1].Text) + "'");
        FBitsLine = FLine;
      } else if (Key == "colour") {
        ParseColour(Words);
      } else if (Key == "rows") {
        ExpectWords(Words, 1, "nothing");
        if (!FWidth) Fail(FLine, 1, "'rows' before 'size'");
        if (!FBits) Fail(FLine, 1, "'rows' before 'bits'");
        if (FColours == 0) Fail(FLine, 1, "'rows' before any 'colour': the legend is empty");
        for (const TLegendEntry& Entry : FLegend)
          if (Entry.Transparent && FBits != 32)
            Fail(Entry.Line, Entry.NameColumn,
                 "'transparent' needs bits 32; a 4-bit palette bitmap has no transparency");
        return;
      } else {
        Fail(FLine, Words[0].Column,
             "unknown header keyword '" + std::string(Key) + "' (expected size, bits, colour or rows)");
      }
    }
    Fail(FLine + 1, 1, "missing 'rows' line: the header never ends");
  }

  void ParseColour(const std::vector<TWord>& Words) {
    ExpectWords(Words, 3, "a character and a colour name");
    const TWord& Char = Words[1];
    if (Char.Text.size() != 1)
      Fail(FLine, Char.Column, "legend character must be a single character, not '" + std::string(Char.Text) + "'");
    const auto C = static_cast<unsigned char>(Char.Text[0]);
    if (C < 33 || C > 126)
      Fail(FLine, Char.Column, "legend character must be printable ASCII, not " + Quote(Char.Text[0]));
    TLegendEntry& Entry = FLegend[C];
    if (Entry.Used)
      Fail(FLine, Char.Column,
           "character " + Quote(Char.Text[0]) + " is already in the legend (line " + std::to_string(Entry.Line) + ")");
    const TWord& Name = Words[2];
    if (Name.Text == TransparentName) {
      Entry.Transparent = true;
    } else {
      Entry.Index = BitmapView::StandardColourIndex(Name.Text);
      if (Entry.Index < 0)
        Fail(FLine, Name.Column,
             "unknown colour '" + std::string(Name.Text) +
                 "' (expected black, maroon, green, olive, navy, purple, teal, grey, silver, red, lime, "
                 "yellow, blue, fuchsia, aqua, white or transparent)");
    }
    Entry.Used = true;
    Entry.Line = FLine;
    Entry.NameColumn = Name.Column;
    ++FColours;
  }

  void ParseRows() {
    FRows.reserve(static_cast<std::size_t>(FHeight));
    while (auto Line = NextLine()) {
      if (static_cast<int>(FRows.size()) == FHeight) {
        if (Split(*Line).empty()) continue;
        Fail(FLine, 1, "more rows than the " + std::to_string(FHeight) + " that 'size' gives");
      }
      const int RowNumber = static_cast<int>(FRows.size()) + 1;
      for (std::size_t X = 0; X < Line->size() && static_cast<int>(X) < FWidth; ++X) {
        const char C = (*Line)[X];
        if (!FLegend[static_cast<unsigned char>(C)].Used)
          Fail(FLine, static_cast<int>(X) + 1, "unknown pixel character " + Quote(C) + " (not in the legend)");
      }
      const int Length = static_cast<int>(Line->size());
      if (Length != FWidth)
        Fail(FLine, std::min(Length, FWidth) + 1,
             "row " + std::to_string(RowNumber) + " has " + std::to_string(Length) + " pixels, expected " +
                 std::to_string(FWidth));
      FRows.push_back(*Line);
    }
    if (static_cast<int>(FRows.size()) < FHeight)
      Fail(FLine + 1, 1,
           "expected " + std::to_string(FHeight) + " rows, found " + std::to_string(FRows.size()));
  }

  BitmapView::TImage Build() const {
    BitmapView::TImage Img;
    Img.Width = FWidth;
    Img.Height = FHeight;
    Img.BitsPerPixel = FBits;
    const auto& Standard = BitmapView::StandardPalette();
    if (FBits == 4)
      for (const auto& C : Standard) Img.Palette.push_back(C.Colour);
    for (std::string_view Row : FRows)
      for (const char C : Row) {
        const TLegendEntry& E = FLegend[static_cast<unsigned char>(C)];
        if (FBits == 4) Img.Indices.push_back(static_cast<std::uint8_t>(E.Index));
        Img.Pixels.push_back(E.Transparent ? BitmapView::TRgba{0, 0, 0, 0} : Standard[E.Index].Colour);
      }
    return Img;
  }

  std::string_view FText;
  std::string_view FFile;
  std::size_t FPos = 0;
  int FLine = 0;
  int FWidth = 0;
  int FHeight = 0;
  int FBits = 0;
  int FSizeLine = 0;
  int FBitsLine = 0;
  int FColours = 0;
  std::array<TLegendEntry, 256> FLegend{};
  std::vector<std::string_view> FRows;
};

}  // namespace

BitmapView::TImage ParsePicture(std::string_view Text, std::string_view FileName) {
  return TParser(Text, FileName).Parse();
}

std::vector<std::uint8_t> ReadInputFile(const std::string& Path) {
  try {
    return System::ReadFileBytes(Path, System::TextFileLimit);
  } catch (const System::EFileError& E) {
    throw BitmapView::EBitmapError(E.what());
  }
}

BitmapView::TImage ReadPicture(const std::string& Path) {
  const std::vector<std::uint8_t> Bytes = ReadInputFile(Path);
  const std::string Text(Bytes.begin(), Bytes.end());
  return ParsePicture(Text, Path);
}

}  // namespace PictureText
