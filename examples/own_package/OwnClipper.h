// TOwnClipper: a component of this package's own, built on the framework's
// base real filter. Each sample passes through InternalFloatOperation, which
// cuts it to [-Limit, Limit]; everything else (pins, start and stop, Bypass,
// Enabled) is the base filter's. Published: Limit (Double, default 1) and the
// base filter's Enabled, Bypass, InputPin and OutputPin.
// Thread: Limit may be set from any thread; the samples are cut on the
// delivering thread, under InputPin's lock (the base filter's contract).
#pragma once

#include <atomic>

#include "vantor/VNCommonFilter.h"

namespace OwnClipper {

class PACKAGE TOwnClipper : public TVNCommonRealFilter {
  DECLARE_CLASS(TOwnClipper)
 public:
  explicit TOwnClipper(TComponent* AOwner) : TVNCommonRealFilter(AOwner) {}
  double Limit() const noexcept { return FLimit.load(std::memory_order_relaxed); }
  // Raises EInvalidOperation for a negative limit (or NaN).
  void SetLimit(double Value);

 protected:
  double InternalFloatOperation(double Sample) override;

 private:
  std::atomic<double> FLimit{1.0};
};

}  // namespace OwnClipper
