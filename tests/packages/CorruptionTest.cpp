// Corrupted copies of both component packages: each kind of damage at many
// offsets (fixed seed). Every copy, loaded in a child process, is refused with
// an EPackageError naming the file and the fault before the dynamic loader
// sees it (this program counts every dlopen), and nothing stays loaded; the
// same copies make pkginspect fail with the file's name, never crash or hang.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "PackageTestSupport.h"
#include "rtl/ElfImage.h"
#include "rtl/Packages.h"

extern char** environ;

namespace {

int DlopenCalls = 0;

}  // namespace

// Every dlopen of this process, the loader's included, passes here first.
extern "C" __attribute__((visibility("default"))) void* dlopen(const char* File, int Mode) {
  using TDlopen = void* (*)(const char*, int);
  static const auto Real = reinterpret_cast<TDlopen>(dlsym(RTLD_NEXT, "dlopen"));
  ++DlopenCalls;
  return Real(File, Mode);
}

namespace PackageTest {
namespace {

using System::Byte;
using System::TElfImage;

// Fewer under the sanitizers, where each load of a whole package costs seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int CopiesPerKind = 8;
constexpr int RestampedCopiesPerKind = 3;
#else
constexpr int CopiesPerKind = 20;
constexpr int RestampedCopiesPerKind = 10;
#endif
constexpr std::uint32_t Seed = 20261230;

// Where a kind of damage lands in the original file: [Begin, End).
struct TRange {
  std::uint64_t Begin = 0, End = 0;
};

struct TDamage {
  const char* Name;
  // The byte ranges of the file this kind damages.
  std::function<std::vector<TRange>(const TElfImage&, std::uint64_t Size)> Where;
  bool Truncate = false;
  bool Run = false;  // overwrite a run of up to 64 bytes instead of one byte
  // Damage the structural checks alone must stop (restamped copies): it hits
  // what the loader reads, not code or data the package's own code runs on.
  bool StructureOnly = true;
};

std::vector<TRange> SectionRanges(const TElfImage& I, std::initializer_list<const char*> Names) {
  std::vector<TRange> R;
  for (const char* N : Names)
    if (const auto* S = I.FindSection(N); S != nullptr && S->Type != SHT_NOBITS && S->Size > 0)
      R.push_back({S->Offset, S->Offset + S->Size});
  return R;
}

std::vector<TRange> SegmentRange(const TElfImage& I, std::uint32_t Type) {
  for (const auto& S : I.Segments())
    if (S.Type == Type) return {{S.Offset, S.Offset + S.FileSize}};
  return {};
}

const TDamage Damages[] = {
    {"Truncated", [](const TElfImage&, std::uint64_t N) { return std::vector<TRange>{{0, N}}; }, true},
    {"ElfHeader", [](const TElfImage&, std::uint64_t) { return std::vector<TRange>{{0, sizeof(Elf64_Ehdr)}}; }},
    {"ProgramHeaders",
     [](const TElfImage& I, std::uint64_t) {
       const std::uint64_t Off = I.ProgramHeaderOffset();
       return std::vector<TRange>{{Off, Off + I.Segments().size() * sizeof(Elf64_Phdr)}};
     }},
    {"DynamicSection", [](const TElfImage& I, std::uint64_t) { return SegmentRange(I, PT_DYNAMIC); }},
    {"DynamicTables",
     [](const TElfImage& I, std::uint64_t) {
       return SectionRanges(I, {".dynsym", ".dynstr", ".gnu.hash", ".rela.dyn", ".rela.plt", ".gnu.version_r"});
     }},
    {"InitFiniArrays", [](const TElfImage& I, std::uint64_t) { return SectionRanges(I, {".init_array", ".fini_array"}); }},
    {"SectionHeaders",
     [](const TElfImage& I, std::uint64_t) {
       const std::uint64_t Off = I.SectionHeaderOffset();
       return std::vector<TRange>{{Off, Off + I.Sections().size() * sizeof(Elf64_Shdr)}};
     }},
    {"ResourceDirectory",
     [](const TElfImage& I, std::uint64_t) {
       const auto* S = I.FindSection(System::ResourceSectionName);
       return std::vector<TRange>{{S->Offset, S->Offset + 16 + 8 * 28}};
     }},
    {"ResourceData", [](const TElfImage& I, std::uint64_t) { return SectionRanges(I, {System::ResourceSectionName}); }},
    {"DigestRecord", [](const TElfImage& I, std::uint64_t) { return SectionRanges(I, {System::DigestSectionName}); },
     false, false, false},
    {"RandomBytes", [](const TElfImage&, std::uint64_t N) { return std::vector<TRange>{{0, N}}; }, false, true, false},
};

// How one load of a copy ended, as the child reports it in its exit status.
enum TOutcome : int {
  RefusedByStructure = 0,  // before dlopen, by the file's structure
  RefusedByDigest = 1,     // before dlopen, by the digest
  RefusedAfterDlopen = 2,
  Loaded = 3,              // loaded and unloaded again
  BadMessage = 4,          // refused, but without the file's name or with another exception
  LeftLoaded = 5,          // refused, but something of it stayed mapped or listed
  CrashedOrHung = 6,       // a signal (the child's alarm counts as a hang)
};

struct TTotals {
  std::map<int, int> Loads, Inspects, RestampedLoads, RestampedInspects;
  int Copies = 0, RestampedCopies = 0;
};
TTotals& Totals() {
  static TTotals T;
  return T;
}

bool Mapped(const std::string& Path) {
  std::pair<const std::string*, bool> Search{&Path, false};
  dl_iterate_phdr(
      [](dl_phdr_info* Info, std::size_t, void* Data) {
        auto* P = static_cast<std::pair<const std::string*, bool>*>(Data);
        if (Info->dlpi_name == nullptr) return 0;
        // The loader maps through the checked file's descriptor: its name stands for the file.
        std::error_code Ignored;
        const std::string Name = std::strncmp(Info->dlpi_name, "/proc/self/fd/", 14) == 0
                                     ? std::filesystem::canonical(Info->dlpi_name, Ignored).string()
                                     : std::string(Info->dlpi_name);
        if (Name.find(*P->first) != std::string::npos) P->second = true;
        return 0;
      },
      &Search);
  return Search.second;
}

// Loads Path in a child process (and unloads it again if it loads); the
// child's exit status is the outcome.
TOutcome LoadInChild(const std::string& Path, std::string& Message) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return CrashedOrHung;
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    ::close(Pipe[0]);
    ::alarm(30);
    DlopenCalls = 0;
    int Outcome = Loaded;
    std::string Text;
    try {
      System::UnloadPackage(System::LoadPackage(Path));
    } catch (const System::EPackageError& E) {
      Text = E.what();
      if (Text.find(Path) == std::string::npos)
        Outcome = BadMessage;
      else if (!System::LoadedPackages().empty() || Mapped(Path))
        Outcome = LeftLoaded;
      else if (DlopenCalls > 0)
        Outcome = RefusedAfterDlopen;
      else
        Outcome = Text.find("digest does not match") != std::string::npos ? RefusedByDigest : RefusedByStructure;
    } catch (const std::exception& E) {
      Text = E.what();
      Outcome = BadMessage;
    }
    if (Outcome == Loaded) Text = std::to_string(DlopenCalls) + " dlopen calls";
    [[maybe_unused]] const auto N = ::write(Pipe[1], Text.data(), Text.size());
    ::_exit(Outcome);
  }
  ::close(Pipe[1]);
  char Buf[4096];
  for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;) Message.append(Buf, static_cast<std::size_t>(N));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Pid, &Status, 0);
  return WIFEXITED(Status) ? static_cast<TOutcome>(WEXITSTATUS(Status)) : CrashedOrHung;
}

// Runs pkginspect on Path; true when it failed cleanly (exit 1) naming the file.
TOutcome InspectInChild(const std::string& Path, std::string& Message) {
  const std::string Tool = std::string(VN_BIN_DIR) + "/pkginspect";
  const std::string Out = Path + ".stderr";
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> Argv{const_cast<char*>(Tool.c_str()), const_cast<char*>(Path.c_str()), nullptr};
  pid_t Pid = 0;
  const int Rc = posix_spawn(&Pid, Tool.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Rc != 0) return BadMessage;
  int Status = 0;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(Pid, &Status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > Deadline) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Status, 0);
      return CrashedOrHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Message = ReadAll(Out);
  if (!WIFEXITED(Status)) return CrashedOrHung;
  if (WEXITSTATUS(Status) != 1 || Message.find(Path) == std::string::npos) return BadMessage;
  return Message.find("digest does not match") != std::string::npos ? RefusedByDigest : RefusedByStructure;
}

struct TCorruptionCase {
  const char* Package;
  const TDamage* Damage;
  // The copy gets a matching digest again: only the structural checks stand
  // between it and the dynamic loader. It may then load (the damage hit bytes
  // nothing reads), but must never crash or hang the loader or the inspector.
  bool Restamped;
};

class CorruptionTest : public ::testing::TestWithParam<TCorruptionCase> {
 public:
  static void TearDownTestSuite() {
    const TTotals& T = Totals();
    auto Count = [](const std::map<int, int>& M, int K) { return M.count(K) ? M.at(K) : 0; };
    std::cout << "corrupted copies: " << T.Copies << " tried; LoadPackage: "
              << Count(T.Loads, RefusedByStructure) + Count(T.Loads, RefusedByDigest) << " refused before dlopen ("
              << Count(T.Loads, RefusedByDigest) << " by the digest), " << Count(T.Loads, RefusedAfterDlopen)
              << " after dlopen, " << Count(T.Loads, Loaded) << " loaded, " << Count(T.Loads, CrashedOrHung)
              << " crashed or hung; pkginspect: "
              << Count(T.Inspects, RefusedByStructure) + Count(T.Inspects, RefusedByDigest) << " refused ("
              << Count(T.Inspects, RefusedByDigest) << " by the digest), " << Count(T.Inspects, CrashedOrHung)
              << " crashed or hung\n";
    if (T.RestampedCopies > 0)
      std::cout << "restamped copies (digest matching, structure checks only): " << T.RestampedCopies
                << " tried; LoadPackage: " << Count(T.RestampedLoads, RefusedByStructure) << " refused before dlopen, "
                << Count(T.RestampedLoads, RefusedAfterDlopen) << " refused after dlopen, "
                << Count(T.RestampedLoads, Loaded) << " loaded and unloaded, "
                << Count(T.RestampedLoads, CrashedOrHung) << " crashed or hung; pkginspect: "
                << Count(T.RestampedInspects, CrashedOrHung) << " crashed or hung\n";
  }
};

TEST_P(CorruptionTest, EveryCopyIsRefusedBeforeDlopenNamingTheFile) {
  const std::string Original = Lib(GetParam().Package);
  const std::string Good = ReadAll(Original);
  const std::span<const Byte> GoodBytes(reinterpret_cast<const Byte*>(Good.data()), Good.size());
  const TElfImage Image(GoodBytes, Original);
  const TDamage& D = *GetParam().Damage;
  const std::vector<TRange> Ranges = D.Where(Image, Good.size());
  ASSERT_FALSE(Ranges.empty()) << "nothing of kind " << D.Name << " in " << Original;
  std::mt19937 Random(Seed + static_cast<std::uint32_t>(std::hash<std::string>{}(std::string(D.Name) + GetParam().Package) & 0xFFFF));
  TTempDir Dir;
  const int Copies = GetParam().Restamped ? RestampedCopiesPerKind : CopiesPerKind;
  for (int Copy = 0; Copy < Copies; ++Copy) {
    std::string Bytes = Good;
    const TRange& R = Ranges[Random() % Ranges.size()];
    const std::uint64_t At = R.Begin + Random() % (R.End - R.Begin);
    std::string What;
    if (D.Truncate) {
      Bytes.resize(At);
      What = "truncated to " + std::to_string(At) + " bytes";
    } else {
      const std::uint64_t Length = D.Run ? 1 + Random() % 64 : 1;
      for (std::uint64_t K = At; K < std::min<std::uint64_t>(At + Length, Bytes.size()); ++K)
        Bytes[K] = static_cast<char>(Bytes[K] ^ static_cast<char>(1 + Random() % 255));
      What = std::to_string(Length) + " byte(s) changed at " + std::to_string(At);
    }
    const std::string Path = Dir.Path() + "/lib" + GetParam().Package + "-" + D.Name + "-" + std::to_string(Copy) + ".so";
    std::ofstream(Path, std::ios::binary) << Bytes;
    bool Stamped = false;
    if (GetParam().Restamped) {
      try {
        System::StampDigest(Path);
        Stamped = true;
      } catch (const System::EResourceError&) {
        // Structurally broken: the loader must refuse it for that alone.
      }
    }
    ++(GetParam().Restamped ? Totals().RestampedCopies : Totals().Copies);

    std::string Message;
    const TOutcome Load = LoadInChild(Path, Message);
    std::string Inspected;
    const TOutcome Inspect = InspectInChild(Path, Inspected);
    if (!GetParam().Restamped) {
      ++Totals().Loads[Load];
      ++Totals().Inspects[Inspect];
      EXPECT_TRUE(Load == RefusedByStructure || Load == RefusedByDigest)
          << What << ": LoadPackage outcome " << Load << ": " << Message;
      EXPECT_TRUE(Inspect == RefusedByStructure || Inspect == RefusedByDigest)
          << What << ": pkginspect outcome " << Inspect << ": " << Inspected;
    } else {
      ++Totals().RestampedLoads[Load];
      ++Totals().RestampedInspects[Inspect];
      EXPECT_NE(Load, CrashedOrHung) << What << (Stamped ? " (restamped)" : "") << ": " << Message;
      EXPECT_NE(Load, LeftLoaded) << What << ": " << Message;
      EXPECT_NE(Load, BadMessage) << What << ": " << Message;
      EXPECT_NE(Load, RefusedByDigest) << What << ": " << Message;
      if (Load == RefusedAfterDlopen) std::cout << "  refused after dlopen: " << Message << "\n";
      EXPECT_NE(Inspect, CrashedOrHung) << What << ": " << Inspected;
    }
  }
}

// The control: an undamaged copy loads, and the loader's dlopen calls are seen.
TEST(CorruptionControlTest, AnUndamagedCopyLoadsThroughTheCountedDlopen) {
  TTempDir Dir;
  const std::string Path = Dir.Path() + "/libVantorGenericBasicPkg.so";
  std::filesystem::copy_file(Lib("VantorGenericBasicPkg"), Path);
  std::string Message;
  EXPECT_EQ(LoadInChild(Path, Message), Loaded) << Message;
  EXPECT_NE(Message.find(" dlopen calls"), std::string::npos) << Message;
  EXPECT_NE(Message.rfind("0 dlopen calls", 0), 0u) << Message;
}

std::vector<TCorruptionCase> Cases() {
  std::vector<TCorruptionCase> C;
  for (const char* P : {"VantorGenericBasicPkg", "MerovinGenericBasicPkg"})
    for (const bool Restamped : {false, true})
      for (const TDamage& D : Damages)
        if (!Restamped || D.StructureOnly) C.push_back({P, &D, Restamped});
  return C;
}

INSTANTIATE_TEST_SUITE_P(Packages, CorruptionTest, ::testing::ValuesIn(Cases()), [](const auto& Info) {
  return std::string(Info.param.Package) + "_" + Info.param.Damage->Name + (Info.param.Restamped ? "_Restamped" : "");
});

}  // namespace
}  // namespace PackageTest
