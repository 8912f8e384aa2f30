// Reads arbitrary text as the two texts the designer's tools read from
// outside: the first byte picks a package's COMPONENTS table (even) or a file
// that form-code generated and a user edited (odd). Each reader may only
// answer with its own error; a table it accepts describes itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ComponentTable.h"
#include "DesignerCore.h"
#include "FormCode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  try {
    if (Data[0] % 2 == 0) {
      const auto Table = ComponentTable::Parse(Text, "fuzz");
      const std::string Described = ComponentTable::Describe(Table);
      if (Table.empty() != Described.empty()) std::abort();
    } else {
      Designer::CheckGeneratedRegions(Text, "fuzz.cpp");
    }
  } catch (const ComponentTable::ETableError&) {
  } catch (const Designer::EDesignError&) {
  } catch (const std::exception& E) {
    std::fprintf(stderr, "a reader raised something other than its own error: %s\n", E.what());
    std::abort();
  }
  return 0;
}
