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
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "rtl/Classes.h"

namespace Forms {

class PACKAGE TApplication {
 public:
  using TWork = std::function<void()>;

  // Main-thread work that its owner posts again and again without an
  // allocation (a buffer queue's drain). From Post until Run begins it is
  // queued, and its owner keeps it alive; it is queued at most once at a time.
  class TWorkItem {
   public:
    // Runs on the main thread. The item is no longer queued: Run may post it again.
    virtual void Run() = 0;
    // The application ends while the item is queued (the process exits): the
    // owner lets go of it. Thread: the one that destroys the application.
    virtual void Discard() noexcept {}

   protected:
    ~TWorkItem() = default;
  };

  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Queue work for the main thread, in order (both forms share one order).
  // Posting costs no system call while the main thread has work it has not
  // finished (the wake-up descriptor is signalled already); the item form
  // allocates nothing once the queue has grown to its load.
  // Thread: any. Locks: the queue's own, briefly.
  void Post(TWork Work);
  void Post(TWorkItem& Item);

  // The calls below run the loop; debug builds assert that the caller is the
  // main thread. Each call runs at most the work that waited when it began:
  // work posted meanwhile (a queue's next batch, a buffer that arrived) waits
  // for the next call, so the caller's own loop gets back control in bounded
  // time however fast other threads post. An exception from a work item
  // passes to the caller; the items still waiting stay queued for the next
  // call. They raise EInvalidOperation when the wake-up descriptor has been
  // closed or replaced behind the application's back (see WakeFd).

  // Runs the work that waited when it began and returns true if it ran any.
  // Thread: main.
  bool ProcessMessages();
  // Runs at most MaxItems of the items that waited when it began; returns how
  // many it ran. Thread: main.
  std::size_t ProcessMessages(std::size_t MaxItems);
  // Runs the items that waited when it began until Budget has passed (at
  // least one item when any waits); work that runs long, such as a buffer
  // queue's drain, checks BudgetSpent between its pieces and leaves the rest
  // for a later call. Returns how many items it ran. Thread: main.
  std::size_t ProcessMessagesFor(std::chrono::microseconds Budget);
  // Whether the time budget of the running ProcessMessagesFor is spent (false
  // outside one). Thread: main.
  bool BudgetSpent() const noexcept;
  // Waits until work waits (or Terminate), then runs what waits. Having run
  // everything, it watches for more for up to 20 µs when work has lately come
  // that soon (and another CPU can post it), returning once some waits: a
  // steady stream of posts then costs neither side a system call. Thread: main.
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

  // Readable (POLLIN) while work waits (queued, or taken by a loop call that
  // has not run it yet). Owned by the application: do not read, write or
  // close it (a loop wrapper that takes ownership of descriptors, such as
  // asio's stream_descriptor, must release() it). The application signals
  // through a private duplicate, so a descriptor closed and reused by another
  // file is never written to; the application checks the public one when it
  // signals (at most every few milliseconds), says so on stderr, and the loop
  // calls raise. Thread: any (poll it from the loop that drives the main thread).
  int WakeFd() const noexcept { return FPublicFd; }
  // The number of items waiting. Thread: any. Locks: none.
  std::size_t PendingCount() const noexcept;

 private:
  struct TState;
  std::size_t RunBounded(std::size_t MaxItems, std::chrono::steady_clock::time_point Deadline,
                         bool SpinWhenIdle = false);
  void CheckPublicFd();
  void CheckFd() const;
  void WaitForWork(std::uint32_t Seen, std::chrono::steady_clock::time_point Deadline);

  std::unique_ptr<TState> FState;
  std::atomic<std::thread::id> FMainThread;
  std::atomic<bool> FTerminated{false};
  int FPublicFd = -1;  // its duplicate, for the host's loop to poll
  // The running ProcessMessagesFor's deadline (main thread only).
  std::chrono::steady_clock::time_point FDeadline = std::chrono::steady_clock::time_point::max();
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
