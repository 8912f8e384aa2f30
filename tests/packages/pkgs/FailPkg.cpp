// FailPkg: the start-up procedure of its module FPSecond raises.
#include <stdexcept>

#include "TestTrace.h"
#include "rtl/System.h"

namespace FPFirst {
PACKAGE void Initialization() { Trace("FPFirst.init"); }
PACKAGE void Finalization() { Trace("FPFirst.fini"); }
}  // namespace FPFirst

namespace FPSecond {
PACKAGE void Initialization() { throw std::runtime_error("FPSecond start-up failed"); }
PACKAGE void Finalization() { Trace("FPSecond.fini"); }
}  // namespace FPSecond
