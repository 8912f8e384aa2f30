// Unit start-up and shut-down of this library. Buffers, pins and queues keep no
// state that outlives their objects: no work at start-up or shut-down.
#include "vantor/UnitInit.h"

namespace Vantor {
void Initialization() {}
void Finalization() {}
}  // namespace Vantor
