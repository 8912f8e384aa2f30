#include "rtl/TypInfo.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace System {

bool TTypeInfo::SameType(const TTypeInfo& Other) const noexcept {
  if (this == &Other) return true;
  if (Kind != Other.Kind || std::strcmp(Name, Other.Name) != 0) return false;
  if (Params.size() != Other.Params.size()) return false;
  for (std::size_t I = 0; I < Params.size(); ++I) {
    if (Params[I].Flag != Other.Params[I].Flag ||
        std::strcmp(Params[I].TypeName, Other.Params[I].TypeName) != 0)
      return false;
  }
  return true;
}

int TTypeInfo::EnumValue(std::string_view ValueName) const noexcept {
  for (std::size_t I = 0; I < EnumNames.size(); ++I)
    if (ValueName == EnumNames[I]) return static_cast<int>(I);
  return -1;
}

namespace {
std::string NumberText(double Value) {
  if (std::trunc(Value) == Value && std::fabs(Value) < 1e15)
    return std::to_string(static_cast<long long>(Value));
  char Buf[64];
  auto [End, Ec] = std::to_chars(Buf, Buf + sizeof Buf, Value);
  (void)Ec;  // 64 bytes hold every shortest double form
  return std::string(Buf, End);
}
}  // namespace

std::string TPropRange::Text() const {
  if (!Bounded) return {};
  return NumberText(Min) + ".." + NumberText(Max);
}

const TTypeInfo& TypeInfoInteger() noexcept {
  static const TTypeInfo Info{TTypeKind::tkInteger, "Integer", 4};
  return Info;
}
const TTypeInfo& TypeInfoDouble() noexcept {
  static const TTypeInfo Info{TTypeKind::tkFloat, "Double", 8};
  return Info;
}
const TTypeInfo& TypeInfoBoolean() noexcept {
  static const char* const Names[] = {"False", "True"};
  static const TTypeInfo Info{TTypeKind::tkBoolean, "Boolean", 1, Names};
  return Info;
}
const TTypeInfo& TypeInfoString() noexcept {
  static const TTypeInfo Info{TTypeKind::tkString, "string", 0};
  return Info;
}
const TTypeInfo& TypeInfoNotifyEvent() noexcept {
  static const TParamInfo Params[] = {{"Sender", "TObject", TParamFlag::pfValue}};
  static const TTypeInfo Info{TTypeKind::tkMethod, "TNotifyEvent", 0, {}, Params};
  return Info;
}

}  // namespace System
