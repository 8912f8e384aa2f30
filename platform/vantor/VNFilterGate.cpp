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
  for (int N = FSending.fetch_add(KWaiter, std::memory_order_seq_cst) + KWaiter;
       (N & KSendMask) != 0; N = FSending.load(std::memory_order_seq_cst))
    FSending.wait(N, std::memory_order_seq_cst);
  FSending.fetch_sub(KWaiter, std::memory_order_relaxed);
}

bool TVNFilterGate::BeginSend(std::uint32_t Since) noexcept {
  FSending.fetch_add(1, std::memory_order_seq_cst);
  if (!Closing() && FStopSerial.load(std::memory_order_seq_cst) == Since) return true;
  EndSend();
  return false;
}

void TVNFilterGate::EndSend() noexcept {
  // What the send did happens before a waiter's return (it reads the drop).
  const int Old = FSending.fetch_sub(1, std::memory_order_seq_cst);
#ifndef NDEBUG
  if ((Old & KSendMask) == 0) GateFailed("EndSend without a send in progress (G1)");
#endif
  if (Old >= KWaiter) FSending.notify_all();
}

}  // namespace Vantor
