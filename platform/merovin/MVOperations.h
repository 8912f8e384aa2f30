// The start operation of audio streams: it carries the stream's sample count,
// its rate and a wave-format record of its own. Handlers along the chain may
// write that record through WaveFormat(); the components downstream then see
// the changed format.
#pragma once

#include "kavrin/KVOperations.h"
#include "merovin/MVTypes.h"

namespace Merovin {

// Starts an audio stream. Thread: built by one thread, then read along the
// chain in the delivering thread; writes through WaveFormat() belong to the
// OnStart handlers the start passes, one after another.
class PACKAGE TKVStartWaveOperation : public TKVNotifyOperation {
 public:
  // Copies *Format (all 18 bytes) into the operation's own record; a null
  // Format gives an all-zero record. Traced as "TKVStartWaveOperation.Create"
  // with the operation as object and Format as argument.
  TKVStartWaveOperation(Integer Samples, float SampleRate, const TWaveFormatEx* Format);
  ~TKVStartWaveOperation() override;

  Integer Samples() const noexcept { return FSamples; }
  float SampleRate() const noexcept { return FSampleRate; }
  // The operation's own record, writable.
  PWaveFormatEx WaveFormat() noexcept { return &FWaveFormat; }
  const TWaveFormatEx* WaveFormat() const noexcept { return &FWaveFormat; }

 private:
  Integer FSamples;
  float FSampleRate;
  TWaveFormatEx FWaveFormat;
};

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
