// Unit start-up and shut-down of this library. The application object is made when the
// library is mapped (its main thread is the loading thread) and the palette on
// first use; both outlive every package, so start-up and shut-down have no work.
#include "vcl/UnitInit.h"

namespace Forms {
void Initialization() {}
void Finalization() {}
}  // namespace Forms
