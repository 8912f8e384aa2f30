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
  // Carries the whole extensible record (all 40 bytes): WaveFormat() then
  // points at its first 18, and the channel mask travels with the start.
  // Traced as the constructor above, with &Format.Format as argument.
  TKVStartWaveOperation(Integer Samples, float SampleRate, const TWaveFormatExtensible& Format);
  ~TKVStartWaveOperation() override;

  Integer Samples() const noexcept { return FSamples; }
  float SampleRate() const noexcept { return FSampleRate; }
  // The operation's own record, writable. The 22 bytes of an extensible
  // record always follow it (zero unless an extensible start filled them),
  // so a handler may cast it to TWaveFormatExtensible when the tag is
  // WAVE_FORMAT_EXTENSIBLE.
  PWaveFormatEx WaveFormat() noexcept { return &FWaveFormat.Format; }
  const TWaveFormatEx* WaveFormat() const noexcept { return &FWaveFormat.Format; }
  // The extensible record when WaveFormat() is one (tag WAVE_FORMAT_EXTENSIBLE
  // and cbSize at least 22), as the handlers along the chain left it; null
  // for a plain PCM or float start.
  const TWaveFormatExtensible* Extensible() const noexcept;

 private:
  Integer FSamples;
  float FSampleRate;
  TWaveFormatExtensible FWaveFormat;
};

}  // namespace Merovin

#ifndef VN_NO_USING_NAMESPACE
using namespace Merovin;
#endif
