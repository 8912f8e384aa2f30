#include "vantor/internal/VNFilterGate.h"

#include <cstdio>
#include <cstdlib>

#include "vcl/Forms.h"

namespace Vantor {

namespace {
[[noreturn, gnu::cold]] void GateFailed(const char* What) noexcept {
  std::fprintf(stderr, "filter gate: %s\n", What);
  std::abort();
}
}  // namespace

TVNFilterGate::~TVNFilterGate() {
  if (FHolds.load(std::memory_order_relaxed) != 0)
    GateFailed(
        "destroyed while a main-thread step still holds it (G3: a step lost its hold, "
        "and would go on with a freed gate)");
}

void TVNFilterGate::Close() noexcept {
  if (FClosing.exchange(true, std::memory_order_seq_cst)) return;
  Detail::TVNHandoff::PokeAll();
}

void TVNFilterGate::StopPassing() noexcept {
  FStopSerial.fetch_add(1, std::memory_order_seq_cst);
}

// FSending counts the main-thread sends in progress (low bits, written by the
// main thread) and, above KSendBits, the threads waiting in WaitForSends, so
// that EndSend calls notify only when someone waits: one read-modify-write per
// send is all the common path pays. The sends' count and the stop serial form
// the pair that must not both miss each other: BeginSend increments the count
// and then reads the serial, StopPassing increments the serial and then
// WaitForSends reads the count, all seq_cst, so either the send sees the stop
// (and does not send) or the stop sees the send (and waits for it).
//
// A stop waits only for the sends that began before it, not for the ones its
// main thread begins afterwards: back-to-back sends would otherwise keep the
// count above zero and put the stop off for as long as the queue has
// buffers. Sends are the main thread's alone, so those in progress nest: the
// outermost began first. Each send takes a number (FBegun) before its
// increment of the count, and the outermost publishes its number
// (FOutermost) until it ends. A stop reads FBegun after its own increment of
// the count: every send that did not see the stop has a number at most that
// (its increment came first, and the stop's read-modify-write reads from it),
// so an outermost number above it means every send in progress began after
// the stop.
namespace {
constexpr int KSendBits = 16;
constexpr int KSendMask = (1 << KSendBits) - 1;
constexpr int KWaiter = 1 << KSendBits;
}  // namespace

void TVNFilterGate::WaitForSends() const noexcept {
  if (Application->IsMainThread()) return;  // main-thread sends run on this very thread
  if ((FSending.load(std::memory_order_seq_cst) & KSendMask) == 0) return;
  // Counted as a waiter before the count is read again: an EndSend ordered
  // after this sees the waiter and notifies; one ordered before it shows here.
  FSending.fetch_add(KWaiter, std::memory_order_seq_cst);
  const std::uint64_t BegunBefore = FBegun.load(std::memory_order_acquire);
  // Sleeps on the count of ends, not on the count of sends: an end and the
  // next send's begin leave the latter as it was, and a wait on it would
  // sleep through the change. The ends are read before the sends, so an end
  // after that read changes what the wait compares. The outermost send's
  // number is read after the count: a send that ended cleared it before its
  // decrement, and one that began after the stop set its own before its
  // increment.
  for (;;) {
    const std::uint32_t Ended = FEnded.load(std::memory_order_seq_cst);
    if ((FSending.load(std::memory_order_seq_cst) & KSendMask) == 0 ||
        FOutermost.load(std::memory_order_acquire) > BegunBefore)
      break;
    FEnded.wait(Ended, std::memory_order_seq_cst);
  }
  FSending.fetch_sub(KWaiter, std::memory_order_relaxed);
}

int TVNFilterGate::TEST_StopsWaiting() const noexcept {
  return FSending.load(std::memory_order_relaxed) >> KSendBits;
}

bool TVNFilterGate::BeginSend(std::uint32_t Since) noexcept {
  const std::uint64_t Number = FBegun.load(std::memory_order_relaxed) + 1;
  FBegun.store(Number, std::memory_order_relaxed);
  if (FDepth++ == 0) FOutermost.store(Number, std::memory_order_release);
  FSending.fetch_add(1, std::memory_order_seq_cst);
  if (!Closing() && FStopSerial.load(std::memory_order_seq_cst) == Since) return true;
  EndSend();
  return false;
}

void TVNFilterGate::EndSend() noexcept {
  // What the send did happens before a waiter's return (it reads the drop,
  // or a later outermost number, published after this clear).
  if (--FDepth == 0) FOutermost.store(0, std::memory_order_release);
  const int Old = FSending.fetch_sub(1, std::memory_order_seq_cst);
#ifndef NDEBUG
  if ((Old & KSendMask) == 0) GateFailed("EndSend without a send in progress (G1)");
#endif
  if (Old >= KWaiter) {
    FEnded.fetch_add(1, std::memory_order_seq_cst);
    FEnded.notify_all();
  }
}

}  // namespace Vantor
