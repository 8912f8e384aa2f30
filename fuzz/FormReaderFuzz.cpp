// Reads arbitrary bytes as a form. The reader may only ever answer with its
// own error (EReadError); a form it accepts must write and read back to the
// same text, and nothing may leak either way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FormPinProbe.h"
#include "FormProbes.h"
#include "kavrin/KVPin.h"
#include "rtl/Streaming.h"

namespace {

[[noreturn]] void Broken(const char* What, const std::string& Detail) {
  std::fprintf(stderr, "%s\n%s\n", What, Detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static const bool Registered = [] {
    FormProbes::RegisterProbes();
    RegisterClass(FormProbes::TPinProbe::StaticClass());
    return true;
  }();
  (void)Registered;
  FormProbes::Log().clear();

  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  std::string First;
  try {
    TOwned<TComponent> Root = TextToComponent(Text, "fuzz");
    First = ComponentToText(Root.get());
  } catch (const EReadError&) {
    return 0;
  } catch (const std::exception& E) {
    Broken("the reader or writer raised something other than EReadError:", E.what());
  }
  try {
    TOwned<TComponent> Again = TextToComponent(First, "rewritten");
    std::string Second = ComponentToText(Again.get());
    if (Second != First) Broken("write, read, write changed the text:", First + "----\n" + Second);
  } catch (const std::exception& E) {
    Broken("a form the writer produced does not read back:", std::string(E.what()) + "\n" + First);
  }
  return 0;
}
