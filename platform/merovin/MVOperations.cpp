#include "merovin/MVOperations.h"

#include <cstring>

namespace Merovin {

TKVStartWaveOperation::TKVStartWaveOperation(Integer Samples, float SampleRate,
                                             const TWaveFormatEx* Format)
    : FSamples(Samples), FSampleRate(SampleRate), FWaveFormat{} {
  KVTrace("TKVStartWaveOperation.Create", static_cast<const TObject*>(this), Format);
  if (Format != nullptr) std::memcpy(&FWaveFormat, Format, sizeof(TWaveFormatEx));
}

TKVStartWaveOperation::~TKVStartWaveOperation() = default;

}  // namespace Merovin
