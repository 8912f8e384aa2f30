// Resources of a package, read from the loaded module and from the file on
// disk, and the manifest read back.
#include <gtest/gtest.h>

#include <algorithm>

#include "BitmapView.h"
#include "DesignPackages.h"
#include "merovin/MVAudioDevice.h"
#include "merovin/MVWaveFile.h"
#include "vantor/VNComponents.h"
#include "PackageTestSupport.h"

namespace {

using namespace PackageTest;

class ResourcesTest : public TPackageFixture {};

TEST_F(ResourcesTest, MemoryAndFileHoldTheSameDirectory) {
  TPackage* P = LoadPackage(Lib("TestPkg"));
  const TResourceDirectory Mem = ModuleResources(P->Instance());
  const TModuleFile File(Lib("TestPkg"));
  const TResourceDirectory Disk = File.Resources();
  ASSERT_EQ(Mem.Entries().size(), Disk.Entries().size());
  for (std::size_t I = 0; I < Mem.Entries().size(); ++I) {
    const TResourceEntry& A = Mem.Entries()[I];
    const TResourceEntry& B = Disk.Entries()[I];
    EXPECT_EQ(A.Type, B.Type);
    EXPECT_EQ(A.Name, B.Name);
    EXPECT_EQ(A.Language, LANG_ENGLISH_US);
    EXPECT_TRUE(std::equal(A.Data.begin(), A.Data.end(), B.Data.begin(), B.Data.end())) << A.Name.ToString();
  }
  // Names compare case-insensitively; a missing one names itself and the module.
  EXPECT_NE(Mem.Find(RT_BITMAP, "ttestalpha"), nullptr);
  EXPECT_EQ(Mem.Find(RT_BITMAP, "TTESTALPHA", 0x0407), nullptr);
  try {
    FindModuleResource(P->Instance(), RT_BITMAP, "TNOSUCH");
    FAIL();
  } catch (const EResNotFound& E) {
    EXPECT_NE(std::string(E.what()).find("RT_BITMAP TNOSUCH"), std::string::npos) << E.what();
  }
  UnloadPackage(P);
}

TEST_F(ResourcesTest, ManifestDescriptionOptionsAndVersionReadBack) {
  const TModuleFile File(Lib("TestPkg"));
  const TPackageInfo Info = ReadPackageInfo(File);
  EXPECT_EQ(Info.Name, "TestPkg");
  EXPECT_EQ(Info.Flags, pfDesignTime | pfRunTime | pfNeverBuild | pfPackageModule);
  EXPECT_EQ(Info.Requires, (std::vector<std::string>{"TestBasePkg", "vcl", "rtl"}));
  EXPECT_EQ(Info.Contains, (std::vector<TPackageContains>{
                               {"TestPkg", ufMainUnit}, {"TPAlpha", 0}, {"ModuleInit", ufStartupUnit}, {"TPBeta", 0}}));
  const TResourceDirectory Res = File.Resources();
  EXPECT_EQ(ReadPackageDescription(Res), "Test Package");
  const auto Desc = Res.Get(RT_RCDATA, "DESCRIPTION");
  ASSERT_EQ(Desc.size(), 2 * 13u);  // 12 characters and the zero character
  EXPECT_EQ(Desc[0], 'T');
  EXPECT_EQ(Desc[1], 0);
  EXPECT_EQ(Desc[24] | Desc[25], 0);
  const auto Opt = Res.Get(RT_RCDATA, "PACKAGEOPTIONS");
  EXPECT_EQ(std::string(Opt.begin(), Opt.end()), std::string("Test Package\0", 13));

  ExpectVersionRecord(Res);
}

TEST_F(ResourcesTest, ManifestRoundTripsAndRejectsDamage) {
  const TPackageInfo Info = ReadPackageInfo(TModuleFile(Lib("TestPkg")));
  const std::vector<Byte> B = Info.Serialize();
  const TPackageInfo Back = TPackageInfo::Parse(B, "x");
  EXPECT_EQ(Back.Requires, Info.Requires);
  EXPECT_EQ(Back.Contains, Info.Contains);
  for (std::size_t Cut : {std::size_t(0), std::size_t(7), std::size_t(20), B.size() - 1}) {
    EXPECT_THROW(TPackageInfo::Parse(std::span(B.data(), Cut), "x"), EPackageError) << Cut;
  }
  std::vector<Byte> Extra = B;
  Extra.push_back(0);
  EXPECT_THROW(TPackageInfo::Parse(Extra, "x"), EPackageError);
}

TEST_F(ResourcesTest, BrokenDirectoryIsRejected) {
  const TModuleFile File(Lib("TestPkg"));
  const auto S = File.Section(ResourceSectionName);
  std::vector<Byte> B(S.begin(), S.end());
  EXPECT_NO_THROW(TResourceDirectory::Parse(B, "x"));
  auto Bad = B;
  Bad[0] = 'X';
  EXPECT_THROW(TResourceDirectory::Parse(Bad, "x"), EResourceError);
  Bad = B;
  Bad[8] = 0xFF;  // entry count beyond the directory
  EXPECT_THROW(TResourceDirectory::Parse(Bad, "x"), EResourceError);
  Bad = B;
  Bad[ResourceHeaderSize + 24] = 0xFF;  // first entry's size
  Bad[ResourceHeaderSize + 25] = 0xFF;
  EXPECT_THROW(TResourceDirectory::Parse(Bad, "x"), EResourceError);
  EXPECT_THROW(TResourceDirectory::Parse(std::span(B.data(), 10), "x"), EResourceError);
}

// The palette bitmap: a DIB named after the class in capitals, 24x24, 4 bpp,
// BI_RGB, bottom-up, the standard palette; the lower-left pixel comes first.
TEST_F(ResourcesTest, DesignerFindsThePaletteBitmapOfARegisteredClass) {
  TPackage* P = Designer::InstallPackage(Lib("TestPkg"));
  const auto Dib = Designer::PaletteBitmap(GetClass("TTestAlpha"));
  ExpectPaletteBitmap(Dib, 13 /* fuchsia */);
  EXPECT_THROW(Designer::PaletteBitmap(GetClass("TTestBeta")), EResNotFound);
  // What the palette shows: the package's own bitmap, undrawn; a package
  // class without one stays an error, not a drawn stand-in.
  bool Drawn = true;
  const std::vector<Byte> Shown = Designer::PaletteBitmapOrDrawn(GetClass("TTestAlpha"), &Drawn);
  EXPECT_FALSE(Drawn);
  EXPECT_TRUE(std::equal(Shown.begin(), Shown.end(), Dib.begin(), Dib.end()));
  EXPECT_THROW(Designer::PaletteBitmapOrDrawn(GetClass("TTestBeta")), EResNotFound);
  Designer::UninstallPackage(P);
}

// The framework's libraries are no packages and carry no resources: their
// classes get a picture drawn from their names, one that tells them apart.
TEST_F(ResourcesTest, FrameworkClassesGetADrawnPaletteBitmap) {
  std::vector<BitmapView::TImage> Pictures;
  const std::vector<TComponentClass> Classes = {
      TVNSineGenerator::StaticClass(),  TVNBlockGenerator::StaticClass(),
      TVNCollectingSink::StaticClass(), TVNCountingSink::StaticClass(),
      TMVWaveFileReader::StaticClass(), TMVWaveFileWriter::StaticClass(),
      TMVAudioOutput::StaticClass(),    TMVAudioInput::StaticClass()};
  for (TComponentClass C : Classes) {
    bool Drawn = false;
    const BitmapView::TImage Img = BitmapView::WithLowerLeftTransparent(
        BitmapView::ParseDib(Designer::PaletteBitmapOrDrawn(C, &Drawn), C->ClassName()));
    EXPECT_TRUE(Drawn) << C->ClassName();
    EXPECT_EQ(Img.Width, 24);
    EXPECT_EQ(Img.Height, 24);
    EXPECT_EQ(Img.At(0, 23).A, 0) << "the lower left pixel's colour is transparent";
    EXPECT_EQ(Img.At(12, 3).A, 255) << "the frame is opaque";
    Pictures.push_back(Img);
  }
  // No two look alike on the palette (a collecting and a counting sink once did).
  for (std::size_t I = 0; I < Classes.size(); ++I)
    for (std::size_t J = I + 1; J < Classes.size(); ++J)
      EXPECT_NE(Pictures[I].Pixels, Pictures[J].Pixels)
          << Classes[I]->ClassName() << " and " << Classes[J]->ClassName() << " look alike";
}

}  // namespace
