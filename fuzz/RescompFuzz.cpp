// Reads arbitrary text as rescomp's package manifest (first byte even) or
// resource script (odd), then generates the package source from what it
// accepts. The readers may only answer with their own error (TError).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ResourceScript.h"

namespace {

// One directory for the run: the script's files are looked up beside it.
const std::string& Dir() {
  static const std::string D = [] {
    char Template[] = "/tmp/rescomp-fuzz-XXXXXX";
    const char* P = ::mkdtemp(Template);
    if (P == nullptr) std::abort();
    return std::string(P);
  }();
  return D;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  const bool Manifest = (Data[0] & 1) == 0;
  const std::string Path = Dir() + (Manifest ? "/input.package" : "/input.rc");
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data + 1), static_cast<std::streamsize>(Size - 1));
  }
  try {
    if (Manifest) {
      const Rescomp::TManifest M = Rescomp::ReadManifest(Path);
      (void)Rescomp::Generate(M, Rescomp::Directory({}), "fuzz");
    } else {
      Rescomp::TContext Ctx;
      Ctx.TempDir = Dir();
      (void)Rescomp::Directory(Rescomp::ReadScript(Path, Ctx));
    }
  } catch (const Rescomp::TError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "rescomp's reader raised something other than TError: %s\n", E.what());
    std::abort();
  }
  return 0;
}
