#include "merovin/MVOperations.h"

#include <cstring>

namespace Merovin {

TKVStartWaveOperation::TKVStartWaveOperation(Integer Samples, float SampleRate,
                                             const TWaveFormatEx* Format)
    : FSamples(Samples), FSampleRate(SampleRate), FWaveFormat{} {
  KVTrace("TKVStartWaveOperation.Create", static_cast<const TObject*>(this), Format);
  if (Format != nullptr) std::memcpy(&FWaveFormat.Format, Format, sizeof(TWaveFormatEx));
}

TKVStartWaveOperation::TKVStartWaveOperation(Integer Samples, float SampleRate,
                                             const TWaveFormatExtensible& Format)
    : FSamples(Samples), FSampleRate(SampleRate), FWaveFormat(Format) {
  KVTrace("TKVStartWaveOperation.Create", static_cast<const TObject*>(this), &Format.Format);
}

TKVStartWaveOperation::~TKVStartWaveOperation() = default;

const TWaveFormatExtensible* TKVStartWaveOperation::Extensible() const noexcept {
  const TWaveFormatEx& F = FWaveFormat.Format;
  return F.wFormatTag == WAVE_FORMAT_EXTENSIBLE && F.cbSize >= WaveFormatExtensibleSize
             ? &FWaveFormat
             : nullptr;
}

}  // namespace Merovin
