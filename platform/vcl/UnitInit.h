// The unit start-up and shut-down procedures of the VCL (libvcl): one pair per unit
// (namespace) that packages use. A package's table lists them (its manifest's
// "uses" lines), and the RTL's PackageLoad runs each start-up once per process
// however many packages list it, the shut-down when the last of them unloads.
// Unit: Forms (the application object and the form root class).
#pragma once

#include "rtl/System.h"

namespace Forms {
// Thread: the host's loading thread, through PackageLoad / PackageUnload. Locks: the
// RTL's unit lock. Safe to call again after Finalization, and harmless when called directly.
PACKAGE void Initialization();
PACKAGE void Finalization();
}  // namespace Forms
