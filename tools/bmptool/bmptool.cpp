// bmptool: turns the tree's picture texts into the .bmp and .ico files that the
// package resources embed, checks them, and shows pictures in a terminal.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "BitmapView.h"
#include "CommandLine.h"
#include "OutputPath.h"
#include "PictureText.h"

namespace {

constexpr const char* Usage =
    "usage: bmptool <in> <out.bmp|out.ico|out.png>\n"
    "       bmptool --check <in.txt>...\n"
    "       bmptool --show [--spaces] <file>...\n"
    "       bmptool --help | --version\n";

constexpr const char* Help =
    "\n"
    "Converts a picture text (.txt) into a 4-bit palette bitmap (.bmp, from\n"
    "'bits 4'), a one-image 32-bit icon (.ico, from 'bits 32') or a PNG. The input\n"
    "may also be a .bmp, .ico or bare DIB file, for a PNG or another BMP.\n"
    "\n"
    "  --check   parse each picture text and report its size, bits and colours\n"
    "  --show    draw pictures (text, .bmp, .ico or DIB) with 24-bit colours,\n"
    "            two pixel rows per line; --spaces draws one row per line instead\n"
    "\n"
    "Picture text:\n"
    "  size 24 24            width and height\n"
    "  bits 4                4 (palette bitmap) or 32 (icon image)\n"
    "  colour . purple       legend: a character per colour of the standard\n"
    "  colour - transparent  palette by name (transparent at 32 bits only)\n"
    "  rows                  then one line per pixel row, top row first\n"
    "\n"
    "Exit status: 0 done, 1 a malformed or unreadable file, 2 bad arguments.\n";

bool IsText(const std::filesystem::path& P) { return P.extension() == ".txt"; }

BitmapView::TImage Load(const std::filesystem::path& P) {
  if (IsText(P)) return PictureText::ReadPicture(P.string());
  const auto Bytes = PictureText::ReadInputFile(P.string());
  return BitmapView::ParseAny(Bytes, P.string());
}

int Convert(const std::filesystem::path& In, const std::filesystem::path& Out) {
  VNOutputPath::CheckNotAnInput(Out, {In});
  const BitmapView::TImage Img = Load(In);
  const std::string Ext = Out.extension().string();
  std::vector<std::uint8_t> Bytes;
  if (Ext == ".bmp") {
    if (IsText(In) && Img.BitsPerPixel != 4)
      throw BitmapView::EBitmapError(In.string() + ": a .bmp palette bitmap needs 'bits 4', this picture has bits " +
                                     std::to_string(Img.BitsPerPixel));
    Bytes = BitmapView::EncodeBmp(Img);
  } else if (Ext == ".ico") {
    if (IsText(In) && Img.BitsPerPixel != 32)
      throw BitmapView::EBitmapError(In.string() + ": an .ico needs 'bits 32', this picture has bits " +
                                     std::to_string(Img.BitsPerPixel));
    Bytes = BitmapView::EncodeIco(Img);
  } else if (Ext == ".png") {
    Bytes = BitmapView::EncodePng(Img);
  } else {
    std::cerr << "bmptool: " << Out.string() << ": unknown output type '" << Ext
              << "' (expected .bmp, .ico or .png)\n";
    return 2;
  }
  BitmapView::WriteFileBytes(Out, Bytes);
  return 0;
}

int Check(const std::vector<std::string>& Files) {
  for (const std::string& F : Files) {
    const BitmapView::TImage Img = PictureText::ReadPicture(F);
    std::vector<bool> Seen(17, false);
    int Colours = 0;
    bool Transparent = false;
    for (const auto& P : Img.Pixels) {
      if (P.A == 0) {
        Transparent = true;
        continue;
      }
      const int I = BitmapView::StandardColourIndex(BitmapView::StandardColourName(P)) + 1;
      if (!Seen[I]) ++Colours;
      Seen[I] = true;
    }
    std::cout << F << ": " << Img.Width << "x" << Img.Height << ", " << Img.BitsPerPixel << " bits, " << Colours
              << (Colours == 1 ? " colour" : " colours") << (Transparent ? " and transparency" : "") << ", ok\n";
  }
  return 0;
}

int Show(const std::vector<std::string>& Files, BitmapView::TRenderMode Mode) {
  for (const std::string& F : Files) {
    const BitmapView::TImage Img = Load(F);
    std::cout << F << " (" << Img.Width << "x" << Img.Height << ", " << Img.BitsPerPixel << " bits)\n"
              << BitmapView::Render(Img, Mode, BitmapView::ColourWanted());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App App(std::string(Usage) + Help, "bmptool");
  VNCommandLine::Prepare(App);
  bool CheckMode = false, ShowMode = false, Spaces = false;
  std::vector<std::string> Files;
  auto* CheckOpt = App.add_flag("--check", CheckMode, "parse each picture text and report it");
  auto* ShowOpt = App.add_flag("--show", ShowMode, "draw the pictures in the terminal");
  App.add_flag("--spaces", Spaces, "with --show: one pixel row per line")->needs(ShowOpt);
  CheckOpt->excludes(ShowOpt);
  App.add_option("files", Files, "<in> <out>, or the files to check or show")->required();
  App.callback([&] {
    if (!CheckMode && !ShowMode && Files.size() != 2)
      throw CLI::ValidationError("files", "a conversion takes exactly <in> and <out>, not " +
                                              std::to_string(Files.size()) + " file(s)");
  });
  if (const auto Rc = VNCommandLine::Parse(App, argc, argv)) return *Rc;
  try {
    if (CheckMode) return Check(Files);
    if (ShowMode) return Show(Files, Spaces ? BitmapView::TRenderMode::DoubleSpace : BitmapView::TRenderMode::HalfBlock);
    return Convert(Files[0], Files[1]);
  } catch (const std::exception& E) {
    std::cerr << "bmptool: " << E.what() << '\n';
    return 1;
  }
}
