#include "vantor/internal/VNHandoffTicket.h"

#include "rtl/ThreadSafety.h"

namespace Vantor::Detail {

// The list of live tickets. Plain globals (constant-initialized, trivially
// destroyed where it matters): tickets of threads that end late in the
// process's exit still find them.
struct TVNHandoffList {
  static System::TMutex Lock;
  static TVNHandoff* Head VN_GUARDED_BY(Lock);

  static void Link(TVNHandoff* T) VN_REQUIRES(Lock) {
    T->FNext = Head;
    if (Head != nullptr) Head->FPrev = T;
    Head = T;
  }
  static void Unlink(TVNHandoff* T) VN_REQUIRES(Lock) {
    (T->FPrev != nullptr ? T->FPrev->FNext : Head) = T->FNext;
    if (T->FNext != nullptr) T->FNext->FPrev = T->FPrev;
  }
};

System::TMutex TVNHandoffList::Lock;
TVNHandoff* TVNHandoffList::Head = nullptr;

TVNHandoff::TVNHandoff() noexcept {
  System::TMutexLock L(TVNHandoffList::Lock);
  TVNHandoffList::Link(this);
}

TVNHandoff::~TVNHandoff() {
  {
    System::TMutexLock L(TVNHandoffList::Lock);
    TVNHandoffList::Unlink(this);
  }
#ifndef NDEBUG
  FWord.store(kPoisoned, std::memory_order_relaxed);  // T3
#endif
}

void TVNHandoff::PokeAll() noexcept {
  System::TMutexLock L(TVNHandoffList::Lock);
  for (TVNHandoff* T = TVNHandoffList::Head; T != nullptr; T = T->FNext) {
    T->FWord.fetch_add(kPoke, std::memory_order_seq_cst);
    System::Detail::FutexWake(T->FWord, INT_MAX);
  }
}

std::atomic<TVNTicketSleepHook> GTicketSleepHook{nullptr};
namespace {
std::atomic<void*> GTicketSleepContext{nullptr};
}

void TEST_SetTicketSleepHook(TVNTicketSleepHook Hook, void* Context) noexcept {
  GTicketSleepContext.store(Context, std::memory_order_relaxed);
  GTicketSleepHook.store(Hook, std::memory_order_seq_cst);
}

void RunTicketSleepHook() noexcept {
  if (const TVNTicketSleepHook Hook = GTicketSleepHook.load(std::memory_order_seq_cst))
    Hook(GTicketSleepContext.load(std::memory_order_relaxed));
}

}  // namespace Vantor::Detail
