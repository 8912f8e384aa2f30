// ElfImage: a shared object's bytes, checked the way the dynamic loader will
// trust them, before anything of the file is mapped or run. The checks cover
// what the loader reads: the ELF header, the program headers (every PT_LOAD
// inside the file, ordered, non-overlapping, aligned as mmap needs), the
// dynamic section and every table it points to (strings, symbols, both hash
// tables, symbol versions, relocations, init and fini procedures and arrays),
// and the section headers (each allocated section where its segment maps it).
//
// The package digest: a package built by this project carries the SHA-256 of
// its own file in the section "vn_digest" (not allocated, so nothing of it is
// mapped). The digest is taken over the whole file with the 32 digest bytes
// zeroed, so stamping a file twice gives the same bytes.
//   record   char Magic[8] = "VNDIGST1"; char Algorithm[8] = "SHA-256\0"; Byte Digest[32]
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtl/System.h"

namespace System {

// A validated view of one shared object of this process's class, byte order
// and machine. It does not own the bytes. Thread: any; immutable after construction.
class PACKAGE TElfImage {
 public:
  struct TSegment {
    std::uint32_t Type, Flags;
    std::uint64_t Offset, VAddr, FileSize, MemSize, Align;
  };
  struct TSection {
    std::string Name;
    std::uint32_t Type;
    std::uint64_t Flags, Addr, Offset, Size, EntSize;
    std::uint32_t Link;
  };
  struct TSymbol {
    std::string Name;
    std::uint64_t Value;
    unsigned char Info, Other;
    std::uint16_t Shndx;
  };
  struct TRelocation {
    std::uint64_t Offset;  // the address it patches
    std::uint32_t Type, Symbol;
    std::int64_t Addend;
  };

  // Raises EResourceError ("<Where>: <what is wrong>, at byte N") on the first fault.
  TElfImage(std::span<const Byte> Data, std::string Where);

  const std::vector<TSegment>& Segments() const noexcept { return FSegments; }
  const std::vector<TSection>& Sections() const noexcept { return FSections; }
  const TSection* FindSection(std::string_view Name) const noexcept;
  // Where the program and section headers lie in the file.
  std::uint64_t ProgramHeaderOffset() const noexcept { return FPhOff; }
  std::uint64_t SectionHeaderOffset() const noexcept { return FShOff; }
  // The dynamic symbol table (entry 0, the null symbol, included).
  const std::vector<TSymbol>& DynamicSymbols() const noexcept { return FSymbols; }
  // Every relocation the loader applies (DT_RELA/DT_REL, then DT_JMPREL).
  const std::vector<TRelocation>& Relocations() const noexcept { return FRelocations; }
  const std::vector<std::string>& Needed() const noexcept { return FNeeded; }
  const std::string& SoName() const noexcept { return FSoName; }
  // The DT_RPATH and DT_RUNPATH strings, as written (with $ORIGIN unexpanded).
  const std::vector<std::string>& RunPath() const noexcept { return FRunPath; }
  // The file bytes at VAddr, which lie inside one segment's file part; raises when not.
  std::span<const Byte> At(std::uint64_t VAddr, std::uint64_t Size) const;
  // The relocation that patches the word at VAddr, or null.
  const TRelocation* RelocationAt(std::uint64_t VAddr) const noexcept;
  // The relocation types of this machine that set a word to base + addend, or
  // to a symbol's address (+ addend).
  static bool IsRelative(std::uint32_t Type) noexcept;
  static bool IsSymbolWord(std::uint32_t Type) noexcept;

 private:
  [[noreturn]] void Fail(const std::string& What, std::uint64_t At) const;
  // The same for a fault at an address of the image: named by its file offset when it has one.
  [[noreturn]] void FailAt(const std::string& What, std::uint64_t VAddr) const;
  std::uint64_t DynamicOffset() const noexcept;
  void CheckHeader();
  void CheckSegments();
  void CheckSections();
  void CheckDynamic();
  std::uint64_t DynamicSymbolCount(std::uint64_t Hash, std::uint64_t GnuHash, std::uint64_t SymTab) const;
  void CheckVersions(std::uint64_t VerSym, std::uint64_t VerNeed, std::uint64_t VerNeedNum,
                     std::uint64_t VerDef, std::uint64_t VerDefNum) const;
  void ReadRelocations(std::uint64_t Addr, std::uint64_t Size, std::uint64_t Ent, bool Rela,
                       std::uint64_t RelativeCount);
  void ReadPackedRelocations(std::uint64_t Table, std::uint64_t Size);
  void CheckProcedures(std::uint64_t Init, std::uint64_t Fini, std::uint64_t InitArray,
                       std::uint64_t InitArraySize, std::uint64_t FiniArray, std::uint64_t FiniArraySize) const;
  const TSegment* LoadSegmentOf(std::uint64_t VAddr, std::uint64_t Size, bool FileBacked) const noexcept;
  std::string StringAt(std::uint64_t Offset, const char* What) const;

  std::span<const Byte> FData;
  std::string FWhere;
  std::vector<TSegment> FSegments;
  std::vector<TSection> FSections;
  std::vector<TSymbol> FSymbols;
  std::vector<TRelocation> FRelocations;
  std::vector<std::string> FNeeded, FRunPath;
  std::string FSoName;
  std::uint64_t FStrTab = 0, FStrSize = 0, FPhOff = 0, FShOff = 0;
  std::uint64_t FImageLow = 0, FImageHigh = 0;
  bool FTextRel = false;
};

// ---------------------------------------------------------------------------
// The package digest.

inline constexpr const char* DigestSectionName = "vn_digest";
inline constexpr std::size_t DigestSize = 32;
inline constexpr std::size_t DigestRecordSize = 16 + DigestSize;
// The record as rescomp writes it, with the digest zeroed.
PACKAGE std::array<Byte, DigestRecordSize> EmptyDigestRecord();

enum class TDigestState {
  None,        // no digest section: a package built elsewhere
  Unstamped,   // the section is there, its digest still zero
  Verified,    // the digest matches the file
};
struct TDigestCheck {
  TDigestState State = TDigestState::None;
  std::string Hex;  // the digest, when verified
};

// Checks the digest record of Data (the whole file, validated as Image).
// Raises EResourceError naming Where when the record is damaged, misplaced or
// does not match the file. Thread: any.
PACKAGE TDigestCheck CheckDigest(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where);
// Writes the digest into the file at Path (validated first). Raises
// EResourceError naming the file on any fault; the file is unchanged then.
PACKAGE std::string StampDigest(const std::string& Path);

// ---------------------------------------------------------------------------
// The package signature.
//
// The digest catches damage, not tampering: anyone who can write the file can
// change it and write its digest again. A signature tells who built it: a
// package built by this project reserves a record in the section
// "vn_signature" (not allocated), and `rescomp --sign KEY` writes an Ed25519
// public key and its signature into it. What is signed is the whole file
// with the 64 signature bytes zeroed (the key, the digest and everything
// else included). The digest is taken with the key and the signature zeroed
// too, so signing leaves it as it is, and a stamp after signing changes
// nothing a signature covers unless the file changed.
//   record   char Magic[8] = "VNSIGNT1"; char Algorithm[8] = "Ed25519\0";
//            Byte PublicKey[32]; Byte Signature[64]   (both zero: not signed)

inline constexpr const char* SignatureSectionName = "vn_signature";
inline constexpr std::size_t PublicKeySize = 32, SignatureSize = 64;
inline constexpr std::size_t SignatureRecordSize = 16 + PublicKeySize + SignatureSize;
using TPublicKey = std::array<Byte, PublicKeySize>;
// The record as rescomp reserves it, not signed.
PACKAGE std::array<Byte, SignatureRecordSize> EmptySignatureRecord();

enum class TSignatureState {
  None,      // no signature section: older tools, or built elsewhere
  Unsigned,  // the record is there, empty
  Valid,     // the signature matches the file, by the key it names
};
struct TSignatureCheck {
  TSignatureState State = TSignatureState::None;
  TPublicKey PublicKey{};   // the signer's key, when valid
  std::string Fingerprint;  // KeyFingerprint of it, when valid
};

// Checks the signature record of Data (the whole file, validated as Image).
// Raises EResourceError naming Where when the record is damaged or misplaced,
// or the signature does not match the file. Whether the key is trusted is
// the caller's question (rtl/Packages.h). Thread: any.
PACKAGE TSignatureCheck CheckSignature(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where);
// Writes the digest, then the public key and signature by the Ed25519 private
// key in KeyFile (PEM, as `openssl genpkey -algorithm ed25519` writes it),
// into the file at Path. Returns the key's fingerprint. Raises EResourceError
// naming the file on any fault; the file is unchanged then.
PACKAGE std::string SignPackageFile(const std::string& Path, const std::string& KeyFile);
// The Ed25519 public key in PEM text (a PUBLIC KEY, or a PRIVATE KEY whose
// public half is taken). Raises EResourceError naming Where. Thread: any.
PACKAGE TPublicKey ParsePublicKey(std::span<const Byte> Pem, const std::string& Where);
// "SHA256:" and the hex SHA-256 of the raw key: how keys are named to people.
PACKAGE std::string KeyFingerprint(const TPublicKey& Key);

// ---------------------------------------------------------------------------
// Reading outside files.

// Raised for a file that cannot be read: the message names the path and why.
class PACKAGE EFileError : public Exception {
 public:
  using Exception::Exception;
  ~EFileError() override;
};

// Which file was read, and in which state: a file replaced or rewritten since
// has another. Mode and Owner are the file's permission bits and owner's user id.
struct TFileIdentity {
  std::uint64_t Device = 0, Inode = 0, Size = 0;
  std::int64_t ModifiedNs = 0;
  std::uint32_t Mode = 0, Owner = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};

// A regular file opened for reading and held open: what is read, checked and
// mapped through it is that one file, whatever happens to its name meanwhile
// (a rename or an exchange of names changes nothing for the descriptor).
// Opening does not block on a FIFO or device. Thread: any (reads use pread).
class PACKAGE TOpenFile {
 public:
  // Raises EFileError "<Path>: is a directory" (a device, a FIFO, a socket,
  // cannot be opened).
  explicit TOpenFile(std::string Path);
  ~TOpenFile();
  TOpenFile(TOpenFile&& Other) noexcept;
  TOpenFile& operator=(TOpenFile&& Other) noexcept;

  const std::string& Path() const noexcept { return FPath; }
  int Descriptor() const noexcept { return FFd; }
  // The file's identity now; raises EFileError when fstat fails.
  TFileIdentity Identity() const;
  // The whole file from its first byte; raises EFileError for an empty file,
  // one larger than Limit bytes, or a read that fails or comes up short.
  std::vector<Byte> ReadAll(std::uint64_t Limit, TFileIdentity* Identity = nullptr) const;
  // A name for this very file as long as the descriptor is open:
  // "/proc/self/fd/N" (the dynamic loader opens it as the same file).
  std::string DescriptorPath() const;
  // Where the file is now (the kernel's name for the descriptor), or Path when unknown.
  std::string RealPath() const;

 private:
  std::string FPath;
  int FFd = -1;
};

// The whole of a regular file, read without blocking on a FIFO or device.
// Raises EFileError "<Path>: is a directory" (a device, a FIFO, a socket,
// empty, larger than Limit bytes, cannot be opened or read). Thread: any.
PACKAGE std::vector<Byte> ReadFileBytes(const std::string& Path, std::uint64_t Limit,
                                        TFileIdentity* Identity = nullptr);
// The identity of the file at Path now; raises EFileError when it cannot be found.
PACKAGE TFileIdentity CurrentFileIdentity(const std::string& Path);
inline constexpr std::uint64_t ModuleFileLimit = std::uint64_t(1) << 30;  // 1 GiB
inline constexpr std::uint64_t TextFileLimit = std::uint64_t(64) << 20;   // 64 MiB

}  // namespace System
