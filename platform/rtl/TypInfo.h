// Published-property and published-method metadata: what the form streaming,
// the designer and the tests read of a component class.
//
// A class publishes its properties as a table of TPropInfo built with
// MakeProp<Getter, Setter>(Name, TypeInfo): the getter is a field or a
// const member function, the setter a field or a Set... member function.
// Values travel as TPropValue; enumerations as their ordinal. An entry may
// add the valid range of a number (Ranged) and a one-line description of
// what the property is for (Described):
//   MakeProp<&T::BufferSize, &T::SetBufferSize>("BufferSize", TypeInfoInteger(), "SetBufferSize")
//       .Ranged(1, 16777216).Described("samples in each buffer")
// The form reader refuses a value out of range at its position, SetPropValue
// refuses it too, and setters check it with CheckPropRange (Classes.h).
//
// Thread: the metadata is built once and never changes; any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "rtl/Events.h"
#include "rtl/System.h"

namespace System {

enum class TTypeKind : std::uint8_t {
  tkInteger,
  tkEnumeration,
  tkFloat,
  tkBoolean,
  tkString,
  tkMethod,  // an event type
  tkClass,   // an object reference
};

// How a parameter of an event type is passed.
enum class TParamFlag : std::uint8_t { pfValue, pfVar, pfConst };

struct TTypeInfo;

struct TParamInfo {
  const char* Name;
  const char* TypeName;
  TParamFlag Flag;
};

// Type information. One object per type; two event types match when their
// names and parameter lists match (a type's object may exist in more than one
// library).
struct PACKAGE TTypeInfo {
  TTypeKind Kind;
  const char* Name;
  // tkInteger, tkEnumeration: the size of a value in bytes.
  std::uint8_t OrdSize = 0;
  // tkEnumeration: the value names, ordinal order.
  std::span<const char* const> EnumNames{};
  // tkMethod: the parameters, in order.
  std::span<const TParamInfo> Params{};
  // tkClass: the class of the referenced object.
  TClass (*ClassType)() = nullptr;

  bool SameType(const TTypeInfo& Other) const noexcept;
  // tkEnumeration: the ordinal for a value name, or -1.
  int EnumValue(std::string_view ValueName) const noexcept;
};

// The platform's own type information objects.
PACKAGE const TTypeInfo& TypeInfoInteger() noexcept;
PACKAGE const TTypeInfo& TypeInfoDouble() noexcept;
PACKAGE const TTypeInfo& TypeInfoBoolean() noexcept;
PACKAGE const TTypeInfo& TypeInfoString() noexcept;
PACKAGE const TTypeInfo& TypeInfoNotifyEvent() noexcept;

// A property value in transit. Enumerations and integers are Int64, events
// TMethod, object references TObject*.
using TPropValue = std::variant<std::monostate, Int64, double, bool, std::string, TMethod, TObject*>;

// The values a number property accepts, both ends included. The default is
// unbounded: whatever the property's type holds. A bounded range holds no
// NaN and no infinity.
struct PACKAGE TPropRange {
  bool Bounded = false;
  double Min = 0.0;
  double Max = 0.0;

  bool Contains(double Value) const noexcept { return !Bounded || (Value >= Min && Value <= Max); }
  // "1..16777216", "0.001..1000000000"; empty when unbounded.
  std::string Text() const;
};

struct TPropInfo {
  const char* Name;
  const TTypeInfo* Type;
  TPropValue (*Get)(const TObject* Instance);
  // Null for a read-only property.
  void (*Set)(TObject* Instance, const TPropValue& Value);
  // The setter method's name ("SetSynchronizeType"), or null when a write
  // stores the field directly.
  const char* SetterName;
  // True when the getter reads a field (and not a method).
  bool ReadsField;
  // The property has no default value: streaming always writes it.
  bool AlwaysStored = true;
  // Integers and floats: the values it accepts.
  TPropRange Range{};
  // What the property is for, in one line, or null.
  const char* Description = nullptr;

  // This entry with a range (Min..Max, both included) or a description.
  TPropInfo Ranged(double Min, double Max) const noexcept {
    TPropInfo P = *this;
    P.Range = TPropRange{true, Min, Max};
    return P;
  }
  TPropInfo Described(const char* Text) const noexcept {
    TPropInfo P = *this;
    P.Description = Text;
    return P;
  }
};

// A published method: what an event of a stored form binds to by name.
struct TMethodInfo {
  const char* Name;
  const TTypeInfo* EventType;
  TCodePointer Code;
};

namespace TypInfoDetail {

template <class T>
struct TMemberType;
template <class C, class V>
struct TMemberType<V C::*> {
  using Class = C;
  using Value = V;
};
template <class C, class V>
struct TMemberType<V (C::*)() const> {
  using Class = C;
  using Value = std::remove_cvref_t<V>;
};
template <class C, class V>
struct TMemberType<V (C::*)() const noexcept> {
  using Class = C;
  using Value = std::remove_cvref_t<V>;
};
template <class C, class V>
struct TMemberType<void (C::*)(V)> {
  using Class = C;
  using Value = std::remove_cvref_t<V>;
};
template <class C, class V>
struct TMemberType<void (C::*)(V) noexcept> {
  using Class = C;
  using Value = std::remove_cvref_t<V>;
};

template <class V>
struct TIsEventField : std::false_type {};
template <class E>
struct TIsEventField<TEventField<E>> : std::true_type {
  using Event = E;
};

template <class V>
TPropValue ToValue(const V& Value) {
  if constexpr (TIsEventField<V>::value) {
    return Value.Load().ToMethod();
  } else if constexpr (requires { Value.ToMethod(); }) {
    return Value.ToMethod();
  } else if constexpr (std::is_same_v<V, bool>) {
    return Value;
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<Int64>(Value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<Int64>(Value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(Value);
  } else if constexpr (std::is_convertible_v<V, std::string>) {
    return std::string(Value);
  } else if constexpr (std::is_pointer_v<V>) {
    return static_cast<TObject*>(const_cast<std::remove_const_t<std::remove_pointer_t<V>>*>(Value));
  } else {
    static_assert(!sizeof(V), "no property value form for this type");
  }
}

template <class V>
V FromValue(const TPropValue& Value) {
  if constexpr (requires { V::FromMethod(TMethod{}); }) {
    return V::FromMethod(std::get<TMethod>(Value));
  } else if constexpr (std::is_same_v<V, bool>) {
    return std::get<bool>(Value);
  } else if constexpr (std::is_enum_v<V> || std::is_integral_v<V>) {
    return static_cast<V>(std::get<Int64>(Value));
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<V>(std::get<double>(Value));
  } else if constexpr (std::is_convertible_v<V, std::string>) {
    return std::get<std::string>(Value);
  } else if constexpr (std::is_pointer_v<V>) {
    return dynamic_cast<V>(std::get<TObject*>(Value));
  } else {
    static_assert(!sizeof(V), "no property value form for this type");
  }
}

}  // namespace TypInfoDetail

// Builds a property entry from a getter and a setter. Getter: a data member
// pointer or a const member function; Setter: a data member pointer, a member
// function taking the value, or nullptr for a read-only property.
template <auto Getter, auto Setter>
TPropInfo MakeProp(const char* Name, const TTypeInfo& Type, const char* SetterName = nullptr) {
  using G = TypInfoDetail::TMemberType<decltype(Getter)>;
  using C = typename G::Class;
  TPropInfo P{};
  P.Name = Name;
  P.Type = &Type;
  P.Get = [](const TObject* Instance) -> TPropValue {
    const C* Obj = static_cast<const C*>(Instance);
    if constexpr (std::is_member_object_pointer_v<decltype(Getter)>) {
      return TypInfoDetail::ToValue(Obj->*Getter);
    } else {
      return TypInfoDetail::ToValue((Obj->*Getter)());
    }
  };
  P.ReadsField = std::is_member_object_pointer_v<decltype(Getter)>;
  if constexpr (std::is_same_v<decltype(Setter), std::nullptr_t>) {
    P.Set = nullptr;
  } else {
    using S = TypInfoDetail::TMemberType<decltype(Setter)>;
    P.Set = [](TObject* Instance, const TPropValue& Value) {
      C* Obj = static_cast<C*>(Instance);
      if constexpr (std::is_member_object_pointer_v<decltype(Setter)>) {
        using V = typename S::Value;
        if constexpr (TypInfoDetail::TIsEventField<V>::value) {
          Obj->*Setter = TypInfoDetail::FromValue<typename TypInfoDetail::TIsEventField<V>::Event>(Value);
        } else {
          Obj->*Setter = TypInfoDetail::FromValue<V>(Value);
        }
      } else {
        (Obj->*Setter)(TypInfoDetail::FromValue<typename S::Value>(Value));
      }
    };
    P.SetterName = SetterName;
  }
  return P;
}

// Builds a published-method entry from a member function and its event type.
template <class E, class C, auto Member>
TMethodInfo MakeMethod(const char* Name, const TTypeInfo& EventType) {
  return TMethodInfo{Name, &EventType,
                     reinterpret_cast<TCodePointer>(&E::template MemberThunk<C, Member>)};
}

}  // namespace System
