// The fixture of the generic audio component's tests: a fresh component,
// recording neighbours connected on demand, the three handlers, a trace on
// demand, and one framework delivery made by hand.
#pragma once

#include <memory>

#include "../merovin/MerovinTestSupport.h"
#include "audio/MVGenericFilter.h"

namespace MerovinTest {

class GenericAudioTest : public ::testing::Test {
 public:
  GenericAudioTest() { Comp = NewObject<TMVGenericFilter>(nullptr); }
  void TearDown() override {
    Trace.reset();
    Application->ProcessMessages();  // queued work runs while the handlers exist
  }

  // A fresh component and neighbours, handlers emptied.
  void Renew() {
    Trace.reset();
    Application->ProcessMessages();
    Comp.reset();
    Up.reset();
    Down.reset();
    Process.SetBody({});
    Start.SetBody({});
    Stopped.SetBody({});
    Process.ResetCalls();
    Start.ResetCalls();
    Stopped.ResetCalls();
    Comp = NewObject<TMVGenericFilter>(nullptr);
  }
  TRecorder& Upstream() {
    if (!Up) {
      Up = NewObject<TRecorder>(nullptr);
      Up->OutputPin.Connect(&Comp->InputPin);
    }
    return *Up;
  }
  TRecorder& Downstream() {
    if (!Down) {
      Down = NewObject<TRecorder>(nullptr);
      Comp->OutputPin.Connect(&Down->InputPin);
    }
    return *Down;
  }
  TTrace& StartTrace() {
    Trace.reset();
    Trace = std::make_unique<TTrace>();
    return *Trace;
  }

  // One delivery as the base makes it: OutBuffer set, SendOutputData true.
  void PrepareDelivery(std::vector<std::int16_t> Values = {1, 2, 3}) {
    In = MakeAudio(std::move(Values));
    Out = MakeRef<TMVAudioBuffer>();
    Send = true;
  }
  void DeliverPrepared() { Comp->InternalOperation(In, Out, false, Send); }
  void SetProcess(std::function<void(TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&)> Body) {
    Process.SetBody(std::move(Body));
    Comp->SetOnProcessData(Process.Event());
  }

  // Declared before the components so that they outlive them.
  THandler<TMVProcessAudioNotify> Process;
  THandler<TMVFormatEvent> Start;
  THandler<TNotifyEvent> Stopped;
  TRef<IMVAudioBuffer> In, Out;
  bool Send = true;
  TOwned<TRecorder> Up, Down;
  TOwned<TMVGenericFilter> Comp;
  std::unique_ptr<TTrace> Trace;
};

}  // namespace MerovinTest
