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
#include <cstdio>
#include <cstring>
#include <limits>

namespace Forms {

namespace {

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

TApplication::TApplication() : FMainThread(std::this_thread::get_id()) {
  FEventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FEventFd < 0)
    throw Exception(std::string("Cannot create the main-thread wake-up descriptor: ") +
                    std::strerror(errno));
  FPublicFd = ::fcntl(FEventFd, F_DUPFD_CLOEXEC, 0);
  if (FPublicFd < 0) {
    const std::string Message = FdError("cannot duplicate", FEventFd);
    ::close(FEventFd);
    throw Exception(Message);
  }
}

TApplication::~TApplication() {
  if (FEventFd >= 0) ::close(FEventFd);
  // The public one is the host's to misuse: close it only while it is still ours.
  if (FPublicFd >= 0 && FFdFailure.empty()) ::close(FPublicFd);
}

std::thread::id TApplication::MainThreadId() const noexcept {
  return FMainThread.load(std::memory_order_acquire);
}

void TApplication::SetMainThread() noexcept {
  FMainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

// Records the first failure and says so at once: a host whose descriptor
// went away may never call the loop again to hear the exception.
void TApplication::FailFdLocked(const std::string& What) {
  if (!FFdFailure.empty()) return;
  FFdFailure = What;
  std::fprintf(stderr, "%s\n", What.c_str());
}

// Keeps the descriptor readable exactly while the queue holds work. Called
// with FLock held. Every read and write is checked; returns whether it
// signalled the descriptor just now (the caller then checks that the public
// descriptor is still ours, after the wake-up: CheckPublicFd).
bool TApplication::UpdateFdLocked() {
  const bool Want = !FQueue.empty();
  if (Want == FFdSignalled) return false;
  if (Want) {
    const std::uint64_t One = 1;
    if (::write(FEventFd, &One, sizeof One) != static_cast<ssize_t>(sizeof One))
      FailFdLocked(FdError("cannot write", FEventFd));
  } else {
    std::uint64_t Value = 0;
    if (::read(FEventFd, &Value, sizeof Value) != static_cast<ssize_t>(sizeof Value) &&
        errno != EAGAIN)
      FailFdLocked(FdError("cannot read", FEventFd));
  }
  FFdSignalled = Want;
  return Want;
}

// Off the wake-up's path (a system call), once per signalling.
void TApplication::CheckPublicFd() {
  if (SameOpenFile(FPublicFd, FEventFd)) return;
  std::lock_guard G(FLock);
  if (FFdFailure.empty())
    FailFdLocked("Application: the main-thread wake-up descriptor " + std::to_string(FPublicFd) +
                 " (Application->WakeFd()) was closed or replaced by the application; the main "
                 "loop is no longer woken (a loop wrapper that owns descriptors must release it)");
}

void TApplication::CheckFd() const {
  std::lock_guard G(FLock);
  if (!FFdFailure.empty()) throw EInvalidOperation(FFdFailure);
}

void TApplication::Post(TWork Work) {
  if (!Work) return;
  bool Signalled;
  {
    std::lock_guard G(FLock);
    FQueue.push_back(std::move(Work));
    Signalled = UpdateFdLocked();
    ++FWakeSerial;
  }
  FWake.notify_all();
  if (Signalled) CheckPublicFd();
}

std::size_t TApplication::PendingCount() const {
  std::lock_guard G(FLock);
  return FQueue.size();
}

bool TApplication::RunOne() {
  TWork Work;
  {
    std::lock_guard G(FLock);
    if (FQueue.empty()) return false;
    Work = std::move(FQueue.front());
    FQueue.pop_front();
    UpdateFdLocked();
  }
  Work();
  return true;
}

// The loop runs posted work on the main thread only; a call from another
// thread is a programming error, caught in debug builds.
#define VN_ASSERT_MAIN_THREAD() \
  assert(IsMainThread() && "the main-thread loop was run from another thread")

std::size_t TApplication::RunBounded(std::size_t MaxItems,
                                     std::chrono::steady_clock::time_point Deadline) {
  VN_ASSERT_MAIN_THREAD();
  CheckFd();
  std::size_t Waiting;
  {
    std::lock_guard G(FLock);
    Waiting = FQueue.size();
  }
  const std::size_t Limit = std::min(Waiting, MaxItems);
  struct TDeadline {
    std::chrono::steady_clock::time_point& Slot;
    std::chrono::steady_clock::time_point Outer;
    ~TDeadline() { Slot = Outer; }
  } Restore{FDeadline, FDeadline};
  FDeadline = std::min(FDeadline, Deadline);
  std::size_t Ran = 0;
  while (Ran < Limit && RunOne()) {
    ++Ran;
    if (BudgetSpent()) break;
  }
  return Ran;
}

bool TApplication::ProcessMessages() {
  return RunBounded(std::numeric_limits<std::size_t>::max(),
                    std::chrono::steady_clock::time_point::max()) > 0;
}

std::size_t TApplication::ProcessMessages(std::size_t MaxItems) {
  return RunBounded(MaxItems, std::chrono::steady_clock::time_point::max());
}

std::size_t TApplication::ProcessMessagesFor(std::chrono::microseconds Budget) {
  return RunBounded(std::numeric_limits<std::size_t>::max(),
                    std::chrono::steady_clock::now() + Budget);
}

bool TApplication::BudgetSpent() const noexcept {
  return FDeadline != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= FDeadline;
}

void TApplication::HandleMessage() {
  VN_ASSERT_MAIN_THREAD();
  {
    std::unique_lock G(FLock);
    const std::uint64_t Serial = FWakeSerial;
    FWake.wait(G, [&] {
      return !FQueue.empty() || FTerminated.load() || FWakeSerial != Serial;
    });
  }
  ProcessMessages();
}

bool TApplication::HandleMessageFor(std::chrono::milliseconds Timeout) {
  VN_ASSERT_MAIN_THREAD();
  {
    std::unique_lock G(FLock);
    const std::uint64_t Serial = FWakeSerial;
    FWake.wait_for(G, Timeout, [&] {
      return !FQueue.empty() || FTerminated.load() || FWakeSerial != Serial;
    });
  }
  return ProcessMessages();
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
  {
    std::lock_guard G(FLock);
    ++FWakeSerial;
  }
  FWake.notify_all();
}

void TApplication::WaitUntil(const std::function<bool()>& Done) {
  const bool Main = IsMainThread();
  for (;;) {
    std::uint64_t Serial;
    {
      std::lock_guard G(FLock);
      Serial = FWakeSerial;
    }
    // Done runs without FLock, so it may take any lock of its own.
    if (Done()) return;
    if (Main && ProcessMessages()) continue;
    std::unique_lock G(FLock);
    FWake.wait_for(G, std::chrono::milliseconds(50), [&] {
      return FWakeSerial != Serial || (Main && !FQueue.empty());
    });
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
