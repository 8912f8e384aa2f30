#include "rtl/System.h"

#include "rtl/Classes.h"

namespace System {

TObject::~TObject() = default;
void TObject::AfterConstruction() {}
void TObject::BeforeDestruction() {}

TClass TObject::StaticClass() noexcept {
  static const TMetaClass Class("TObject", nullptr, nullptr);
  return &Class;
}
TClass TObject::ClassType() const noexcept { return StaticClass(); }

void TObject::Free() noexcept(false) {
  // The destructor runs even when BeforeDestruction raises, so nothing leaks.
  struct TDelete {
    TObject* Obj;
    ~TDelete() { delete Obj; }
  } Guard{this};
  BeforeDestruction();
}

std::string TObject::ClassName() const { return ClassType()->ClassName(); }

bool TObject::InheritsFrom(TClass Class) const noexcept { return ClassType()->InheritsFrom(Class); }

Exception::~Exception() = default;
EInvalidOperation::~EInvalidOperation() = default;
TInterfacedObject::~TInterfacedObject() = default;

void TInterfacedObject::DoRelease() noexcept {
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Free();
}

}  // namespace System
