// Packages: the platform's module list, the package table with its start-up
// and shut-down procedures, the package manifest (PACKAGEINFO), and the package
// loader.
//
// A package is a shared library linked with the platform's module start-up
// code (platform/rtl/ModuleInit): an ELF constructor enters the module in the
// module list (RegisterModule) when it is mapped, the destructor removes it
// when it is unmapped. The start-up code also defines the three entry points
// every package exports (C linkage, looked up with dlsym on the package's own
// handle; packages link with -Bsymbolic so each package's calls stay its own):
//   extern "C" void Initialize();    // PackageLoad(GetPackageInfoTable(), module)
//   extern "C" void Finalize();      // PackageUnload(GetPackageInfoTable(), module)
//   extern "C" const TPackageInfoTable* GetPackageInfoTable();
// A source module N declares `void N::Register()` (the designer's call) and
// `void N::Initialization()` / `void N::Finalization()`; hosts find them by
// their mangled names (RegisterProcName). The platform libraries' units have
// the same pair (rtl/UnitInit.h, vcl/UnitInit.h, kavrin/UnitInit.h, ...).
//
// The package table lists, in dependency order, first the units the package
// uses from its required packages (imported: the entries point into those
// libraries; the manifest's "uses" lines name them), then its own modules
// (without the start-up module). Several packages list the same unit: the RTL
// counts the packages that started each unit, keyed by its procedure address,
// so its start-up runs once per process and its shut-down when the last
// package that listed it unloads.
//
// PACKAGEINFO (RT_RCDATA "PACKAGEINFO", little-endian):
//   char   Magic[8] = "VNPKGINF"
//   uint16 FormatVersion = 1, uint16 Reserved = 0
//   uint32 Flags                       (pf... below)
//   uint32 RequiresCount, then per package:        uint16 Length, name bytes
//   uint32 ContainsCount, then per module: uint16 Flags (uf...), uint16 Length, name bytes
//   uint16 Length, the package's own name bytes
// Names are ASCII, without terminator; nothing follows the own name.
// PACKAGEOPTIONS (RT_RCDATA "PACKAGEOPTIONS"): the description as 8-bit text
// with a terminating NUL. DESCRIPTION (RT_RCDATA "DESCRIPTION"): the same text
// as UTF-16LE with a terminating zero character.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtl/Resources.h"
#include "rtl/System.h"

namespace System {

// ---------------------------------------------------------------------------
// The package table: each module's start-up and shut-down procedure (either may be null).

struct TPackageUnitEntry {
  void (*Init)();
  void (*FInit)();
};
struct TPackageInfoTable {
  Integer UnitCount;
  const TPackageUnitEntry* UnitInfo;
};

// ---------------------------------------------------------------------------
// The module list.

// One loaded module. The start-up code of each package owns one (static) and
// fills it before RegisterModule.
struct TLibModule {
  TLibModule* Next = nullptr;
  // The module's base address (dladdr's dli_fbase): its handle for resources.
  const void* Instance = nullptr;
  // The module's resource section, [ResourceBegin, ResourceEnd); empty without one.
  const Byte* ResourceBegin = nullptr;
  const Byte* ResourceEnd = nullptr;
  // How many start-up procedures of its table PackageLoad ran (for the undo).
  Integer InitCount = 0;
  bool Initialized = false;
};

// Enters / removes a module. Thread: any. Locks: the module list's lock.
PACKAGE void RegisterModule(TLibModule* Module);
PACKAGE void UnregisterModule(TLibModule* Module);
// The module whose base address is Instance, or null. Thread: any. Locks: the list's.
PACKAGE TLibModule* FindModule(const void* Instance) noexcept;
// The base addresses of the registered modules, most recently registered first.
PACKAGE std::vector<const void*> ModuleInstances();

// Starts the table's units in order: a unit that no loaded package has started
// yet has its start-up procedure run, one already started is only counted.
// When a start-up raises, the units this call started or counted are released
// in reverse (see PackageUnload), and the exception passes on untouched (one
// raised while undoing is dropped). A second call without PackageUnload does nothing.
// Thread: the loading thread (the host's main thread). Locks: the unit lock
// (recursive) while procedures run, so a procedure may load a package itself.
PACKAGE void PackageLoad(const TPackageInfoTable* Table, TLibModule* Module);
// Releases the units PackageLoad started or counted for Module, in reverse
// order; a unit whose count drops to zero has its shut-down procedure run.
// Every unit is released even when a shut-down raises; the first exception
// then passes on after the last one. Thread, locks: as PackageLoad.
PACKAGE void PackageUnload(const TPackageInfoTable* Table, TLibModule* Module);
// How many loaded packages hold the unit of Entry (keyed by Entry.Init, or by
// Entry.FInit when it has no start-up): 0 when none. Thread: any. Locks: the unit lock.
PACKAGE Integer UnitLoadCount(const TPackageUnitEntry& Entry);

// ---------------------------------------------------------------------------
// The manifest.

// Package kind flags.
inline constexpr std::uint32_t pfNeverBuild = 0x00000001;
inline constexpr std::uint32_t pfDesignTime = 0x00000002;
inline constexpr std::uint32_t pfRunTime = 0x00000004;
inline constexpr std::uint32_t pfPackageModule = 0x40000000;
// Contained-module flags.
inline constexpr std::uint16_t ufMainUnit = 0x0001;
inline constexpr std::uint16_t ufPackageUnit = 0x0002;
inline constexpr std::uint16_t ufStartupUnit = 0x0004;  // the platform's module start-up code

inline constexpr char PackageInfoMagic[8] = {'V', 'N', 'P', 'K', 'G', 'I', 'N', 'F'};

struct TPackageContains {
  std::string Name;
  std::uint16_t Flags = 0;
  friend bool operator==(const TPackageContains&, const TPackageContains&) = default;
};

struct PACKAGE TPackageInfo {
  std::uint32_t Flags = 0;
  std::vector<std::string> Requires;
  std::vector<TPackageContains> Contains;
  std::string Name;

  // Raises EPackageError naming Where and the fault for malformed bytes.
  static TPackageInfo Parse(std::span<const Byte> Bytes, const std::string& Where);
  std::vector<Byte> Serialize() const;
  // "designtime runtime neverbuild package" and "main package startup".
  static std::string FlagsText(std::uint32_t Flags);
  static std::string UnitFlagsText(std::uint16_t Flags);
};

// The mangled name of `void Module::Proc()` (Proc: "Register", "Initialization",
// "Finalization"), the symbol a host looks up with dlsym.
PACKAGE std::string ModuleProcSymbol(const std::string& Module, const std::string& Proc);
inline std::string RegisterProcName(const std::string& Module) {
  return ModuleProcSymbol(Module, "Register");
}

// ---------------------------------------------------------------------------
// The loader.

// Raised when a package cannot be loaded: the message names the file and what is wrong.
class PACKAGE EPackageError : public Exception {
 public:
  using Exception::Exception;
  ~EPackageError() override;
};

// A package loaded by LoadPackage (or a plain shared library one of them
// requires). Valid until its last UnloadPackage.
class PACKAGE TPackage {
 public:
  TPackage(const TPackage&) = delete;
  TPackage& operator=(const TPackage&) = delete;

  // The manifest name (the file's base name for a plain library).
  const std::string& Name() const noexcept { return FName; }
  const std::string& Path() const noexcept { return FPath; }
  // The dlopen handle; look the package's own symbols up here.
  void* Handle() const noexcept { return FHandle; }
  // The module's base address (its module-list entry's Instance); null for a plain library.
  const void* Instance() const noexcept { return FInstance; }
  bool IsPackage() const noexcept { return FIsPackage; }
  const TPackageInfo& Info() const noexcept { return FInfo; }
  // The packages and libraries it required, in manifest order.
  const std::vector<TPackage*>& Requires() const noexcept { return FRequires; }
  int LoadCount() const noexcept { return FLoadCount; }
  // Why the file could not be checked in full (it carries no digest, or is
  // signed by a key that is not trusted); empty when it was.
  const std::string& Warning() const noexcept { return FWarning; }
  // The fingerprint of the trusted key that signed it; empty when none did.
  const std::string& Signer() const noexcept { return FSigner; }

 private:
  friend struct TPackageLoader;
  TPackage() = default;
  ~TPackage() = default;

  std::string FName, FPath;
  void* FHandle = nullptr;
  const void* FInstance = nullptr;
  bool FIsPackage = false;
  TPackageInfo FInfo;
  std::vector<TPackage*> FRequires;
  void (*FFinalize)() = nullptr;
  std::string FWarning, FSigner;
  int FLoadCount = 0;
  // The descriptor the file was checked and mapped through, open while it is
  // loaded (the dynamic loader knows the module by its /proc/self/fd name).
  std::optional<TOpenFile> FFile;
  std::uint64_t FDevice = 0, FInode = 0;
};

// Loads a package by path (anything with a '/') or by name ("KavrinPkg" finds
// libKavrinPkg.so; "libX.so" as given) from the package search path. Opens
// the file once and checks what it reads through that descriptor (its
// structure as the dynamic loader trusts it, its digest, resources,
// PACKAGEINFO: rtl/ElfImage.h), loads its requirements first by name (from
// the package's own directory, then the search path; the platform's own
// libraries rtl, vcl, KavrinPkg, VantorBasicPkg and MerovinBasicPkg are always
// the copies already mapped, else those in the platform's folder), then the
// libraries its run path finds ($ORIGIN as the package's real folder), and
// maps the very file it checked: dlopen of /proc/self/fd/N with
// RTLD_NOW|RTLD_LOCAL (a rename or exchange of names meanwhile changes nothing;
// a file rewritten in place is refused). The descriptor stays open while the
// package is loaded: the dynamic loader's module list names it
// /proc/self/fd/N (dladdr's dli_fname), which resolves to the file; Path()
// is the file's real path. Then it checks that Initialize,
// Finalize and GetPackageInfoTable are its own, and calls Initialize. A package
// already loaded is counted again instead. On any failure it undoes what it did
// in reverse order and raises EPackageError naming the file and the fault (for
// an unknown name, the directories searched); an exception from a start-up
// procedure passes on untouched after the undo. A package without a digest
// loads after the structural checks, with TPackage::Warning saying so; one in
// a place others can change is refused (TPackageLoadOptions); one whose
// signature does not match is refused; one signed by a key that is not
// trusted loads with a warning, unless signatures are required (then it and
// an unsigned package are refused).
// Thread: one loading thread at a time (the host's main thread). Locks: the loader's.
PACKAGE TPackage* LoadPackage(const std::string& PathOrName);
// The file LoadPackage would load for PathOrName (a path as given), without
// reading it; raises EPackageError naming the directories searched.
// Thread: any. Locks: the loader's, briefly.
PACKAGE std::string FindPackageFile(const std::string& PathOrName);
// Called once for each package about to be finalised and unmapped, dependents
// before their requirements (the designer removes its palette entries here).
using TPackageUnloadHook = std::function<void(const TPackage& Package)>;
// Drops one load of Package; at the last one calls Finalize, dlclose, and then
// drops one load of each requirement, in reverse order. Thread: as LoadPackage.
PACKAGE void UnloadPackage(TPackage* Package, const TPackageUnloadHook& BeforeUnload = {});
// The loaded packages, each after its requirements.
PACKAGE std::vector<TPackage*> LoadedPackages();
// Package and its requirements, requirements first, each once.
PACKAGE std::vector<TPackage*> PackageClosure(TPackage* Package);

// How LoadPackage judges where a file lies and who signed it. Thread: as LoadPackage.
struct TPackageLoadOptions {
  // Load packages and libraries from places others can write (TrustedPlaceFault).
  bool AllowUntrustedPlaces = false;
  // Refuse a package that is not signed by a trusted key (TrustedKeys). The
  // plain libraries packages require carry no signature: they come from
  // trusted places, and the platform's from the platform's folder.
  bool RequireSignature = false;
  // Public key files (PEM) trusted besides those of the trusted-key folders;
  // they must lie in trusted places too (unless AllowUntrustedPlaces).
  std::vector<std::string> TrustedKeyFiles;
};
PACKAGE void SetPackageLoadOptions(TPackageLoadOptions Options);
PACKAGE TPackageLoadOptions PackageLoadOptions();

// Why a file is in a place others can change, or empty when it is not; the
// loader refuses such a package or requirement unless the options allow it.
// The rule (the one careful loaders apply to what they run):
//  - the file is not writable by its group or by others;
//  - its folder (where its requirements are looked for) is not writable by
//    group or others, sticky or not: others could add files beside it;
//  - every one of these folders belongs to root, the file's owner or the
//    user running the program;
//  - every folder above it, up to /, is not writable by group or others,
//    unless it is sticky (as /tmp): the folder below it on the way belongs
//    to one of those, so no one else can rename or remove it;
//  - group write is no fault where the group is its owner's own (the group
//    of the owner's name with no other members: a umask of 002 gives that).
// Both the path as given (the folders holding symbolic links on the way)
// and the real path are checked, by mode with stat: root may write anything
// anyway, so access() would say nothing. Mode and Owner are the file's
// (TFileIdentity). Thread: any.
PACKAGE std::string TrustedPlaceFault(const std::string& Path, const std::string& RealPath, std::uint32_t Mode,
                                      std::uint32_t Owner);

// A public key the loader trusts, and the file it came from.
struct TTrustedKey {
  TPublicKey Key{};
  std::string File;
};
// The trusted-key folders: the user's ($XDG_CONFIG_HOME, else ~/.config,
// then /GenericComponents/trusted-keys) and the system's
// (/etc/GenericComponents/trusted-keys). Thread: any.
PACKAGE std::vector<std::string> TrustedKeyFolders();
// The keys of Options.TrustedKeyFiles (raising EPackageError for one that
// cannot be read or lies in an untrusted place), then those of every *.pem
// file in the trusted-key folders. A folder's key file that cannot be read,
// or that lies in a place others can change (TrustedPlaceFault), is left
// out, and Notes says why. Thread: any.
PACKAGE std::vector<TTrustedKey> TrustedKeys(const TPackageLoadOptions& Options, std::vector<std::string>* Notes = nullptr);
// What a package's signature says, for people: "signed by SHA256:... (trusted
// key /path/key.pem)", "signed by SHA256:..., which is not a trusted key",
// "not signed", "no signature record (...)". Trusted says whether it is signed by one of Keys.
PACKAGE std::string DescribeSignature(const TSignatureCheck& Signature, const std::vector<TTrustedKey>& Keys,
                                      bool* Trusted = nullptr);

// The search path for packages by name: directories, tried in order after the
// requiring package's own directory. Default: $VN_PACKAGE_PATH, then
// $LD_LIBRARY_PATH, then the directory of the running program and ../lib
// beside it. Thread: as LoadPackage.
PACKAGE void SetPackageSearchPath(std::vector<std::string> Directories);
PACKAGE std::vector<std::string> PackageSearchPath();

// Reads the manifest and description of a package file without mapping it.
PACKAGE TPackageInfo ReadPackageInfo(const TModuleFile& File);
// The DESCRIPTION resource as text; empty when absent.
PACKAGE std::string ReadPackageDescription(const TResourceDirectory& Resources);

}  // namespace System
