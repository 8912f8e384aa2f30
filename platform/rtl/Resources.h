// Resources embedded in a module: a directory of (type, name, language) ->
// bytes that the build tool rescomp puts in the allocated ELF section
// "vn_resources" of a package. The same directory is read in memory, for a
// loaded module (through the module list of rtl/Packages.h), and from a file on
// disk (TModuleFile reads the ELF section headers), so the inspector and the
// package loader can look at a package without mapping it.
//
// Binary resources keep their Windows layouts: a bitmap is a DIB (the .bmp file
// without its 14-byte file header), an icon is an RT_GROUP_ICON directory whose
// entries name RT_ICON images, the version record is a VS_VERSIONINFO block.
//
// Section layout (little-endian, offsets from the start of the section):
//   header   char Magic[8] = "VNRSRC01"; uint32 EntryCount; uint32 TotalSize
//   entries  EntryCount x { uint32 TypeId, TypeName, NameId, NameName,
//                           Language, DataOffset, DataSize }
//   strings and data, each datum aligned to 8.
// A TypeName/NameName of 0 means "numeric: use the Id"; otherwise it is the
// offset of a NUL-terminated ASCII name (and the Id is 0).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/ElfImage.h"
#include "rtl/System.h"

namespace System {

// The Windows resource type numbers the platform uses.
inline constexpr std::uint32_t RT_BITMAP = 2;
inline constexpr std::uint32_t RT_ICON = 3;
inline constexpr std::uint32_t RT_RCDATA = 10;
inline constexpr std::uint32_t RT_GROUP_ICON = 14;
inline constexpr std::uint32_t RT_VERSION = 16;
// US English, the language of every resource of the packages.
inline constexpr std::uint32_t LANG_ENGLISH_US = 0x0409;

// The ELF section that holds a module's resource directory. A C identifier, so
// that the linker provides __start_vn_resources / __stop_vn_resources.
inline constexpr const char* ResourceSectionName = "vn_resources";
// The section that holds the package table (TPackageInfoTable), so that a
// reader of the file finds its entries through the file's relocations.
inline constexpr const char* PackageTableSectionName = "vn_package_table";
inline constexpr char ResourceMagic[8] = {'V', 'N', 'R', 'S', 'R', 'C', '0', '1'};
inline constexpr std::size_t ResourceHeaderSize = 16;
inline constexpr std::size_t ResourceEntrySize = 28;

// A resource type or name: a number, or a name when Name is not empty.
struct PACKAGE TResId {
  std::uint32_t Id = 0;
  std::string Name;

  TResId(std::uint32_t AId) : Id(AId) {}  // NOLINT: numbers convert on purpose
  TResId(std::string_view AName) : Name(AName) {}
  TResId(const char* AName) : Name(AName) {}
  TResId(const std::string& AName) : Name(AName) {}
  bool IsName() const noexcept { return !Name.empty(); }
  // "#2" for a number, the name otherwise; type numbers print as RT_ names.
  std::string ToString(bool AsType = false) const;
  friend bool operator==(const TResId&, const TResId&) = default;
};

struct TResourceEntry {
  TResId Type;
  TResId Name;
  std::uint32_t Language;
  std::span<const Byte> Data;
};

// Raised for a malformed resource directory or module file; the message names
// the file (or module) and what is wrong.
class PACKAGE EResourceError : public Exception {
 public:
  using Exception::Exception;
  ~EResourceError() override;
};
// Raised when a resource that must exist does not.
class PACKAGE EResNotFound : public EResourceError {
 public:
  using EResourceError::EResourceError;
  ~EResNotFound() override;
};

// A parsed view of one resource directory. It does not own the bytes: they are
// the module's section (in memory) or a TModuleFile's buffer.
// Thread: any; immutable after Parse.
class PACKAGE TResourceDirectory {
 public:
  TResourceDirectory() = default;
  // Checks the whole directory (magic, bounds of every entry, name and datum)
  // and raises EResourceError naming Where on the first fault.
  static TResourceDirectory Parse(std::span<const Byte> Section, const std::string& Where);

  const std::vector<TResourceEntry>& Entries() const noexcept { return FEntries; }
  // The entry, or null. Names compare case-insensitively, as on the platform.
  const TResourceEntry* Find(const TResId& Type, const TResId& Name,
                             std::uint32_t Language = LANG_ENGLISH_US) const noexcept;
  // Like Find, but raises EResNotFound naming the resource and Where.
  std::span<const Byte> Get(const TResId& Type, const TResId& Name,
                            std::uint32_t Language = LANG_ENGLISH_US) const;

 private:
  std::string FWhere;
  std::vector<TResourceEntry> FEntries;
};

// The resource directory of a loaded module, found by the module's base
// address (TLibModule::Instance, dladdr's dli_fbase). Raises EResourceError when
// the module is not in the module list or has no resources.
// Thread: any. Locks: the module list's, briefly.
PACKAGE TResourceDirectory ModuleResources(const void* Instance);
// One resource of a loaded module; raises EResNotFound when it is missing.
PACKAGE std::span<const Byte> FindModuleResource(const void* Instance, const TResId& Type,
                                                 const TResId& Name,
                                                 std::uint32_t Language = LANG_ENGLISH_US);

// A shared object on disk, read whole and checked as the dynamic loader would
// trust it (rtl/ElfImage.h), then its digest. Gives its sections, its resource
// directory, its DT_NEEDED list, its dynamic symbols and its package table.
// Thread: any; immutable after construction.
class PACKAGE TModuleFile {
 public:
  struct TSymbol {
    std::string Name;
    char Kind;  // 'T' function, 'D' object, 'W' weak, 'V' weak object, '?' other
  };
  // One procedure of the package table, as the file's relocations give it.
  struct TProcRef {
    std::string Symbol;  // the mangled name; empty for a null entry
    bool Own = false;    // defined by this module (else imported)
    bool Null() const noexcept { return Symbol.empty(); }
  };
  struct TTableEntry {
    TProcRef Init, FInit;
  };

  // Raises EResourceError ("<path>: <what is wrong>") for a missing, unreadable
  // or empty file, a directory or device, a file that is not ELF, a foreign ELF,
  // any structural fault the loader would trust, and a digest or a signature
  // that does not match.
  explicit TModuleFile(std::string Path);
  // The same checks on bytes already read; Where names them in messages.
  TModuleFile(std::string Where, std::vector<Byte> Data);
  ~TModuleFile();
  TModuleFile(TModuleFile&&) noexcept;
  TModuleFile& operator=(TModuleFile&&) noexcept;

  const std::string& Path() const noexcept { return FPath; }
  // The bytes of a section, or an empty span when it is absent (or NOBITS).
  std::span<const Byte> Section(std::string_view Name) const&;
  std::span<const Byte> Section(std::string_view Name) const&& = delete;
  bool HasSection(std::string_view Name) const;
  // The section's address in the module's image (relative to its base), or 0.
  std::uint64_t SectionAddress(std::string_view Name) const;
  // The module's resources; raises EResourceError when the section is missing.
  // The directory views this object's bytes, so it may not outlive it (a
  // temporary's directory does not compile).
  TResourceDirectory Resources() const&;
  TResourceDirectory Resources() const&& = delete;
  // DT_NEEDED entries, in order; DT_SONAME or empty.
  std::vector<std::string> Needed() const;
  std::string SoName() const;
  // Defined symbols of the dynamic symbol table (what the module exports), sorted by name.
  std::vector<TSymbol> DefinedSymbols() const;
  // Undefined symbols (what it imports).
  std::vector<std::string> UndefinedSymbols() const;
  // The digest check's result: none (built elsewhere), unstamped, or verified.
  const TDigestCheck& Digest() const noexcept { return FDigest; }
  // The signature check's result: none, unsigned, or valid by the key it
  // names (a signature that does not match raises in the constructor).
  const TSignatureCheck& Signature() const noexcept { return FSignature; }
  // The package table (the section vn_package_table), read from the file's
  // relocations; raises EResourceError when the module has none or it is broken.
  std::vector<TTableEntry> PackageTable() const;
  const TElfImage& Image() const noexcept { return *FImage; }
  // False when the file on disk was replaced or rewritten since it was read
  // (always true for bytes given to the constructor). Thread: any.
  bool Unchanged() const;

 private:
  [[noreturn]] void Fail(const std::string& What) const;

  std::string FPath;
  std::vector<Byte> FData;
  std::unique_ptr<TElfImage> FImage;
  TDigestCheck FDigest;
  TSignatureCheck FSignature;
  std::optional<TFileIdentity> FIdentity;
};

// Helpers for the resource formats, shared by the tools and tests.
// UTF-16LE bytes (no terminator) from ASCII/UTF-8 text and back (BMP only).
PACKAGE std::vector<Byte> ToUtf16Le(std::string_view Text);
PACKAGE std::string FromUtf16Le(std::span<const Byte> Bytes);

}  // namespace System

namespace System {

// A VS_VERSIONINFO block, read back (for the inspector and the tests).
struct TVersionInfo {
  std::uint32_t FileVersionMS = 0, FileVersionLS = 0, ProductVersionMS = 0, ProductVersionLS = 0;
  std::string StringTable;  // "040904E4"
  std::vector<std::pair<std::string, std::string>> Strings;  // in stored order
  std::vector<std::uint32_t> Translations;  // LOWORD language, HIWORD code page
};
// Raises EResourceError naming Where for a malformed block.
PACKAGE TVersionInfo ParseVersionInfo(std::span<const Byte> Data, const std::string& Where);

}  // namespace System
