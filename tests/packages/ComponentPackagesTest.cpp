// The two component packages as built: manifest, NEEDED order, description,
// bitmaps, icon, version record, exports, and registration by the designer.
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "ComponentTable.h"
#include "DesignPackages.h"
#include "PackageTestSupport.h"
#include "kavrin/KVPin.h"

std::vector<std::string>& TraceLog() {
  static std::vector<std::string> Log;
  return Log;
}

namespace {

using namespace PackageTest;

struct TBitmapFact {
  const char* Name;
  const char* Class;
  int Corner;  // palette index of the lower-left pixel
};

struct TPackageFacts {
  const char* Name;
  const char* Description;
  std::vector<std::string> Requires;
  std::vector<TPackageContains> Contains;
  const char* Page;
  std::vector<std::string> PageClasses;  // in Register order (the manifest's)
  std::vector<TBitmapFact> Bitmaps;
  std::vector<std::string> Exports;  // demangled, each must be defined
  // The package table, in order: each entry's unit and the package that provides it.
  std::vector<std::pair<std::string, std::string>> Table;
};

// The platform units every component package's table starts with, in dependency order.
std::vector<std::pair<std::string, std::string>> PlatformUnits() {
  return {{"System", "rtl"}, {"Classes", "rtl"}, {"Forms", "vcl"}, {"Kavrin", "KavrinPkg"}, {"Vantor", "VantorBasicPkg"}};
}

// What a signal component class exports: the class with its type
// information, its constructor, destructor and every operation of its own.
std::vector<std::string> SignalClassExports(const std::string& Module, const std::string& Class,
                                            const std::string& Buffer) {
  const std::string Q = Module + "::" + Class, B = "System::TRef<Vantor::" + Buffer + ">";
  return {"typeinfo for " + Q, "vtable for " + Q, Q + "::StaticClass()",
          Q + "::" + Class + "(Classes::TComponent*)", Q + "::~" + Class + "()",
          Q + "::SetSynchronizeType(Vantor::TVNSynchronizeType)",
          Q + "::InternalOperation(" + B + ", " + B + "&, bool, bool&)",
          Q + "::SetOnProcessData(System::TEvent<void (System::TObject*, " + B + ", " + B + "&, bool&)>)",
          Q + "::SyncBuffer(System::TObject*, System::TRef<Vantor::IVNDataBuffer>)", Q + "::SetSamples(int)",
          Q + "::Stop()", Q + "::SendStartCommand(int, double)", Q + "::SendStopCommand()",
          Q + "::SendData(" + B + ")"};
}

std::vector<TPackageFacts> Facts() {
  std::vector<TPackageFacts> F;
  F.push_back({"VantorGenericBasicPkg",
               "Vantor Generic Basic Package",
               {"VantorBasicPkg", "vcl", "KavrinPkg", "rtl"},
               {{"VantorGenericBasicPkg", ufMainUnit},
                {"VNGenericFilter", 0},
                {"ModuleInit", ufStartupUnit},
                {"VNGenericReal", 0}},
               "Vantor",
               {"TVNGenericFilter", "TVNGenericReal"},
               {{"TVNGENERICREAL", "TVNGenericReal", 5 /* purple */},
                {"TVNGENERICFILTER", "TVNGenericFilter", 13 /* fuchsia */}},
               {"Initialize", "Finalize", "GetPackageInfoTable", "VNGenericReal::Register()",
                "VNGenericReal::Initialization()", "VNGenericReal::Finalization()",
                "VNGenericFilter::Register()", "VNGenericFilter::Initialization()",
                "VNGenericFilter::Finalization()", "VNGenericReal::TypeInfoTVNProcessRealNotify()",
                "VNGenericFilter::TypeInfoTVNProcessBlockNotify()"},
               {}});
  F.back().Table = PlatformUnits();
  for (const char* Own : {"VantorGenericBasicPkg", "VNGenericFilter", "VNGenericReal"})
    F.back().Table.push_back({Own, "VantorGenericBasicPkg"});
  for (const auto& Api : {SignalClassExports("VNGenericReal", "TVNGenericReal", "IVNRealBuffer"),
                          SignalClassExports("VNGenericFilter", "TVNGenericFilter", "IVNBlockBuffer")})
    F.back().Exports.insert(F.back().Exports.end(), Api.begin(), Api.end());
#ifdef VN_HAVE_MEROVIN_PACKAGE
  F.push_back({"MerovinGenericBasicPkg",
               "Merovin Generic Basic Package",
               {"VantorGenericBasicPkg", "MerovinBasicPkg", "VantorBasicPkg", "vcl", "KavrinPkg", "rtl"},
               {{"MerovinGenericBasicPkg", ufMainUnit | ufPackageUnit},
                {"MVGenericFilter", 0},
                {"ModuleInit", ufStartupUnit}},
               "Merovin",
               {"TMVGenericFilter"},
               {{"TMVGENERICFILTER", "TMVGenericFilter", 5 /* purple */}},
               {"Initialize", "Finalize", "GetPackageInfoTable", "MVGenericFilter::Register()",
                "MVGenericFilter::Initialization()", "MVGenericFilter::Finalization()",
                "typeinfo for MVGenericFilter::TMVGenericFilter",
                "MVGenericFilter::TMVGenericFilter::StaticClass()",
                "MVGenericFilter::TypeInfoTMVProcessAudioNotify()",
                "MVGenericFilter::TypeInfoTMVFormatEvent()",
                "vtable for MVGenericFilter::TMVGenericFilter",
                "MVGenericFilter::TMVGenericFilter::TMVGenericFilter(Classes::TComponent*)",
                "MVGenericFilter::TMVGenericFilter::~TMVGenericFilter()",
                "MVGenericFilter::TMVGenericFilter::SetSynchronizeType(Vantor::TVNSynchronizeType)",
                "MVGenericFilter::TMVGenericFilter::Reset(Merovin::TKVStartWaveOperation*)",
                "MVGenericFilter::TMVGenericFilter::Stop()",
                "MVGenericFilter::TMVGenericFilter::InternalOperation(System::TRef<Merovin::IMVAudioBuffer>, "
                "System::TRef<Merovin::IMVAudioBuffer>&, bool, bool&)",
                "MVGenericFilter::TMVGenericFilter::SetOnProcessData(System::TEvent<void (System::TObject*, "
                "System::TRef<Merovin::IMVAudioBuffer>, System::TRef<Merovin::IMVAudioBuffer>&, bool&)>)",
                "MVGenericFilter::TMVGenericFilter::SyncBuffer(System::TObject*, System::TRef<Vantor::IVNDataBuffer>)",
                "MVGenericFilter::TMVGenericFilter::SendStartCommand(int, int, int, double)",
                "MVGenericFilter::TMVGenericFilter::SendResumeCommand()",
                "MVGenericFilter::TMVGenericFilter::SendStopCommand()",
                "MVGenericFilter::TMVGenericFilter::SendData(System::TRef<Merovin::IMVAudioBuffer>)"},
               {}});
  // Nothing from VantorGenericBasicPkg: it is required for its load order only.
  F.back().Table = PlatformUnits();
  F.back().Table.push_back({"Merovin", "MerovinBasicPkg"});
  for (const char* Own : {"MerovinGenericBasicPkg", "MVGenericFilter"}) F.back().Table.push_back({Own, "MerovinGenericBasicPkg"});
#endif
  return F;
}

std::string Demangle(const std::string& Name) {
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status), std::free);
  return Status == 0 && D ? std::string(D.get()) : Name;
}

class ComponentPackageTest : public TPackageFixture, public ::testing::WithParamInterface<TPackageFacts> {};

TEST_P(ComponentPackageTest, ManifestAndNeededFollowTheRequirements) {
  const TPackageFacts& F = GetParam();
  const TModuleFile File(Lib(F.Name));
  const TPackageInfo Info = ReadPackageInfo(File);
  EXPECT_EQ(Info.Name, F.Name);
  EXPECT_EQ(Info.Flags, pfDesignTime | pfRunTime | pfNeverBuild | pfPackageModule);
  EXPECT_EQ(Info.Requires, F.Requires);
  EXPECT_EQ(Info.Contains, F.Contains);
  // The requirements lead the NEEDED list, in manifest order (a sanitizer
  // build puts its runtime in front; that one does not count).
  std::vector<std::string> Needed = File.Needed();
  std::erase_if(Needed, [](const std::string& N) {
    return N.rfind("libasan", 0) == 0 || N.rfind("libubsan", 0) == 0 || N.rfind("libtsan", 0) == 0;
  });
  ASSERT_GE(Needed.size(), F.Requires.size());
  for (std::size_t I = 0; I < F.Requires.size(); ++I)
    EXPECT_EQ(Needed[I].rfind("lib" + F.Requires[I] + ".so", 0), 0u) << I << ": " << Needed[I];
}

TEST_P(ComponentPackageTest, DescriptionStandsInAllThreePlaces) {
  const TPackageFacts& F = GetParam();
  const TModuleFile File(Lib(F.Name));
  const TResourceDirectory Res = File.Resources();
  std::vector<Byte> Utf16 = ToUtf16Le(F.Description);
  Utf16.insert(Utf16.end(), {0, 0});
  const auto Desc = Res.Get(RT_RCDATA, "DESCRIPTION");
  EXPECT_EQ(std::vector<Byte>(Desc.begin(), Desc.end()), Utf16);
  const auto Opt = Res.Get(RT_RCDATA, "PACKAGEOPTIONS");
  EXPECT_EQ(std::string(Opt.begin(), Opt.end()), std::string(F.Description) + '\0');
  const auto Ro = File.Section(".rodata");
  const std::string Text(F.Description);
  EXPECT_NE(std::search(Ro.begin(), Ro.end(), Text.begin(), Text.end() + 1), Ro.end());
  EXPECT_EQ(Text.find_first_of("0123456789"), std::string::npos);  // no version number
}

TEST_P(ComponentPackageTest, BitmapsIconAndVersionRecord) {
  const TPackageFacts& F = GetParam();
  const TModuleFile File(Lib(F.Name));
  const TResourceDirectory Res = File.Resources();
  std::vector<std::string> Bitmaps;
  for (const TResourceEntry& E : Res.Entries())
    if (E.Type == TResId(RT_BITMAP)) Bitmaps.push_back(E.Name.Name);
  std::vector<std::string> Expected;
  for (const TBitmapFact& B : F.Bitmaps) Expected.push_back(B.Name);
  EXPECT_EQ(Bitmaps, Expected);
  for (const TBitmapFact& B : F.Bitmaps) {
    SCOPED_TRACE(B.Name);
    ExpectPaletteBitmap(Res.Get(RT_BITMAP, B.Name), B.Corner);
  }
  // MAINICON: a group with one 32x32 image at 32 bpp, naming an RT_ICON id.
  const auto Group = Res.Get(RT_GROUP_ICON, "MAINICON");
  ASSERT_EQ(Group.size(), 6u + 14u);
  EXPECT_EQ(Group[2] | Group[3] << 8, 1);  // idType: icon
  EXPECT_EQ(Group[4] | Group[5] << 8, 1);  // one image
  EXPECT_EQ(Group[6], 32);
  EXPECT_EQ(Group[7], 32);
  EXPECT_EQ(Group[12] | Group[13] << 8, 32);
  const std::uint32_t Id = Group[18] | Group[19] << 8;
  EXPECT_EQ(Res.Get(RT_ICON, Id).size(), Le32(Group, 14));
  ExpectVersionRecord(Res);
}

// Everything exported is the package's own API; std:: RTTI of vague linkage
// (one copy per process for exceptions across modules) is the only extra.
TEST_P(ComponentPackageTest, ExportsAreThePackageApi) {
  const TPackageFacts& F = GetParam();
  std::vector<std::string> Defined;
  for (const TModuleFile::TSymbol& S : TModuleFile(Lib(F.Name)).DefinedSymbols()) Defined.push_back(Demangle(S.Name));
  for (const std::string& E : F.Exports)
    EXPECT_NE(std::find(Defined.begin(), Defined.end(), E), Defined.end()) << E;
  std::vector<std::string> Prefixes;
  for (const TPackageContains& C : F.Contains) {
    Prefixes.push_back(C.Name + "::");
    for (const char* Kind : {"typeinfo for ", "typeinfo name for ", "vtable for ", "non-virtual thunk to "})
      Prefixes.push_back(Kind + C.Name + "::");
  }
  for (const char* Kind : {"typeinfo for std::", "typeinfo name for std::", "vtable for std::"}) Prefixes.push_back(Kind);
  for (const std::string& D : Defined) {
    if (D == "Initialize" || D == "Finalize" || D == "GetPackageInfoTable") continue;
    const bool Known = std::any_of(Prefixes.begin(), Prefixes.end(), [&](const std::string& P) { return D.rfind(P, 0) == 0; });
    EXPECT_TRUE(Known) << "unexpected export " << D;
  }
}

TEST_P(ComponentPackageTest, DesignerRegistersOnePagePerPackage) {
  const TPackageFacts& F = GetParam();
  {
    TRecorder R;
    TPackage* P = LoadPackage(F.Name);
    EXPECT_TRUE(R.Calls().empty()) << "loading and Initialize registered something";
    UnloadPackage(P);
  }
  TRecorder R;
  TPackage* P = Designer::InstallPackage(F.Name);
  std::vector<TRecorder::TCall> Own;
  for (const TRecorder::TCall& C : R.Calls())
    if (C.Page == F.Page) Own.push_back(C);
  ASSERT_EQ(Own.size(), F.PageClasses.size());
  for (std::size_t I = 0; I < Own.size(); ++I)
    EXPECT_EQ(Own[I].Classes, std::vector<std::string>{F.PageClasses[I]});  // one-element arrays
  std::vector<std::string> OnPage;
  for (TComponentClass C : Palette::PageClasses(F.Page)) OnPage.push_back(C->ClassName());
  EXPECT_EQ(OnPage, F.PageClasses);
  for (const TBitmapFact& B : F.Bitmaps) EXPECT_NO_THROW(Designer::PaletteBitmap(GetClass(B.Class))) << B.Name;
  Designer::UninstallPackage(P);
  EXPECT_TRUE(Palette::Pages().empty());
  EXPECT_TRUE(LoadedPackages().empty());
}

// The table lists the required packages' units before the package's own
// modules; each entry resolves into the library that provides its unit.
TEST_P(ComponentPackageTest, TableImportsTheRequiredUnitsBeforeItsOwn) {
  const TPackageFacts& F = GetParam();
  TPackage* P = LoadPackage(F.Name);
  const std::vector<TPackage*> Closure = PackageClosure(P);
  const auto* Table = reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(P->Handle(), "GetPackageInfoTable"))();
  ASSERT_EQ(Table->UnitCount, static_cast<Integer>(F.Table.size()));
  for (Integer I = 0; I < Table->UnitCount; ++I) {
    const auto& [Unit, Provider] = F.Table[I];
    auto It = std::find_if(Closure.begin(), Closure.end(), [Want = Provider](TPackage* Q) { return Q->Name() == Want; });
    ASSERT_NE(It, Closure.end()) << Provider;
    const std::pair<void (*)(), const char*> Procs[] = {{Table->UnitInfo[I].Init, "Initialization"},
                                                        {Table->UnitInfo[I].FInit, "Finalization"}};
    for (const auto& [Proc, What] : Procs) {
      Dl_info Info{};
      ASSERT_NE(dladdr(reinterpret_cast<void*>(Proc), &Info), 0) << Unit << " " << What;
      EXPECT_EQ(Demangle(Info.dli_sname ? Info.dli_sname : "?"), Unit + "::" + What + "()") << I;
      EXPECT_EQ(RealPathOf(Info.dli_fname), (*It)->Path()) << Unit << " " << What;
    }
    // Counted once for each loaded package whose table lists it.
    Integer Listing = 0;
    for (TPackage* Q : Closure) {
      if (!Q->IsPackage()) continue;
      const auto* T = reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(Q->Handle(), "GetPackageInfoTable"))();
      Listing += static_cast<Integer>(std::count_if(T->UnitInfo, T->UnitInfo + T->UnitCount, [&](const TPackageUnitEntry& E) {
        return E.Init == Table->UnitInfo[I].Init;
      }));
    }
    EXPECT_EQ(UnitLoadCount(Table->UnitInfo[I]), Listing) << Unit;
  }
  const std::vector<TPackageUnitEntry> Entries(Table->UnitInfo, Table->UnitInfo + Table->UnitCount);
  UnloadPackage(P);
  for (const TPackageUnitEntry& E : Entries) EXPECT_EQ(UnitLoadCount(E), 0);
}

// The COMPONENTS resource that pkginspect reads from the file says what the
// installed package really registers: each class, its page and its pins.
TEST_P(ComponentPackageTest, ComponentTableIsWhatThePackageRegisters) {
  const TPackageFacts& F = GetParam();
  const TModuleFile File(Lib(F.Name));
  const TResourceDirectory Res = File.Resources();
  const auto Data = Res.Get(RT_RCDATA, ComponentTable::ResourceName);
  std::vector<ComponentTable::TComponent> FromFile =
      ComponentTable::Parse(std::string(Data.begin(), Data.end()), F.Name);

  TPackage* P = Designer::InstallPackage(F.Name);
  std::vector<ComponentTable::TComponent> Registered;
  for (const Palette::TPaletteEntry& E : Palette::Entries()) {
    if (E.Class->Module() != P->Instance()) continue;
    ComponentTable::TComponent C{E.Class->ClassName(), E.Page, {}};
    TOwned<TComponent> Instance(E.Class->Create(nullptr));
    for (const TPropInfo* Prop : E.Class->Properties())
      if (Prop->Type->Kind == TTypeKind::tkClass)
        if (auto* Pin = dynamic_cast<TKVPin*>(std::get<TObject*>(GetPropValue(Instance.get(), *Prop))))
          C.Pins.push_back({Prop->Name, Pin->Kind() == TKVPinKind::pkSource});
    Registered.push_back(std::move(C));
  }
  Designer::UninstallPackage(P);
  auto ByClass = [](const auto& A, const auto& B) { return A.Class < B.Class; };
  std::sort(FromFile.begin(), FromFile.end(), ByClass);
  std::sort(Registered.begin(), Registered.end(), ByClass);
  EXPECT_EQ(FromFile, Registered) << ComponentTable::Describe(FromFile) << "registered:\n"
                                  << ComponentTable::Describe(Registered);
}

// A table that does not read is refused naming its line; comments, blank
// lines and a quoted page with spaces read.
struct TTableCase {
  const char* Name;
  const char* Text;
  const char* Error;  // empty: reads
};
class ComponentTableTextTest : public ::testing::TestWithParam<TTableCase> {};
TEST_P(ComponentTableTextTest, ReadsOrNamesTheLine) {
  const TTableCase& C = GetParam();
  if (*C.Error == '\0') {
    const auto T = ComponentTable::Parse(C.Text, "t");
    ASSERT_EQ(T.size(), 1u);
    EXPECT_EQ(T[0], (ComponentTable::TComponent{"TA", "Vantor Framework", {{"InputPin", false}, {"OutputPin", true}}}));
    return;
  }
  try {
    ComponentTable::Parse(C.Text, "t");
    FAIL() << C.Text;
  } catch (const ComponentTable::ETableError& E) {
    EXPECT_EQ(std::string(E.what()).rfind(C.Error, 0), 0u) << E.what();
  }
}
INSTANTIATE_TEST_SUITE_P(
    Lines, ComponentTableTextTest,
    ::testing::Values(TTableCase{"Reads", "# c\n\nTA \"Vantor Framework\" InputPin:in OutputPin:out  # c\n", ""},
                      TTableCase{"NoPage", "TA\n", "t:1: a line is 'TClass Page Pin:in|out ...'"},
                      TTableCase{"BadPin", "\nTA P InputPin:sideways\n", "t:2: a pin is 'Name:in' or 'Name:out'"},
                      TTableCase{"OpenQuote", "TA \"Vantor\n", "t:1: a page name in quotes does not close"},
                      TTableCase{"Twice", "TA P\nTA P\n", "t:2: TA stands twice"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Each cycle leaves nothing behind, not even a descriptor: the loader maps
// through descriptors, and a library the dynamic loader keeps is taken again
// through the one it kept.
TEST_P(ComponentPackageTest, InstallUninstallCycles) {
  auto OpenDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  std::ptrdiff_t AfterFirst = 0;
  for (int I = 0; I < 3; ++I) {
    TPackage* P = Designer::InstallPackage(GetParam().Name);
    EXPECT_EQ(Palette::PageClasses(GetParam().Page).size(), GetParam().PageClasses.size());
    Designer::UninstallPackage(P);
    EXPECT_TRUE(LoadedPackages().empty());
    if (I == 0) AfterFirst = OpenDescriptors();
  }
  EXPECT_EQ(OpenDescriptors(), AfterFirst);
}

INSTANTIATE_TEST_SUITE_P(Built, ComponentPackageTest, ::testing::ValuesIn(Facts()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A folder holding copies of the platform's libraries beside a package, as
// a planted library would lie: the package binds to the platform already
// loaded, never to a copy, and its classes reach the palette.
TEST_F(TPackageFixture, PlatformCopiesBesideAPackageAreNeverLoaded) {
  TTempDir Dir;
  for (const char* Name : {"rtl", "vcl", "KavrinPkg", "VantorBasicPkg", "MerovinBasicPkg"})
    for (const std::string Suffix : {".so", ".so.1"}) {
      const std::string File = std::string("lib") + Name + Suffix;
      std::filesystem::copy_file(std::string(VN_LIB_DIR) + "/" + File, Dir.File(File));
    }
  const std::string Path = Dir.File("libVantorGenericBasicPkg.so");
  std::filesystem::copy_file(Lib("VantorGenericBasicPkg"), Path);
  TPackage* P = Designer::InstallPackage(Path);
  EXPECT_EQ(Palette::PageClasses("Vantor").size(), 2u);
  for (TPackage* Q : PackageClosure(P))
    if (Q != P) {
      EXPECT_EQ(Q->Path().find(Dir.Path()), std::string::npos) << Q->Name() << " " << Q->Path();
    }
  std::vector<std::string> Mapped;
  dl_iterate_phdr(
      [](dl_phdr_info* Info, std::size_t, void* Data) {
        std::error_code Ignored;
        if (Info->dlpi_name != nullptr && Info->dlpi_name[0] != '\0')
          static_cast<std::vector<std::string>*>(Data)->push_back(
              std::filesystem::canonical(Info->dlpi_name, Ignored).string());
        return 0;
      },
      &Mapped);
  for (const std::string& M : Mapped)
    if (M.find(Dir.Path()) != std::string::npos) {
      EXPECT_EQ(M, Path) << "a copy is mapped";
    }
  Designer::UninstallPackage(P);
}

#ifdef VN_HAVE_MEROVIN_PACKAGE
// The audio package loads the signal package first, takes no symbol from it,
// and each package's entry points are its own.
TEST_F(TPackageFixture, AudioPackageLoadsTheSignalPackageFirstAndImportsNothingFromIt) {
  const TModuleFile Vantor(Lib("VantorGenericBasicPkg")), Merovin(Lib("MerovinGenericBasicPkg"));
  std::vector<std::string> Exported;
  for (const auto& S : Vantor.DefinedSymbols()) Exported.push_back(S.Name);
  for (const std::string& U : Merovin.UndefinedSymbols()) {
    EXPECT_EQ(std::find(Exported.begin(), Exported.end(), U), Exported.end()) << U;
  }

  TRecorder R;
  TPackage* P = Designer::InstallPackage("MerovinGenericBasicPkg");
  std::vector<std::string> Order;
  for (TPackage* Q : LoadedPackages())
    if (Q->IsPackage()) Order.push_back(Q->Name());
  EXPECT_EQ(Order, (std::vector<std::string>{"VantorGenericBasicPkg", "MerovinGenericBasicPkg"}));
  EXPECT_EQ(Palette::Pages(), (std::vector<std::string>{"Vantor", "Merovin"}));
  // Each package's classes on its own page only: the audio package puts one
  // class on "Merovin" and nothing on "Vantor".
  std::vector<std::pair<std::string, std::vector<std::string>>> Calls;
  for (const TRecorder::TCall& C : R.Calls()) Calls.push_back({C.Page, C.Classes});
  std::sort(Calls.begin(), Calls.end());
  EXPECT_EQ(Calls, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"Merovin", {"TMVGenericFilter"}},
                       {"Vantor", {"TVNGenericFilter"}},
                       {"Vantor", {"TVNGenericReal"}}}));
  std::vector<std::string> OnVantor;
  for (TComponentClass C : Palette::PageClasses("Vantor")) OnVantor.push_back(C->ClassName());
  std::sort(OnVantor.begin(), OnVantor.end());
  EXPECT_EQ(OnVantor, (std::vector<std::string>{"TVNGenericFilter", "TVNGenericReal"}));
  TPackage* V = P->Requires()[0];
  ASSERT_EQ(V->Name(), "VantorGenericBasicPkg");
  for (TPackage* Q : {P, V})
    for (const char* Name : {"Initialize", "Finalize", "GetPackageInfoTable"}) {
      Dl_info Info{};
      ASSERT_NE(dladdr(dlsym(Q->Handle(), Name), &Info), 0);
      EXPECT_EQ(Info.dli_fbase, Q->Instance()) << Q->Name() << " " << Name;
      EXPECT_EQ(RealPathOf(Info.dli_fname), Q->Path()) << Q->Name() << " " << Name;
    }
  auto Table = [](TPackage* Q) {
    return reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(Q->Handle(), "GetPackageInfoTable"))();
  };
  EXPECT_NE(Table(P), Table(V));
  Designer::UninstallPackage(P);
  EXPECT_TRUE(LoadedPackages().empty());
}

// Both packages list the platform units: each starts with the first package
// and shuts down only when the second one unloads.
TEST_F(TPackageFixture, BothPackagesShareThePlatformUnits) {
  TPackage* V = LoadPackage("VantorGenericBasicPkg");
  auto Table = [](TPackage* Q) {
    return reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(Q->Handle(), "GetPackageInfoTable"))();
  };
  const TPackageUnitEntry Shared = Table(V)->UnitInfo[4];  // Vantor, from VantorBasicPkg
  const TPackageUnitEntry OwnV = Table(V)->UnitInfo[5];
  EXPECT_EQ(UnitLoadCount(Shared), 1);
  TPackage* M = LoadPackage("MerovinGenericBasicPkg");
  EXPECT_EQ(Table(M)->UnitInfo[4].Init, Shared.Init);
  EXPECT_EQ(Table(M)->UnitInfo[4].FInit, Shared.FInit);
  EXPECT_EQ(UnitLoadCount(Shared), 2);
  EXPECT_EQ(UnitLoadCount(OwnV), 1);
  EXPECT_EQ(UnitLoadCount(Table(M)->UnitInfo[5]), 1);  // Merovin: this package's alone
  const TPackageUnitEntry Merovin = Table(M)->UnitInfo[5];
  UnloadPackage(M);
  EXPECT_EQ(UnitLoadCount(Shared), 1);
  EXPECT_EQ(UnitLoadCount(Merovin), 0);
  EXPECT_EQ(UnitLoadCount(OwnV), 1);
  UnloadPackage(V);
  EXPECT_EQ(UnitLoadCount(Shared), 0);
  EXPECT_TRUE(LoadedPackages().empty());
}
#endif

}  // namespace
