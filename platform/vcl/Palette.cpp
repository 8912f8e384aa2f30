#include "vcl/Palette.h"

#include <algorithm>
#include <mutex>

namespace Palette {

namespace {

struct TState {
  std::mutex Lock;
  std::vector<TPaletteEntry> Items;
};

TState& State() {
  static TState* S = new TState;
  return *S;
}

void Register(const std::string& Page, std::span<const TComponentClass> Classes) {
  if (Page.empty()) throw EComponentError("RegisterComponents: the page name is empty");
  for (TComponentClass C : Classes)
    if (C == nullptr) throw EComponentError("RegisterComponents: nil class for page \"" + Page + "\"");
  TState& S = State();
  std::lock_guard G(S.Lock);
  for (TComponentClass C : Classes) {
    const bool Known = std::any_of(S.Items.begin(), S.Items.end(),
                                   [&](const TPaletteEntry& E) { return E.Class == C; });
    if (Known) continue;
    RegisterClass(C);
    // A new class goes after the last class of its page, so pages keep their order.
    auto Last = std::find_if(S.Items.rbegin(), S.Items.rend(),
                             [&](const TPaletteEntry& E) { return E.Page == Page; });
    TPaletteEntry Entry{Page, C, C->Module()};
    if (Last == S.Items.rend())
      S.Items.push_back(Entry);
    else
      S.Items.insert(Last.base(), Entry);
  }
}

struct TInstaller {
  TInstaller() { SetRegisterComponentsProc(&Register); }
  ~TInstaller() { SetRegisterComponentsProc(nullptr); }
} Installer;

}  // namespace

std::vector<std::string> Pages() {
  TState& S = State();
  std::lock_guard G(S.Lock);
  std::vector<std::string> Result;
  for (const TPaletteEntry& E : S.Items)
    if (std::find(Result.begin(), Result.end(), E.Page) == Result.end()) Result.push_back(E.Page);
  return Result;
}

std::vector<TComponentClass> PageClasses(const std::string& Page) {
  TState& S = State();
  std::lock_guard G(S.Lock);
  std::vector<TComponentClass> Result;
  for (const TPaletteEntry& E : S.Items)
    if (E.Page == Page) Result.push_back(E.Class);
  return Result;
}

std::vector<TPaletteEntry> Entries() {
  TState& S = State();
  std::lock_guard G(S.Lock);
  return S.Items;
}

std::string PageOf(TComponentClass Class) {
  TState& S = State();
  std::lock_guard G(S.Lock);
  for (const TPaletteEntry& E : S.Items)
    if (E.Class == Class) return E.Page;
  return {};
}

void RemoveModule(const void* Module) {
  {
    TState& S = State();
    std::lock_guard G(S.Lock);
    std::erase_if(S.Items, [&](const TPaletteEntry& E) { return E.Module == Module; });
  }
  UnRegisterModuleClasses(Module);
}

void Clear() {
  std::vector<TPaletteEntry> Old;
  {
    TState& S = State();
    std::lock_guard G(S.Lock);
    Old.swap(S.Items);
  }
  for (const TPaletteEntry& E : Old) UnRegisterClass(E.Class);
}

}  // namespace Palette
