#include "vantor/VNOperations.h"

namespace Vantor {

TKVStartSampleRateOperation::TKVStartSampleRateOperation(Integer Samples, double SampleRate)
    : FSamples(Samples), FSampleRate(SampleRate) {
  KVTrace("TKVStartSampleRateOperation.Create", static_cast<TObject*>(this));
}
TKVStartSampleRateOperation::~TKVStartSampleRateOperation() = default;

TKVVNResumeOperation::TKVVNResumeOperation() {
  KVTrace("TKVVNResumeOperation.Create", static_cast<TObject*>(this));
}
TKVVNResumeOperation::~TKVVNResumeOperation() = default;

}  // namespace Vantor
