// Closures: the platform's events. An event is two words, the code and the
// bound instance, like the platform's method pointer. It is trivially
// copyable, never allocates, and counts as assigned when its code is set.
//
//   TNotifyEvent E = TNotifyEvent::Bind<&TMyForm::ButtonClick>(Form);
//   TNotifyEvent F = TNotifyEvent::Bind(&FreeHandler, Context);  // void(void*, TObject*)
//   if (E) E(Sender);
//
// A field that one thread writes while another reads it is a TEventField: its
// loads and stores move code and instance as one unit, so a reader never sees
// the code of one handler with the instance of another.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

#include "rtl/System.h"

namespace System {

using TCodePointer = void (*)();

// The untyped form of every event: what published-method lookup and form
// streaming pass around.
struct alignas(16) TMethod {
  TCodePointer Code = nullptr;
  void* Data = nullptr;
  friend bool operator==(const TMethod&, const TMethod&) = default;
};
static_assert(sizeof(TMethod) == 2 * sizeof(void*));
static_assert(std::is_trivially_copyable_v<TMethod>);

template <class Sig>
class TEvent;

template <class... A>
class alignas(16) TEvent<void(A...)> {
 public:
  // The code word: a plain function taking the bound instance first.
  using TThunk = void (*)(void*, A...);

  constexpr TEvent() noexcept = default;
  constexpr TEvent(std::nullptr_t) noexcept {}

  // Binds a member function to an instance.
  template <auto Member, class C>
  static TEvent Bind(C* Instance) noexcept {
    TEvent E;
    E.FCode = &MemberThunk<C, Member>;
    E.FData = const_cast<void*>(static_cast<const void*>(Instance));
    return E;
  }
  // Binds a free function that takes a context pointer first.
  static TEvent Bind(TThunk Function, void* Context) noexcept {
    TEvent E;
    E.FCode = Function;
    E.FData = Context;
    return E;
  }

  bool Assigned() const noexcept { return FCode != nullptr; }
  explicit operator bool() const noexcept { return Assigned(); }
  void* Instance() const noexcept { return FData; }
  TThunk Code() const noexcept { return FCode; }

  // Calls the handler. The caller checks Assigned() first.
  void operator()(A... Args) const { FCode(FData, std::forward<A>(Args)...); }

  TMethod ToMethod() const noexcept {
    return TMethod{reinterpret_cast<TCodePointer>(FCode), FData};
  }
  static TEvent FromMethod(const TMethod& M) noexcept {
    TEvent E;
    E.FCode = reinterpret_cast<TThunk>(M.Code);
    E.FData = M.Data;
    return E;
  }

  friend bool operator==(const TEvent& L, const TEvent& R) noexcept {
    return L.FCode == R.FCode && L.FData == R.FData;
  }

  // The code word for a member function, usable as a published method's code.
  template <class C, auto Member>
  static void MemberThunk(void* Instance, A... Args) {
    (static_cast<C*>(Instance)->*Member)(std::forward<A>(Args)...);
  }

 private:
  TThunk FCode = nullptr;
  void* FData = nullptr;
};

// A TEvent is a plain value: copy it freely within a thread; a field that
// another thread reads while it is rebound is a TEventField.

// The platform's event with Sender alone.
using TNotifyEvent = TEvent<void(TObject* Sender)>;

static_assert(sizeof(TNotifyEvent) == 2 * sizeof(void*));
static_assert(std::is_trivially_copyable_v<TNotifyEvent>);

// Loads and stores a two-word closure as one unit (a 16-byte atomic access).
// Thread: any. Locks: none.
// Both compilers route these through libatomic (which uses cmpxchg16b where the
// processor has it); clang's -Watomic-alignment only says they are not inlined.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Watomic-alignment"
#endif
template <class E>
inline E AtomicLoadEvent(const E& Source) noexcept {
  static_assert(sizeof(E) == 16 && alignof(E) == 16 && std::is_trivially_copyable_v<E>);
  alignas(16) unsigned __int128 Raw;
  __atomic_load(reinterpret_cast<const unsigned __int128*>(&Source), &Raw, __ATOMIC_ACQUIRE);
  E Result;
  std::memcpy(static_cast<void*>(&Result), &Raw, sizeof(E));
  return Result;
}
template <class E>
inline void AtomicStoreEvent(E& Target, const E& Value) noexcept {
  static_assert(sizeof(E) == 16 && alignof(E) == 16 && std::is_trivially_copyable_v<E>);
  alignas(16) unsigned __int128 Raw;
  std::memcpy(&Raw, static_cast<const void*>(&Value), sizeof(E));
  __atomic_store(reinterpret_cast<unsigned __int128*>(&Target), &Raw, __ATOMIC_RELEASE);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// An event held in a field that other threads read: every assignment and read
// is one 16-byte atomic access. Writing it takes no lock.
// Thread: any. Locks: none.
template <class E>
class TEventField {
 public:
  TEventField() noexcept = default;
  TEventField(const TEventField&) = delete;
  TEventField& operator=(const TEventField&) = delete;

  TEventField& operator=(const E& Value) noexcept {
    AtomicStoreEvent(FValue, Value);
    return *this;
  }
  TEventField& operator=(std::nullptr_t) noexcept { return *this = E(); }
  E Load() const noexcept { return AtomicLoadEvent(FValue); }
  operator E() const noexcept { return Load(); }
  bool Assigned() const noexcept { return Load().Assigned(); }

 private:
  E FValue;
};

}  // namespace System
