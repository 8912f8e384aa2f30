// The text form in which the tree keeps its pictures (palette bitmaps and the
// main icon), so that a change to a picture reads as a diff. bmptool turns it
// into .bmp and .ico files at build time.
//
//   # Lines starting with '#' and blank lines are ignored in the header.
//   size 24 24          width and height, 1 to 256
//   bits 4              4: a palette bitmap; 32: an icon image
//   colour . purple     one character per colour of the standard 16-colour
//   colour R red        palette, by name; at 32 bits also "transparent"
//   rows                then exactly <height> rows of <width> characters,
//   ........RRR.....    top row first, as one reads them
//
// Legend characters are printable ASCII other than space. Blank lines may
// follow the last row; nothing else may.
//
// Thread: any; ParsePicture works on its arguments only. Locks: none.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BitmapView.h"

namespace PictureText {

// A malformed picture text. what() reads "file:line:column: problem"; the parts
// are kept for callers that want them.
class EPictureError : public std::runtime_error {
 public:
  EPictureError(std::string File, int Line, int Column, std::string Problem);
  const std::string& File() const { return FFile; }
  int Line() const { return FLine; }
  int Column() const { return FColumn; }
  const std::string& Problem() const { return FProblem; }

 private:
  std::string FFile;
  int FLine;
  int FColumn;
  std::string FProblem;
};

// Parses a picture. At 4 bits the result is indexed with the whole standard
// palette (16 entries, in its order) and BitsPerPixel 4; at 32 bits it holds
// RGBA pixels, transparent ones with alpha 0, and BitsPerPixel 32. FileName
// appears in error messages only. Raises EPictureError.
BitmapView::TImage ParsePicture(std::string_view Text, std::string_view FileName);

// Reads and parses a file; a file that cannot be read raises BitmapView::EBitmapError.
BitmapView::TImage ReadPicture(const std::string& Path);
// The bytes of an input file (a picture text or image): a directory, device,
// empty or oversized file raises BitmapView::EBitmapError naming the path.
std::vector<std::uint8_t> ReadInputFile(const std::string& Path);

}  // namespace PictureText
