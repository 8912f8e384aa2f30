// The main module (and package unit) of the package MerovinGenericBasicPkg.
// Its contents and requirements are in MerovinGenericBasicPkg.package, its
// resources in MerovinGenericBasicPkg.rc; the build (cmake/Package.cmake)
// generates the package table, the resource section and the description from
// them and links in the platform's module start-up code with the entry points
// Initialize, Finalize and GetPackageInfoTable.
#include "rtl/System.h"

namespace MerovinGenericBasicPkg {

// The main module's own start-up and shut-down procedures: the package has no
// start-up or shut-down work. Thread: the host's loading thread.
PACKAGE void Initialization() {}
PACKAGE void Finalization() {}

}  // namespace MerovinGenericBasicPkg
