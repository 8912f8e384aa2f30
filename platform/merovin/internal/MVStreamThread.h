// The thread a chain source streams from (the wave-file reader, the device
// input) and how it starts and stops, shared by both:
// - Start opens what the stream needs and starts the thread, unless a stream
//   runs; what the open raises passes through and nothing starts.
// - Stop from the stream thread itself (a handler downstream) only asks; from
//   any other thread it asks and waits until the thread has ended (on the main
//   thread running posted work meanwhile, VNWaitForOtherThread), then joins it.
// - A start request from downstream starts the source, keeping the error in
//   the source instead of raising it into the requester; a stop request only
//   asks, as the requester may be the very handler the stream waits for.
// Internal: not installed. Thread: any, unless a function says otherwise.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "kavrin/KVOperations.h"
#include "merovin/MVOperations.h"
#include "rtl/Classes.h"
#include "rtl/ThreadSafety.h"
#include "vantor/VNCommonFilter.h"
#include "vantor/VNOperations.h"

namespace Merovin {

class TMVStreamThread {
 public:
  // Owner names the source in the lock checks; Wake makes the stream thread
  // see a stop request at once (it wakes the waits the stream thread makes).
  TMVStreamThread(const TComponent& Owner, std::function<void()> Wake)
      : FOwner(Owner), FWake(std::move(Wake)) {}
  TMVStreamThread(const TMVStreamThread&) = delete;
  TMVStreamThread& operator=(const TMVStreamThread&) = delete;

  // Unless a stream runs, calls Open, which opens what the stream needs and
  // returns the stream's body; the body then runs in a new thread, and
  // Running() holds until it has returned. The body catches what it raises
  // (a stream thread has no caller to raise into). False when a stream ran.
  // Locks: the start lock (never taken by the stream thread), then whatever
  // Open takes.
  template <class TOpen>
  bool Start(TOpen&& Open) {
    JoinFinished();
    System::TMutexLock L(FLock);
    if (FRunning.load(std::memory_order_acquire)) return false;
    auto Body = std::forward<TOpen>(Open)();
    FStopRequested.store(false, std::memory_order_relaxed);
    FFinished.store(false, std::memory_order_release);
    FRunning.store(true, std::memory_order_release);
    FThread = std::thread([this, Body = std::move(Body)]() mutable {
      FThreadId.store(std::this_thread::get_id());
      Body();
      Finished();
    });
    return true;
  }

  // Asks the stream to end: the flag it polls, its waits and the main loop
  // woken. Locks: none of its own (Wake takes what it takes).
  void RequestStop();
  // Ends the stream as the heading says. Raises EInvalidOperation when the
  // caller holds a lock while a stream runs (the stream thread may need it).
  void Stop();
  // Stop for a destructor: a lock held then is fatal, not raised.
  void StopForDestruction();

  // A start or stop request from downstream (SourceDispatch): a start-wave
  // or start-sample-rate operation calls Start and hands what it raises to
  // KeepError; a stop only asks. Both are marked handled; anything else is
  // left alone.
  template <class TStart, class TKeepError>
  void Dispatch(const TRef<IKVNotifyOperation>& Operation, TKVNotifyState& State, TStart&& StartSource,
                TKeepError&& KeepError) {
    if (OperationAs<TKVStartWaveOperation>(Operation) != nullptr ||
        OperationAs<TKVStartSampleRateOperation>(Operation) != nullptr) {
      State.Include(TKVNotifyFlag::nsHandled);
      try {
        StartSource();
      } catch (const std::exception& E) {
        KeepError(E.what());
      }
    } else if (OperationAs<TKVStopOperation>(Operation) != nullptr) {
      State.Include(TKVNotifyFlag::nsHandled);
      RequestStop();
    }
  }

  bool Running() const noexcept { return FRunning.load(std::memory_order_acquire); }
  bool InStreamThread() const noexcept { return std::this_thread::get_id() == FThreadId.load(); }
  // What the stream thread polls (and hands to waits that end on it).
  const std::atomic<bool>& StopRequested() const noexcept { return FStopRequested; }

 private:
  void JoinFinished();
  void Finished();

  const TComponent& FOwner;
  const std::function<void()> FWake;
  System::TMutex FLock;
  std::thread FThread VN_GUARDED_BY(FLock);
  std::atomic<std::thread::id> FThreadId{};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FFinished{true};
  std::atomic<bool> FStopRequested{false};
};

}  // namespace Merovin
