// The signal framework's operations: the start of a stream with its sample
// count and rate, and the resume of a paused stream.
#pragma once

#include "kavrin/KVOperations.h"

namespace Vantor {

// Starts a stream. Traced as "TKVStartSampleRateOperation.Create".
// Thread: any; immutable once built.
class PACKAGE TKVStartSampleRateOperation : public TKVNotifyOperation {
 public:
  TKVStartSampleRateOperation(Integer Samples, double SampleRate);
  ~TKVStartSampleRateOperation() override;
  Integer Samples() const noexcept { return FSamples; }
  double SampleRate() const noexcept { return FSampleRate; }

 private:
  Integer FSamples;
  double FSampleRate;
};

// Resumes a stream. Traced as "TKVVNResumeOperation.Create". Thread: any.
class PACKAGE TKVVNResumeOperation : public TKVNotifyOperation {
 public:
  TKVVNResumeOperation();
  ~TKVVNResumeOperation() override;
};

}  // namespace Vantor

#ifndef VN_NO_USING_NAMESPACE
using namespace Vantor;
#endif
