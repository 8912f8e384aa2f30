// The ticket of a flagged hand-off: a delivering thread waits on it until the
// main thread has processed (or the queue has dropped) its buffer.
// Framework-internal: not installed; the queue, the hand-off scope and the
// framework's filters use it.
//
// The ticket is one 32-bit word, from the low bit: done, a waiter sleeps on
// the word, the count of references (bits 2-15), and a poke count (bits
// 16-31) that changes the word to make a sleeper look again. The queue
// completes a hand-off by marking it done and dropping its reference in one
// step: from then on it touches only the word's address (the wake), so the
// waiter may reuse or free the ticket the moment it sees done.
//
// Every live ticket is on one list, so that the rare events that release all
// waiters (a filter's gate closing, the main thread blocking inside a
// callback) can poke each ticket; a hand-off itself wakes only its own waiter.
//
// Invariants (debug builds check them at every change of the word):
//  T1. The reference count is at least one while the ticket lives, and never
//      reaches the poke bits; the last reference frees the ticket.
//  T2. Done is set once per arming: Complete never finds it set, and Rearm
//      happens only on a ticket that is done with one reference left.
//  T3. A freed ticket is never touched again except through its word's
//      address (the wake): debug builds poison the word on destruction, and
//      any later use of the object fails the check.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "rtl/System.h"
#include "rtl/internal/Futex.h"
#include "rtl/internal/SpinWait.h"

#if defined(__SANITIZE_THREAD__)
#define VN_TSAN_TICKET 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VN_TSAN_TICKET 1
#endif
#endif
#ifdef VN_TSAN_TICKET
#include <sanitizer/tsan_interface.h>
#endif

namespace Vantor::Detail {

// Test-only: called by a waiter at the last step before it sleeps on its
// ticket (Abandon said no, the sleeping bit is set), so that a test can make
// the release-all event happen exactly there. Nothing in the library sets
// it; unset, the step costs one relaxed load before a system call. A test
// sets it before the waiter starts and clears it (null) after it ended.
using TVNTicketSleepHook = void (*)(void* Context);
PACKAGE void TEST_SetTicketSleepHook(TVNTicketSleepHook Hook, void* Context) noexcept;
PACKAGE extern std::atomic<TVNTicketSleepHook> GTicketSleepHook;
PACKAGE void RunTicketSleepHook() noexcept;

class TVNHandoff {
 public:
  static constexpr std::uint32_t kDone = 1;
  static constexpr std::uint32_t kSleeping = 2;
  static constexpr std::uint32_t kRef = 4;
  static constexpr std::uint32_t kRefMask = 0xFFFC;
  static constexpr std::uint32_t kPoke = 1u << 16;
  // The word of a destroyed ticket in debug builds: no references, which no
  // live ticket has.
  static constexpr std::uint32_t kPoisoned = kDone;
  // How long a waiter watches its ticket before it sleeps: a hand-off takes
  // the main thread about one wake-up and one handler.
  static constexpr std::chrono::microseconds kSpinFor{20};

  // Thread: any. Locks: the list's, briefly.
  PACKAGE TVNHandoff() noexcept;
  PACKAGE ~TVNHandoff();
  TVNHandoff(const TVNHandoff&) = delete;
  TVNHandoff& operator=(const TVNHandoff&) = delete;

  void AddRef() noexcept { Check(FWord.fetch_add(kRef, std::memory_order_relaxed), "AddRef"); }
  void DropRef() noexcept {
    const std::uint32_t Old = FWord.fetch_sub(kRef, std::memory_order_acq_rel);
    Check(Old, "DropRef");
    if ((Old & kRefMask) == kRef) delete this;
  }
  // The queue's side is done: marks the ticket done and drops the queue's
  // reference in one step, then wakes the waiter if it sleeps.
  void CompleteAndDrop() noexcept {
    std::uint32_t* const Address = System::Detail::FutexAddress(FWord);
#ifdef VN_TSAN_TICKET
    __tsan_release(Address);  // what the queue did happens before the waiter goes on
#endif
    const std::uint32_t Old = FWord.fetch_add(kDone - kRef, std::memory_order_acq_rel);
    Check(Old, "Complete");
    if ((Old & kDone) != 0) Fail(Old, "Complete: the hand-off was completed twice");
    if ((Old & kRefMask) == kRef)
      delete this;  // the waiter has let go already
    else if ((Old & kSleeping) != 0)
      System::Detail::FutexWake(Address, 1);
  }
  // Whether the hand-off is done and the caller's is the only reference left.
  bool Reusable() const noexcept {
    const std::uint32_t W = FWord.load(std::memory_order_acquire);
    Check(W, "Reusable");
    return (W & kDone) != 0 && (W & kRefMask) == kRef;
  }
  // Arms a reusable ticket for the next hand-off.
  void Rearm() noexcept {
    const std::uint32_t Old = FWord.fetch_and(~(kDone | kSleeping), std::memory_order_relaxed);
    if ((Old & kDone) == 0 || (Old & kRefMask) != kRef)
      Fail(Old, "Rearm: the ticket is still in use");
  }
  // The word, for tests of the invariants. Thread: any.
  std::uint32_t Word() const noexcept {
    return FWord.load(std::memory_order_acquire);
  }

  // Waits until done or Abandon() holds (Abandon's conditions are announced by
  // PokeAll), watching the word for a while first where another CPU can answer.
  template <class TAbandon>
  void Wait(TAbandon Abandon, bool Spin = System::Detail::SpinHere()) {
    std::uint32_t W = 0;
    System::Detail::SpinUntil(
        [&] { return ((W = FWord.load(std::memory_order_seq_cst)) & kDone) != 0; }, kSpinFor, Spin);
    for (;;) {
      Check(W, "Wait");
      if ((W & kDone) != 0) break;
      if (Abandon()) return;
      if ((W & kSleeping) == 0) {
        if (!FWord.compare_exchange_weak(W, W | kSleeping, std::memory_order_seq_cst)) continue;
        W |= kSleeping;
      }
      if (GTicketSleepHook.load(std::memory_order_relaxed) != nullptr) [[unlikely]]
        RunTicketSleepHook();
      System::Detail::FutexWait(FWord, W);
      W = FWord.load(std::memory_order_seq_cst);
    }
#ifdef VN_TSAN_TICKET
    __tsan_acquire(System::Detail::FutexAddress(FWord));
#endif
  }

  // After a release-all condition was set: every waiter looks again.
  // Thread: any. Locks: the list's.
  PACKAGE static void PokeAll() noexcept;

 private:
  // Checks T1 and T3 on the word as an operation found it (debug builds):
  // at least one reference, and room for one more.
  static void Check([[maybe_unused]] std::uint32_t W, [[maybe_unused]] const char* Where) noexcept {
#ifndef NDEBUG
    if ((W & kRefMask) == 0 || (W & kRefMask) == kRefMask) Fail(W, Where);
#endif
  }
  [[noreturn, gnu::cold]] static void Fail(std::uint32_t W, const char* Where) noexcept {
    std::fprintf(stderr,
                 "hand-off ticket: %s found the word %#x (references %u%s): a ticket used after it "
                 "was freed, or a reference count out of balance\n",
                 Where, W, (W & kRefMask) / kRef, (W & kDone) != 0 ? ", done" : "");
    std::abort();
  }

  TVNHandoff* FPrev = nullptr;  // the list of live tickets, under the list's lock
  TVNHandoff* FNext = nullptr;
  // Behind the links: the allocator's bookkeeping in a freed block overwrites
  // its first bytes, which would hide the poison.
  std::atomic<std::uint32_t> FWord{kRef};
  friend struct TVNHandoffList;
};

// A counted reference to a ticket. Thread: any; one thread per reference.
class TVNTicketRef {
 public:
  TVNTicketRef() noexcept = default;
  TVNTicketRef(const TVNTicketRef& Other) noexcept : FTicket(Other.FTicket) {
    if (FTicket != nullptr) FTicket->AddRef();
  }
  TVNTicketRef(TVNTicketRef&& Other) noexcept : FTicket(Other.FTicket) { Other.FTicket = nullptr; }
  TVNTicketRef& operator=(TVNTicketRef Other) noexcept {
    std::swap(FTicket, Other.FTicket);
    return *this;
  }
  ~TVNTicketRef() {
    if (FTicket != nullptr) FTicket->DropRef();
  }
  // A new ticket, armed, with this as its one reference.
  static TVNTicketRef Make() { return TVNTicketRef(new TVNHandoff); }
  // The queue's side is done with the hand-off (processed or dropped): marks
  // it done and lets go in one step, then wakes its waiter.
  void Complete() noexcept {
    if (FTicket != nullptr) std::exchange(FTicket, nullptr)->CompleteAndDrop();
  }
  TVNHandoff* operator->() const noexcept { return FTicket; }
  explicit operator bool() const noexcept { return FTicket != nullptr; }

 private:
  explicit TVNTicketRef(TVNHandoff* Adopted) noexcept : FTicket(Adopted) {}
  TVNHandoff* FTicket = nullptr;
};

}  // namespace Vantor::Detail
