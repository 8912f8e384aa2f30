// Test support for the generic signal components: one traits struct per
// component kind, a probe subclass that opens the protected operations and a
// recording neighbour component; the trace recorder, closures, waiting and
// live counts come from the shared component test support.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "ComponentTestSupport.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"

namespace SignalTest {

// The shared support: trace, handlers, waiting, live counts, recordings.
using namespace ComponentTest;

// ---------------------------------------------------------------------------
// The two component kinds.

struct TRealKind {
  using TComponentClass = TVNGenericReal;
  using TBase = TVNCommonRealFilter;
  using IBuffer = IVNRealBuffer;
  using TBuffer = TVNRealBuffer;
  using TProcessNotify = TVNProcessRealNotify;
  static constexpr const char* BufferCreate = "TVNRealBuffer.Create";
  static constexpr const char* ProcessTypeName = "TVNProcessRealNotify";
  static constexpr const char* BufferTypeName = "IVNRealBuffer";
  static const TTypeInfo& ProcessTypeInfo() { return TypeInfoTVNProcessRealNotify(); }

  static TRef<IBuffer> Make(std::vector<int> Values) {
    std::vector<double> D(Values.begin(), Values.end());
    return MakeRef<TVNRealBuffer>(std::span<const double>(D));
  }
  static std::vector<int> Values(const TRef<IBuffer>& B) {
    std::vector<int> R;
    for (double V : B->Samples()) R.push_back(static_cast<int>(V));
    return R;
  }
};

struct TBlockKind {
  using TComponentClass = TVNGenericFilter;
  using TBase = TVNCommonBinaryFilter;
  using IBuffer = IVNBlockBuffer;
  using TBuffer = TVNBlockBuffer;
  using TProcessNotify = TVNProcessBlockNotify;
  static constexpr const char* BufferCreate = "TVNBlockBuffer.Create";
  static constexpr const char* ProcessTypeName = "TVNProcessBlockNotify";
  static constexpr const char* BufferTypeName = "IVNBlockBuffer";
  static const TTypeInfo& ProcessTypeInfo() { return TypeInfoTVNProcessBlockNotify(); }

  static TRef<IBuffer> Make(std::vector<int> Values) {
    std::vector<Byte> D;
    for (int V : Values) D.push_back(static_cast<Byte>(V));
    return MakeRef<TVNBlockBuffer>(std::span<const Byte>(D));
  }
  static std::vector<int> Values(const TRef<IBuffer>& B) {
    std::vector<int> R;
    for (Byte V : B->Bytes()) R.push_back(V);
    return R;
  }
};

// The component with its protected operations opened for direct calls.
template <class Kind>
class TProbe : public Kind::TComponentClass {
 public:
  using Kind::TComponentClass::TComponentClass;
  using Kind::TComponentClass::InternalOperation;
  using Kind::TComponentClass::SyncBuffer;
};

// A neighbour in a chain: keeps every buffer and operation that reaches it,
// and sends nothing on.
template <class Kind>
class TRecorder : public Kind::TBase, public ComponentTest::TRecordings<typename Kind::IBuffer> {
 public:
  using IBuffer = typename Kind::IBuffer;
  explicit TRecorder(TComponent* AOwner) : Kind::TBase(AOwner) {}

  std::vector<std::vector<int>> Contents() const {
    std::vector<std::vector<int>> R;
    for (const auto& B : this->Buffers()) R.push_back(Kind::Values(B));
    return R;
  }

 protected:
  void InternalOperation(TRef<IBuffer> InBuffer, TRef<IBuffer>&, bool, bool& SendOutputData) override {
    this->KeepBuffer(InBuffer);
    SendOutputData = false;
  }
  void SourceDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation, TKVNotifyState&) override {
    this->KeepFromDownstream(Operation);
  }
  void SinkDispatch(TKVPin*, const TRef<IKVNotifyOperation>& Operation, TKVNotifyState&) override {
    this->KeepFromUpstream(Operation);
  }
};

}  // namespace SignalTest
