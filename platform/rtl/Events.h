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
// the code of one handler with the instance of another, and its loads take no
// locked instruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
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

// An event held in a field that other threads read: code and instance are
// read and written as one unit, through a sequence count (a reader retries
// while a store is in progress or when one came between its two reads of the
// count). A read is a few plain loads, with no locked instruction, so the
// delivery path can read its handler on every buffer; writes are rare and
// take turns through the count. A read that returns a value a store wrote
// sees everything the storing thread did before that store.
// Thread: any. Locks: none.
template <class E>
class TEventField {
 public:
  TEventField() noexcept = default;
  TEventField(const TEventField&) = delete;
  TEventField& operator=(const TEventField&) = delete;

  TEventField& operator=(const E& Value) noexcept {
    const TMethod M = Value.ToMethod();
    // An odd count marks a store in progress; writers wait for each other.
    std::uint32_t S = FSequence.load(std::memory_order_relaxed);
    for (;;) {
      if ((S & 1U) == 0 &&
          FSequence.compare_exchange_weak(S, S + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        break;
      if ((S & 1U) != 0) {
        std::this_thread::yield();
        S = FSequence.load(std::memory_order_relaxed);
      }
    }
    // Release stores, acquire loads: a reader that sees a new word also sees
    // the odd count. (Plain moves on x86; no fence, which ThreadSanitizer
    // would not follow.)
    FCode.store(M.Code, std::memory_order_release);
    FData.store(M.Data, std::memory_order_release);
    FSequence.store(S + 2, std::memory_order_release);
    return *this;
  }
  TEventField& operator=(std::nullptr_t) noexcept { return *this = E(); }
  E Load() const noexcept {
    for (unsigned Tries = 0;; ++Tries) {
      const std::uint32_t S = FSequence.load(std::memory_order_acquire);
      const TMethod M{FCode.load(std::memory_order_acquire), FData.load(std::memory_order_acquire)};
      if ((S & 1U) == 0 && FSequence.load(std::memory_order_relaxed) == S) return E::FromMethod(M);
      // A writer was preempted between its two count updates: let it finish.
      if (Tries >= 64) std::this_thread::yield();
    }
  }
  operator E() const noexcept { return Load(); }
  bool Assigned() const noexcept { return Load().Assigned(); }

 private:
  std::atomic<std::uint32_t> FSequence{0};
  std::atomic<TCodePointer> FCode{nullptr};
  std::atomic<void*> FData{nullptr};
};

}  // namespace System
