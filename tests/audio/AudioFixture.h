// The fixture of the generic audio component's tests: the shared fixture base
// over the component and its recording neighbours, and the audio delivery made
// by hand.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "../merovin/MerovinTestSupport.h"
#include "audio/MVGenericFilter.h"

namespace MerovinTest {

class GenericAudioTest
    : public ComponentTest::TComponentFixture<TMVGenericFilter, TRecorder, TMVProcessAudioNotify,
                                              TMVFormatEvent, TNotifyEvent, IMVAudioBuffer> {
 public:
  // One delivery as the base makes it: OutBuffer set, SendOutputData true.
  void PrepareDelivery(std::vector<std::int16_t> Values = {1, 2, 3}) {
    In = MakeAudio(std::move(Values));
    Out = MakeRef<TMVAudioBuffer>();
    Send = true;
  }
  void SetProcess(std::function<void(TObject*, TRef<IMVAudioBuffer>, TRef<IMVAudioBuffer>&, bool&)> Body) {
    Process.SetBody(std::move(Body));
    Comp->SetOnProcessData(Process.Event());
  }
};

}  // namespace MerovinTest
