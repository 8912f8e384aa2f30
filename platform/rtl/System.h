// The root of the runtime: basic types, TObject, exceptions, and the intrusively
// reference-counted interfaces with the one smart pointer that holds them.
//
// Every library of the platform and both component packages build on this header.
// Ownership rules in short (share/doc/GenericComponents/design-notes.md has the
// whole picture):
//  - components are owned by their owner component and freed by it (TComponent);
//  - interfaces (buffers, operations, lock guards) are owned by TRef<> references;
//    the last Release frees the object;
//  - a TRef passed by value is a counted reference held by the callee.
#pragma once

#include "rtl/LanguageLevel.h"

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// Marks what a shared library exports; everything else is hidden
// (-fvisibility=hidden). The same attribute serves the importing side on ELF.
#define PACKAGE __attribute__((visibility("default")))

#include "rtl/Namespaces.h"

namespace System {

using Integer = std::int32_t;
using Cardinal = std::uint32_t;
using Word = std::uint16_t;
using Byte = std::uint8_t;
using Int64 = std::int64_t;
using Single = float;
using Double = double;

static_assert(sizeof(Single) == 4 && sizeof(Double) == 8);

class TMetaClass;
using TClass = const TMetaClass*;

// An interface identifier, laid out as the platform's 16-byte GUID.
struct TGUID {
  std::uint32_t D1;
  std::uint16_t D2;
  std::uint16_t D3;
  std::uint8_t D4[8];
  friend bool operator==(const TGUID&, const TGUID&) = default;
};

// The base of every platform object. Objects are destroyed with Free(), which
// runs BeforeDestruction first and then the destructor; create them with
// NewObject<T>() (or a metaclass factory) so that AfterConstruction runs.
// Thread: an object belongs to the thread that uses it unless its class says more.
class PACKAGE TObject {
 public:
  TObject() noexcept = default;
  virtual ~TObject();
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  // Runs once, right after the most derived constructor (NewObject, factories).
  virtual void AfterConstruction();
  // Runs once, right before the destructor, while the object is still whole.
  virtual void BeforeDestruction();
  // The class reference of the object's dynamic type.
  virtual TClass ClassType() const noexcept;

  // BeforeDestruction, then delete. Safe on a null pointer.
  void Free() noexcept(false);
  static void Free(TObject* Obj) {
    if (Obj != nullptr) Obj->Free();
  }

  std::string ClassName() const;
  bool InheritsFrom(TClass Class) const noexcept;
  static TClass StaticClass() noexcept;
};

// Deletes through Free, so unique_ptr runs BeforeDestruction too.
struct TFreeDeleter {
  void operator()(TObject* Obj) const { TObject::Free(Obj); }
};
template <class T>
using TOwned = std::unique_ptr<T, TFreeDeleter>;

// Creates an object and runs its AfterConstruction. Ownerless objects come back
// owned by a TOwned; components pass their owner and are owned by it.
// Thread: the caller's, which the new object then belongs to.
template <class T, class... A>
TOwned<T> NewObject(A&&... Args) {
  TOwned<T> Obj(new T(std::forward<A>(Args)...));
  Obj->AfterConstruction();
  return Obj;
}

// The platform's exception root. Every failure of the platform raises a class
// derived from it, with a message that says what failed and where.
class PACKAGE Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
  ~Exception() override;
  std::string Message() const { return what(); }
};

// A programmer's mistake: an argument out of range, a call in the wrong state.
class PACKAGE EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
  ~EInvalidOperation() override;
};

// ---------------------------------------------------------------------------
// Reference-counted interfaces.

// The root of every interface. AddRef and Release are atomic; Release frees the
// implementing object when the count reaches zero. Thread: any.
class IInterface {
 public:
  virtual void AddRef() noexcept = 0;
  virtual void Release() noexcept = 0;
  // The implementing object (buffers answer with the buffer class).
  virtual TObject* GetInstance() noexcept = 0;

 protected:
  ~IInterface() = default;
};

// The one smart pointer for interfaces and the classes implementing them.
// Copying takes a counted reference, destruction releases it.
// Thread: a TRef object is like a pointer: one writer at a time; the count is atomic.
template <class T>
class TRef {
 public:
  using element_type = T;

  constexpr TRef() noexcept = default;
  constexpr TRef(std::nullptr_t) noexcept {}
  // Takes a new counted reference to P.
  TRef(T* P) noexcept : FPtr(P) {
    if (FPtr) FPtr->AddRef();
  }
  TRef(const TRef& Other) noexcept : TRef(Other.FPtr) {}
  TRef(TRef&& Other) noexcept : FPtr(std::exchange(Other.FPtr, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  TRef(const TRef<U>& Other) noexcept : TRef(static_cast<T*>(Other.Get())) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  TRef(TRef<U>&& Other) noexcept : FPtr(static_cast<T*>(Other.Detach())) {}
  ~TRef() { Reset(); }

  TRef& operator=(const TRef& Other) noexcept {
    TRef(Other).Swap(*this);
    return *this;
  }
  TRef& operator=(TRef&& Other) noexcept {
    TRef(std::move(Other)).Swap(*this);
    return *this;
  }
  TRef& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  void Reset() noexcept {
    if (T* P = std::exchange(FPtr, nullptr)) P->Release();
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(FPtr, nullptr); }
  // Adopts a reference already counted for this TRef.
  static TRef Adopt(T* P) noexcept {
    TRef R;
    R.FPtr = P;
    return R;
  }
  void Swap(TRef& Other) noexcept { std::swap(FPtr, Other.FPtr); }

  T* Get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }

  friend bool operator==(const TRef& A, const TRef& B) noexcept { return A.FPtr == B.FPtr; }
  friend bool operator==(const TRef& A, std::nullptr_t) noexcept { return A.FPtr == nullptr; }

 private:
  T* FPtr = nullptr;
};

// Object-side counting: the count lives in the object, starts at zero, and the
// first TRef takes it to one. Release at zero runs Free().
class PACKAGE TInterfacedObject : public TObject {
 public:
  TInterfacedObject() noexcept = default;
  ~TInterfacedObject() override;
  // The current count; for tests and for reuse checks (1 means: only the caller holds it).
  std::int32_t RefCount() const noexcept { return FRefCount.load(std::memory_order_acquire); }

 protected:
  void DoAddRef() noexcept { FRefCount.fetch_add(1, std::memory_order_relaxed); }
  void DoRelease() noexcept;
  // Drops one reference and says whether it was the last; the caller then
  // frees the object or keeps it for reuse (its count back at zero).
  bool DoDropRef() noexcept { return FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  std::atomic<std::int32_t> FRefCount{0};
};

// Implements the counting members of one interface chain on a TInterfacedObject.
// class TVNRealBuffer : public TInterfaceImpl<IVNRealBuffer> { ... };
template <class Intf, class Base = TInterfacedObject>
class TInterfaceImpl : public Base, public Intf {
 public:
  using Base::Base;
  void AddRef() noexcept override { this->DoAddRef(); }
  void Release() noexcept override { this->DoRelease(); }
  TObject* GetInstance() noexcept override { return this; }
};

// Creates an interfaced object and returns the first counted reference to it.
// A class that allocates itself its own way (a buffer and its samples in one
// block) declares static TRef<T> NewRef(Args...), which MakeRef then calls; it
// runs AfterConstruction too. Thread: any. Refs: the returned TRef holds the
// only reference.
template <class T, class... A>
TRef<T> MakeRef(A&&... Args) {
  if constexpr (requires {
                  { T::NewRef(std::forward<A>(Args)...) } -> std::same_as<TRef<T>>;
                }) {
    return T::NewRef(std::forward<A>(Args)...);
  } else {
    TRef<T> R(new T(std::forward<A>(Args)...));
    R->AfterConstruction();
    return R;
  }
}

}  // namespace System

#ifndef VN_NO_USING_NAMESPACE
using namespace System;
#endif
