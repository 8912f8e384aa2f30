// Unit start-up and shut-down of this library. Locks, pins and operations keep no
// state beyond their objects, and the trace hook belongs to whoever installs it
// (a test, for the whole process): no work at start-up or shut-down.
#include "kavrin/UnitInit.h"

namespace Kavrin {
void Initialization() {}
void Finalization() {}
}  // namespace Kavrin
