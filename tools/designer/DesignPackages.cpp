#include "DesignPackages.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <set>
#include <string_view>

#include "BitmapView.h"

namespace Designer {

namespace {

// The packages whose modules this designer registered, by base address.
std::set<const void*>& Registered() {
  static std::set<const void*> S;
  return S;
}

}  // namespace

std::vector<std::string> RegisterPackage(const System::TPackage& Package) {
  std::vector<std::string> Done;
  if (!Package.IsPackage()) return Done;
  for (const System::TPackageContains& C : Package.Info().Contains) {
    if (C.Flags & (System::ufMainUnit | System::ufStartupUnit)) continue;
    void* Sym = dlsym(Package.Handle(), System::RegisterProcName(C.Name).c_str());
    if (Sym == nullptr) continue;
    // dlsym on a handle also searches what the package requires: take only its own.
    Dl_info Info{};
    if (dladdr(Sym, &Info) == 0 || Info.dli_fbase != Package.Instance()) continue;
    reinterpret_cast<void (*)()>(Sym)();
    Done.push_back(C.Name);
  }
  return Done;
}

System::TPackage* InstallPackage(const std::string& PathOrName) {
  System::TPackage* Root = System::LoadPackage(PathOrName);
  try {
    for (System::TPackage* P : System::PackageClosure(Root)) {
      if (!P->IsPackage() || Registered().count(P->Instance())) continue;
      Registered().insert(P->Instance());
      RegisterPackage(*P);
    }
  } catch (...) {
    UninstallPackage(Root);
    throw;
  }
  return Root;
}

void UninstallPackage(System::TPackage* Package) {
  System::UnloadPackage(Package, [](const System::TPackage& P) {
    Palette::RemoveModule(P.Instance());
    // A class a Register put in the registry alone (a form's root class, say)
    // must not outlive its code either.
    UnRegisterModuleClasses(P.Instance());
    Registered().erase(P.Instance());
  });
}

std::span<const Byte> PaletteBitmap(TComponentClass Class) {
  std::string Name = Class->ClassName();
  std::transform(Name.begin(), Name.end(), Name.begin(),
                 [](unsigned char C) { return static_cast<char>(std::toupper(C)); });
  return System::FindModuleResource(Class->Module(), System::RT_BITMAP, Name);
}

namespace {

// Capital letters, 3 pixels wide and 5 high, one row per 3 bits (top row first).
constexpr std::array<std::uint16_t, 26> Glyphs = {
    0b010101111101101, 0b110101110101110, 0b011100100100011, 0b110101101101110, 0b111100110100111,
    0b111100110100100, 0b011100101101011, 0b101101111101101, 0b111010010010111, 0b001001001101010,
    0b101101110101101, 0b100100100100111, 0b101111111101101, 0b110101101101101, 0b010101101101010,
    0b110101110100100, 0b010101101110011, 0b110101110101101, 0b011100010001110, 0b111010010010010,
    0b101101101101111, 0b101101101101010, 0b101101111111101, 0b101101010101101, 0b101101010010010,
    0b111001010100111};

// "WFR" for TMVWaveFileReader, "SNG" for TVNSineGenerator: three letters.
// A name of two words also gets its first word's first consonant after the
// initial, as the words' capitals alone would draw TVNCollectingSink and
// TVNCountingSink alike ("CLS", "CNS").
std::string Initials(std::string_view Name) {
  const auto Upper = [&](std::size_t I) { return std::isupper(static_cast<unsigned char>(Name[I])) != 0; };
  // T, the family's two letters, then the first word's capital.
  if (Name.size() > 4 && Name[0] == 'T' && Upper(1) && Upper(2) && Upper(3))
    Name.remove_prefix(3);
  else if (!Name.empty() && Name[0] == 'T')
    Name.remove_prefix(1);
  std::string Out;
  for (char C : Name)
    if (std::isupper(static_cast<unsigned char>(C)) && Out.size() < 3) Out += C;
  if (Out.empty() && !Name.empty()) Out += static_cast<char>(std::toupper(static_cast<unsigned char>(Name[0])));
  if (Out.size() == 2 && Upper(0)) {
    for (std::size_t I = 1; I < Name.size() && !Upper(I); ++I) {
      const char C = static_cast<char>(std::toupper(static_cast<unsigned char>(Name[I])));
      if (C >= 'A' && C <= 'Z' && std::string_view("AEIOU").find(C) == std::string_view::npos) {
        Out.insert(Out.begin() + 1, C);
        break;
      }
    }
  }
  return Out;
}

std::vector<Byte> DrawnBitmap(TComponentClass Class) {
  using BitmapView::TRgba;
  enum : std::uint8_t { Clear, Frame, Face, Ink };
  BitmapView::TImage Img;
  Img.Width = Img.Height = 24;
  Img.BitsPerPixel = 4;
  Img.Palette = {TRgba{0xff, 0x00, 0xff}, TRgba{0x40, 0x40, 0x40}, TRgba{0xe8, 0xe4, 0xd0},
                 TRgba{0x20, 0x20, 0x80}};
  Img.Indices.assign(24 * 24, Clear);
  const auto Set = [&](int X, int Y, std::uint8_t I) { Img.Indices[static_cast<std::size_t>(Y) * 24 + X] = I; };
  for (int Y = 3; Y <= 20; ++Y)
    for (int X = 1; X <= 22; ++X) {
      const bool Edge = Y == 3 || Y == 20 || X == 1 || X == 22;
      const bool Corner = (Y == 3 || Y == 20) && (X == 1 || X == 22);
      if (!Corner) Set(X, Y, Edge ? Frame : Face);
    }
  const std::string Letters = Initials(Class->ClassName());
  // Two letters or fewer at twice the size; three at the glyphs' own.
  const int Scale = Letters.size() <= 2 ? 2 : 1;
  const int Gap = Scale, W = static_cast<int>(Letters.size()) * (3 * Scale + Gap) - Gap;
  int X0 = (24 - W) / 2;
  const int Y0 = 12 - (5 * Scale) / 2;
  for (char C : Letters) {
    const std::uint16_t G = Glyphs[static_cast<std::size_t>(C - 'A')];
    for (int Row = 0; Row < 5; ++Row)
      for (int Col = 0; Col < 3; ++Col)
        if ((G >> (14 - (Row * 3 + Col))) & 1)
          for (int DY = 0; DY < Scale; ++DY)
            for (int DX = 0; DX < Scale; ++DX) Set(X0 + Col * Scale + DX, Y0 + Row * Scale + DY, Ink);
    X0 += 3 * Scale + Gap;
  }
  Img.Pixels.resize(Img.Indices.size());
  for (std::size_t I = 0; I < Img.Indices.size(); ++I) Img.Pixels[I] = Img.Palette[Img.Indices[I]];
  return BitmapView::EncodeDib(Img);
}

}  // namespace

std::vector<Byte> PaletteBitmapOrDrawn(TComponentClass Class, bool* Drawn) {
  const bool Draw = System::FindModule(Class->Module()) == nullptr;
  if (Drawn != nullptr) *Drawn = Draw;
  if (Draw) return DrawnBitmap(Class);
  const std::span<const Byte> Dib = PaletteBitmap(Class);
  return {Dib.begin(), Dib.end()};
}

}  // namespace Designer
