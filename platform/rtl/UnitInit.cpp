// Unit start-up and shut-down of this library. The units keep their state (the class
// registry, the register-components hook, the module list) in singletons made
// on first use that live for the whole process, because the host and plain
// libraries use them with no package loaded: there is nothing to create at
// start-up and nothing that shut-down may free.
#include "rtl/UnitInit.h"

namespace System {
void Initialization() {}
void Finalization() {}
}  // namespace System

namespace Classes {
void Initialization() {}
void Finalization() {}
}  // namespace Classes
