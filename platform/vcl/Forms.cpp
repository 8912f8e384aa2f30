#include "vcl/Forms.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace Forms {

TApplication::TApplication() : FMainThread(std::this_thread::get_id()) {
  FEventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FEventFd < 0)
    throw Exception(std::string("Cannot create the main-thread wake-up descriptor: ") +
                    std::strerror(errno));
}

TApplication::~TApplication() {
  if (FEventFd >= 0) ::close(FEventFd);
}

std::thread::id TApplication::MainThreadId() const noexcept {
  return FMainThread.load(std::memory_order_acquire);
}

void TApplication::SetMainThread() noexcept {
  FMainThread.store(std::this_thread::get_id(), std::memory_order_release);
}

// Keeps the descriptor readable exactly while the queue holds work. Called with FLock held.
void TApplication::UpdateFdLocked() {
  const bool Want = !FQueue.empty();
  if (Want == FFdSignalled) return;
  if (Want) {
    const std::uint64_t One = 1;
    [[maybe_unused]] ssize_t N = ::write(FEventFd, &One, sizeof One);
  } else {
    std::uint64_t Value = 0;
    [[maybe_unused]] ssize_t N = ::read(FEventFd, &Value, sizeof Value);
  }
  FFdSignalled = Want;
}

void TApplication::Post(TWork Work) {
  if (!Work) return;
  {
    std::lock_guard G(FLock);
    FQueue.push_back(std::move(Work));
    UpdateFdLocked();
    ++FWakeSerial;
  }
  FWake.notify_all();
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

bool TApplication::ProcessMessages() {
  VN_ASSERT_MAIN_THREAD();
  bool Ran = false;
  while (RunOne()) Ran = true;
  return Ran;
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
