#include "merovin/internal/MVStreamThread.h"

#include "vantor/VNBufferQueue.h"
#include "vantor/internal/VNFilterGate.h"
#include "vcl/Forms.h"

namespace Merovin {

void TMVStreamThread::RequestStop() {
  FStopRequested.store(true, std::memory_order_release);
  FWake();
  Application->Wake();
}

void TMVStreamThread::Stop() {
  const bool OwnThread = InStreamThread();
  // Checked before anything changes: the wait below would never end.
  if (!OwnThread && Running()) Vantor::Detail::CheckNoLockHeld(FOwner, "Stop", /*Fatal=*/false);
  RequestStop();
  if (OwnThread) return;  // the stream thread sees the flag
  // From inside a main-thread handler this counts the handler's buffer as
  // processed and runs no other handler meanwhile.
  VNWaitForOtherThread([this] { return FFinished.load(std::memory_order_acquire); });
  JoinFinished();
}

void TMVStreamThread::StopForDestruction() {
  // Destruction must wait for the stream thread: waiting while holding a
  // lock that thread needs would never end.
  if (Running() && !InStreamThread()) Vantor::Detail::CheckNoLockHeld(FOwner, "Free", /*Fatal=*/true);
  Stop();
}

void TMVStreamThread::JoinFinished() {
  System::TMutexLock L(FLock);
  if (FFinished.load(std::memory_order_acquire) && FThread.joinable()) FThread.join();
}

void TMVStreamThread::Finished() {
  FThreadId.store(std::thread::id());
  FRunning.store(false, std::memory_order_release);
  FFinished.store(true, std::memory_order_release);
  Application->Wake();
}

}  // namespace Merovin
