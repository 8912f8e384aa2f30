#include "ComponentTable.h"

#include <cctype>

#include "rtl/Resources.h"

namespace ComponentTable {

namespace {

bool IsIdent(const std::string& S) {
  if (S.empty() || !(std::isalpha(static_cast<unsigned char>(S[0])) || S[0] == '_')) return false;
  for (const char C : S)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_') return false;
  return true;
}

}  // namespace

std::vector<TComponent> Parse(std::string_view Text, const std::string& Where) {
  std::vector<TComponent> Table;
  int LineNo = 0;
  std::size_t Pos = 0;
  while (Pos <= Text.size()) {
    const std::size_t End = std::min(Text.find('\n', Pos), Text.size());
    std::string Line(Text.substr(Pos, End - Pos));
    Pos = End + 1;
    ++LineNo;
    if (const std::size_t Hash = Line.find('#'); Hash != std::string::npos) Line.erase(Hash);
    auto Fail = [&](const std::string& What) {
      throw ETableError(Where + ":" + std::to_string(LineNo) + ": " + What);
    };
    // Words; a double-quoted word may hold spaces.
    std::vector<std::string> Words;
    for (std::size_t I = 0; I < Line.size();) {
      if (std::isspace(static_cast<unsigned char>(Line[I]))) {
        ++I;
        continue;
      }
      if (Line[I] == '"') {
        const std::size_t Close = Line.find('"', I + 1);
        if (Close == std::string::npos) Fail("a page name in quotes does not close");
        Words.push_back(Line.substr(I + 1, Close - I - 1));
        I = Close + 1;
        continue;
      }
      std::size_t J = I;
      while (J < Line.size() && !std::isspace(static_cast<unsigned char>(Line[J]))) ++J;
      Words.push_back(Line.substr(I, J - I));
      I = J;
    }
    if (Words.empty()) continue;
    if (Words.size() < 2 || !IsIdent(Words[0]) || Words[1].empty())
      Fail("a line is 'TClass Page Pin:in|out ...', not '" + Line + "'");
    TComponent C{Words[0], Words[1], {}};
    for (std::size_t W = 2; W < Words.size(); ++W) {
      const std::size_t Colon = Words[W].find(':');
      const std::string Name = Words[W].substr(0, Colon), Dir = Colon == std::string::npos ? "" : Words[W].substr(Colon + 1);
      if (!IsIdent(Name) || (Dir != "in" && Dir != "out"))
        Fail("a pin is 'Name:in' or 'Name:out', not '" + Words[W] + "'");
      C.Pins.push_back({Name, Dir == "out"});
    }
    for (const TComponent& Other : Table)
      if (Other.Class == C.Class) Fail(C.Class + " stands twice");
    Table.push_back(std::move(C));
  }
  return Table;
}

std::string Describe(const std::vector<TComponent>& Table) {
  std::string S;
  for (const TComponent& C : Table) {
    S += "  " + C.Class + " (page " + C.Page + "): ";
    if (C.Pins.empty()) S += "no pins";
    for (std::size_t I = 0; I < C.Pins.size(); ++I)
      S += (I == 0 ? "" : ", ") + C.Pins[I].Name + (C.Pins[I].Source ? " (out)" : " (in)");
    S += "\n";
  }
  return S;
}

void PrintPackageComponents(const std::string& Path, std::ostream& Out) {
  const System::TModuleFile File(Path);
  const System::TResourceDirectory Res = File.Resources();
  const System::TResourceEntry* E = Res.Find(System::RT_RCDATA, ResourceName);
  if (E == nullptr) {
    Out << "Components: the file names none (it has no COMPONENTS resource); `vcldesigner describe` lists "
           "a package's classes by installing it, which runs its code\n";
    return;
  }
  const std::string Text(reinterpret_cast<const char*>(E->Data.data()), E->Data.size());
  const std::vector<TComponent> Table = Parse(Text, Path + ": the COMPONENTS resource");
  Out << "Components (the COMPONENTS resource): " << Table.size() << "\n" << Describe(Table);
}

}  // namespace ComponentTable
