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
#include <cstddef>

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

TModuleFile::~TModuleFile() = default;
TModuleFile::TModuleFile(TModuleFile&&) noexcept = default;
TModuleFile& TModuleFile::operator=(TModuleFile&&) noexcept = default;

TModuleFile::TModuleFile(std::string Path) : FPath(std::move(Path)) {
  try {
    TFileIdentity Identity;
    FData = ReadFileBytes(FPath, ModuleFileLimit, &Identity);
    FIdentity = Identity;
  } catch (const EFileError& E) {
    throw EResourceError(E.what());
  }
  FImage = std::make_unique<TElfImage>(FData, FPath);
  FDigest = CheckDigest(*FImage, FData, FPath);
  FSignature = CheckSignature(*FImage, FData, FPath);
}

TModuleFile::TModuleFile(std::string Where, std::vector<Byte> Data) : FPath(std::move(Where)), FData(std::move(Data)) {
  FImage = std::make_unique<TElfImage>(FData, FPath);
  FDigest = CheckDigest(*FImage, FData, FPath);
  FSignature = CheckSignature(*FImage, FData, FPath);
}

bool TModuleFile::Unchanged() const {
  if (!FIdentity) return true;
  try {
    return CurrentFileIdentity(FPath) == *FIdentity;
  } catch (const EFileError&) {
    return false;
  }
}

std::span<const Byte> TModuleFile::Section(std::string_view Name) const& {
  const TElfImage::TSection* S = FImage->FindSection(Name);
  if (S == nullptr || S->Type == SHT_NOBITS) return {};
  return std::span<const Byte>(FData.data() + S->Offset, S->Size);
}

bool TModuleFile::HasSection(std::string_view Name) const { return FImage->FindSection(Name) != nullptr; }

std::uint64_t TModuleFile::SectionAddress(std::string_view Name) const {
  const TElfImage::TSection* S = FImage->FindSection(Name);
  return S ? S->Addr : 0;
}

TResourceDirectory TModuleFile::Resources() const& {
  const TElfImage::TSection* S = FImage->FindSection(ResourceSectionName);
  if (S == nullptr || S->Type == SHT_NOBITS || S->Size == 0)
    Fail(std::string("has no resources (no section ") + ResourceSectionName + ")");
  if (!(S->Flags & SHF_ALLOC)) Fail(std::string("the section ") + ResourceSectionName + " is not loaded with the module");
  return TResourceDirectory::Parse(Section(ResourceSectionName), FPath);
}

std::vector<std::string> TModuleFile::Needed() const { return FImage->Needed(); }

std::string TModuleFile::SoName() const { return FImage->SoName(); }

std::vector<TModuleFile::TSymbol> TModuleFile::DefinedSymbols() const {
  std::vector<TSymbol> Result;
  const auto& Syms = FImage->DynamicSymbols();
  for (std::size_t I = 1; I < Syms.size(); ++I) {
    const TElfImage::TSymbol& S = Syms[I];
    if (S.Shndx == SHN_UNDEF) continue;
    // A hidden entry of .dynsym (the linker's __start_/__stop_) is not exported.
    const unsigned Vis = ELF64_ST_VISIBILITY(S.Other);
    if (Vis == STV_HIDDEN || Vis == STV_INTERNAL) continue;
    const unsigned Bind = ELF64_ST_BIND(S.Info), Type = ELF64_ST_TYPE(S.Info);
    char Kind = '?';
    if (Bind == STB_WEAK)
      Kind = Type == STT_OBJECT ? 'V' : 'W';
    else if (Type == STT_FUNC)
      Kind = 'T';
    else if (Type == STT_OBJECT)
      Kind = 'D';
    Result.push_back({S.Name, Kind});
  }
  std::sort(Result.begin(), Result.end(),
            [](const TSymbol& A, const TSymbol& B) { return A.Name < B.Name; });
  return Result;
}

std::vector<std::string> TModuleFile::UndefinedSymbols() const {
  std::vector<std::string> Result;
  const auto& Syms = FImage->DynamicSymbols();
  for (std::size_t I = 1; I < Syms.size(); ++I)
    if (Syms[I].Shndx == SHN_UNDEF) Result.push_back(Syms[I].Name);
  std::sort(Result.begin(), Result.end());
  return Result;
}

std::vector<TModuleFile::TTableEntry> TModuleFile::PackageTable() const {
  const TElfImage::TSection* S = FImage->FindSection(PackageTableSectionName);
  if (S == nullptr) Fail(std::string("has no package table (no section ") + PackageTableSectionName + ")");
  if (S->Type != SHT_PROGBITS || S->Size != sizeof(TPackageInfoTable) || !(S->Flags & SHF_ALLOC))
    Fail("a broken package table section");
  const TElfImage& Image = *FImage;
  Integer Count = 0;
  std::memcpy(&Count, FData.data() + S->Offset, sizeof Count);
  if (Count < 0)
    Fail("the package table's unit count " + std::to_string(Count) + " is out of range");
  const std::uint64_t UnitsSlot = S->Addr + offsetof(TPackageInfoTable, UnitInfo);
  const TElfImage::TRelocation* R = Image.RelocationAt(UnitsSlot);
  if (R == nullptr || !TElfImage::IsRelative(R->Type)) Fail("the package table's unit list is not relocated to this module");
  const auto Units = static_cast<std::uint64_t>(R->Addend);
  const std::uint64_t Word = sizeof(void*);
  std::span<const Byte> Slots;
  try {
    Slots = Image.At(Units, static_cast<std::uint64_t>(Count) * 2 * Word);
  } catch (const EResourceError&) {
    Fail("the package table's units lie outside the file");
  }
  auto Proc = [&](std::uint64_t Slot, std::size_t Index) -> TProcRef {
    const TElfImage::TRelocation* P = Image.RelocationAt(Slot);
    if (P == nullptr) {
      std::uint64_t V = 0;
      std::memcpy(&V, Slots.data() + Index * Word, Word);
      if (V != 0) Fail("entry " + std::to_string(Index / 2 + 1) + " of the package table is not relocated");
      return {};
    }
    const auto& Syms = Image.DynamicSymbols();
    if (TElfImage::IsSymbolWord(P->Type) && P->Symbol != 0)
      return {Syms[P->Symbol].Name, Syms[P->Symbol].Shndx != SHN_UNDEF};
    if (TElfImage::IsRelative(P->Type)) {
      for (std::size_t I = 1; I < Syms.size(); ++I)
        if (Syms[I].Shndx != SHN_UNDEF && Syms[I].Value == static_cast<std::uint64_t>(P->Addend) &&
            ELF64_ST_TYPE(Syms[I].Info) == STT_FUNC)
          return {Syms[I].Name, true};
      return {"(an unexported procedure of this module)", true};
    }
    Fail("entry " + std::to_string(Index / 2 + 1) + " of the package table has an unexpected relocation");
  };
  std::vector<TTableEntry> Result;
  for (Integer I = 0; I < Count; ++I) {
    const std::uint64_t Slot = Units + static_cast<std::uint64_t>(I) * 2 * Word;
    Result.push_back({Proc(Slot, static_cast<std::size_t>(2 * I)), Proc(Slot + Word, static_cast<std::size_t>(2 * I + 1))});
  }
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
