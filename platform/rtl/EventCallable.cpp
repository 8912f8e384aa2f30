#include "rtl/EventCallable.h"

#include <mutex>
#include <unordered_set>

namespace System {

namespace {
struct TCellRegistry {
  TMutex Mutex;
  std::unordered_set<const void*> Cells VN_GUARDED_BY(Mutex);
};
// Never destroyed: cells of static components may outlive static destruction.
TCellRegistry& Registry() {
  static auto* R = new TCellRegistry;
  return *R;
}
}  // namespace

TRegisteredEventCell::TRegisteredEventCell() {
  TCellRegistry& R = Registry();
  TMutexLock Hold(R.Mutex);
  R.Cells.insert(this);
}
TRegisteredEventCell::~TRegisteredEventCell() {
  TCellRegistry& R = Registry();
  TMutexLock Hold(R.Mutex);
  R.Cells.erase(this);
}

bool IsEventCallableCell(const void* Data) noexcept {
  if (Data == nullptr) return false;
  TCellRegistry& R = Registry();
  TMutexLock Hold(R.Mutex);
  return R.Cells.count(Data) != 0;
}

}  // namespace System
