// What the three loop examples (Qt, GLib, asio) share: the stream, and what a
// program with a loop of its own does on the main thread. Each example adds
// only its toolkit's part: watching Application->WakeFd(), a watchdog timer,
// and quitting its loop.
//
//   TVNSineGenerator -> TVNGenericReal (OnProcessData on the main thread) -> TVNCollectingSink
//
// Run 1, stMainThread: 40 buffers; the stream ends by itself.
// Run 2, stMainThreadFlagged: endless; a loop callback stops it after 40 buffers.
// The main thread learns that a run ended from work that OnStop (stream
// thread) posts to it: no blocking wait, so the loop keeps running meanwhile.
#pragma once

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

class TLoopJob {
 public:
  static constexpr long BuffersPerRun = 40;

  // QuitLoop ends the toolkit's loop; it is called on the main thread, from
  // inside one of the loop's callbacks.
  TLoopJob(const char* Toolkit, std::function<void()> QuitLoop)
      : FToolkit(Toolkit), FQuitLoop(std::move(QuitLoop)) {}

  // Builds the chain and starts run 1. Thread: main.
  void Begin() {
    FForm = NewObject<TForm>(nullptr);
    FSine = static_cast<TVNSineGenerator*>(TMetaClass::Factory<TVNSineGenerator>(FForm.get()));
    FGeneric = static_cast<TVNGenericReal*>(TMetaClass::Factory<TVNGenericReal>(FForm.get()));
    FSink = static_cast<TVNCollectingSink*>(TMetaClass::Factory<TVNCollectingSink>(FForm.get()));
    FSine->SetSampleRate(8000.0);
    FSine->SetBufferSize(80);
    FGeneric->SetOnProcessData(TVNProcessRealNotify::Bind<&TLoopJob::ProcessData>(this));
    FGeneric->OnStop = TNotifyEvent::Bind<&TLoopJob::Stopped>(this);
    FSine->OutputPin.Connect(&FGeneric->InputPin);
    FGeneric->OutputPin.Connect(&FSink->InputPin);
    StartRun(TVNSynchronizeType::stMainThread, BuffersPerRun);
  }

  // The loop's callback for a readable WakeFd(). ProcessMessagesFor runs the
  // handler calls and OnStop's notices for at most a few milliseconds, so the
  // toolkit's own events get their turn; what is left stays queued and the
  // descriptor readable, so the loop calls again. What the work throws is
  // caught here: it must not unwind the toolkit's loop. Thread: main.
  void OnWakeFd() noexcept {
    try {
      Application->ProcessMessagesFor(std::chrono::milliseconds(5));
      // Run 2 is stopped from this callback. Stop blocks until the stream
      // thread has ended, running Application's work meanwhile (not the
      // toolkit's events): OnStop's notice may run inside it.
      if (FRun == 2 && FRunBuffers >= BuffersPerRun && !FStopAsked) {
        FStopAsked = true;
        FSine->Stop();
      }
    } catch (const std::exception& E) {
      std::fprintf(stderr, "%s: posted work failed: %s\n", FToolkit, E.what());
      FFailed = true;
    }
  }

  // The watchdog's callback: stops the stream and ends the loop. Thread: main.
  void Abandon() {
    std::fprintf(stderr, "%s: run %d did not end in time\n", FToolkit, FRun);
    FFailed = true;
    FSine->Stop();
    FQuitLoop();
  }

  // After the loop: frees the chain (which blocks like Stop), reports, and
  // returns the exit status. Thread: main.
  int End() {
    const std::size_t Received = FSink->BufferCount();
    const int Ended = FEnded;
    FForm.reset();
    std::printf("%s: %ld buffers handled on the main thread (%ld elsewhere), %zu reached the sink, "
                "%d runs ended\n",
                FToolkit, FOnMain, FElsewhere, Received, Ended);
    const bool Ok = !FFailed && Ended == 2 && FElsewhere == 0 && FOnMain >= 2 * BuffersPerRun &&
                    Received == static_cast<std::size_t>(FOnMain);
    return Ok ? 0 : 1;
  }

 private:
  void StartRun(TVNSynchronizeType Mode, Integer Buffers) {
    ++FRun;
    FRunBuffers = 0;
    // OnStop's notice may arrive while the last stream thread still finishes
    // its stop: let it end (Stop returns once it has, pumping this loop only)
    // before the chain is changed.
    FSine->Stop();
    FSine->SetBufferCount(Buffers);  // 0: endless
    FGeneric->SetSynchronizeType(Mode);
    FSine->Start();
  }

  // OnProcessData: passes the buffer on. Thread: main (both queued modes).
  void ProcessData(TObject*, TRef<IVNRealBuffer>, TRef<IVNRealBuffer>&, bool&) {
    ++(Application->IsMainThread() ? FOnMain : FElsewhere);
    ++FRunBuffers;
  }

  // OnStop. Thread: the stream thread, so it only tells the main thread.
  void Stopped(TObject*) {
    Application->Post([this] { RunEnded(); });
  }

  // Thread: main, from a loop callback (or from inside Stop, which pumps).
  void RunEnded() {
    ++FEnded;
    if (FRun == 1)
      StartRun(TVNSynchronizeType::stMainThreadFlagged, 0);
    else
      FQuitLoop();
  }

  const char* FToolkit;
  std::function<void()> FQuitLoop;
  TOwned<TForm> FForm;
  TVNSineGenerator* FSine = nullptr;
  TVNGenericReal* FGeneric = nullptr;
  TVNCollectingSink* FSink = nullptr;
  // Only the main thread touches these.
  int FRun = 0, FEnded = 0;
  long FRunBuffers = 0, FOnMain = 0, FElsewhere = 0;
  bool FStopAsked = false, FFailed = false;
};
