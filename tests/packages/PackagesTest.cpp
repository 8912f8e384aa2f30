// The package loader and the designer's registration, with the test packages
// TestBasePkg, TestPkg (requires TestBasePkg), FailPkg (a start-up procedure
// raises) and OrphanPkg (a requirement exists nowhere).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "DesignPackages.h"
#include "PackageTestSupport.h"

std::vector<std::string>& TraceLog() {
  static std::vector<std::string> Log;
  return Log;
}
extern "C" __attribute__((visibility("default"))) void VnTestTrace(const char* Event) {
  TraceLog().push_back(Event);
}

namespace {

using namespace PackageTest;

class PackagesTest : public TPackageFixture {};

TEST_F(PackagesTest, LoadsRequirementsFirstAndUnloadsInReverse) {
  TPackage* P = LoadPackage(Lib("TestPkg"));
  EXPECT_EQ(P->Name(), "TestPkg");
  ASSERT_EQ(P->Requires().size(), 3u);
  EXPECT_EQ(P->Requires()[0]->Name(), "TestBasePkg");
  EXPECT_TRUE(P->Requires()[0]->IsPackage());
  EXPECT_FALSE(P->Requires()[1]->IsPackage());  // vcl: a plain platform library
  EXPECT_EQ(Names(LoadedPackages()), (std::vector<std::string>{"rtl", "TestBasePkg", "vcl", "TestPkg"}));
  // Start-up procedures ran in package order (TPBeta's generated one is empty).
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TPAlpha.init"}));
  const void* Base = P->Instance();
  EXPECT_NE(FindModule(Base), nullptr);

  UnloadPackage(P);
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TPAlpha.init", "TPAlpha.fini",
                                                  "TBBase.fini"}));
  ExpectNothingLoaded();
  EXPECT_EQ(FindModule(Base), nullptr);
}

TEST_F(PackagesTest, LoadingByNameAndTwiceCountsLoads) {
  SetPackageSearchPath({VN_LIB_DIR});
  TPackage* A = LoadPackage("TestBasePkg");
  TPackage* B = LoadPackage(Lib("TestBasePkg"));
  EXPECT_EQ(A, B);
  EXPECT_EQ(A->LoadCount(), 2);
  UnloadPackage(A);
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init"}));
  UnloadPackage(B);
  ExpectNothingLoaded();
}

TEST_F(PackagesTest, LoadingAndInitialisingRegistersNothing) {
  TRecorder R;
  TPackage* P = LoadPackage(Lib("TestPkg"));
  EXPECT_TRUE(R.Calls().empty());
  EXPECT_TRUE(Palette::Pages().empty());
  EXPECT_EQ(GetClass("TTestAlpha"), nullptr);
  UnloadPackage(P);
}

// Each source module registers its own class through its own Register with a
// one-element array; requirements are registered first; uninstalling removes them.
TEST_F(PackagesTest, DesignerRegistersEachSourceModuleAndUninstallRemovesIt) {
  TRecorder R;
  TPackage* P = Designer::InstallPackage(Lib("TestPkg"));
  ASSERT_EQ(R.Calls().size(), 3u);
  EXPECT_EQ(R.Calls()[0], (TRecorder::TCall{"TestBase", {"TTestBase"}}));
  EXPECT_EQ(R.Calls()[1], (TRecorder::TCall{"Test", {"TTestAlpha"}}));
  EXPECT_EQ(R.Calls()[2], (TRecorder::TCall{"Test", {"TTestBeta"}}));
  EXPECT_EQ(Palette::Pages(), (std::vector<std::string>{"TestBase", "Test"}));
  ASSERT_NE(GetClass("TTestAlpha"), nullptr);
  EXPECT_EQ(GetClass("TTestAlpha")->Module(), P->Instance());

  Designer::UninstallPackage(P);
  EXPECT_TRUE(Palette::Pages().empty());
  EXPECT_EQ(GetClass("TTestAlpha"), nullptr);
  EXPECT_EQ(GetClass("TTestBase"), nullptr);
  ExpectNothingLoaded();
}

TEST_F(PackagesTest, InstallRegisterUnloadCyclesLeaveNothingBehind) {
  for (int I = 0; I < 5; ++I) {
    TPackage* P = Designer::InstallPackage(Lib("TestPkg"));
    ASSERT_EQ(Palette::PageClasses("Test").size(), 2u) << "cycle " << I;
    TOwned<TComponent> Obj(GetClass("TTestAlpha")->Create(nullptr));
    EXPECT_EQ(Obj->ClassName(), "TTestAlpha");
    Obj.reset();
    Designer::UninstallPackage(P);
    ExpectNothingLoaded();
  }
}

// Both packages export Initialize and GetPackageInfoTable; each must be its own.
TEST_F(PackagesTest, EntryPointsAreEachPackagesOwn) {
  TPackage* P = LoadPackage(Lib("TestPkg"));
  for (TPackage* Q : {P, P->Requires()[0]}) {
    for (const char* Name : {"Initialize", "Finalize", "GetPackageInfoTable"}) {
      void* Sym = dlsym(Q->Handle(), Name);
      ASSERT_NE(Sym, nullptr) << Name;
      Dl_info Info{};
      ASSERT_NE(dladdr(Sym, &Info), 0);
      EXPECT_EQ(Info.dli_fbase, Q->Instance()) << Q->Name() << " " << Name;
    }
    auto Table = reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(Q->Handle(), "GetPackageInfoTable"))();
    Dl_info Info{};
    ASSERT_NE(dladdr(Table, &Info), 0);
    EXPECT_EQ(Info.dli_fbase, Q->Instance()) << Q->Name();
  }
  EXPECT_EQ(reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(P->Handle(), "GetPackageInfoTable"))()->UnitCount,
            3);  // TestPkg, TPAlpha, TPBeta: the start-up module has none
  UnloadPackage(P);
}

TEST_F(PackagesTest, FailingStartUpUndoesAndPassesTheExceptionOn) {
  try {
    LoadPackage(Lib("FailPkg"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "FPSecond start-up failed");
    EXPECT_EQ(dynamic_cast<const EPackageError*>(&E), nullptr);
  }
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"FPFirst.init", "FPFirst.fini"}));
  ExpectNothingLoaded();
}

struct TBrokenCase {
  const char* Name;
  // Makes the broken file from a good package; returns its path.
  std::function<std::string(const std::string& Dir)> Make;
  const char* Message;
};

std::string Mutated(const std::string& Dir, const char* Pkg, const std::function<void(std::string&)>& Edit) {
  std::string Bytes = ReadAll(Lib(Pkg));
  Edit(Bytes);
  const std::string Path = Dir + "/lib" + Pkg + ".so";
  std::ofstream(Path, std::ios::binary) << Bytes;
  return Path;
}

const TBrokenCase BrokenCases[] = {
    {"Missing", [](const std::string& D) { return D + "/libNothing.so"; }, "file not found"},
    {"NotElf",
     [](const std::string& D) {
       std::ofstream(D + "/libText.so") << "just text, not a shared object\n";
       return D + "/libText.so";
     },
     "not an ELF file"},
    {"Truncated",
     [](const std::string& D) { return Mutated(D, "TestPkg", [](std::string& B) { B.resize(B.size() / 2); }); },
     "truncated"},
    {"WrongClass",
     [](const std::string& D) { return Mutated(D, "TestPkg", [](std::string& B) { B[4] = 1; }); },
     "wrong ELF class (32-bit"},
    {"WrongMachine",
     [](const std::string& D) {
       return Mutated(D, "TestPkg", [](std::string& B) { B[18] = char(183), B[19] = 0; });
     },
     "built for AArch64"},
    {"NoResources",
     [](const std::string& D) {
       std::filesystem::copy_file(std::string(VN_LIB_DIR) + "/libvcl.so", D + "/libvcl.so");
       return D + "/libvcl.so";
     },
     "has no resources (no section vn_resources)"},
    {"NoPackageInfo",
     [](const std::string& D) { return Mutated(D, "TestPkg", [](std::string& B) { Replace(B, "PACKAGEINFO", "PACKAGEINFX"); }); },
     "has no PACKAGEINFO resource"},
    {"MissingEntryPoint",
     [](const std::string& D) {
       return Mutated(D, "TestBasePkg", [](std::string& B) { Replace(B, std::string("\0Initialize\0", 12), std::string("\0Initializx\0", 12)); });
     },
     "the entry point Initialize is missing"},
    {"MissingRequirement", [](const std::string&) { return Lib("OrphanPkg"); },
     "the required package NoSuchPkg (libNoSuchPkg.so) cannot be found"},
};

class BrokenPackageTest : public TPackageFixture, public ::testing::WithParamInterface<TBrokenCase> {};

TEST_P(BrokenPackageTest, IsRejectedWithItsMessageLeavingNothingLoaded) {
  TTempDir Dir;
  const std::string Path = GetParam().Make(Dir.Path());
  try {
    LoadPackage(Path);
    FAIL() << "loaded " << Path;
  } catch (const EPackageError& E) {
    const std::string M = E.what();
    EXPECT_NE(M.find(Path), std::string::npos) << M;
    EXPECT_NE(M.find(GetParam().Message), std::string::npos) << M;
  }
  ExpectNothingLoaded();
  // OrphanPkg's first requirement was loaded and started, then undone.
  if (std::string(GetParam().Name) == "MissingRequirement") {
    EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TBBase.fini"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenPackageTest, ::testing::ValuesIn(BrokenCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
