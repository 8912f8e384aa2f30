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

// How a published property's value travels as a TPropValue. The platform's
// kinds convert here: bool; enumerations and integers as Int64; floating
// point as double; strings; events (anything with ToMethod/FromMethod) as
// TMethod; object pointers as TObject* (FromValue gives null for an object of
// another class). A property of a type of one's own specializes it, and
// MakeProp, the form reader and writer, and SetPropValue go through that:
//   template <> struct System::TPropValueConvert<TCutoff> {
//     static TPropValue ToValue(const TCutoff& C) { return C.Hertz; }
//     static TCutoff FromValue(const TPropValue& V) { return TCutoff{std::get<double>(V)}; }
//   };
// FromValue may raise (an Exception naming what it expects) for a value it
// cannot take; the error reaches whoever set the property. Thread: any.
template <class V>
struct TPropValueConvert {
  static TPropValue ToValue(const V& Value) {
    if constexpr (requires { Value.ToMethod(); }) {
      return Value.ToMethod();
    } else if constexpr (std::is_same_v<V, bool>) {
      return Value;
    } else if constexpr (std::is_enum_v<V> || std::is_integral_v<V>) {
      return static_cast<Int64>(Value);
    } else if constexpr (std::is_floating_point_v<V>) {
      return static_cast<double>(Value);
    } else if constexpr (std::is_convertible_v<V, std::string>) {
      return std::string(Value);
    } else if constexpr (std::is_pointer_v<V>) {
      return static_cast<TObject*>(const_cast<std::remove_const_t<std::remove_pointer_t<V>>*>(Value));
    } else {
      static_assert(!sizeof(V), "no property value form for this type: specialize TPropValueConvert");
    }
  }

  static V FromValue(const TPropValue& Value) {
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
      static_assert(!sizeof(V), "no property value form for this type: specialize TPropValueConvert");
    }
  }
};

// Builds a property entry from a getter and a setter. Getter: a data member
// pointer or a const member function; Setter: a data member pointer, a member
// function taking the value, or nullptr for a read-only property. A field that
// holds an event (TEventField<E>) reads and writes as the event E.
template <auto Getter, auto Setter>
TPropInfo MakeProp(const char* Name, const TTypeInfo& Type, const char* SetterName = nullptr) {
  // What is needed of the member pointers is read off them here, by
  // deduction in local lambdas, so that no helper type sits beside MakeProp.
  // A member function pointer is a V C::* too, with V a function type.
  constexpr auto ClassOf = []<class K, class M>(M K::*) { return std::type_identity<K>{}; };
  constexpr auto EventOf = []<class E>(std::type_identity<TEventField<E>>) { return std::type_identity<E>{}; };
  // The type a value of a member of type V converts as: E for a TEventField<E>.
  constexpr auto ConvertedAs = []<class V>(std::type_identity<V> T) {
    if constexpr (requires { EventOf(T); }) {
      return decltype(EventOf(T)){};
    } else {
      return T;
    }
  };
  using C = typename decltype(ClassOf(Getter))::type;
  TPropInfo P{};
  P.Name = Name;
  P.Type = &Type;
  P.Get = [](const TObject* Instance) -> TPropValue {
    const C* Obj = static_cast<const C*>(Instance);
    if constexpr (std::is_member_object_pointer_v<decltype(Getter)>) {
      using V = std::remove_cvref_t<decltype(Obj->*Getter)>;
      using TAs = typename decltype(ConvertedAs(std::type_identity<V>{}))::type;
      if constexpr (std::is_same_v<TAs, V>) {
        return TPropValueConvert<V>::ToValue(Obj->*Getter);
      } else {
        return TPropValueConvert<TAs>::ToValue((Obj->*Getter).Load());
      }
    } else {
      using V = std::remove_cvref_t<decltype((Obj->*Getter)())>;
      return TPropValueConvert<V>::ToValue((Obj->*Getter)());
    }
  };
  P.ReadsField = std::is_member_object_pointer_v<decltype(Getter)>;
  if constexpr (std::is_same_v<decltype(Setter), std::nullptr_t>) {
    P.Set = nullptr;
  } else {
    P.Set = [](TObject* Instance, const TPropValue& Value) {
      C* Obj = static_cast<C*>(Instance);
      if constexpr (std::is_member_object_pointer_v<decltype(Setter)>) {
        using V = std::remove_cvref_t<decltype(Obj->*Setter)>;
        using TAs = typename decltype(ConvertedAs(std::type_identity<V>{}))::type;
        Obj->*Setter = TPropValueConvert<TAs>::FromValue(Value);
      } else {
        constexpr auto ArgOf = []<class K, class X, bool N>(void (K::*)(X) noexcept(N)) {
          return std::type_identity<std::remove_cvref_t<X>>{};
        };
        using V = typename decltype(ArgOf(Setter))::type;
        (Obj->*Setter)(TPropValueConvert<V>::FromValue(Value));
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
