// The package loader and the designer's registration, with the test packages
// TestBasePkg, TestPkg (requires TestBasePkg), FailPkg (a start-up procedure
// raises) and OrphanPkg (a requirement exists nowhere).
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "DesignPackages.h"
#include "PackageTestSupport.h"

std::vector<std::string>& TraceLog() {
  static std::vector<std::string> Log;
  return Log;
}
// Runs at each traced event (a test that acts in the middle of a load sets it).
std::function<void(const std::string&)>& OnTrace() {
  static std::function<void(const std::string&)> F;
  return F;
}
extern "C" __attribute__((visibility("default"))) void VnTestTrace(const char* Event) {
  TraceLog().push_back(Event);
  if (OnTrace()) OnTrace()(Event);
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
  // Start-up procedures ran in package order (TPBeta's generated one is empty);
  // TBBase, which both tables list, started once.
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TPAlpha.init"}));
  const void* Base = P->Instance();
  EXPECT_NE(FindModule(Base), nullptr);

  UnloadPackage(P);
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TPAlpha.init", "TPAlpha.fini",
                                                  "TBBase.fini"}));
  ExpectNothingLoaded();
  EXPECT_EQ(FindModule(Base), nullptr);
}

TEST_F(PackagesTest, AnUnknownNameListsTheDirectoriesSearched) {
  SetPackageSearchPath({"/nowhere/a", "/nowhere/b"});
  try {
    LoadPackage("NoSuchPkg");
    FAIL() << "loaded";
  } catch (const EPackageError& E) {
    EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr("libNoSuchPkg.so not found in the package search path (/nowhere/a:/nowhere/b)"));
  }
  ExpectNothingLoaded();
}

// A package without a digest (built elsewhere) loads after the structural
// checks, and says so; one whose digest was never written the same.
TEST_F(PackagesTest, APackageWithoutADigestLoadsWithAWarning) {
  struct TCase {
    const char* Name;
    std::function<void(std::string&)> Edit;
    const char* Warning;
  };
  const TCase Cases[] = {
      {"no digest section",
       [](std::string& B) {
         Replace(B, "VNDIGST1", "XXDIGST1");
         Replace(B, std::string("vn_digest\0", 10), std::string("xx_digest\0", 10));
       },
       "has no digest"},
      {"digest never written",
       [](std::string& B) {
         const auto At = B.find("VNDIGST1SHA-256");
         ASSERT_NE(At, std::string::npos);
         std::fill_n(B.begin() + static_cast<std::ptrdiff_t>(At + 16), DigestSize, '\0');
       },
       "its digest was never written"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTempDir Dir;
    std::string Bytes = ReadAll(Lib("TestBasePkg"));
    C.Edit(Bytes);
    const std::string Path = Dir.Path() + "/libTestBasePkg.so";
    std::ofstream(Path, std::ios::binary) << Bytes;
    TPackage* P = LoadPackage(Path);
    EXPECT_THAT(P->Warning(), ::testing::HasSubstr(C.Warning));
    EXPECT_THAT(P->Warning(), ::testing::HasSubstr(Path));
    UnloadPackage(P);
    ExpectNothingLoaded();
    TraceLog().clear();
  }
}

// The file is rewritten after its checks, while its requirement starts: it is
// refused before it is mapped, and the requirement is undone.
TEST_F(PackagesTest, AFileChangedAfterItsChecksIsNotMapped) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/libTestPkg.so";
  std::filesystem::copy_file(Lib("TestPkg"), Path);
  std::filesystem::copy_file(Lib("TestBasePkg"), Dir.Path() + "/libTestBasePkg.so");
  OnTrace() = [&](const std::string& Event) {
    if (Event == "TBBase.init") std::ofstream(Path, std::ios::binary | std::ios::app) << '\0';
  };
  try {
    LoadPackage(Path);
    FAIL() << "loaded";
  } catch (const EPackageError& E) {
    EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr(Path + ": the file changed after it was checked"));
  }
  OnTrace() = nullptr;
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"TBBase.init", "TBBase.fini"}));
  EXPECT_TRUE(LoadedPackages().empty());
}

// Another thread exchanges the names of the genuine package and a damaged
// copy (renameat2 RENAME_EXCHANGE) as fast as it can while this one loads the
// name again and again: each load is refused or maps the genuine file, never
// the damaged one. The damaged copy's start-up traces "TBBase.evil" where the
// genuine one traces "TBBase.init", so a damaged mapping shows in the log.
TEST_F(PackagesTest, NamesSwappedDuringLoadsNeverMapTheDamagedFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int Loads = 100;
#else
  constexpr int Loads = 300;
#endif
  TTempDir Dir;
  const std::string Path = Dir.File("libTestBasePkg.so"), Other = Dir.File("damaged.so");
  std::filesystem::copy_file(Lib("TestBasePkg"), Path);
  std::string Bytes = ReadAll(Lib("TestBasePkg"));
  Replace(Bytes, "TBBase.init", "TBBase.evil");  // not stamped again: its digest no longer matches
  std::ofstream(Other, std::ios::binary) << Bytes;
  if (::renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, Other.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);

  std::atomic<bool> Stop{false};
  std::atomic<long> Swaps{0};
  std::thread Swapper([&] {
    while (!Stop.load(std::memory_order_relaxed))
      if (::renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, Other.c_str(), RENAME_EXCHANGE) == 0) {
        Swaps.fetch_add(1, std::memory_order_relaxed);
        // Often enough to land in any window of a load, not so often that it starves the loads.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
  });
  struct TJoin {
    std::atomic<bool>& Stop;
    std::thread& T;
    ~TJoin() {
      Stop = true;
      T.join();
    }
  } Join{Stop, Swapper};
  for (const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       Swaps.load() < 2 && std::chrono::steady_clock::now() < Deadline;)
    std::this_thread::yield();
  ASSERT_GE(Swaps.load(), 2) << "the swapping thread did not run";

  int Genuine = 0, Refused = 0, Damaged = 0;
  for (int I = 0; I < Loads; ++I) {
    TraceLog().clear();
    try {
      UnloadPackage(LoadPackage(Path));
    } catch (const EPackageError& E) {
      ++Refused;
      EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr("the digest does not match the file"));
    }
    Genuine += static_cast<int>(std::count(TraceLog().begin(), TraceLog().end(), "TBBase.init"));
    Damaged += static_cast<int>(std::count(TraceLog().begin(), TraceLog().end(), "TBBase.evil"));
    ASSERT_TRUE(LoadedPackages().empty());
  }
  EXPECT_EQ(Damaged, 0) << "of " << Loads << " loads";
  EXPECT_EQ(Genuine + Refused, Loads);
  std::cout << Loads << " loads while the names were exchanged " << Swaps.load() << " times: " << Genuine
            << " genuine, " << Refused << " refused, " << Damaged << " damaged\n";
}

// Places others can change. Each case lays out <up>/<pkgs>/libTestBasePkg.so
// (or a variant) in a folder of its own, changes modes or owners, and names
// the file to load; Fault is what the refusal says, empty when it loads.
struct TPlace {
  std::string Up, Pkgs, File;
};
struct TPlaceCase {
  const char* Name;
  std::function<std::string(const TPlace&)> Make;  // the path to load
  std::function<std::string(const TPlace&)> Fault;
  bool Allow = false;  // the application allows untrusted places
};

void Chmod(const std::string& Path, mode_t Mode) { ASSERT_EQ(::chmod(Path.c_str(), Mode), 0) << Path; }
void Chown(const std::string& Path, uid_t User, gid_t Group) {
  ASSERT_EQ(::lchown(Path.c_str(), User, Group), 0) << Path;
}
constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

std::function<std::string(const TPlace&)> Loads() {
  return [](const TPlace&) { return std::string(); };
}

const TPlaceCase PlaceCases[] = {
    {"AFileOthersCanWrite", [](const TPlace& P) { Chmod(P.File, 0666); return P.File; },
     [](const TPlace& P) { return "package '" + P.File + "' refused: it is writable by others (mode 0666)"; }},
    {"AFileItsSharedGroupCanWrite",
     [](const TPlace& P) {
       Chown(P.File, static_cast<uid_t>(-1), NoGroup);
       Chmod(P.File, 0664);
       return P.File;
     },
     [](const TPlace& P) { return "package '" + P.File + "' refused: it is writable by others (mode 0664)"; }},
    // root's group is root's own: a umask of 002 gives every user such files.
    {"AFileItsOwnersGroupCanWrite", [](const TPlace& P) { Chmod(P.File, 0664); return P.File; }, Loads()},
    {"AFolderOthersCanWrite", [](const TPlace& P) { Chmod(P.Pkgs, 0777); return P.File; },
     [](const TPlace& P) {
       return "package '" + P.File + "' refused: its folder '" + P.Pkgs + "' is writable by others (mode 0777)";
     }},
    {"AStickyFolderOthersCanWrite", [](const TPlace& P) { Chmod(P.Pkgs, 01777); return P.File; },
     [](const TPlace& P) { return "its folder '" + P.Pkgs + "' is writable by others (mode 1777): its sticky bit"; }},
    {"AFolderOfAnotherUser", [](const TPlace& P) { Chown(P.Pkgs, Nobody, NoGroup); return P.File; },
     [](const TPlace& P) { return "its folder '" + P.Pkgs + "' belongs to user 65534"; }},
    {"AFolderAboveOthersCanWrite", [](const TPlace& P) { Chmod(P.Up, 0777); return P.File; },
     [](const TPlace& P) { return "the folder '" + P.Up + "' above it is writable by others (mode 0777)"; }},
    {"AStickyFolderAbove", [](const TPlace& P) { Chmod(P.Up, 01777); return P.File; }, Loads()},
    {"ALinkInAFolderOthersCanWrite",
     [](const TPlace& P) {
       std::filesystem::create_directory(P.Up + "/open");
       std::filesystem::create_symlink(P.File, P.Up + "/open/libTestBasePkg.so");
       Chmod(P.Up + "/open", 0777);
       return P.Up + "/open/libTestBasePkg.so";
     },
     [](const TPlace& P) { return "its folder '" + P.Up + "/open' is writable by others (mode 0777)"; }},
    {"ALinkToAFolderOthersCanWrite",
     [](const TPlace& P) {
       std::filesystem::create_directory(P.Up + "/open");
       std::filesystem::rename(P.File, P.Up + "/open/libTestBasePkg.so");
       std::filesystem::create_symlink(P.Up + "/open/libTestBasePkg.so", P.File);
       Chmod(P.Up + "/open", 0777);
       return P.File;
     },
     [](const TPlace& P) { return "its folder '" + P.Up + "/open' is writable by others (mode 0777)"; }},
    {"ARequirementInAFolderOthersCanWrite",
     [](const TPlace& P) {
       // TestPkg is trusted; the TestBasePkg it requires lies in the search path, open to all.
       std::filesystem::create_directory(P.Up + "/open");
       std::filesystem::rename(P.File, P.Up + "/open/libTestBasePkg.so");
       std::filesystem::copy_file(Lib("TestPkg"), P.Pkgs + "/libTestPkg.so");
       Chmod(P.Up + "/open", 0777);
       SetPackageSearchPath({P.Up + "/open"});
       return P.Pkgs + "/libTestPkg.so";
     },
     [](const TPlace& P) {
       return "requirement '" + P.Up + "/open/libTestBasePkg.so' refused: its folder '" + P.Up +
              "/open' is writable by others (mode 0777)";
     }},
    {"AFolderOthersCanWriteWhenAllowed", [](const TPlace& P) { Chmod(P.Pkgs, 0777); return P.File; }, Loads(),
     true},
};

class PlaceTest : public TPackageFixture, public ::testing::WithParamInterface<TPlaceCase> {
 protected:
  void TearDown() override {
    SetPackageLoadOptions({});
    TPackageFixture::TearDown();
  }
};

TEST_P(PlaceTest, IsRefusedWhenOthersCanChangeIt) {
  TTempDir Dir;
  TPlace P{Dir.File("up"), Dir.File("up/pkgs"), Dir.File("up/pkgs/libTestBasePkg.so")};
  std::filesystem::create_directories(P.Pkgs);
  Chmod(P.Up, 0755);
  Chmod(P.Pkgs, 0755);
  std::filesystem::copy_file(Lib("TestBasePkg"), P.File);
  Chmod(P.File, 0644);
  const std::string Path = GetParam().Make(P);
  TPackageLoadOptions Options;
  Options.AllowUntrustedPlaces = GetParam().Allow;
  SetPackageLoadOptions(Options);
  const std::string Fault = GetParam().Fault(P);
  try {
    TPackage* Package = LoadPackage(Path);
    EXPECT_EQ(Fault, "") << "loaded";
    UnloadPackage(Package);
  } catch (const EPackageError& E) {
    EXPECT_NE(Fault, "") << E.what();
    EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr(Fault));
  }
  ExpectNothingLoaded();
}

INSTANTIATE_TEST_SUITE_P(Places, PlaceTest, ::testing::ValuesIn(PlaceCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Signatures. Each case signs a copy of TestBasePkg with rescomp --sign (or
// leaves it unsigned), perhaps changes it, and loads it with the trusted key
// given by the application or found in the user's trusted-key folder; then
// pkginspect reads it with the same key.
struct TSignSetup {
  std::string Path, TrustedKey, TrustedPublic, OtherKey, UserKeys;  // UserKeys: the user's trusted-key folder
};
struct TSignCase {
  const char* Name;
  std::function<void(const TSignSetup&)> Make;
  bool Require = false;
  bool ExplicitKey = true;  // the application names the trusted key
  const char* Refusal = "";  // empty: it loads
  const char* Warning = "";  // what Warning() says when it loads (empty: nothing)
  bool Trusted = false;      // Signer() names the trusted key
  const char* Inspect = "";  // what pkginspect says
};

std::string RunTool(const std::string& Command) {
  FILE* Out = ::popen((Command + " 2>&1").c_str(), "r");
  if (Out == nullptr) return "cannot run " + Command;
  std::string Text;
  for (char Buf[256]; std::fgets(Buf, sizeof Buf, Out) != nullptr;) Text += Buf;
  ::pclose(Out);
  return Text;
}

void Sign(const std::string& Key, const std::string& Path) {
  const std::string Text = RunTool(std::string(VN_BIN_DIR) + "/rescomp --sign " + Key + " " + Path);
  ASSERT_THAT(Text, ::testing::HasSubstr("signed by SHA256:")) << Text;
}

// Writes a new Ed25519 key pair: the private key to Private, the public one to Public.
void MakeKey(const std::string& Private, const std::string& Public) {
  EVP_PKEY* K = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(K, nullptr);
  BIO* B = BIO_new_file(Private.c_str(), "w");
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(PEM_write_bio_PrivateKey(B, K, nullptr, nullptr, 0, nullptr, nullptr), 1);
  BIO_free(B);
  B = BIO_new_file(Public.c_str(), "w");
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(PEM_write_bio_PUBKEY(B, K), 1);
  BIO_free(B);
  EVP_PKEY_free(K);
}

const TSignCase SignCases[] = {
    {"SignedByATrustedKey",
     [](const TSignSetup& S) {
       Sign(S.TrustedKey, S.Path);
       StampDigest(S.Path);  // a stamp after signing changes nothing the signature covers
     },
     false, true, "", "", true, "(trusted key "},
    {"PatchedAndStampedAgain",
     [](const TSignSetup& S) {
       Sign(S.TrustedKey, S.Path);
       std::string Bytes = ReadAll(S.Path);
       Replace(Bytes, "TBBase.init", "TBBase.evil");
       std::ofstream(S.Path, std::ios::binary | std::ios::trunc) << Bytes;
       StampDigest(S.Path);
     },
     false, true, "the signature does not match the file", "", false, "the signature does not match the file"},
    {"SignedByAnUntrustedKey", [](const TSignSetup& S) { Sign(S.OtherKey, S.Path); }, false, true, "",
     "which is not a trusted key", false, "which is not a trusted key"},
    {"SignedByAnUntrustedKeyWhenRequired", [](const TSignSetup& S) { Sign(S.OtherKey, S.Path); }, true, true,
     "which is not a trusted key (signed packages are required)", "", false, "which is not a trusted key"},
    {"UnsignedWhenRequired", [](const TSignSetup&) {}, true, true, "refused: not signed (signed packages are required)",
     "", false, "Signature: not signed"},
    {"SignedByAKeyInTheUsersFolder",
     [](const TSignSetup& S) {
       Sign(S.TrustedKey, S.Path);
       std::filesystem::create_directories(S.UserKeys);
       std::filesystem::copy_file(S.TrustedPublic, S.UserKeys + "/me.pem");
     },
     true, false, "", "", true, "(trusted key "},
    {"AKeyFolderOthersCanWrite",
     [](const TSignSetup& S) {
       Sign(S.TrustedKey, S.Path);
       std::filesystem::create_directories(S.UserKeys);
       std::filesystem::copy_file(S.TrustedPublic, S.UserKeys + "/me.pem");
       Chmod(S.UserKeys, 0777);
     },
     true, false, "trusted-keys/me.pem' refused: its folder", "", false, "which is not a trusted key"},
};

class SignatureTest : public TPackageFixture, public ::testing::WithParamInterface<TSignCase> {
 protected:
  void SetUp() override {
    TPackageFixture::SetUp();
    const char* Old = std::getenv("XDG_CONFIG_HOME");
    FOldConfig = Old ? std::optional<std::string>(Old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", Dir.File("config").c_str(), 1);
  }
  void TearDown() override {
    SetPackageLoadOptions({});
    if (FOldConfig)
      ::setenv("XDG_CONFIG_HOME", FOldConfig->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    TPackageFixture::TearDown();
  }
  TTempDir Dir;

 private:
  std::optional<std::string> FOldConfig;
};

TEST_P(SignatureTest, IsReportedAndRequiredAsAsked) {
  const TSignCase& C = GetParam();
  TSignSetup S{Dir.File("libTestBasePkg.so"), Dir.File("trusted.pem"), Dir.File("trusted.pub.pem"),
               Dir.File("other.pem"), Dir.File("config/GenericComponents/trusted-keys")};
  MakeKey(S.TrustedKey, S.TrustedPublic);
  MakeKey(S.OtherKey, Dir.File("other.pub.pem"));
  std::filesystem::copy_file(Lib("TestBasePkg"), S.Path);
  C.Make(S);
  TPackageLoadOptions Options;
  Options.RequireSignature = C.Require;
  if (C.ExplicitKey) Options.TrustedKeyFiles = {S.TrustedPublic};
  SetPackageLoadOptions(Options);
  try {
    TPackage* P = LoadPackage(S.Path);
    EXPECT_STREQ(C.Refusal, "") << "loaded";
    if (C.Warning[0] == '\0')
      EXPECT_EQ(P->Warning(), "");
    else
      EXPECT_THAT(P->Warning(), ::testing::HasSubstr(C.Warning));
    EXPECT_EQ(P->Signer().empty(), !C.Trusted) << P->Signer();
    EXPECT_NE(std::find(TraceLog().begin(), TraceLog().end(), "TBBase.init"), TraceLog().end());
    UnloadPackage(P);
  } catch (const EPackageError& E) {
    EXPECT_STRNE(C.Refusal, "") << E.what();
    EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr(C.Refusal));
    EXPECT_THAT(std::string(E.what()), ::testing::HasSubstr(S.Path));
  }
  ExpectNothingLoaded();
  const std::string Inspected = RunTool(std::string(VN_BIN_DIR) + "/pkginspect --no-exports --no-table " +
                                    (C.ExplicitKey ? "--trusted-key " + S.TrustedPublic + " " : "") + S.Path);
  EXPECT_THAT(Inspected, ::testing::HasSubstr(C.Inspect));
}

INSTANTIATE_TEST_SUITE_P(Signatures, SignatureTest, ::testing::ValuesIn(SignCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A requirement that is neither beside the package nor in the search path is
// looked for where the dynamic loader looks (here the program's run path), and
// is checked and started as a package, not mapped as a bare library.
TEST_F(PackagesTest, ARequirementFoundWhereTheLoaderLooksIsLoadedAsAPackage) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/libTestPkg.so";
  std::filesystem::copy_file(Lib("TestPkg"), Path);
  SetPackageSearchPath({});
  TPackage* P = LoadPackage(Path);
  // vcl and rtl the program links already: they are taken as they are.
  ASSERT_EQ(P->Requires().size(), 3u);
  const TPackage* Base = P->Requires()[0];
  EXPECT_TRUE(Base->IsPackage());
  EXPECT_FALSE(P->Requires()[1]->IsPackage());
  EXPECT_EQ(P->Requires()[2]->Path(), RealPathOf((std::string(VN_LIB_DIR) + "/librtl.so").c_str()));
  EXPECT_EQ(Base->Path(), RealPathOf(Lib("TestBasePkg").c_str()));
  EXPECT_NE(std::find(TraceLog().begin(), TraceLog().end(), "TBBase.init"), TraceLog().end());
  UnloadPackage(P);
  ExpectNothingLoaded();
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
  UnloadPackage(P);
}

// TestPkg's table: the used units, imported from the libraries that define
// them, then its own modules (the start-up module has no entry).
TEST_F(PackagesTest, TableListsImportedUnitsThenOwnModules) {
  TPackage* P = LoadPackage(Lib("TestPkg"));
  const auto* Table = reinterpret_cast<const TPackageInfoTable* (*)()>(dlsym(P->Handle(), "GetPackageInfoTable"))();
  const std::pair<const char*, std::string> Expected[] = {
      {"_ZN6System14InitializationEv", "rtl"},      {"_ZN7Classes14InitializationEv", "rtl"},
      {"_ZN5Forms14InitializationEv", "vcl"},       {"_ZN6TBBase14InitializationEv", "TestBasePkg"},
      {"_ZN7TestPkg14InitializationEv", "TestPkg"}, {"_ZN7TPAlpha14InitializationEv", "TestPkg"},
      {"_ZN6TPBeta14InitializationEv", "TestPkg"}};
  ASSERT_EQ(Table->UnitCount, static_cast<Integer>(std::size(Expected)));
  const std::vector<TPackage*> Closure = PackageClosure(P);
  for (Integer I = 0; I < Table->UnitCount; ++I) {
    const auto& [Symbol, Provider] = Expected[I];
    Dl_info Info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(Table->UnitInfo[I].Init), &Info), 0) << I;
    EXPECT_STREQ(Info.dli_sname, Symbol) << I;
    auto It = std::find_if(Closure.begin(), Closure.end(), [Want = Provider](TPackage* Q) { return Q->Name() == Want; });
    ASSERT_NE(It, Closure.end()) << Provider;
    EXPECT_EQ(RealPathOf(Info.dli_fname), (*It)->Path()) << Symbol;
  }
  UnloadPackage(P);
}

// PackageLoad and PackageUnload on tables of the test's own: a unit that two
// tables list starts with the first and shuts down with the last, whichever
// unloads first; it starts again after that.
void SharedInit() { TraceLog().push_back("Shared.init"); }
void SharedFini() { TraceLog().push_back("Shared.fini"); }
void AInit() { TraceLog().push_back("A.init"); }
void AFini() { TraceLog().push_back("A.fini"); }
void BFini() { TraceLog().push_back("B.fini"); }
void RaisingInit() { throw std::runtime_error("start-up failed"); }
void RaisingFini() {
  TraceLog().push_back("Raising.fini");
  throw std::runtime_error("shut-down failed");
}

const TPackageUnitEntry UnitsA[] = {{&SharedInit, &SharedFini}, {&AInit, &AFini}};
const TPackageUnitEntry UnitsB[] = {{&SharedInit, &SharedFini}, {nullptr, &BFini}};
const TPackageInfoTable TableA{2, UnitsA}, TableB{2, UnitsB};

TEST_F(PackagesTest, SharedUnitStartsOnceAndShutsDownWithTheLastPackage) {
  for (bool AFirst : {true, false}) {
    SCOPED_TRACE(AFirst ? "A unloads first" : "B unloads first");
    TraceLog().clear();
    TLibModule A, B;
    PackageLoad(&TableA, &A);
    PackageLoad(&TableB, &B);
    PackageLoad(&TableB, &B);  // a second Initialize counts nothing
    EXPECT_EQ(TraceLog(), (std::vector<std::string>{"Shared.init", "A.init"}));
    EXPECT_EQ(UnitLoadCount(UnitsA[0]), 2);
    EXPECT_EQ(UnitLoadCount(UnitsB[1]), 1);  // keyed by the shut-down when there is no start-up
    PackageUnload(AFirst ? &TableA : &TableB, AFirst ? &A : &B);
    EXPECT_EQ(UnitLoadCount(UnitsA[0]), 1);
    EXPECT_EQ(TraceLog().back(), AFirst ? "A.fini" : "B.fini");
    PackageUnload(AFirst ? &TableB : &TableA, AFirst ? &B : &A);
    EXPECT_EQ(TraceLog().back(), "Shared.fini");
    EXPECT_EQ(std::count(TraceLog().begin(), TraceLog().end(), "Shared.fini"), 1);
    EXPECT_EQ(UnitLoadCount(UnitsA[0]), 0);
  }
}

// A failing start-up releases what this load took: a unit another package
// holds stays started; a shut-down that raises leaves the others released.
TEST_F(PackagesTest, FailuresReleaseEveryUnitTheLoadTook) {
  const TPackageUnitEntry Failing[] = {{&SharedInit, &SharedFini}, {&AInit, &AFini}, {&RaisingInit, nullptr}};
  const TPackageInfoTable FailingTable{3, Failing};
  TLibModule B, F;
  PackageLoad(&TableB, &B);
  EXPECT_THROW(PackageLoad(&FailingTable, &F), std::runtime_error);
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"Shared.init", "A.init", "A.fini"}));
  EXPECT_EQ(UnitLoadCount(UnitsA[0]), 1);
  EXPECT_EQ(UnitLoadCount(Failing[1]), 0);
  PackageUnload(&TableB, &B);
  EXPECT_EQ(UnitLoadCount(UnitsA[0]), 0);

  TraceLog().clear();
  const TPackageUnitEntry Raising[] = {{&SharedInit, &SharedFini}, {&AInit, &RaisingFini}};
  const TPackageInfoTable RaisingTable{2, Raising};
  TLibModule R;
  PackageLoad(&RaisingTable, &R);
  try {
    PackageUnload(&RaisingTable, &R);
    FAIL() << "no exception";
  } catch (const std::runtime_error& E) {
    EXPECT_STREQ(E.what(), "shut-down failed");
  }
  EXPECT_EQ(TraceLog(), (std::vector<std::string>{"Shared.init", "A.init", "Raising.fini", "Shared.fini"}));
  EXPECT_EQ(UnitLoadCount(Raising[0]), 0);
  EXPECT_EQ(UnitLoadCount(Raising[1]), 0);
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

// A copy of a good package with Edit applied; Restamp gives it a matching
// digest again, so that the checks behind the digest see the edit.
std::string Mutated(const std::string& Dir, const char* Pkg, const std::function<void(std::string&)>& Edit,
                    bool Restamp = false) {
  std::string Bytes = ReadAll(Lib(Pkg));
  Edit(Bytes);
  const std::string Path = Dir + "/lib" + Pkg + ".so";
  std::ofstream(Path, std::ios::binary) << Bytes;
  if (Restamp) StampDigest(Path);
  return Path;
}

const TBrokenCase BrokenCases[] = {
    {"Missing", [](const std::string& D) { return D + "/libNothing.so"; }, "file not found"},
    {"LinkLoop",
     [](const std::string& D) {
       std::filesystem::create_symlink(D + "/libB.so", D + "/libA.so");
       std::filesystem::create_symlink(D + "/libA.so", D + "/libB.so");
       return D + "/libA.so";
     },
     "its symbolic links form a loop"},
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
     [](const std::string& D) { return Mutated(D, "TestPkg", [](std::string& B) { Replace(B, "PACKAGEINFO", "PACKAGEINFX"); }, true); },
     "has no PACKAGEINFO resource"},
    {"Tampered",
     [](const std::string& D) { return Mutated(D, "TestPkg", [](std::string& B) { Replace(B, "PACKAGEINFO", "PACKAGEINFX"); }); },
     "the digest does not match the file"},
    {"Directory",
     [](const std::string& D) {
       std::filesystem::create_directory(D + "/libDir.so");
       return D + "/libDir.so";
     },
     "is a directory"},
    {"Device", [](const std::string&) { return std::string("/dev/null"); }, "is a device"},
    {"Empty",
     [](const std::string& D) {
       std::ofstream(D + "/libEmpty.so").flush();
       return D + "/libEmpty.so";
     },
     "is empty"},
    {"Huge",
     [](const std::string& D) {
       std::ofstream(D + "/libHuge.so").flush();
       std::filesystem::resize_file(D + "/libHuge.so", ModuleFileLimit + 1);
       return D + "/libHuge.so";
     },
     "bytes, more than the"},
    {"MissingEntryPoint",
     [](const std::string& D) {
       return Mutated(D, "TestBasePkg", [](std::string& B) { Replace(B, std::string("\0Initialize\0", 12), std::string("\0Initializx\0", 12)); }, true);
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

// rescomp rejects a "uses" line that the table cannot import, naming the line.
struct TUsesCase {
  const char* Name;
  const char* Line;
  const char* Message;
  int At = 6;  // the line named in the message
};

const TUsesCase UsesCases[] = {
    {"NotRequired", "uses TestBasePkg.TBBase", "TestBasePkg is not a required package"},
    {"NoUnit", "uses rtl", "'uses' takes <Package>.<Unit>, not 'rtl'"},
    {"NotIdentifiers", "uses rtl.Sys-tem", "of two identifiers"},
    {"OwnModule", "uses rtl.Own", "Own is a module of this package"},
    {"Twice", "uses rtl.Classes\nuses rtl.Classes", "the unit Classes is already used (line 6)", 7},
};

class RescompUsesTest : public ::testing::TestWithParam<TUsesCase> {};

TEST_P(RescompUsesTest, RejectsTheLine) {
  TTempDir Dir;
  const std::string Manifest = Dir.Path() + "/Bad.package";
  std::ofstream(Manifest) << "package Bad\ndescription \"Bad\"\nrequires rtl\ncontains Own main\ncontains ModuleInit startup\n"
                          << GetParam().Line << "\n";
  const std::string Cmd = std::string(VN_BIN_DIR) + "/rescomp --manifest " + Manifest + " -o " + Dir.Path() + "/Bad.cpp 2>&1";
  FILE* Out = ::popen(Cmd.c_str(), "r");
  ASSERT_NE(Out, nullptr);
  std::string Text;
  for (char Buf[256]; std::fgets(Buf, sizeof Buf, Out) != nullptr;) Text += Buf;
  const int Status = ::pclose(Out);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 1) << Status;
  EXPECT_NE(Text.find(Manifest + ":" + std::to_string(GetParam().At) + ": "), std::string::npos) << Text;
  EXPECT_NE(Text.find(GetParam().Message), std::string::npos) << Text;
  EXPECT_FALSE(std::filesystem::exists(Dir.Path() + "/Bad.cpp"));
}

INSTANTIATE_TEST_SUITE_P(Manifests, RescompUsesTest, ::testing::ValuesIn(UsesCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
