#include "rtl/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "rtl/Resources.h"

namespace System {

EFileError::~EFileError() = default;

namespace {

constexpr bool Is64 = sizeof(void*) == 8;
using Ehdr = std::conditional_t<Is64, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<Is64, Elf64_Phdr, Elf32_Phdr>;
using Shdr = std::conditional_t<Is64, Elf64_Shdr, Elf32_Shdr>;
using Sym = std::conditional_t<Is64, Elf64_Sym, Elf32_Sym>;
using Dyn = std::conditional_t<Is64, Elf64_Dyn, Elf32_Dyn>;
using Rela = std::conditional_t<Is64, Elf64_Rela, Elf32_Rela>;
using Rel = std::conditional_t<Is64, Elf64_Rel, Elf32_Rel>;
using Addr = std::conditional_t<Is64, Elf64_Addr, Elf32_Addr>;

#if defined(__x86_64__)
constexpr unsigned HostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned HostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned HostMachine = EM_386;
#else
#error "unknown machine"
#endif
constexpr std::uint64_t PageSize = 4096;
// More than any package needs; keeps a hostile count from costing time or memory.
constexpr std::uint64_t MaxImageSpan = std::uint64_t(1) << 32;
constexpr std::uint64_t MaxPhnum = 256;

std::uint32_t RelType(std::uint64_t Info) {
  if constexpr (Is64) return ELF64_R_TYPE(Info); else return ELF32_R_TYPE(Info);
}
std::uint32_t RelSym(std::uint64_t Info) {
  if constexpr (Is64) return ELF64_R_SYM(Info); else return ELF32_R_SYM(Info);
}

bool Inside(std::uint64_t Off, std::uint64_t Size, std::uint64_t Total) {
  return Off <= Total && Size <= Total - Off;
}

template <class T>
T Load(std::span<const Byte> D, std::uint64_t Off) {
  T V;
  std::memcpy(&V, D.data() + Off, sizeof V);
  return V;
}

std::string MachineName(unsigned M) {
  switch (M) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "i386";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    default: return "machine " + std::to_string(M);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void TElfImage::Fail(const std::string& What, std::uint64_t At) const {
  throw EResourceError(FWhere + ": " + What + ", at byte " + std::to_string(At));
}

void TElfImage::FailAt(const std::string& What, std::uint64_t VAddr) const {
  if (const TSegment* S = LoadSegmentOf(VAddr, 0, true)) Fail(What, S->Offset + (VAddr - S->VAddr));
  char Hex[32];
  std::snprintf(Hex, sizeof Hex, "%#llx", static_cast<unsigned long long>(VAddr));
  throw EResourceError(FWhere + ": " + What + ", at address " + Hex);
}

std::uint64_t TElfImage::DynamicOffset() const noexcept {
  for (const TSegment& S : FSegments)
    if (S.Type == PT_DYNAMIC) return S.Offset;
  return 0;
}

bool TElfImage::IsRelative(std::uint32_t Type) noexcept {
#if defined(__x86_64__)
  return Type == R_X86_64_RELATIVE;
#elif defined(__aarch64__)
  return Type == R_AARCH64_RELATIVE;
#else
  return Type == R_386_RELATIVE;
#endif
}

bool TElfImage::IsSymbolWord(std::uint32_t Type) noexcept {
#if defined(__x86_64__)
  return Type == R_X86_64_64 || Type == R_X86_64_GLOB_DAT || Type == R_X86_64_JUMP_SLOT;
#elif defined(__aarch64__)
  return Type == R_AARCH64_ABS64 || Type == R_AARCH64_GLOB_DAT || Type == R_AARCH64_JUMP_SLOT;
#else
  return Type == R_386_32 || Type == R_386_GLOB_DAT || Type == R_386_JMP_SLOT;
#endif
}

namespace {

// The relocation types a shared object of this machine may carry: the word
// relocations, TLS and IRELATIVE. Anything else (COPY, PC-relative into text) is refused.
bool KnownRelocation(std::uint32_t Type) {
#if defined(__x86_64__)
  switch (Type) {
    case R_X86_64_NONE: case R_X86_64_64: case R_X86_64_GLOB_DAT: case R_X86_64_JUMP_SLOT:
    case R_X86_64_RELATIVE: case R_X86_64_DTPMOD64: case R_X86_64_DTPOFF64: case R_X86_64_TPOFF64:
    case R_X86_64_IRELATIVE: case R_X86_64_TLSDESC:
      return true;
    default:
      return false;
  }
#elif defined(__aarch64__)
  switch (Type) {
    case R_AARCH64_NONE: case R_AARCH64_ABS64: case R_AARCH64_GLOB_DAT: case R_AARCH64_JUMP_SLOT:
    case R_AARCH64_RELATIVE: case R_AARCH64_TLS_DTPMOD64: case R_AARCH64_TLS_DTPREL64:
    case R_AARCH64_TLS_TPREL64: case R_AARCH64_TLSDESC: case R_AARCH64_IRELATIVE:
      return true;
    default:
      return false;
  }
#else
  switch (Type) {
    case R_386_NONE: case R_386_32: case R_386_GLOB_DAT: case R_386_JMP_SLOT: case R_386_RELATIVE:
    case R_386_TLS_DTPMOD32: case R_386_TLS_DTPOFF32: case R_386_TLS_TPOFF: case R_386_TLS_TPOFF32:
    case R_386_IRELATIVE: case R_386_TLS_DESC:
      return true;
    default:
      return false;
  }
#endif
}

}  // namespace

TElfImage::TElfImage(std::span<const Byte> Data, std::string Where) : FData(Data), FWhere(std::move(Where)) {
  CheckHeader();
  CheckSegments();
  CheckSections();
  CheckDynamic();
}

void TElfImage::CheckHeader() {
  const std::uint64_t N = FData.size();
  if (N == 0) Fail("the file is empty", 0);
  if (N < EI_NIDENT || std::memcmp(FData.data(), ELFMAG, SELFMAG) != 0) Fail("not an ELF file", 0);
  const unsigned char HostClass = Is64 ? ELFCLASS64 : ELFCLASS32;
  if (FData[EI_CLASS] != HostClass)
    Fail(std::string("wrong ELF class (") + (FData[EI_CLASS] == ELFCLASS32 ? "32" : FData[EI_CLASS] == ELFCLASS64 ? "64" : "unknown") +
             "-bit; this process is " + std::to_string(sizeof(void*) * 8) + "-bit)", EI_CLASS);
  if (FData[EI_DATA] != ELFDATA2LSB) Fail("wrong byte order (not little-endian)", EI_DATA);
  if (FData[EI_VERSION] != EV_CURRENT) Fail("unknown ELF identification version", EI_VERSION);
  if (FData[EI_OSABI] != ELFOSABI_SYSV && FData[EI_OSABI] != ELFOSABI_GNU) Fail("foreign OS ABI", EI_OSABI);
  if (FData[EI_ABIVERSION] != 0) Fail("unknown ABI version", EI_ABIVERSION);
  for (int I = EI_PAD; I < EI_NIDENT; ++I)
    if (FData[I] != 0) Fail("non-zero padding in the identification", I);
  if (N < sizeof(Ehdr)) Fail("truncated ELF header", N);
  const Ehdr H = Load<Ehdr>(FData, 0);
  if (H.e_machine != HostMachine)
    Fail("built for " + MachineName(H.e_machine) + ", this process is " + MachineName(HostMachine),
         offsetof(Ehdr, e_machine));
  if (H.e_type != ET_DYN) Fail("not a shared object", offsetof(Ehdr, e_type));
  if (H.e_version != EV_CURRENT) Fail("unknown ELF version", offsetof(Ehdr, e_version));
  if (H.e_ehsize != sizeof(Ehdr)) Fail("bad ELF header size", offsetof(Ehdr, e_ehsize));
  if (H.e_phentsize != sizeof(Phdr)) Fail("bad program header entry size", offsetof(Ehdr, e_phentsize));
  if (H.e_phnum == 0 || H.e_phnum > MaxPhnum) Fail("bad program header count " + std::to_string(H.e_phnum), offsetof(Ehdr, e_phnum));
  if (H.e_phoff % alignof(Phdr) != 0 || !Inside(H.e_phoff, std::uint64_t(H.e_phnum) * sizeof(Phdr), N))
    Fail("the program headers lie outside the file", offsetof(Ehdr, e_phoff));
  if (H.e_shnum == 0 || H.e_shentsize != sizeof(Shdr)) Fail("no section headers", offsetof(Ehdr, e_shnum));
  if (!Inside(H.e_shoff, std::uint64_t(H.e_shnum) * sizeof(Shdr), N))
    Fail("truncated: the section headers lie beyond the end of the file", offsetof(Ehdr, e_shoff));
  if (H.e_shstrndx >= H.e_shnum) Fail("bad section name table index", offsetof(Ehdr, e_shstrndx));
  FPhOff = H.e_phoff;
  FShOff = H.e_shoff;
  for (unsigned I = 0; I < H.e_phnum; ++I) {
    const Phdr P = Load<Phdr>(FData, H.e_phoff + I * sizeof(Phdr));
    FSegments.push_back({P.p_type, P.p_flags, P.p_offset, P.p_vaddr, P.p_filesz, P.p_memsz, P.p_align});
  }
}

void TElfImage::CheckSegments() {
  const std::uint64_t N = FData.size();
  const Ehdr H = Load<Ehdr>(FData, 0);
  const TSegment* Previous = nullptr;
  int Dynamics = 0;
  for (std::size_t I = 0; I < FSegments.size(); ++I) {
    const TSegment& S = FSegments[I];
    const std::uint64_t At = H.e_phoff + I * sizeof(Phdr);
    const std::string Which = "program header " + std::to_string(I);
    switch (S.Type) {
      case PT_NULL: case PT_LOAD: case PT_DYNAMIC: case PT_INTERP: case PT_NOTE: case PT_PHDR:
      case PT_TLS: case PT_GNU_EH_FRAME: case PT_GNU_STACK: case PT_GNU_RELRO: case PT_GNU_PROPERTY:
        break;
      default:
        Fail(Which + " has the unknown type " + std::to_string(S.Type), At);
    }
    if ((S.Flags & ~std::uint32_t(PF_R | PF_W | PF_X)) != 0) Fail(Which + " has unknown flags", At);
    if (S.Type == PT_NULL || S.Type == PT_GNU_STACK) {
      if (S.Type == PT_GNU_STACK && (S.Flags & PF_X)) Fail("it asks for an executable stack", At);
      continue;
    }
    if (!Inside(S.Offset, S.FileSize, N)) Fail(Which + " lies beyond the end of the file", At);
    if (S.FileSize > S.MemSize) Fail(Which + " is larger in the file than in memory", At);
    if (S.VAddr > MaxImageSpan || S.MemSize > MaxImageSpan) Fail(Which + " has an address out of range", At);
    if (S.Type == PT_DYNAMIC) ++Dynamics;
    if (S.Type != PT_LOAD) continue;
    if (S.Align < PageSize || (S.Align & (S.Align - 1)) != 0)
      Fail(Which + ": load alignment not a page multiple", At);
    if ((S.VAddr - S.Offset) % S.Align != 0) Fail(Which + ": load address and offset disagree", At);
    if (S.MemSize == 0) Fail(Which + ": empty load segment", At);
    if (Previous != nullptr) {
      if (S.VAddr < Previous->VAddr) Fail(Which + ": load segments out of order", At);
      if (S.VAddr < Previous->VAddr + Previous->MemSize) Fail(Which + ": load segments overlap", At);
    } else {
      FImageLow = S.VAddr;
    }
    FImageHigh = S.VAddr + S.MemSize;
    Previous = &S;
  }
  if (Previous == nullptr) Fail("no loadable segment", H.e_phoff);
  if (FImageHigh - FImageLow > MaxImageSpan) Fail("the image spans too much memory", H.e_phoff);
  if (Dynamics != 1) Fail(Dynamics == 0 ? "no dynamic segment" : "more than one dynamic segment", H.e_phoff);
  for (std::size_t I = 0; I < FSegments.size(); ++I) {
    const TSegment& S = FSegments[I];
    const std::uint64_t At = H.e_phoff + I * sizeof(Phdr);
    if (S.Type == PT_DYNAMIC || S.Type == PT_GNU_EH_FRAME || S.Type == PT_GNU_RELRO || S.Type == PT_TLS ||
        S.Type == PT_INTERP) {
      const std::uint64_t Size = S.Type == PT_GNU_RELRO ? S.MemSize : S.FileSize;
      const TSegment* L = LoadSegmentOf(S.VAddr, Size, S.Type != PT_GNU_RELRO);
      if (L == nullptr) Fail("program header " + std::to_string(I) + " lies outside the loaded segments", At);
      if (S.Type != PT_GNU_RELRO && S.VAddr - L->VAddr != S.Offset - L->Offset)
        Fail("program header " + std::to_string(I) + " disagrees with its load segment", At);
    }
    if (S.Type == PT_DYNAMIC && (S.FileSize % sizeof(Dyn) != 0 || S.FileSize == 0))
      Fail("the dynamic segment's size is not a whole number of entries", At);
  }
}

const TElfImage::TSegment* TElfImage::LoadSegmentOf(std::uint64_t VAddr, std::uint64_t Size,
                                                     bool FileBacked) const noexcept {
  for (const TSegment& S : FSegments) {
    if (S.Type != PT_LOAD || VAddr < S.VAddr) continue;
    const std::uint64_t Extent = FileBacked ? S.FileSize : S.MemSize;
    if (Inside(VAddr - S.VAddr, Size, Extent)) return &S;
  }
  return nullptr;
}

std::span<const Byte> TElfImage::At(std::uint64_t VAddr, std::uint64_t Size) const {
  const TSegment* S = LoadSegmentOf(VAddr, Size, true);
  if (S == nullptr) throw EResourceError(FWhere + ": address " + std::to_string(VAddr) + " is not in the file");
  return FData.subspan(S->Offset + (VAddr - S->VAddr), Size);
}

void TElfImage::CheckSections() {
  const std::uint64_t N = FData.size();
  const Ehdr H = Load<Ehdr>(FData, 0);
  std::vector<Shdr> Raw(H.e_shnum);
  std::memcpy(Raw.data(), FData.data() + H.e_shoff, Raw.size() * sizeof(Shdr));
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    const Shdr& S = Raw[I];
    const std::uint64_t At = H.e_shoff + I * sizeof(Shdr);
    if (S.sh_type != SHT_NOBITS && !Inside(S.sh_offset, S.sh_size, N))
      Fail("truncated: section " + std::to_string(I) + " lies beyond the end of the file", At);
    if (S.sh_link >= Raw.size()) Fail("section " + std::to_string(I) + " links a missing section", At);
    FSections.push_back({{}, S.sh_type, S.sh_flags, S.sh_addr, S.sh_offset, S.sh_size, S.sh_entsize, S.sh_link});
  }
  const TSection& Names = FSections[H.e_shstrndx];
  if (Names.Type != SHT_STRTAB) Fail("the section name table is not a string table", H.e_shoff + H.e_shstrndx * sizeof(Shdr));
  for (std::size_t I = 0; I < Raw.size(); ++I) {
    const std::uint64_t At = H.e_shoff + I * sizeof(Shdr);
    if (Raw[I].sh_name >= Names.Size) Fail("a section name lies outside its table", At);
    const char* P = reinterpret_cast<const char*>(FData.data() + Names.Offset + Raw[I].sh_name);
    const void* End = std::memchr(P, 0, Names.Size - Raw[I].sh_name);
    if (End == nullptr) Fail("unterminated section name", At);
    FSections[I].Name.assign(P, static_cast<const char*>(End));
    // What the loader maps must be where the section table says: the
    // resources are read at that place once the module is loaded.
    const TSection& S = FSections[I];
    if ((S.Flags & SHF_ALLOC) && S.Size > 0 && I > 0) {
      const bool File = S.Type != SHT_NOBITS;
      const TSegment* L = LoadSegmentOf(S.Addr, S.Size, File && !(S.Flags & SHF_TLS));
      if ((S.Flags & SHF_TLS) == 0) {
        if (L == nullptr) Fail("section " + S.Name + " lies outside the loaded segments", At);
        if (File && S.Addr - L->VAddr != S.Offset - L->Offset) Fail("section " + S.Name + " disagrees with its segment", At);
      }
    }
  }
}

std::string TElfImage::StringAt(std::uint64_t Offset, const char* What) const {
  if (Offset >= FStrSize) Fail(std::string(What) + " lies outside the dynamic string table", DynamicOffset());
  const std::span<const Byte> T = At(FStrTab, FStrSize);
  const char* P = reinterpret_cast<const char*>(T.data() + Offset);
  const void* End = std::memchr(P, 0, FStrSize - Offset);
  if (End == nullptr) FailAt(std::string("unterminated ") + What, FStrTab + Offset);
  return std::string(P, static_cast<const char*>(End));
}

void TElfImage::CheckDynamic() {
  const TSegment* D = nullptr;
  for (const TSegment& S : FSegments)
    if (S.Type == PT_DYNAMIC) D = &S;
  std::vector<Dyn> Entries;
  bool Terminated = false;
  for (std::uint64_t Off = D->Offset; Off + sizeof(Dyn) <= D->Offset + D->FileSize; Off += sizeof(Dyn)) {
    const Dyn E = Load<Dyn>(FData, Off);
    if (E.d_tag == DT_NULL) {
      Terminated = true;
      break;
    }
    Entries.push_back(E);
  }
  if (!Terminated) Fail("the dynamic section has no terminating entry", D->Offset);
  std::uint64_t Value[64] = {};
  bool Seen[64] = {};
  std::uint64_t RelativeCount = 0;
  std::uint64_t GnuHash = 0, VerSym = 0, VerNeed = 0, VerNeedNum = 0, VerDef = 0, VerDefNum = 0, Flags1 = 0;
  std::vector<std::uint64_t> NeededAt;
  std::optional<std::uint64_t> SoNameAt;
  std::vector<std::uint64_t> PathsAt;
  for (std::size_t I = 0; I < Entries.size(); ++I) {
    const Dyn& E = Entries[I];
    const std::uint64_t At = D->Offset + I * sizeof(Dyn);
    const auto Tag = static_cast<std::int64_t>(E.d_tag);
    const std::uint64_t V = E.d_un.d_val;
    switch (Tag) {
      case DT_NEEDED: NeededAt.push_back(V); continue;
      case DT_SONAME: SoNameAt = V; continue;
      case DT_RPATH: case DT_RUNPATH: PathsAt.push_back(V); continue;
      case DT_GNU_HASH: GnuHash = V; continue;
      case DT_VERSYM: VerSym = V; continue;
      case DT_VERNEED: VerNeed = V; continue;
      case DT_VERNEEDNUM: VerNeedNum = V; continue;
      case DT_VERDEF: VerDef = V; continue;
      case DT_VERDEFNUM: VerDefNum = V; continue;
      case DT_FLAGS_1: Flags1 = V; continue;
      case DT_RELACOUNT: case DT_RELCOUNT: RelativeCount = V; continue;
      case DT_DEBUG: case DT_BIND_NOW: case DT_SYMBOLIC:
      case DT_FLAGS: case DT_GNU_PRELINKED: case DT_CHECKSUM: case DT_GNU_CONFLICTSZ: case DT_GNU_LIBLISTSZ:
        continue;
      case DT_TEXTREL: FTextRel = true; continue;
      case DT_TLSDESC_PLT: case DT_TLSDESC_GOT:
        if (LoadSegmentOf(V, sizeof(Addr), false) == nullptr) Fail("a TLS descriptor entry outside the loaded segments", At);
        continue;
      case DT_PREINIT_ARRAY: case DT_PREINIT_ARRAYSZ:
        Fail("a shared object with pre-initialisation procedures", At);
      case DT_AUXILIARY: case DT_FILTER: case DT_AUDIT: case DT_DEPAUDIT:
        Fail("a filter or audit entry (it would load another library)", At);
      default:
        break;
    }
    if (Tag < 0 || Tag >= 64 || Tag == DT_NULL)
      Fail("unknown dynamic tag " + std::to_string(Tag), At);
    switch (Tag) {
      case DT_PLTRELSZ: case DT_PLTGOT: case DT_HASH: case DT_STRTAB: case DT_SYMTAB: case DT_RELA:
      case DT_RELASZ: case DT_RELAENT: case DT_STRSZ: case DT_SYMENT: case DT_INIT: case DT_FINI:
      case DT_REL: case DT_RELSZ: case DT_RELENT: case DT_PLTREL: case DT_JMPREL: case DT_INIT_ARRAY:
      case DT_FINI_ARRAY: case DT_INIT_ARRAYSZ: case DT_FINI_ARRAYSZ: case DT_RELRSZ: case DT_RELR:
      case DT_RELRENT:
        break;
      default:
        Fail("unknown dynamic tag " + std::to_string(Tag), At);
    }
    if (Seen[Tag]) Fail("dynamic tag " + std::to_string(Tag) + " given twice", At);
    Seen[Tag] = true;
    Value[Tag] = V;
  }
  (void)Flags1;
  const std::uint64_t DynAt = D->Offset;
  if (!Seen[DT_STRTAB] || !Seen[DT_STRSZ]) Fail("no dynamic string table", DynAt);
  if (!Seen[DT_SYMTAB]) Fail("no dynamic symbol table", DynAt);
  if (Seen[DT_SYMENT] && Value[DT_SYMENT] != sizeof(Sym)) Fail("bad symbol entry size", DynAt);
  if (!Seen[DT_HASH] && GnuHash == 0) Fail("no symbol hash table", DynAt);
  if (LoadSegmentOf(Value[DT_STRTAB], Value[DT_STRSZ], true) == nullptr || Value[DT_STRSZ] == 0)
    Fail("the dynamic string table lies outside the loaded segments", DynAt);
  FStrTab = Value[DT_STRTAB];
  FStrSize = Value[DT_STRSZ];
  if (At(FStrTab, FStrSize).back() != 0) Fail("the dynamic string table is not terminated", DynAt);
  for (std::uint64_t S : NeededAt) FNeeded.push_back(StringAt(S, "a NEEDED name"));
  for (const std::string& Need : FNeeded)
    if (Need.empty()) Fail("an empty NEEDED name", DynAt);
  if (SoNameAt) FSoName = StringAt(*SoNameAt, "the SONAME");
  for (std::uint64_t S : PathsAt) FRunPath.push_back(StringAt(S, "the library search path"));

  // Symbols: their number comes from the hash tables.
  std::uint64_t Count = DynamicSymbolCount(Seen[DT_HASH] ? Value[DT_HASH] : 0, GnuHash, Value[DT_SYMTAB]);
  // Symbols past the last hashed one (a relocation may name them): the section table says how many.
  if (const TSection* DynSym = FindSection(".dynsym");
      DynSym != nullptr && DynSym->Addr == Value[DT_SYMTAB] && DynSym->Size / sizeof(Sym) > Count)
    Count = DynSym->Size / sizeof(Sym);
  if (LoadSegmentOf(Value[DT_SYMTAB], Count * sizeof(Sym), true) == nullptr)
    Fail("the dynamic symbol table lies outside the loaded segments", DynAt);
  const std::span<const Byte> SymBytes = At(Value[DT_SYMTAB], Count * sizeof(Sym));
  for (std::uint64_t I = 0; I < Count; ++I) {
    const Sym S = Load<Sym>(SymBytes, I * sizeof(Sym));
    TSymbol T{StringAt(S.st_name, "a symbol name"), S.st_value, S.st_info, S.st_other, S.st_shndx};
    const unsigned Type = S.st_info & 0xF;
    if (I > 0 && S.st_shndx != SHN_UNDEF && S.st_shndx != SHN_ABS && Type != STT_TLS &&
        LoadSegmentOf(S.st_value, 0, false) == nullptr && S.st_value != FImageHigh)
      FailAt("symbol " + T.Name + " lies outside the loaded segments", Value[DT_SYMTAB] + I * sizeof(Sym));
    FSymbols.push_back(std::move(T));
  }
  CheckVersions(VerSym, VerNeed, VerNeedNum, VerDef, VerDefNum);

  // Relocations.
  if (Seen[DT_RELA] || Seen[DT_RELASZ]) {
    if (!Seen[DT_RELA] || !Seen[DT_RELASZ]) Fail("an incomplete relocation table", DynAt);
    if (Seen[DT_RELAENT] && Value[DT_RELAENT] != sizeof(Rela)) Fail("bad relocation entry size", DynAt);
    ReadRelocations(Value[DT_RELA], Value[DT_RELASZ], sizeof(Rela), true, RelativeCount);
    RelativeCount = 0;
  }
  if (Seen[DT_REL] || Seen[DT_RELSZ]) {
    if (!Seen[DT_REL] || !Seen[DT_RELSZ]) Fail("an incomplete relocation table", DynAt);
    if (Seen[DT_RELENT] && Value[DT_RELENT] != sizeof(Rel)) Fail("bad relocation entry size", DynAt);
    ReadRelocations(Value[DT_REL], Value[DT_RELSZ], sizeof(Rel), false, RelativeCount);
    RelativeCount = 0;
  }
  if (Seen[DT_JMPREL] || Seen[DT_PLTRELSZ]) {
    if (!Seen[DT_JMPREL] || !Seen[DT_PLTRELSZ] || !Seen[DT_PLTREL]) Fail("an incomplete PLT relocation table", DynAt);
    if (Value[DT_PLTREL] != DT_RELA && Value[DT_PLTREL] != DT_REL) Fail("bad PLT relocation kind", DynAt);
    const bool IsRela = Value[DT_PLTREL] == DT_RELA;
    ReadRelocations(Value[DT_JMPREL], Value[DT_PLTRELSZ], IsRela ? sizeof(Rela) : sizeof(Rel), IsRela, 0);
  }
  if (Seen[DT_RELR] || Seen[DT_RELRSZ]) {
    if (!Seen[DT_RELR] || !Seen[DT_RELRSZ] || (Seen[DT_RELRENT] && Value[DT_RELRENT] != sizeof(Addr)))
      Fail("a broken packed relocation table", DynAt);
    ReadPackedRelocations(Value[DT_RELR], Value[DT_RELRSZ]);
  }
  if (RelativeCount != 0) Fail("a count of relative relocations without their table", DynAt);
  if (Seen[DT_PLTGOT] && LoadSegmentOf(Value[DT_PLTGOT], sizeof(Addr), true) == nullptr)
    Fail("the PLT's global offset table lies outside the loaded segments", DynAt);
  std::sort(FRelocations.begin(), FRelocations.end(),
            [](const TRelocation& A, const TRelocation& B) { return A.Offset < B.Offset; });
  CheckProcedures(Seen[DT_INIT] ? Value[DT_INIT] : 0, Seen[DT_FINI] ? Value[DT_FINI] : 0,
                  Seen[DT_INIT_ARRAY] ? Value[DT_INIT_ARRAY] : 0, Value[DT_INIT_ARRAYSZ],
                  Seen[DT_FINI_ARRAY] ? Value[DT_FINI_ARRAY] : 0, Value[DT_FINI_ARRAYSZ]);
  if (Seen[DT_INIT_ARRAY] != Seen[DT_INIT_ARRAYSZ] || Seen[DT_FINI_ARRAY] != Seen[DT_FINI_ARRAYSZ])
    Fail("an init or fini array without its size", DynAt);
}

std::uint64_t TElfImage::DynamicSymbolCount(std::uint64_t Hash, std::uint64_t GnuHash, std::uint64_t SymTab) const {
  // Bounded by what the symbol table's segment can hold.
  const TSegment* SymSeg = LoadSegmentOf(SymTab, sizeof(Sym), true);
  if (SymSeg == nullptr) FailAt("the dynamic symbol table lies outside the loaded segments", SymTab);
  const std::uint64_t MaxSyms = (SymSeg->VAddr + SymSeg->FileSize - SymTab) / sizeof(Sym);
  std::uint64_t Count = 0;
  if (Hash != 0) {
    const std::span<const Byte> H = At(Hash, 8);
    const std::uint32_t NBucket = Load<std::uint32_t>(H, 0), NChain = Load<std::uint32_t>(H, 4);
    if (NChain > MaxSyms) FailAt("the hash table counts more symbols than the table holds", Hash);
    if (LoadSegmentOf(Hash, 8 + 4 * (std::uint64_t(NBucket) + NChain), true) == nullptr || NBucket == 0)
      FailAt("the hash table lies outside the loaded segments", Hash);
    const std::span<const Byte> T = At(Hash + 8, 4 * (std::uint64_t(NBucket) + NChain));
    for (std::uint64_t I = 0; I < std::uint64_t(NBucket) + NChain; ++I)
      if (Load<std::uint32_t>(T, 4 * I) >= std::max<std::uint32_t>(NChain, 1))
        FailAt("a hash chain leads outside the symbol table", Hash + 8 + 4 * I);
    Count = NChain;
  }
  if (GnuHash != 0) {
    const std::span<const Byte> H = At(GnuHash, 16);
    const std::uint32_t NBuckets = Load<std::uint32_t>(H, 0), SymOffset = Load<std::uint32_t>(H, 4),
                        BloomSize = Load<std::uint32_t>(H, 8), BloomShift = Load<std::uint32_t>(H, 12);
    if (NBuckets == 0 || BloomSize == 0 || (BloomSize & (BloomSize - 1)) != 0 || BloomShift >= 8 * sizeof(Addr) ||
        SymOffset > MaxSyms)
      FailAt("a broken GNU hash table header", GnuHash);
    const std::uint64_t BucketsAt = GnuHash + 16 + std::uint64_t(BloomSize) * sizeof(Addr);
    const TSegment* Seg = LoadSegmentOf(BucketsAt, 4 * std::uint64_t(NBuckets), true);
    if (Seg == nullptr) FailAt("the GNU hash table lies outside the loaded segments", GnuHash);
    const std::span<const Byte> Buckets = At(BucketsAt, 4 * std::uint64_t(NBuckets));
    const std::uint64_t ChainsAt = BucketsAt + 4 * std::uint64_t(NBuckets);
    const std::uint64_t ChainRoom = (Seg->VAddr + Seg->FileSize - std::min(ChainsAt, Seg->VAddr + Seg->FileSize)) / 4;
    std::uint64_t Max = SymOffset;
    for (std::uint32_t B = 0; B < NBuckets; ++B) {
      const std::uint32_t First = Load<std::uint32_t>(Buckets, 4 * B);
      if (First == 0) continue;
      if (First < SymOffset || First >= MaxSyms) FailAt("a GNU hash bucket leads outside the symbol table", BucketsAt + 4 * B);
      for (std::uint64_t S = First;; ++S) {
        if (S >= MaxSyms || S - SymOffset >= ChainRoom) FailAt("a GNU hash chain runs past the symbol table", ChainsAt);
        const std::uint32_t V = Load<std::uint32_t>(At(ChainsAt + 4 * (S - SymOffset), 4), 0);
        if (V & 1) {
          Max = std::max(Max, S + 1);
          break;
        }
      }
    }
    if (Hash != 0 && Max > Count) FailAt("the two hash tables disagree on the symbol count", GnuHash);
    if (Hash == 0) Count = Max;
  }
  if (Count == 0) Count = 1;
  return Count;
}

void TElfImage::CheckVersions(std::uint64_t VerSym, std::uint64_t VerNeed, std::uint64_t VerNeedNum,
                              std::uint64_t VerDef, std::uint64_t VerDefNum) const {
  // The loader follows the next offsets until one is zero, whatever the
  // counts say, and indexes its version table with each symbol's version
  // without a bound: both chains and every index must stay in range.
  constexpr std::uint64_t MaxSteps = 4096;
  std::uint64_t HighestIndex = 0;
  auto Walk = [&](std::uint64_t First, std::uint64_t Num, bool Need) {
    if (First == 0) return;
    if (Num == 0) FailAt("a symbol version table without its count", First);
    std::uint64_t Entry = First;
    for (std::uint64_t Steps = 0;; ++Steps) {
      if (Steps == MaxSteps) FailAt("a symbol version chain that does not end", Entry);
      // Verneed: vn_version, vn_cnt, vn_file, vn_aux, vn_next; Verdef: vd_version, vd_flags,
      // vd_ndx, vd_cnt, vd_hash, vd_aux, vd_next. 32-bit offsets in both classes.
      const std::uint64_t Size = Need ? sizeof(Elf64_Verneed) : sizeof(Elf64_Verdef);
      if (LoadSegmentOf(Entry, Size, true) == nullptr) FailAt("a symbol version entry lies outside the file", Entry);
      const std::span<const Byte> E = At(Entry, Size);
      if (Load<std::uint16_t>(E, 0) != 1) FailAt("an unknown symbol version format", Entry);
      if (Need)
        StringAt(Load<std::uint32_t>(E, 4), "a version's file name");
      else
        HighestIndex = std::max<std::uint64_t>(HighestIndex, Load<std::uint16_t>(E, 4) & 0x7FFF);
      const std::uint32_t AuxOff = Load<std::uint32_t>(E, Need ? 8 : 12);
      const std::uint32_t Next = Load<std::uint32_t>(E, Need ? 12 : 16);
      const std::uint16_t AuxCount = Load<std::uint16_t>(E, Need ? 2 : 6);
      std::uint64_t Aux = Entry + AuxOff;
      for (std::uint64_t A = 0; AuxCount > 0; ++A) {
        if (A == MaxSteps) FailAt("a symbol version chain that does not end", Aux);
        // Vernaux: vna_hash, vna_flags, vna_other, vna_name, vna_next; Verdaux: vda_name, vda_next.
        const std::uint64_t ASize = Need ? sizeof(Elf64_Vernaux) : sizeof(Elf64_Verdaux);
        if (LoadSegmentOf(Aux, ASize, true) == nullptr) FailAt("a symbol version entry lies outside the file", Aux);
        const std::span<const Byte> X = At(Aux, ASize);
        StringAt(Load<std::uint32_t>(X, Need ? 8 : 0), "a version name");
        if (Need) HighestIndex = std::max<std::uint64_t>(HighestIndex, Load<std::uint16_t>(X, 6) & 0x7FFF);
        const std::uint32_t ANext = Load<std::uint32_t>(X, Need ? 12 : 4);
        if (ANext == 0) break;
        Aux += ANext;
      }
      if (Next == 0) break;
      Entry += Next;
    }
  };
  Walk(VerNeed, VerNeedNum, true);
  Walk(VerDef, VerDefNum, false);
  if (VerSym == 0) return;
  if (LoadSegmentOf(VerSym, 2 * FSymbols.size(), true) == nullptr)
    FailAt("the symbol version table lies outside the loaded segments", VerSym);
  if (HighestIndex < 1) FailAt("symbol versions without a version definition or need", VerSym);
  const std::span<const Byte> V = At(VerSym, 2 * FSymbols.size());
  for (std::size_t I = 0; I < FSymbols.size(); ++I)
    if ((Load<std::uint16_t>(V, 2 * I) & 0x7FFF) > HighestIndex)
      FailAt("symbol " + FSymbols[I].Name + " has an unknown version index", VerSym + 2 * I);
}

void TElfImage::ReadRelocations(std::uint64_t Table, std::uint64_t Size, std::uint64_t Ent, bool IsRela,
                                std::uint64_t RelativeCount) {
  if (Size % Ent != 0 || LoadSegmentOf(Table, Size, true) == nullptr)
    FailAt("a relocation table lies outside the loaded segments", Table);
  // The loader applies the first RelativeCount entries as relative ones without looking at their type.
  if (RelativeCount > Size / Ent) FailAt("more relative relocations counted than the table holds", Table);
  const std::span<const Byte> B = At(Table, Size);
  for (std::uint64_t Off = 0; Off < Size; Off += Ent) {
    std::uint64_t ROffset, Info;
    std::int64_t Addend = 0;
    if (IsRela) {
      const Rela R = Load<Rela>(B, Off);
      ROffset = R.r_offset;
      Info = R.r_info;
      Addend = R.r_addend;
    } else {
      const Rel R = Load<Rel>(B, Off);
      ROffset = R.r_offset;
      Info = R.r_info;
    }
    const std::uint64_t At = Table + Off;
    const std::uint32_t Type = RelType(Info), SymIndex = RelSym(Info);
    if (!KnownRelocation(Type)) FailAt("unknown relocation type " + std::to_string(Type), At);
    if (Off / Ent < RelativeCount && !IsRelative(Type)) FailAt("a counted relative relocation is not relative", At);
    if (SymIndex >= FSymbols.size()) FailAt("a relocation names a symbol beyond the symbol table", At);
    const TSegment* S = LoadSegmentOf(ROffset, sizeof(Addr), false);
    if (S == nullptr) FailAt("a relocation patches memory outside the loaded segments", At);
    if (!(S->Flags & PF_W) && !FTextRel) FailAt("a relocation patches a read-only segment", At);
    if (IsRelative(Type) && IsRela &&
        (static_cast<std::uint64_t>(Addend) < FImageLow || static_cast<std::uint64_t>(Addend) > FImageHigh))
      FailAt("a relative relocation points outside the image", At);
    FRelocations.push_back({ROffset, Type, SymIndex, Addend});
  }
}

void TElfImage::ReadPackedRelocations(std::uint64_t Table, std::uint64_t Size) {
  // Each even word is an address to relocate, each odd word a bitmap of the
  // following words (bit 0 marks it as a bitmap).
  if (Size % sizeof(Addr) != 0 || LoadSegmentOf(Table, Size, true) == nullptr)
    FailAt("a packed relocation table lies outside the loaded segments", Table);
  const std::span<const Byte> B = At(Table, Size);
  std::uint64_t Where = 0;
  bool HaveWhere = false;
  auto Add = [&](std::uint64_t A, std::uint64_t At) {
    const TSegment* S = LoadSegmentOf(A, sizeof(Addr), true);
    if (S == nullptr || !(S->Flags & PF_W)) FailAt("a packed relocation patches memory outside the writable segments", At);
    const std::uint64_t V = Load<Addr>(this->At(A, sizeof(Addr)), 0);
    if (V < FImageLow || V > FImageHigh) FailAt("a relative relocation points outside the image", At);
#if defined(__x86_64__)
    FRelocations.push_back({A, R_X86_64_RELATIVE, 0, static_cast<std::int64_t>(V)});
#elif defined(__aarch64__)
    FRelocations.push_back({A, R_AARCH64_RELATIVE, 0, static_cast<std::int64_t>(V)});
#else
    FRelocations.push_back({A, R_386_RELATIVE, 0, static_cast<std::int64_t>(V)});
#endif
  };
  for (std::uint64_t Off = 0; Off < Size; Off += sizeof(Addr)) {
    const std::uint64_t E = Load<Addr>(B, Off);
    if ((E & 1) == 0) {
      Add(E, Table + Off);
      Where = E + sizeof(Addr);
      HaveWhere = true;
      continue;
    }
    if (!HaveWhere) FailAt("a packed relocation bitmap without an address", Table + Off);
    for (unsigned Bit = 1; Bit < 8 * sizeof(Addr); ++Bit)
      if ((E >> Bit) & 1) Add(Where + (Bit - 1) * sizeof(Addr), Table + Off);
    Where += (8 * sizeof(Addr) - 1) * sizeof(Addr);
  }
}

const TElfImage::TRelocation* TElfImage::RelocationAt(std::uint64_t VAddr) const noexcept {
  auto It = std::lower_bound(FRelocations.begin(), FRelocations.end(), VAddr,
                             [](const TRelocation& R, std::uint64_t A) { return R.Offset < A; });
  return It != FRelocations.end() && It->Offset == VAddr ? &*It : nullptr;
}

void TElfImage::CheckProcedures(std::uint64_t Init, std::uint64_t Fini, std::uint64_t InitArray,
                                std::uint64_t InitArraySize, std::uint64_t FiniArray,
                                std::uint64_t FiniArraySize) const {
  auto Executable = [&](std::uint64_t A) {
    const TSegment* S = LoadSegmentOf(A, 1, true);
    return S != nullptr && (S->Flags & PF_X);
  };
  if (Init != 0 && !Executable(Init)) FailAt("the init procedure is not in executable code", Init);
  if (Fini != 0 && !Executable(Fini)) FailAt("the fini procedure is not in executable code", Fini);
  auto Array = [&](std::uint64_t A, std::uint64_t Size, const char* What) {
    if (A == 0) return;
    if (Size % sizeof(Addr) != 0 || LoadSegmentOf(A, Size, true) == nullptr)
      FailAt(std::string("the ") + What + " array lies outside the loaded segments", A);
    for (std::uint64_t I = 0; I < Size; I += sizeof(Addr)) {
      // Each entry is what the loader calls: it must be relocated to code of this module.
      const TRelocation* R = RelocationAt(A + I);
      std::uint64_t Target = Load<Addr>(At(A + I, sizeof(Addr)), 0);
      if (R != nullptr && IsRelative(R->Type))
        Target = static_cast<std::uint64_t>(R->Addend) + (R->Addend == 0 ? Target : 0);
      else if (R != nullptr && IsSymbolWord(R->Type) && FSymbols[R->Symbol].Shndx != SHN_UNDEF)
        Target = FSymbols[R->Symbol].Value + static_cast<std::uint64_t>(R->Addend);
      else
        FailAt(std::string("an entry of the ") + What + " array is not relocated to this module", A + I);
      if (!Executable(Target)) FailAt(std::string("an entry of the ") + What + " array is not in executable code", A + I);
    }
  };
  Array(InitArray, InitArraySize, "init");
  Array(FiniArray, FiniArraySize, "fini");
}

// ---------------------------------------------------------------------------
// The digest.

namespace {

// Kept inverted, so that no library holding this reader carries the magic.
constexpr Byte InvertedMagic[8] = {Byte(~'V'), Byte(~'N'), Byte(~'D'), Byte(~'I'), Byte(~'G'), Byte(~'S'), Byte(~'T'), Byte(~'1')};
constexpr char Algorithm[8] = {'S', 'H', 'A', '-', '2', '5', '6', 0};

bool IsMagic(const Byte* P) {
  for (int I = 0; I < 8; ++I)
    if (Byte(~P[I]) != InvertedMagic[I]) return false;
  return true;
}

struct TRange {
  std::uint64_t Offset, Size;
};

// SHA-256 of Data with the bytes of each range (in order, disjoint) taken as zero.
std::array<Byte, DigestSize> Sha256(std::span<const Byte> Data, std::vector<TRange> Zeroed) {
  std::array<Byte, DigestSize> Out{};
  static const std::array<Byte, 128> Zero{};
  struct TCtx {
    EVP_MD_CTX* C = EVP_MD_CTX_new();
    ~TCtx() { EVP_MD_CTX_free(C); }
  } Ctx;
  std::sort(Zeroed.begin(), Zeroed.end(), [](const TRange& A, const TRange& B) { return A.Offset < B.Offset; });
  unsigned Len = 0;
  bool Ok = Ctx.C != nullptr && EVP_DigestInit_ex(Ctx.C, EVP_sha256(), nullptr) == 1;
  std::uint64_t At = 0;
  for (const TRange& R : Zeroed) {
    Ok = Ok && EVP_DigestUpdate(Ctx.C, Data.data() + At, R.Offset - At) == 1;
    for (std::uint64_t Left = R.Size; Left > 0;) {
      const std::uint64_t N = std::min<std::uint64_t>(Left, Zero.size());
      Ok = Ok && EVP_DigestUpdate(Ctx.C, Zero.data(), N) == 1;
      Left -= N;
    }
    At = R.Offset + R.Size;
  }
  Ok = Ok && EVP_DigestUpdate(Ctx.C, Data.data() + At, Data.size() - At) == 1 &&
       EVP_DigestFinal_ex(Ctx.C, Out.data(), &Len) == 1 && Len == DigestSize;
  if (!Ok) throw EResourceError("SHA-256 is not available");
  return Out;
}

std::string Hex(std::span<const Byte> B) {
  static const char* Digits = "0123456789abcdef";
  std::string S;
  for (Byte X : B) {
    S += Digits[X >> 4];
    S += Digits[X & 15];
  }
  return S;
}

// The offset of the digest bytes in the file, or none for a file without a record.
std::optional<std::uint64_t> DigestField(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where) {
  const TElfImage::TSection* S = Image.FindSection(DigestSectionName);
  if (S == nullptr) {
    // A damaged section table must not turn a package into one "built elsewhere".
    // The record is never loaded, so only bytes outside every loaded segment
    // can hold it: code and data of any library may carry the magic's bytes
    // (an immediate operand that builds it, for one).
    auto Loaded = [&Image](std::uint64_t Offset) {
      for (const TElfImage::TSegment& G : Image.Segments())
        if (Offset + DigestRecordSize > G.Offset && Offset < G.Offset + G.FileSize) return true;
      return false;
    };
    for (std::size_t I = 0; I + DigestRecordSize <= Data.size(); ++I)
      if (Data[I] == Byte(~InvertedMagic[0]) && IsMagic(Data.data() + I) &&
          std::memcmp(Data.data() + I + 8, Algorithm, sizeof Algorithm) == 0 && !Loaded(I))
        throw EResourceError(Where + ": a digest record outside a section " + DigestSectionName +
                             " (a damaged section table), at byte " + std::to_string(I));
    return std::nullopt;
  }
  if (S->Type != SHT_PROGBITS || S->Size != DigestRecordSize || (S->Flags & SHF_ALLOC))
    throw EResourceError(Where + ": a broken digest section, at byte " + std::to_string(S->Offset));
  const Byte* R = Data.data() + S->Offset;
  if (!IsMagic(R) || std::memcmp(R + 8, Algorithm, sizeof Algorithm) != 0)
    throw EResourceError(Where + ": a broken digest record, at byte " + std::to_string(S->Offset));
  return S->Offset + 16;
}

}  // namespace

std::array<Byte, DigestRecordSize> EmptyDigestRecord() {
  std::array<Byte, DigestRecordSize> R{};
  for (int I = 0; I < 8; ++I) R[I] = Byte(~InvertedMagic[I]);
  std::memcpy(R.data() + 8, Algorithm, sizeof Algorithm);
  return R;
}

namespace {

// Kept inverted for the same reason as the digest's magic.
constexpr Byte InvertedSignatureMagic[8] = {Byte(~'V'), Byte(~'N'), Byte(~'S'), Byte(~'I'),
                                            Byte(~'G'), Byte(~'N'), Byte(~'T'), Byte(~'1')};
constexpr char SignatureAlgorithm[8] = {'E', 'd', '2', '5', '5', '1', '9', 0};

// The offset of the signature record in the file, or none for a file without one.
std::optional<std::uint64_t> SignatureField(const TElfImage& Image, std::span<const Byte> Data,
                                            const std::string& Where) {
  const TElfImage::TSection* S = Image.FindSection(SignatureSectionName);
  if (S == nullptr) return std::nullopt;
  if (S->Type != SHT_PROGBITS || S->Size != SignatureRecordSize || (S->Flags & SHF_ALLOC))
    throw EResourceError(Where + ": a broken signature section, at byte " + std::to_string(S->Offset));
  if (const TElfImage::TSection* D = Image.FindSection(DigestSectionName);
      D != nullptr && S->Offset < D->Offset + D->Size && D->Offset < S->Offset + S->Size)
    throw EResourceError(Where + ": the signature record overlaps the digest record, at byte " + std::to_string(S->Offset));
  const Byte* R = Data.data() + S->Offset;
  for (int I = 0; I < 8; ++I)
    if (Byte(~R[I]) != InvertedSignatureMagic[I])
      throw EResourceError(Where + ": a broken signature record, at byte " + std::to_string(S->Offset));
  if (std::memcmp(R + 8, SignatureAlgorithm, sizeof SignatureAlgorithm) != 0)
    throw EResourceError(Where + ": a signature record of an unknown algorithm, at byte " + std::to_string(S->Offset + 8));
  return S->Offset;
}

// What the digest leaves out: its own bytes, and the signature's key and signature.
std::vector<TRange> DigestHoles(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where,
                                std::uint64_t Field) {
  std::vector<TRange> R{{Field, DigestSize}};
  if (const std::optional<std::uint64_t> Sig = SignatureField(Image, Data, Where))
    R.push_back({*Sig + 16, PublicKeySize + SignatureSize});
  return R;
}

// Writes the ranges of Data into the file at Path, in place.
void WriteRanges(const std::string& Path, std::span<const Byte> Data, const std::vector<TRange>& Ranges,
                 const char* What) {
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  if (Fd < 0) throw EResourceError(Path + ": cannot open the file for writing (" + std::strerror(errno) + ")");
  bool Ok = true;
  int Err = 0;
  for (const TRange& R : Ranges) {
    const ssize_t N = ::pwrite(Fd, Data.data() + R.Offset, R.Size, static_cast<off_t>(R.Offset));
    if (N != static_cast<ssize_t>(R.Size)) {
      Err = N < 0 ? errno : EIO;
      Ok = false;
      break;
    }
  }
  if (::close(Fd) != 0 && Ok) {
    Err = errno;
    Ok = false;
  }
  if (!Ok) throw EResourceError(Path + ": cannot write the " + What + " (" + std::strerror(Err) + ")");
}

struct TPkeyFree {
  void operator()(EVP_PKEY* K) const { EVP_PKEY_free(K); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
struct TMdCtx {
  EVP_MD_CTX* C = EVP_MD_CTX_new();
  ~TMdCtx() { EVP_MD_CTX_free(C); }
};

// A PEM key of Bytes: the private one when Private, else a public one (or the public half of a private one).
TPkey ReadPemKey(std::span<const Byte> Pem, const std::string& Where, bool Private) {
  struct TBio {
    BIO* B;
    ~TBio() { BIO_free(B); }
  } Bio{BIO_new_mem_buf(Pem.data(), static_cast<int>(std::min<std::size_t>(Pem.size(), INT_MAX)))};
  if (Bio.B == nullptr) throw EResourceError(Where + ": cannot read the key");
  EVP_PKEY* K = Private ? PEM_read_bio_PrivateKey(Bio.B, nullptr, nullptr, nullptr) : nullptr;
  if (!Private) {
    K = PEM_read_bio_PUBKEY(Bio.B, nullptr, nullptr, nullptr);
    if (K == nullptr && BIO_reset(Bio.B) == 1) K = PEM_read_bio_PrivateKey(Bio.B, nullptr, nullptr, nullptr);
  }
  ERR_clear_error();
  if (K == nullptr)
    throw EResourceError(Where + (Private ? ": not a PEM private key (make one with: openssl genpkey -algorithm ed25519)"
                                          : ": not a PEM public key"));
  TPkey Key(K);
  if (EVP_PKEY_id(K) != EVP_PKEY_ED25519) throw EResourceError(Where + ": not an Ed25519 key");
  return Key;
}

TPublicKey RawPublicKey(EVP_PKEY* K, const std::string& Where) {
  TPublicKey R{};
  std::size_t Len = R.size();
  if (EVP_PKEY_get_raw_public_key(K, R.data(), &Len) != 1 || Len != R.size())
    throw EResourceError(Where + ": cannot take the key's public half");
  return R;
}

}  // namespace

std::array<Byte, SignatureRecordSize> EmptySignatureRecord() {
  std::array<Byte, SignatureRecordSize> R{};
  for (int I = 0; I < 8; ++I) R[I] = Byte(~InvertedSignatureMagic[I]);
  std::memcpy(R.data() + 8, SignatureAlgorithm, sizeof SignatureAlgorithm);
  return R;
}

std::string KeyFingerprint(const TPublicKey& Key) {
  return "SHA256:" + Hex(Sha256(Key, {}));
}

TPublicKey ParsePublicKey(std::span<const Byte> Pem, const std::string& Where) {
  const TPkey K = ReadPemKey(Pem, Where, false);
  return RawPublicKey(K.get(), Where);
}

TDigestCheck CheckDigest(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where) {
  const std::optional<std::uint64_t> Field = DigestField(Image, Data, Where);
  if (!Field) return {};
  const std::span<const Byte> Stored = Data.subspan(*Field, DigestSize);
  if (std::all_of(Stored.begin(), Stored.end(), [](Byte B) { return B == 0; })) return {TDigestState::Unstamped, {}};
  const std::array<Byte, DigestSize> Actual = Sha256(Data, DigestHoles(Image, Data, Where, *Field));
  if (!std::equal(Actual.begin(), Actual.end(), Stored.begin()))
    throw EResourceError(Where + ": the digest does not match the file (its bytes were changed after the build)");
  return {TDigestState::Verified, Hex(Actual)};
}

TSignatureCheck CheckSignature(const TElfImage& Image, std::span<const Byte> Data, const std::string& Where) {
  const std::optional<std::uint64_t> Field = SignatureField(Image, Data, Where);
  if (!Field) return {};
  const std::span<const Byte> Key = Data.subspan(*Field + 16, PublicKeySize);
  const std::span<const Byte> Sig = Data.subspan(*Field + 16 + PublicKeySize, SignatureSize);
  auto Zero = [](std::span<const Byte> B) { return std::all_of(B.begin(), B.end(), [](Byte X) { return X == 0; }); };
  if (Zero(Key) && Zero(Sig)) return {TSignatureState::Unsigned, {}, {}};
  if (Zero(Key) || Zero(Sig))
    throw EResourceError(Where + ": a broken signature record (a key without a signature, or the reverse), at byte " +
                         std::to_string(*Field));
  TSignatureCheck R{TSignatureState::Valid, {}, {}};
  std::copy(Key.begin(), Key.end(), R.PublicKey.begin());
  const TPkey K(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Key.data(), Key.size()));
  if (!K) {
    ERR_clear_error();
    throw EResourceError(Where + ": the signature names no valid Ed25519 key, at byte " + std::to_string(*Field + 16));
  }
  std::vector<Byte> Signed(Data.begin(), Data.end());
  std::fill_n(Signed.begin() + static_cast<std::ptrdiff_t>(*Field + 16 + PublicKeySize), SignatureSize, Byte(0));
  TMdCtx Ctx;
  const bool Ok = Ctx.C != nullptr && EVP_DigestVerifyInit(Ctx.C, nullptr, nullptr, nullptr, K.get()) == 1 &&
                  EVP_DigestVerify(Ctx.C, Sig.data(), Sig.size(), Signed.data(), Signed.size()) == 1;
  ERR_clear_error();
  R.Fingerprint = KeyFingerprint(R.PublicKey);
  if (!Ok)
    throw EResourceError(Where + ": the signature does not match the file (its bytes were changed after it was signed by " +
                         R.Fingerprint + ")");
  return R;
}

std::string StampDigest(const std::string& Path) {
  const std::vector<Byte> Data = ReadFileBytes(Path, ModuleFileLimit);
  const TElfImage Image(Data, Path);
  const std::optional<std::uint64_t> Field = DigestField(Image, Data, Path);
  if (!Field) throw EResourceError(Path + ": has no section " + DigestSectionName + " to hold the digest");
  std::vector<Byte> Out = Data;
  const std::array<Byte, DigestSize> D = Sha256(Data, DigestHoles(Image, Data, Path, *Field));
  std::copy(D.begin(), D.end(), Out.begin() + static_cast<std::ptrdiff_t>(*Field));
  WriteRanges(Path, Out, {{*Field, DigestSize}}, "digest");
  return Hex(D);
}

std::string SignPackageFile(const std::string& Path, const std::string& KeyFile) {
  const TPkey Key = ReadPemKey(ReadFileBytes(KeyFile, TextFileLimit), KeyFile, true);
  const TPublicKey Public = RawPublicKey(Key.get(), KeyFile);
  std::vector<Byte> Data = ReadFileBytes(Path, ModuleFileLimit);
  const TElfImage Image(Data, Path);
  const std::optional<std::uint64_t> Field = DigestField(Image, Data, Path);
  if (!Field) throw EResourceError(Path + ": has no section " + DigestSectionName + " to hold the digest");
  const std::optional<std::uint64_t> Sig = SignatureField(Image, Data, Path);
  if (!Sig)
    throw EResourceError(Path + ": has no section " + SignatureSectionName +
                         " to hold a signature (built by older tools: build it again)");
  const auto At = [&](std::uint64_t Offset) { return Data.begin() + static_cast<std::ptrdiff_t>(Offset); };
  std::copy(Public.begin(), Public.end(), At(*Sig + 16));
  std::fill_n(At(*Sig + 16 + PublicKeySize), SignatureSize, Byte(0));
  const std::array<Byte, DigestSize> D = Sha256(Data, DigestHoles(Image, Data, Path, *Field));
  std::copy(D.begin(), D.end(), At(*Field));
  std::array<Byte, SignatureSize> S{};
  std::size_t Len = S.size();
  TMdCtx Ctx;
  if (Ctx.C == nullptr || EVP_DigestSignInit(Ctx.C, nullptr, nullptr, nullptr, Key.get()) != 1 ||
      EVP_DigestSign(Ctx.C, S.data(), &Len, Data.data(), Data.size()) != 1 || Len != S.size()) {
    ERR_clear_error();
    throw EResourceError(Path + ": cannot sign the file with " + KeyFile);
  }
  std::copy(S.begin(), S.end(), At(*Sig + 16 + PublicKeySize));
  WriteRanges(Path, Data, {{*Field, DigestSize}, {*Sig + 16, PublicKeySize + SignatureSize}}, "signature");
  return KeyFingerprint(Public);
}

const TElfImage::TSection* TElfImage::FindSection(std::string_view Name) const noexcept {
  for (const TSection& S : FSections)
    if (S.Name == Name) return &S;
  return nullptr;
}

// ---------------------------------------------------------------------------

namespace {

TFileIdentity IdentityOf(const struct stat& St) {
  return {static_cast<std::uint64_t>(St.st_dev), static_cast<std::uint64_t>(St.st_ino),
          static_cast<std::uint64_t>(St.st_size),
          static_cast<std::int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec,
          static_cast<std::uint32_t>(St.st_mode & 07777), static_cast<std::uint32_t>(St.st_uid)};
}

const char* KindOf(mode_t M) {
  if (S_ISDIR(M)) return "is a directory";
  if (S_ISCHR(M) || S_ISBLK(M)) return "is a device";
  if (S_ISFIFO(M)) return "is a FIFO";
  if (S_ISSOCK(M)) return "is a socket";
  return "is not a regular file";
}

}  // namespace

TFileIdentity CurrentFileIdentity(const std::string& Path) {
  struct stat St{};
  if (::stat(Path.c_str(), &St) != 0) throw EFileError(Path + ": cannot find the file (" + std::strerror(errno) + ")");
  return IdentityOf(St);
}

TOpenFile::TOpenFile(std::string Path) : FPath(std::move(Path)) {
  auto Fail = [&](const std::string& What) -> void { throw EFileError(FPath + ": " + What); };
  struct stat St{};
  if (::stat(FPath.c_str(), &St) != 0) Fail(std::string("cannot open the file (") + std::strerror(errno) + ")");
  if (!S_ISREG(St.st_mode)) Fail(KindOf(St.st_mode));
  // O_NONBLOCK: a FIFO swapped in after the stat must not block the open.
  FFd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (FFd < 0) Fail(std::string("cannot open the file (") + std::strerror(errno) + ")");
  if (::fstat(FFd, &St) != 0 || !S_ISREG(St.st_mode)) {
    const std::string What = S_ISREG(St.st_mode) ? std::string("cannot read the file (") + std::strerror(errno) + ")"
                                                 : KindOf(St.st_mode);
    ::close(FFd);
    FFd = -1;
    Fail(What);
  }
}

TOpenFile::~TOpenFile() {
  if (FFd >= 0) ::close(FFd);
}

TOpenFile::TOpenFile(TOpenFile&& Other) noexcept : FPath(std::move(Other.FPath)), FFd(Other.FFd) { Other.FFd = -1; }

TOpenFile& TOpenFile::operator=(TOpenFile&& Other) noexcept {
  if (this != &Other) {
    if (FFd >= 0) ::close(FFd);
    FPath = std::move(Other.FPath);
    FFd = Other.FFd;
    Other.FFd = -1;
  }
  return *this;
}

TFileIdentity TOpenFile::Identity() const {
  struct stat St{};
  if (::fstat(FFd, &St) != 0) throw EFileError(FPath + ": cannot read the file (" + std::strerror(errno) + ")");
  return IdentityOf(St);
}

std::vector<Byte> TOpenFile::ReadAll(std::uint64_t Limit, TFileIdentity* Identity) const {
  auto Fail = [&](const std::string& What) -> void { throw EFileError(FPath + ": " + What); };
  const TFileIdentity Id = this->Identity();
  if (Id.Size == 0) Fail("is empty");
  if (Id.Size > Limit)
    Fail("is " + std::to_string(Id.Size) + " bytes, more than the " + std::to_string(Limit) + " a file of its kind may have");
  std::vector<Byte> Data(static_cast<std::size_t>(Id.Size));
  std::size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::pread(FFd, Data.data() + Done, Data.size() - Done, static_cast<off_t>(Done));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) Fail(std::string("cannot read the file (") + std::strerror(errno) + ")");
    if (N == 0) Fail("the file shrank while it was read");
    Done += static_cast<std::size_t>(N);
  }
  if (Identity != nullptr) *Identity = Id;
  return Data;
}

std::string TOpenFile::DescriptorPath() const { return "/proc/self/fd/" + std::to_string(FFd); }

std::string TOpenFile::RealPath() const {
  char Buf[4096];
  const ssize_t N = ::readlink(DescriptorPath().c_str(), Buf, sizeof Buf);
  if (N <= 0 || static_cast<std::size_t>(N) >= sizeof Buf || Buf[0] != '/') return FPath;
  return std::string(Buf, static_cast<std::size_t>(N));
}

std::vector<Byte> ReadFileBytes(const std::string& Path, std::uint64_t Limit, TFileIdentity* Identity) {
  return TOpenFile(Path).ReadAll(Limit, Identity);
}

}  // namespace System
