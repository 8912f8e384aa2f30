// Reads arbitrary bytes as a package file: the ELF checks, the digest, the
// signature record (and its Ed25519 check), the resource directory, the
// manifest, the version record and the package table.
// The reader may only answer with its own errors (EResourceError,
// EPackageError); whatever it accepts must print.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "rtl/PackageFile.h"
#include "rtl/Packages.h"
#include "rtl/Resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::vector<System::Byte> Bytes(Data, Data + Size);
  try {
    const System::TModuleFile File("fuzz.so", std::move(Bytes));
    std::ostringstream Out;
    System::DescribeModuleFile(File, Out, {true, true, false, false});
  } catch (const System::EResourceError&) {
  } catch (const System::EPackageError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "the package reader raised something other than its own errors: %s\n", E.what());
    std::abort();
  }
  return 0;
}
