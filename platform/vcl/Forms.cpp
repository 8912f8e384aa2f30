#include "vcl/Forms.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "rtl/ThreadSafety.h"
#include "rtl/internal/Futex.h"
#include "rtl/internal/Ring.h"
#include "rtl/internal/SpinWait.h"

namespace Forms {

namespace {

using TClock = std::chrono::steady_clock;

std::string FdError(const char* What, int Fd) {
  return std::string("Application: ") + What + " the main-thread wake-up descriptor " +
         std::to_string(Fd) + ": " + std::strerror(errno);
}

// Whether A and B are one open file (the same eventfd), not merely two
// descriptors of one kind: kcmp where the kernel offers it, else the file's
// identity and status flags.
bool SameOpenFile(int A, int B) {
  const long R = ::syscall(SYS_kcmp, static_cast<long>(::getpid()), static_cast<long>(::getpid()),
                           KCMP_FILE, static_cast<long>(A), static_cast<long>(B));
  if (R == 0) return true;
  if (R > 0) return false;
  struct stat SA {}, SB {};
  if (::fstat(A, &SA) != 0 || ::fstat(B, &SB) != 0) return false;
  return SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino && SA.st_mode == SB.st_mode &&
         ::fcntl(A, F_GETFL) == ::fcntl(B, F_GETFL);
}

}  // namespace

// What waits for the main thread, and how threads sleep until it does.
//
// Posts go to Queue under Lock. A loop call takes everything queued into
// Batch in one lock hold and runs it from there without the lock (Batch is
// the main thread's alone), so a busy main thread costs posters one
// uncontended lock each. The descriptor (a semaphore-mode eventfd) is
// signalled when Queue gains work while unsignalled, which is also the one
// moment the main thread may be asleep in its own loop (on the Main futex,
// woken just before the descriptor is written). It is cleared only when the
// main thread finds nothing waiting (at the end of a loop call or before it
// sleeps). So while the main thread is busy a post makes no system call, and
// the descriptor is readable exactly while work waits in Queue or Batch.
struct TApplication::TState {
  struct TEntry {
    TWorkItem* Item;  // or, when null, Work
    TWork Work;
  };
  using TEntries = System::Detail::TRing<TEntry>;

  // A word that sleepers wait on and wakers change. The waker makes no system
  // call while no one sleeps.
  struct TSignal {
    std::atomic<std::uint32_t> Word{0};
    std::atomic<std::uint32_t> Sleepers{0};
    void Raise() noexcept {
      Word.fetch_add(1, std::memory_order_seq_cst);
      if (Sleepers.load(std::memory_order_seq_cst) != 0)
        System::Detail::FutexWake(Word, INT_MAX);
    }
    std::uint32_t Serial() const noexcept { return Word.load(std::memory_order_seq_cst); }
    // Sleeps until the word differs from Seen, or Deadline.
    void Sleep(std::uint32_t Seen, TClock::time_point Deadline) noexcept {
      Sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (Word.load(std::memory_order_seq_cst) == Seen) {
        std::chrono::nanoseconds Left(-1);
        if (Deadline != TClock::time_point::max()) {
          Left = Deadline - TClock::now();
          if (Left.count() <= 0) break;
        }
        System::Detail::FutexWait(Word, Seen, Left);
      }
      Sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  };

  int EventFd = -1;  // the private descriptor every read and write goes through
  mutable System::TMutex Lock;
  TEntries Queue VN_GUARDED_BY(Lock){16};
  bool FdSignalled VN_GUARDED_BY(Lock) = false;
  std::string FdFailure VN_GUARDED_BY(Lock);  // set once the descriptors are found broken
  std::atomic<bool> FdBroken{false};
  TEntries Batch{16};  // main thread only: taken from Queue, not run yet, oldest first
  std::atomic<std::size_t> Waiting{0};  // in Queue or Batch
  TSignal Main;    // the main thread's sleep: raised by posts that signal, Wake, Terminate
  // Main thread only: how long a HandleMessage call that ran everything
  // watches for more work before the descriptor goes quiet (see GoIdle), and
  // when the thread went idle without it (min: it did not), for the gap.
  System::Detail::TAdaptiveSpin IdleSpin{std::chrono::microseconds(20)};
  TClock::time_point IdleSince = TClock::time_point::min();
  // When a post last signalled the descriptor (steady clock, ns): the gap a
  // sleeping main thread measures is up to the post, not up to its own
  // wake-up, which on a busy machine alone can take longer than the cap.
  std::atomic<std::int64_t> SignalledAt{0};
  TSignal Others;  // WaitUntil in other threads: raised by Wake and Terminate
  // When a post that signals may next check the public descriptor (steady clock, ns).
  std::atomic<std::int64_t> NextFdCheck{0};

  ~TState() {
    if (EventFd >= 0) ::close(EventFd);
  }

  // Records the first failure and says so at once: a host whose descriptor
  // went away may never call the loop again to hear the exception.
  void FailLocked(const std::string& What) VN_REQUIRES(Lock) {
    if (!FdFailure.empty()) return;
    FdFailure = What;
    FdBroken.store(true, std::memory_order_release);
    std::fprintf(stderr, "%s\n", What.c_str());
  }
  void Fail(const std::string& What) {
    System::TMutexLock G(Lock);
    FailLocked(What);
  }

  // Queues Entry; returns whether it signalled the descriptor (and so woke
  // the main thread).
  bool Enqueue(TEntry&& Entry) {
    System::TMutexLock G(Lock);
    Queue.EmplaceBack(std::move(Entry));
    Waiting.fetch_add(1, std::memory_order_relaxed);
    if (FdSignalled) return false;
    SignalledAt.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          TClock::now().time_since_epoch())
                          .count(),
                      std::memory_order_relaxed);
    // The main thread first: it takes a while to wake, the write does not.
    Main.Raise();
    const std::uint64_t One = 1;
    if (::write(EventFd, &One, sizeof One) != static_cast<ssize_t>(sizeof One))
      FailLocked(FdError("cannot write", EventFd));
    FdSignalled = true;
    return true;
  }

  // Main thread: takes what is queued into Batch, behind what an earlier
  // call (a nested one, or one an exception ended) left there.
  void TakeQueued() {
    System::TMutexLock G(Lock);
    Batch.TakeFront(Queue, Queue.Size());
  }

  // Main thread: whether work waits; if none does, the descriptor goes quiet.
  // The read is outside the lock: a post meanwhile adds its own count, and
  // the read takes only one (semaphore mode), so that post's count stays.
  bool WorkWaitsElseClear() {
    {
      System::TMutexLock G(Lock);
      if (!Queue.Empty() || !Batch.Empty()) return true;
      if (!FdSignalled) return false;
      FdSignalled = false;
    }
    std::uint64_t Value = 0;
    if (::read(EventFd, &Value, sizeof Value) != static_cast<ssize_t>(sizeof Value))
      Fail(FdError("cannot read", EventFd));
    return false;
  }

  // Main thread, when a loop call has run all it took: the descriptor goes
  // quiet unless work waits. A HandleMessage call (Spin) first watches for
  // more work for a while, as long as work has been arriving that soon
  // (IdleSpin): a post meanwhile finds the descriptor still signalled and
  // makes no system call, and the next call runs it without a sleep or a
  // wake-up. The call returns once work waits, so the descriptor is
  // readable exactly while work waits whenever the caller looks.
  void GoIdle(bool Spin) {
    if (Spin) {
      const TClock::time_point Began = TClock::now();
      const auto Arrived = [this] { return Waiting.load(std::memory_order_relaxed) != 0; };
      const std::chrono::nanoseconds Window = IdleSpin.Window();
      if (Window.count() > 0 && System::Detail::SpinUntil(Arrived, Window)) {
        IdleSpin.Observe(TClock::now() - Began);
        return;
      }
      IdleSince = Began;
    }
    WorkWaitsElseClear();
  }

};

TApplication::TApplication()
    : FState(std::make_unique<TState>()), FMainThread(std::this_thread::get_id()) {
  const auto Fail = [](const std::string& What) {
    throw Exception("Cannot create the main-thread wake-up descriptor: " + What + ": " +
                    std::strerror(errno));
  };
  const int EventFd = FState->EventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (EventFd < 0) Fail("eventfd");
  FPublicFd = ::fcntl(EventFd, F_DUPFD_CLOEXEC, 0);
  if (FPublicFd < 0) Fail("cannot duplicate " + std::to_string(EventFd));
  // Whether the loop spins before it sleeps is decided once, from files (the
  // CPU masks, the cgroup's quota): now, at start-up, rather than at the
  // loop's first idle moment in the middle of a stream, which would then
  // allocate there.
  static_cast<void>(System::Detail::SpinHere());
}

TApplication::~TApplication() {
  // Items still queued go back to their owners; plain work is destroyed with the rings.
  TState::TEntries Left;
  {
    System::TMutexLock G(FState->Lock);
    Left.Swap(FState->Batch);
    Left.TakeFront(FState->Queue, FState->Queue.Size());
  }
  for (; !Left.Empty(); Left.PopFront())
    if (Left.Front().Item != nullptr) Left.Front().Item->Discard();
  // The public one is the host's to misuse: close it only while it is still ours.
  if (FPublicFd >= 0 && !FState->FdBroken.load()) ::close(FPublicFd);
}

std::thread::id TApplication::MainThreadId() const noexcept {
  return FMainThread.load(std::memory_order_acquire);
}

void TApplication::SetMainThread() noexcept {
  FMainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

// A system call: after the wake-up, and at most every few milliseconds, so a
// stream of wake-ups (one buffer per wake) does not pay for it each time.
void TApplication::CheckPublicFd() {
  constexpr std::int64_t Interval = 5'000'000;  // ns
  const std::int64_t Now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
  std::int64_t Next = FState->NextFdCheck.load(std::memory_order_relaxed);
  if (Now < Next ||
      !FState->NextFdCheck.compare_exchange_strong(Next, Now + Interval, std::memory_order_relaxed))
    return;
  if (SameOpenFile(FPublicFd, FState->EventFd)) return;
  FState->Fail("Application: the main-thread wake-up descriptor " + std::to_string(FPublicFd) +
               " (Application->WakeFd()) was closed or replaced by the application; the main "
               "loop is no longer woken (a loop wrapper that owns descriptors must release it)");
}

void TApplication::CheckFd() const {
  if (!FState->FdBroken.load(std::memory_order_acquire)) return;
  System::TMutexLock G(FState->Lock);
  throw EInvalidOperation(FState->FdFailure);
}

void TApplication::Post(TWork Work) {
  if (!Work) return;
  if (FState->Enqueue(TState::TEntry{nullptr, std::move(Work)})) CheckPublicFd();
}

void TApplication::Post(TWorkItem& Item) {
  if (FState->Enqueue(TState::TEntry{&Item, {}})) CheckPublicFd();
}

std::size_t TApplication::PendingCount() const noexcept {
  return FState->Waiting.load(std::memory_order_relaxed);
}

// The loop runs posted work on the main thread only; a call from another
// thread is a programming error, caught in debug builds.
#define VN_ASSERT_MAIN_THREAD() \
  assert(IsMainThread() && "the main-thread loop was run from another thread")

std::size_t TApplication::RunBounded(std::size_t MaxItems, TClock::time_point Deadline,
                                     bool SpinWhenIdle) {
  VN_ASSERT_MAIN_THREAD();
  CheckFd();
  TState& S = *FState;
  S.TakeQueued();
  const std::size_t Limit = std::min(S.Batch.Size(), MaxItems);
  struct TEnd {
    TApplication& App;
    TClock::time_point Outer;
    bool Spin;
    ~TEnd() {
      App.FDeadline = Outer;
      if (App.FState->Batch.Empty()) App.FState->GoIdle(Spin);
    }
  } End{*this, FDeadline, SpinWhenIdle};
  FDeadline = std::min(FDeadline, Deadline);
  std::size_t Ran = 0;
  // A nested call may have run part of this batch: stop when it is gone.
  while (Ran < Limit && !S.Batch.Empty()) {
    TState::TEntry Entry = std::move(S.Batch.Front());
    S.Batch.PopFront();
    S.Waiting.fetch_sub(1, std::memory_order_relaxed);
    ++Ran;
    if (Entry.Item != nullptr)
      Entry.Item->Run();
    else
      Entry.Work();
    if (BudgetSpent()) break;
  }
  return Ran;
}

bool TApplication::ProcessMessages() {
  return RunBounded(std::numeric_limits<std::size_t>::max(), TClock::time_point::max()) > 0;
}

std::size_t TApplication::ProcessMessages(std::size_t MaxItems) {
  return RunBounded(MaxItems, TClock::time_point::max());
}

std::size_t TApplication::ProcessMessagesFor(std::chrono::microseconds Budget) {
  return RunBounded(std::numeric_limits<std::size_t>::max(), TClock::now() + Budget);
}

bool TApplication::BudgetSpent() const noexcept {
  return FDeadline != TClock::time_point::max() && TClock::now() >= FDeadline;
}

// Main thread: returns when work waits, after Terminate, once the main
// serial is no longer Seen (a Wake), or at Deadline. Seen is read before the
// caller's own checks.
void TApplication::WaitForWork(std::uint32_t Seen, TClock::time_point Deadline) {
  TState& S = *FState;
  if (!FTerminated.load() && !S.WorkWaitsElseClear()) S.Main.Sleep(Seen, Deadline);
  // How soon work came after the last call went idle without it: when the
  // post that signalled came after that, up to the post, else up to now (a
  // Wake, a timeout).
  if (S.IdleSince != TClock::time_point::min()) {
    const TClock::time_point Signalled{
        std::chrono::nanoseconds(S.SignalledAt.load(std::memory_order_relaxed))};
    S.IdleSpin.Observe((Signalled > S.IdleSince ? Signalled : TClock::now()) - S.IdleSince);
    S.IdleSince = TClock::time_point::min();
  }
}

void TApplication::HandleMessage() {
  VN_ASSERT_MAIN_THREAD();
  WaitForWork(FState->Main.Serial(), TClock::time_point::max());
  RunBounded(std::numeric_limits<std::size_t>::max(), TClock::time_point::max(), true);
}

bool TApplication::HandleMessageFor(std::chrono::milliseconds Timeout) {
  VN_ASSERT_MAIN_THREAD();
  WaitForWork(FState->Main.Serial(), TClock::now() + Timeout);
  return RunBounded(std::numeric_limits<std::size_t>::max(), TClock::time_point::max(), true) > 0;
}

void TApplication::Run() {
  VN_ASSERT_MAIN_THREAD();
  while (!Terminated()) HandleMessage();
}

void TApplication::Terminate() {
  FTerminated.store(true);
  Wake();
}

bool TApplication::Terminated() const noexcept { return FTerminated.load(); }
void TApplication::ResetTerminated() noexcept { FTerminated.store(false); }

void TApplication::Wake() {
  FState->Main.Raise();
  FState->Others.Raise();
}

void TApplication::WaitUntil(const std::function<bool()>& Done) {
  const bool Main = IsMainThread();
  for (;;) {
    const std::uint32_t Seen = Main ? FState->Main.Serial() : FState->Others.Serial();
    // Done runs without the queue's lock, so it may take any lock of its own.
    if (Done()) return;
    const auto Deadline = TClock::now() + std::chrono::milliseconds(50);
    if (Main) {
      if (ProcessMessages()) continue;
      WaitForWork(Seen, Deadline);
    } else {
      FState->Others.Sleep(Seen, Deadline);
    }
  }
}

namespace {
TApplication TheApplication;
}
TApplication* const Application = &TheApplication;

const TMetaClass* TForm::StaticClass() noexcept {
  static const TMetaClass Class("TForm", TComponent::StaticClass(), &TMetaClass::Factory<TForm>);
  return &Class;
}
TForm::TForm(TComponent* AOwner) : TComponent(AOwner) {}
TForm::~TForm() = default;

}  // namespace Forms
