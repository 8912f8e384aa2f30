// The application object and its main-thread loop, and the form root class.
//
// The main thread is the thread that owns Application: by default the thread
// that loaded the library (the process's first thread). Any thread may Post
// work; the main thread runs it in ProcessMessages, HandleMessage or Run. A
// host with a loop of its own (poll, GLib, Qt, asio) watches WakeFd(), which is
// readable exactly while work waits, and calls ProcessMessages when it is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "rtl/Classes.h"

namespace Forms {

class PACKAGE TApplication {
 public:
  using TWork = std::function<void()>;

  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Queues work for the main thread, in order. Thread: any. Locks: the queue's own, briefly.
  void Post(TWork Work);

  // The four below run the loop; debug builds assert that the caller is the
  // main thread.

  // Runs the work that waits, including work posted while it runs, and returns
  // true if it ran any. An exception from a work item passes to the caller; the
  // items still waiting stay queued for the next call. Thread: main.
  bool ProcessMessages();
  // Waits until work waits (or Terminate), then runs what waits. Thread: main.
  void HandleMessage();
  // Like HandleMessage, but waits at most Timeout; returns whether it ran work.
  // Thread: main.
  bool HandleMessageFor(std::chrono::milliseconds Timeout);
  // Runs HandleMessage until Terminate. Thread: main.
  void Run();
  // Ends Run and wakes a waiting HandleMessage. Thread: any.
  void Terminate();
  // Thread: any.
  bool Terminated() const noexcept;
  // Clears the terminated flag so that Run can run again. Thread: main.
  void ResetTerminated() noexcept;

  // Waits until Done() is true; on the main thread it runs posted work meanwhile
  // (so a thread waiting for the main thread can finish). Done is polled after
  // each wake-up; whoever makes it true calls Wake(). Thread: any.
  void WaitUntil(const std::function<bool()>& Done);
  // Wakes a WaitUntil or HandleMessage without posting work. Thread: any.
  void Wake();

  // Whether the caller is the main thread, and which thread that is. Thread: any.
  bool IsMainThread() const noexcept { return std::this_thread::get_id() == MainThreadId(); }
  std::thread::id MainThreadId() const noexcept;
  // Makes the calling thread the main thread (a host that runs its loop elsewhere).
  // Thread: the thread that becomes the main thread.
  void SetMainThread() noexcept;

  // Readable (POLLIN) while work waits. Owned by the application; do not read it.
  // Thread: any (poll it from the loop that drives the main thread).
  int WakeFd() const noexcept { return FEventFd; }
  // The number of items waiting. Thread: any. Locks: the queue's own, briefly.
  std::size_t PendingCount() const;

 private:
  bool RunOne();
  void UpdateFdLocked();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TWork> FQueue;
  std::atomic<std::thread::id> FMainThread;
  std::atomic<bool> FTerminated{false};
  std::uint64_t FWakeSerial = 0;
  bool FFdSignalled = false;
  int FEventFd = -1;
};

// The one application object of the process.
PACKAGE extern TApplication* const Application;

// The root class of forms: components dropped on a form are owned by it, and
// the events of stored forms bind to its published methods.
// Thread: main, as every component tree.
class PACKAGE TForm : public TComponent {
  DECLARE_CLASS(TForm)
 public:
  explicit TForm(TComponent* AOwner);
  ~TForm() override;
};

}  // namespace Forms

#ifndef VN_NO_USING_NAMESPACE
using namespace Forms;
#endif
