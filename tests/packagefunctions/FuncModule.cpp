// The one source module of FuncPkg: a start-up pair of its own (the package
// table lists it) and a Register that registers nothing.
#include "rtl/System.h"

namespace FuncModule {
PACKAGE void Initialization() {}
PACKAGE void Finalization() {}
PACKAGE void Register() {}
}  // namespace FuncModule
