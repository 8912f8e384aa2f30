// Shared helpers of the package tests: paths of the built packages, a fixture
// that leaves nothing loaded, a recorder of RegisterComponents calls that wraps
// the palette, and small file helpers for making broken package files.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TempDir.h"
#include "rtl/Packages.h"
#include "vcl/Palette.h"

std::vector<std::string>& TraceLog();

namespace PackageTest {

inline std::string Lib(const std::string& Name) { return std::string(VN_LIB_DIR) + "/lib" + Name + ".so"; }

inline std::vector<std::string> Names(const std::vector<TPackage*>& Packages) {
  std::vector<std::string> R;
  for (TPackage* P : Packages) R.push_back(P->Name());
  return R;
}

inline std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void Replace(std::string& S, const std::string& From, const std::string& To) {
  for (auto P = S.find(From); P != std::string::npos; P = S.find(From, P + To.size())) S.replace(P, From.size(), To);
}

using VNTest::TTempDir;

// Records every RegisterComponents call, then passes it to the palette.
class TRecorder {
 public:
  struct TCall {
    std::string Page;
    std::vector<std::string> Classes;
    friend bool operator==(const TCall&, const TCall&) = default;
  };
  TRecorder() : FPrevious(GetRegisterComponentsProc()) {
    SetRegisterComponentsProc([this](const std::string& Page, std::span<const TComponentClass> Classes) {
      TCall C{Page, {}};
      for (TComponentClass K : Classes) C.Classes.push_back(K->ClassName());
      FCalls.push_back(C);
      FPrevious(Page, Classes);
    });
  }
  ~TRecorder() { SetRegisterComponentsProc(FPrevious); }
  const std::vector<TCall>& Calls() const { return FCalls; }

 private:
  TRegisterComponentsProc FPrevious;
  std::vector<TCall> FCalls;
};

inline void PrintTo(const TRecorder::TCall& C, std::ostream* O) {
  *O << C.Page << ":";
  for (const std::string& N : C.Classes) *O << " " << N;
}

inline std::uint32_t Le32(std::span<const Byte> B, std::size_t P) {
  return B[P] | B[P + 1] << 8 | B[P + 2] << 16 | std::uint32_t(B[P + 3]) << 24;
}

// A palette bitmap: BITMAPINFOHEADER, 24 x 24, 4 bpp, BI_RGB, bottom row first
// (positive height), the standard 16-colour palette in its order; returns
// nothing but checks that the lower-left pixel has palette index Corner.
inline void ExpectPaletteBitmap(std::span<const Byte> Dib, int Corner) {
  static const std::uint32_t Standard[16] = {
      0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
      0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  ASSERT_GE(Dib.size(), 40u + 64u + 12u * 24u);
  EXPECT_EQ(Le32(Dib, 0), 40u);                          // biSize
  EXPECT_EQ(static_cast<std::int32_t>(Le32(Dib, 4)), 24);   // biWidth
  EXPECT_EQ(static_cast<std::int32_t>(Le32(Dib, 8)), 24);   // biHeight > 0: bottom-up
  EXPECT_EQ(Dib[12] | Dib[13] << 8, 1);                  // biPlanes
  EXPECT_EQ(Dib[14] | Dib[15] << 8, 4);                  // biBitCount
  EXPECT_EQ(Le32(Dib, 16), 0u);                          // BI_RGB
  const std::uint32_t Used = Le32(Dib, 32);
  EXPECT_TRUE(Used == 0 || Used == 16) << Used;
  for (int I = 0; I < 16; ++I) {
    const std::size_t P = 40 + 4 * I;  // RGBQUAD: blue, green, red, reserved
    const std::uint32_t Rgb = Dib[P + 2] << 16 | Dib[P + 1] << 8 | Dib[P];
    EXPECT_EQ(Rgb, Standard[I]) << "palette entry " << I;
  }
  EXPECT_EQ(Dib[40 + 64] >> 4, Corner) << "lower-left pixel";
}

// The version record of every package: 1.0.0.0, US English with code page
// 1252, FileVersion and ProductVersion "1.0.0.0", the other standard keys empty.
inline void ExpectVersionRecord(const TResourceDirectory& Res) {
  const TVersionInfo V = ParseVersionInfo(Res.Get(RT_VERSION, 1u), "version record");
  EXPECT_EQ(V.FileVersionMS, 0x00010000u);
  EXPECT_EQ(V.FileVersionLS, 0u);
  EXPECT_EQ(V.ProductVersionMS, 0x00010000u);
  EXPECT_EQ(V.ProductVersionLS, 0u);
  EXPECT_EQ(V.StringTable, "040904E4");
  EXPECT_EQ(V.Translations, (std::vector<std::uint32_t>{0x04E40409}));
  std::vector<std::string> Keys;
  for (const auto& [K, Value] : V.Strings) {
    Keys.push_back(K);
    EXPECT_EQ(Value, (K == "FileVersion" || K == "ProductVersion") ? "1.0.0.0" : "") << K;
  }
  std::sort(Keys.begin(), Keys.end());
  EXPECT_EQ(Keys, (std::vector<std::string>{"Comments", "CompanyName", "FileDescription", "FileVersion",
                                            "InternalName", "LegalCopyright", "LegalTrademarks",
                                            "OriginalFilename", "ProductName", "ProductVersion"}));
}

inline std::string RealPathOf(const char* Path) {
  std::error_code E;
  return std::filesystem::canonical(Path, E).string();
}

class TPackageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLog().clear();
    Palette::Clear();
    SetPackageSearchPath({VN_LIB_DIR});
  }
  void TearDown() override {
    for (auto L = LoadedPackages(); !L.empty(); L = LoadedPackages()) UnloadPackage(L.back());
    Palette::Clear();
  }
  // No package is in the loader's list, and no test package is still mapped.
  static void ExpectNothingLoaded() {
    EXPECT_TRUE(LoadedPackages().empty());
    for (const char* N : {"TestBasePkg", "TestPkg", "FailPkg", "OrphanPkg"}) {
      void* H = dlopen(Lib(N).c_str(), RTLD_NOW | RTLD_NOLOAD);
      EXPECT_EQ(H, nullptr) << N << " is still mapped";
      if (H) dlclose(H);
    }
  }
};

}  // namespace PackageTest
