// Any callable as an event's handler: a lambda, a function object, a function.
// The event itself stays the platform's two words (trivially copyable, read
// and written as one unit, assigned when its code is set); the callable is
// stored beside it, in a cell the component owns, and the event is bound to
// that cell. So everything that handles events (the lock-free loads on the
// delivery path, clearing, published-method lookup) works unchanged, and a
// form writer sees an event that is not a published method and says so.
//
//   Real->SetOnProcessData([&](TObject*, TRef<IVNRealBuffer> In,
//                              TRef<IVNRealBuffer>& Out, bool& Send) { ... });
//
// Lifetime. The component owns the callable (and so what it captured) until
// the event is set again or cleared, or the component is destroyed. A
// callable that is replaced or cleared while a call of it is still running
// (in another thread, or the setter called from inside that very call) is
// destroyed when no call can be running it any more: by the last such call as
// it returns, or later, at the next call through the event, the next change of
// it or the component's destruction. A component destroyed from inside its own
// handler keeps that callable until it returns.
//
// Cost. Making the callable allocates once, where the setter is called; a
// call through the event allocates nothing and takes no lock: two atomic
// counts around the callable. Events bound to methods take no part in any of
// this and cost what they always did.
//
// An event read back from a component that holds a callable calls that
// component's current callable; it is valid while the component lives, as a
// bound method is valid while its object lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtl/Events.h"
#include "rtl/ThreadSafety.h"

namespace System {

template <class E>
struct TEventSignature;
template <class... A>
struct TEventSignature<TEvent<void(A...)>> {
  template <class F>
  static constexpr bool Accepts = std::is_invocable_v<F&, A...>;
};

// F can be the handler of an event of type E: callable with E's parameters
// (a result is ignored), and neither an event nor null (those keep their own
// setters).
template <class F, class E>
concept CEventCallable =
    !std::is_convertible_v<F, E> && !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t> &&
    TEventSignature<E>::template Accepts<std::decay_t<F>>;

// The stored callable, behind one virtual call.
template <class E>
class TEventCallable;
template <class... A>
class TEventCallable<TEvent<void(A...)>> {
 public:
  virtual ~TEventCallable() = default;
  virtual void Invoke(A... Args) = 0;
};

// What every callable's cell derives from: while it lives, an event bound to
// it is known to be bound to a callable (IsEventCallableCell).
// Thread: any. Locks: a mutex of the rtl's, in the constructor and destructor.
class PACKAGE TRegisteredEventCell {
 protected:
  TRegisteredEventCell();
  ~TRegisteredEventCell();
  TRegisteredEventCell(const TRegisteredEventCell&) = delete;
  TRegisteredEventCell& operator=(const TRegisteredEventCell&) = delete;
};

// True when Data (an event's bound instance) is a callable's cell: the event
// was set to a lambda or other callable in code. Thread: any.
PACKAGE bool IsEventCallableCell(const void* Data) noexcept;

// A handler made from a callable, ready for a component's setter: the
// conversion allocates, once, where the setter is called. Move-only.
template <class E>
class TEventHandler;
template <class... A>
class TEventHandler<TEvent<void(A...)>> {
  using E = TEvent<void(A...)>;

 public:
  template <class F>
    requires CEventCallable<F, E>
  TEventHandler(F&& Callable)  // NOLINT: converts implicitly, so setters take a lambda as is
      : FCallable(std::make_unique<TCallableOf<std::decay_t<F>>>(std::forward<F>(Callable))) {}
  TEventHandler(TEventHandler&&) noexcept = default;
  TEventHandler& operator=(TEventHandler&&) noexcept = default;

  std::unique_ptr<TEventCallable<E>> Release() noexcept { return std::move(FCallable); }

 private:
  template <class F>
  class TCallableOf final : public TEventCallable<E> {
   public:
    template <class G>
    explicit TCallableOf(G&& Callable) : FCallable(std::forward<G>(Callable)) {}
    void Invoke(A... Args) override { std::invoke(FCallable, std::forward<A>(Args)...); }

   private:
    F FCallable;
  };

  std::unique_ptr<TEventCallable<E>> FCallable;
};

// Callables let go of by a change of the event, for the caller to destroy
// once it has released its locks: what they captured may run any code.
template <class E>
using TRetiredCallables = std::vector<std::unique_ptr<TEventCallable<E>>>;

// The callable beside one event field of a component. Assign binds the field
// to a callable, Store sets it to a plain event (or clears it) and lets the
// callable go. The component calls them under the lock its event's setter
// takes (none for OnStart and OnStop) and destroys what they return after
// releasing it; the slot serialises them itself too.
// Thread: any. Locks: a mutex of its own, held while the field is stored.
template <class E>
class TEventCallableSlot;
template <class... A>
class TEventCallableSlot<TEvent<void(A...)>> {
  using E = TEvent<void(A...)>;

 public:
  TEventCallableSlot() = default;
  ~TEventCallableSlot() {
    if (FCell != nullptr) FCell->Orphan();
  }
  TEventCallableSlot(const TEventCallableSlot&) = delete;
  TEventCallableSlot& operator=(const TEventCallableSlot&) = delete;

  // Field calls Handler from now on. Allocates the cell on first use.
  [[nodiscard]] TRetiredCallables<E> Assign(TEventField<E>& Field, TEventHandler<E> Handler) {
    TMutexLock Hold(FMutex);
    if (FCell == nullptr) FCell = new TCell();
    TRetiredCallables<E> Done = FCell->Replace(Handler.Release());
    Field = FCell->Event();
    return Done;
  }
  // Field holds Value (a bound method, or nothing); the callable goes.
  [[nodiscard]] TRetiredCallables<E> Store(TEventField<E>& Field, const E& Value) {
    TMutexLock Hold(FMutex);
    Field = Value;
    if (FCell == nullptr) return {};
    return FCell->Replace(nullptr);
  }

 private:
  // One event's callable and the calls running it. The event is bound to the
  // cell (code: Thunk, instance: the cell). FState counts the calls inside the
  // cell; its top bit says that the owning slot is gone, and the last call out
  // then deletes the cell. A call counts itself before it loads FCurrent, and a
  // replaced callable is freed only once the count, read after the replacement,
  // shows no call but the reader's own: every call that could have loaded it has
  // returned then, and every later one loads the new callable.
  class TCell final : private TRegisteredEventCell {
    using TCallable = TEventCallable<E>;
    static constexpr std::uint32_t Orphaned = 0x80000000U;
    static constexpr std::uint32_t CountMask = ~Orphaned;

   public:
    TCell() = default;
    ~TCell() { delete FCurrent.load(std::memory_order_relaxed); }

    // The registered address is the base's: bind to that, find the cell from it.
    E Event() noexcept { return E::Bind(&Thunk, static_cast<TRegisteredEventCell*>(this)); }

    // Installs New (may be null) and retires the callable it replaces; returns
    // the retired callables that no call can be running any more.
    // Thread: any; the owning slot serialises the callers.
    [[nodiscard]] TRetiredCallables<E> Replace(std::unique_ptr<TCallable> New) {
      {
        TMutexLock Hold(FRetiredMutex);
        // Room first: once exchanged, the old callable must not be lost to an
        // allocation failure while a call may be running it.
        FRetired.reserve(FRetired.size() + 1);
        TCallable* Old = FCurrent.exchange(New.release(), std::memory_order_seq_cst);
        if (Old == nullptr) return {};
        FRetired.emplace_back(Old);
        FRetiredWaiting.store(true, std::memory_order_release);
      }
      return ReclaimIfQuiet(0);
    }

    // The owning slot lets go; the cell goes now, or with the last call out.
    void Orphan() noexcept {
      if (FState.fetch_or(Orphaned, std::memory_order_acq_rel) == 0) delete this;
    }

   private:
    static void Thunk(void* Cell, A... Args) {
      auto* Self = static_cast<TCell*>(static_cast<TRegisteredEventCell*>(Cell));
      Self->FState.fetch_add(1, std::memory_order_seq_cst);
      struct TLeave {
        TCell* Self;
        ~TLeave() { Self->Leave(); }
      } Leave{Self};
      if (TCallable* Current = Self->FCurrent.load(std::memory_order_seq_cst))
        Current->Invoke(std::forward<A>(Args)...);
    }

    void Leave() noexcept {
      // Still counted here, so the cell cannot go meanwhile; this call's own
      // callable has returned, so only other calls keep retired ones alive.
      if (FRetiredWaiting.load(std::memory_order_acquire)) static_cast<void>(ReclaimIfQuiet(1));
      if (FState.fetch_sub(1, std::memory_order_acq_rel) == (Orphaned | 1U)) delete this;
    }

    // Takes the retired callables out when no call but the caller's own (Own
    // of them) runs inside the cell; the caller destroys them, outside the
    // mutex (a callable's captures may do anything).
    TRetiredCallables<E> ReclaimIfQuiet(std::uint32_t Own) noexcept {
      TRetiredCallables<E> Done;
      TMutexLock Hold(FRetiredMutex);
      if ((FState.load(std::memory_order_seq_cst) & CountMask) != Own) return Done;
      Done.swap(FRetired);
      FRetiredWaiting.store(false, std::memory_order_relaxed);
      return Done;
    }

    std::atomic<std::uint32_t> FState{0};
    // Owned; replaced as a whole by Replace.
    std::atomic<TCallable*> FCurrent{nullptr};
    TMutex FRetiredMutex;
    std::vector<std::unique_ptr<TCallable>> FRetired VN_GUARDED_BY(FRetiredMutex);
    std::atomic<bool> FRetiredWaiting{false};
  };

  TMutex FMutex;
  // Owned; handed to the cell itself by Orphan when the slot goes.
  TCell* FCell VN_GUARDED_BY(FMutex) = nullptr;
};

}  // namespace System
