#include "kavrin/KVOperations.h"

namespace Kavrin {

namespace {
std::atomic<std::int64_t> GLiveOperations{0};
}  // namespace

TKVNotifyOperation::TKVNotifyOperation() { GLiveOperations.fetch_add(1, std::memory_order_relaxed); }

TKVNotifyOperation::~TKVNotifyOperation() { GLiveOperations.fetch_sub(1, std::memory_order_acq_rel); }

std::int64_t TKVNotifyOperation::TEST_LiveCount() noexcept {
  return GLiveOperations.load(std::memory_order_acquire);
}

// The traces run in the constructor body: a hook that throws there unwinds the
// base, so the live count stays exact.
TKVStopOperation::TKVStopOperation() {
  KVTrace("TKVStopOperation.Create", static_cast<const TObject*>(this));
}
TKVStopOperation::~TKVStopOperation() = default;

TKVMasterPumpOperation::TKVMasterPumpOperation() {
  KVTrace("TKVMasterPumpOperation.Create", static_cast<const TObject*>(this));
}
TKVMasterPumpOperation::~TKVMasterPumpOperation() = default;

}  // namespace Kavrin
