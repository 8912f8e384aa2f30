// Unit start-up and shut-down of this library. Audio buffers, filters and wave files
// keep no state that outlives their objects: no work at start-up or shut-down.
#include "merovin/UnitInit.h"

namespace Merovin {
void Initialization() {}
void Finalization() {}
}  // namespace Merovin
