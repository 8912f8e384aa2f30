// OrphanPkg: requires a package that exists nowhere.
#include "rtl/System.h"
