// Operations: what travels along pin connections besides data (start, stop,
// resume, pump requests). A sender creates an operation, hands it to
// TKVPin::Notify at once and keeps no reference; the references the pins take
// decide its lifetime.
#pragma once

#include <atomic>

#include "kavrin/KVTrace.h"
#include "rtl/System.h"

namespace Kavrin {

class IKVNotifyOperation : public IInterface {
 public:
  virtual TObject* GetInstance() noexcept = 0;

 protected:
  ~IKVNotifyOperation() = default;
};

// The base of every operation. Constructing one with no arguments is how
// operation classes without a constructor of their own are built.
// Thread: an operation is immutable once sent; any thread may read it.
class PACKAGE TKVNotifyOperation : public TInterfaceImpl<IKVNotifyOperation> {
 public:
  // Thread: any. Refs: the object starts uncounted; the sender's TRef owns it.
  TKVNotifyOperation();
  ~TKVNotifyOperation() override;
  // Operations alive in the process (every operation class counts). Thread: any.
  static std::int64_t TEST_LiveCount() noexcept;
};

// Stops a stream. Traced as "TKVStopOperation.Create". Thread: any.
class PACKAGE TKVStopOperation : public TKVNotifyOperation {
 public:
  TKVStopOperation();
  ~TKVStopOperation() override;
};

// Asks a source to produce the next buffer (pull-driven chains). Thread: any.
class PACKAGE TKVMasterPumpOperation : public TKVNotifyOperation {
 public:
  TKVMasterPumpOperation();
  ~TKVMasterPumpOperation() override;
};

// The operation's class, when it is T (or derives from it); else null.
// Thread: any. Refs: borrows; the caller's reference keeps the object alive.
template <class T>
T* OperationAs(const TRef<IKVNotifyOperation>& Operation) noexcept {
  return Operation ? dynamic_cast<T*>(Operation->GetInstance()) : nullptr;
}

}  // namespace Kavrin

#ifndef VN_NO_USING_NAMESPACE
using namespace Kavrin;
#endif
