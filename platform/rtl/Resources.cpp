#include "rtl/Resources.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <strings.h>

#include "rtl/Packages.h"

namespace System {

EResourceError::~EResourceError() = default;
EResNotFound::~EResNotFound() = default;

namespace {

std::uint32_t Le32(const Byte* P) {
  return std::uint32_t(P[0]) | std::uint32_t(P[1]) << 8 | std::uint32_t(P[2]) << 16 |
         std::uint32_t(P[3]) << 24;
}

const char* TypeName(std::uint32_t Id) {
  switch (Id) {
    case RT_BITMAP: return "RT_BITMAP";
    case RT_ICON: return "RT_ICON";
    case RT_RCDATA: return "RT_RCDATA";
    case RT_GROUP_ICON: return "RT_GROUP_ICON";
    case RT_VERSION: return "RT_VERSION";
    default: return nullptr;
  }
}

bool SameId(const TResId& A, const TResId& B) {
  if (A.IsName() != B.IsName()) return false;
  if (!A.IsName()) return A.Id == B.Id;
  return strcasecmp(A.Name.c_str(), B.Name.c_str()) == 0;
}

std::string Describe(const TResId& Type, const TResId& Name, std::uint32_t Language) {
  std::ostringstream S;
  S << Type.ToString(true) << " " << Name.ToString() << " (language 0x" << std::hex << Language
    << ")";
  return S.str();
}

#if defined(__x86_64__)
constexpr unsigned HostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned HostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned HostMachine = EM_386;
#else
#error "unknown machine"
#endif
constexpr unsigned char HostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Shdr = std::conditional_t<sizeof(void*) == 8, Elf64_Shdr, Elf32_Shdr>;
using Sym = std::conditional_t<sizeof(void*) == 8, Elf64_Sym, Elf32_Sym>;
using Dyn = std::conditional_t<sizeof(void*) == 8, Elf64_Dyn, Elf32_Dyn>;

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

std::string TResId::ToString(bool AsType) const {
  if (IsName()) return Name;
  if (AsType)
    if (const char* N = TypeName(Id)) return N;
  return "#" + std::to_string(Id);
}

TResourceDirectory TResourceDirectory::Parse(std::span<const Byte> Section, const std::string& Where) {
  auto Fail = [&](const std::string& What) -> void {
    throw EResourceError(Where + ": broken resource directory: " + What);
  };
  if (Section.size() < ResourceHeaderSize) Fail("shorter than its header");
  if (std::memcmp(Section.data(), ResourceMagic, sizeof ResourceMagic) != 0) Fail("bad magic");
  const std::uint32_t Count = Le32(Section.data() + 8);
  const std::uint64_t Total = Le32(Section.data() + 12);
  if (Total > Section.size()) Fail("size " + std::to_string(Total) + " exceeds the section");
  if (ResourceHeaderSize + std::uint64_t(Count) * ResourceEntrySize > Total)
    Fail(std::to_string(Count) + " entries exceed the directory");
  const Byte* Base = Section.data();
  auto Name = [&](std::uint32_t Id, std::uint32_t Offset, const char* What) -> TResId {
    if (Offset == 0) return TResId(Id);
    if (Offset >= Total) Fail(std::string(What) + " name outside the directory");
    const void* End = std::memchr(Base + Offset, 0, Total - Offset);
    if (End == nullptr || End == Base + Offset) Fail(std::string(What) + " name not terminated");
    return TResId(std::string_view(reinterpret_cast<const char*>(Base + Offset),
                                   static_cast<const Byte*>(End) - (Base + Offset)));
  };
  TResourceDirectory D;
  D.FWhere = Where;
  for (std::uint32_t I = 0; I < Count; ++I) {
    const Byte* E = Base + ResourceHeaderSize + std::size_t(I) * ResourceEntrySize;
    TResId Type = Name(Le32(E), Le32(E + 4), "type");
    TResId ResName = Name(Le32(E + 8), Le32(E + 12), "resource");
    const std::uint64_t Off = Le32(E + 20), Size = Le32(E + 24);
    if (Off + Size > Total)
      Fail("data of " + Describe(Type, ResName, Le32(E + 16)) + " outside the directory");
    D.FEntries.push_back({std::move(Type), std::move(ResName), Le32(E + 16),
                          std::span<const Byte>(Base + Off, Size)});
  }
  return D;
}

const TResourceEntry* TResourceDirectory::Find(const TResId& Type, const TResId& Name,
                                               std::uint32_t Language) const noexcept {
  for (const TResourceEntry& E : FEntries)
    if (E.Language == Language && SameId(E.Type, Type) && SameId(E.Name, Name)) return &E;
  return nullptr;
}

std::span<const Byte> TResourceDirectory::Get(const TResId& Type, const TResId& Name,
                                              std::uint32_t Language) const {
  if (const TResourceEntry* E = Find(Type, Name, Language)) return E->Data;
  throw EResNotFound(FWhere + ": resource " + Describe(Type, Name, Language) + " not found");
}

TResourceDirectory ModuleResources(const void* Instance) {
  std::ostringstream Where;
  Where << "module at " << Instance;
  TLibModule* M = FindModule(Instance);
  if (M == nullptr) throw EResourceError(Where.str() + ": not in the module list");
  if (M->ResourceBegin == nullptr || M->ResourceBegin == M->ResourceEnd)
    throw EResourceError(Where.str() + ": has no resources");
  return TResourceDirectory::Parse(
      std::span<const Byte>(M->ResourceBegin, M->ResourceEnd), Where.str());
}

std::span<const Byte> FindModuleResource(const void* Instance, const TResId& Type,
                                         const TResId& Name, std::uint32_t Language) {
  // The bytes live in the mapped module, so the span outlives the directory object.
  return ModuleResources(Instance).Get(Type, Name, Language);
}

// ---------------------------------------------------------------------------
// TModuleFile

void TModuleFile::Fail(const std::string& What) const { throw EResourceError(FPath + ": " + What); }

TModuleFile::TModuleFile(std::string Path) : FPath(std::move(Path)) {
  std::ifstream In(FPath, std::ios::binary);
  if (!In) Fail("cannot open the file (" + std::string(std::strerror(errno)) + ")");
  // One read of the whole file: package files with debug information are large.
  In.seekg(0, std::ios::end);
  const std::streamoff Size = In.tellg();
  In.seekg(0, std::ios::beg);
  if (Size < 0) Fail("cannot read the file");
  FData.resize(static_cast<std::size_t>(Size));
  if (Size > 0) In.read(reinterpret_cast<char*>(FData.data()), Size);
  if (In.bad() || In.gcount() != Size) Fail("cannot read the file");
  if (FData.size() < EI_NIDENT || std::memcmp(FData.data(), ELFMAG, SELFMAG) != 0)
    Fail("not an ELF file");
  if (FData[EI_CLASS] != HostClass)
    Fail(std::string("wrong ELF class (") + (FData[EI_CLASS] == ELFCLASS32 ? "32" : "64") +
         "-bit; this process is " + std::to_string(sizeof(void*) * 8) + "-bit)");
  if (FData[EI_DATA] != ELFDATA2LSB) Fail("wrong byte order (not little-endian)");
  if (FData.size() < sizeof(Ehdr)) Fail("truncated ELF header");
  Ehdr H;
  std::memcpy(&H, FData.data(), sizeof H);
  if (H.e_machine != HostMachine)
    Fail("built for " + MachineName(H.e_machine) + ", this process is " + MachineName(HostMachine));
  if (H.e_type != ET_DYN) Fail("not a shared object");
  if (H.e_shnum == 0 || H.e_shentsize != sizeof(Shdr)) Fail("no section headers");
  if (H.e_shoff > FData.size() || std::uint64_t(H.e_shnum) * sizeof(Shdr) > FData.size() - H.e_shoff)
    Fail("truncated: the section headers lie beyond the end of the file");
  std::vector<Shdr> Raw(H.e_shnum);
  std::memcpy(Raw.data(), FData.data() + H.e_shoff, Raw.size() * sizeof(Shdr));
  if (H.e_shstrndx >= Raw.size()) Fail("bad section name table index");
  for (const Shdr& S : Raw) {
    if (S.sh_type != SHT_NOBITS && (S.sh_offset > FData.size() || S.sh_size > FData.size() - S.sh_offset))
      Fail("truncated: a section lies beyond the end of the file");
    FSections.push_back({{}, S.sh_type, S.sh_addr, S.sh_offset, S.sh_size, S.sh_entsize, S.sh_link});
  }
  const TSection StrTab = FSections[H.e_shstrndx];
  for (std::size_t I = 0; I < Raw.size(); ++I) FSections[I].Name = StringAt(StrTab, Raw[I].sh_name);
}

std::string TModuleFile::StringAt(const TSection& StrTab, std::uint64_t Offset) const {
  if (StrTab.Type == SHT_NOBITS || Offset >= StrTab.Size) Fail("string outside its table");
  const char* P = reinterpret_cast<const char*>(FData.data() + StrTab.Offset + Offset);
  const void* End = std::memchr(P, 0, StrTab.Size - Offset);
  if (End == nullptr) Fail("unterminated string in a string table");
  return std::string(P, static_cast<const char*>(End));
}

const TModuleFile::TSection* TModuleFile::FindSection(std::string_view Name) const {
  for (const TSection& S : FSections)
    if (S.Name == Name) return &S;
  return nullptr;
}

std::span<const Byte> TModuleFile::Bytes(const TSection& S) const {
  if (S.Type == SHT_NOBITS) return {};
  return std::span<const Byte>(FData.data() + S.Offset, S.Size);
}

std::span<const Byte> TModuleFile::Section(std::string_view Name) const& {
  const TSection* S = FindSection(Name);
  return S ? Bytes(*S) : std::span<const Byte>();
}

bool TModuleFile::HasSection(std::string_view Name) const { return FindSection(Name) != nullptr; }

TResourceDirectory TModuleFile::Resources() const& {
  const TSection* S = FindSection(ResourceSectionName);
  if (S == nullptr || S->Type == SHT_NOBITS || S->Size == 0)
    Fail(std::string("has no resources (no section ") + ResourceSectionName + ")");
  return TResourceDirectory::Parse(Bytes(*S), FPath);
}

std::vector<std::string> TModuleFile::Needed() const {
  std::vector<std::string> Result;
  const TSection* D = FindSection(".dynamic");
  if (D == nullptr) return Result;
  if (D->Link >= FSections.size()) Fail(".dynamic links a missing string table");
  const TSection& Str = FSections[D->Link];
  std::span<const Byte> B = Bytes(*D);
  for (std::size_t I = 0; I + sizeof(Dyn) <= B.size(); I += sizeof(Dyn)) {
    Dyn E;
    std::memcpy(&E, B.data() + I, sizeof E);
    if (E.d_tag == DT_NULL) break;
    if (E.d_tag == DT_NEEDED) Result.push_back(StringAt(Str, E.d_un.d_val));
  }
  return Result;
}

std::string TModuleFile::SoName() const {
  const TSection* D = FindSection(".dynamic");
  if (D == nullptr || D->Link >= FSections.size()) return {};
  std::span<const Byte> B = Bytes(*D);
  for (std::size_t I = 0; I + sizeof(Dyn) <= B.size(); I += sizeof(Dyn)) {
    Dyn E;
    std::memcpy(&E, B.data() + I, sizeof E);
    if (E.d_tag == DT_NULL) break;
    if (E.d_tag == DT_SONAME) return StringAt(FSections[D->Link], E.d_un.d_val);
  }
  return {};
}

std::vector<TModuleFile::TSymbol> TModuleFile::DefinedSymbols() const {
  std::vector<TSymbol> Result;
  const TSection* D = FindSection(".dynsym");
  if (D == nullptr) return Result;
  if (D->Link >= FSections.size()) Fail(".dynsym links a missing string table");
  std::span<const Byte> B = Bytes(*D);
  for (std::size_t I = sizeof(Sym); I + sizeof(Sym) <= B.size(); I += sizeof(Sym)) {
    Sym S;
    std::memcpy(&S, B.data() + I, sizeof S);
    if (S.st_shndx == SHN_UNDEF) continue;
    // A hidden entry of .dynsym (the linker's __start_/__stop_) is not exported.
    const unsigned Vis = ELF64_ST_VISIBILITY(S.st_other);
    if (Vis == STV_HIDDEN || Vis == STV_INTERNAL) continue;
    const unsigned Bind = ELF64_ST_BIND(S.st_info), Type = ELF64_ST_TYPE(S.st_info);
    char Kind = '?';
    if (Bind == STB_WEAK)
      Kind = Type == STT_OBJECT ? 'V' : 'W';
    else if (Type == STT_FUNC)
      Kind = 'T';
    else if (Type == STT_OBJECT)
      Kind = 'D';
    Result.push_back({StringAt(FSections[D->Link], S.st_name), Kind});
  }
  std::sort(Result.begin(), Result.end(),
            [](const TSymbol& A, const TSymbol& B) { return A.Name < B.Name; });
  return Result;
}

std::vector<std::string> TModuleFile::UndefinedSymbols() const {
  std::vector<std::string> Result;
  const TSection* D = FindSection(".dynsym");
  if (D == nullptr) return Result;
  if (D->Link >= FSections.size()) Fail(".dynsym links a missing string table");
  std::span<const Byte> B = Bytes(*D);
  for (std::size_t I = sizeof(Sym); I + sizeof(Sym) <= B.size(); I += sizeof(Sym)) {
    Sym S;
    std::memcpy(&S, B.data() + I, sizeof S);
    if (S.st_shndx == SHN_UNDEF) Result.push_back(StringAt(FSections[D->Link], S.st_name));
  }
  std::sort(Result.begin(), Result.end());
  return Result;
}

std::vector<Byte> ToUtf16Le(std::string_view Text) {
  std::vector<Byte> R;
  for (std::size_t I = 0; I < Text.size();) {
    unsigned char C = static_cast<unsigned char>(Text[I]);
    std::uint32_t Cp = C;
    int Extra = C < 0x80 ? 0 : C < 0xE0 ? 1 : C < 0xF0 ? 2 : 3;
    if (Extra > 0) Cp = C & (0x3F >> Extra);
    for (int K = 1; K <= Extra && I + K < Text.size(); ++K)
      Cp = (Cp << 6) | (static_cast<unsigned char>(Text[I + K]) & 0x3F);
    I += 1 + Extra;
    if (Cp > 0xFFFF) {
      Cp -= 0x10000;
      const std::uint32_t Hi = 0xD800 + (Cp >> 10), Lo = 0xDC00 + (Cp & 0x3FF);
      R.insert(R.end(), {Byte(Hi), Byte(Hi >> 8), Byte(Lo), Byte(Lo >> 8)});
    } else {
      R.insert(R.end(), {Byte(Cp), Byte(Cp >> 8)});
    }
  }
  return R;
}

std::string FromUtf16Le(std::span<const Byte> Bytes) {
  std::string R;
  for (std::size_t I = 0; I + 1 < Bytes.size(); I += 2) {
    const std::uint32_t C = Bytes[I] | std::uint32_t(Bytes[I + 1]) << 8;
    if (C < 0x80) {
      R += char(C);
    } else if (C < 0x800) {
      R += char(0xC0 | C >> 6);
      R += char(0x80 | (C & 0x3F));
    } else {
      R += char(0xE0 | C >> 12);
      R += char(0x80 | ((C >> 6) & 0x3F));
      R += char(0x80 | (C & 0x3F));
    }
  }
  return R;
}

}  // namespace System

namespace System {

namespace {

struct TVersionNode {
  std::size_t Length, ValueLength, Type;
  std::string Key;
  std::span<const Byte> Value;
  std::span<const Byte> Children;
};

TVersionNode ReadVersionNode(std::span<const Byte> B, const std::string& Where) {
  auto Fail = [&](const char* What) { throw EResourceError(Where + ": broken version record: " + What); };
  if (B.size() < 6) Fail("node shorter than its header");
  TVersionNode N;
  N.Length = B[0] | B[1] << 8;
  N.ValueLength = B[2] | B[3] << 8;
  N.Type = B[4] | B[5] << 8;
  if (N.Length < 6 || N.Length > B.size()) Fail("node length out of bounds");
  std::size_t P = 6;
  for (;; P += 2) {
    if (P + 2 > N.Length) Fail("unterminated key");
    if (B[P] == 0 && B[P + 1] == 0) break;
  }
  N.Key = FromUtf16Le(B.subspan(6, P - 6));
  P = (P + 2 + 3) & ~std::size_t(3);
  const std::size_t ValueBytes = N.Type == 1 ? N.ValueLength * 2 : N.ValueLength;
  if (P + ValueBytes > N.Length) {
    if (ValueBytes != 0) Fail("value out of bounds");
    P = N.Length;
  }
  N.Value = B.subspan(P, ValueBytes);
  P = (P + ValueBytes + 3) & ~std::size_t(3);
  N.Children = P < N.Length ? B.subspan(P, N.Length - P) : std::span<const Byte>();
  return N;
}

template <class F>
void ForChildren(std::span<const Byte> B, const std::string& Where, F&& Fn) {
  std::size_t P = 0;
  while (P + 6 <= B.size()) {
    TVersionNode N = ReadVersionNode(B.subspan(P), Where);
    Fn(N);
    P = (P + N.Length + 3) & ~std::size_t(3);
  }
}

}  // namespace

TVersionInfo ParseVersionInfo(std::span<const Byte> Data, const std::string& Where) {
  TVersionNode Root = ReadVersionNode(Data, Where);
  if (Root.Key != "VS_VERSION_INFO" || Root.Value.size() < 52 || Le32(Root.Value.data()) != 0xFEEF04BD)
    throw EResourceError(Where + ": broken version record: no VS_FIXEDFILEINFO");
  TVersionInfo V;
  V.FileVersionMS = Le32(Root.Value.data() + 8);
  V.FileVersionLS = Le32(Root.Value.data() + 12);
  V.ProductVersionMS = Le32(Root.Value.data() + 16);
  V.ProductVersionLS = Le32(Root.Value.data() + 20);
  ForChildren(Root.Children, Where, [&](const TVersionNode& Info) {
    if (Info.Key == "StringFileInfo") {
      ForChildren(Info.Children, Where, [&](const TVersionNode& Table) {
        V.StringTable = Table.Key;
        ForChildren(Table.Children, Where, [&](const TVersionNode& S) {
          std::string Text = FromUtf16Le(S.Value);
          while (!Text.empty() && Text.back() == '\0') Text.pop_back();
          V.Strings.emplace_back(S.Key, Text);
        });
      });
    } else if (Info.Key == "VarFileInfo") {
      ForChildren(Info.Children, Where, [&](const TVersionNode& Var) {
        for (std::size_t I = 0; I + 4 <= Var.Value.size(); I += 4) V.Translations.push_back(Le32(Var.Value.data() + I));
      });
    }
  });
  return V;
}

}  // namespace System
