// Reads arbitrary bytes as a wave file through TMVWaveFileReader (libsndfile
// underneath). Start may only raise EMVWaveFileError; a file it opens streams
// to its end (or to an error it keeps in LastError), and the reader stops.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "merovin/MVWaveFile.h"

namespace {

const std::string& Path() {
  static const std::string P = [] {
    char Template[] = "/tmp/wave-fuzz-XXXXXX";
    const char* D = ::mkdtemp(Template);
    if (D == nullptr) std::abort();
    return std::string(D) + "/input.wav";
  }();
  return P;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  {
    std::ofstream Out(Path(), std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  TOwned<Merovin::TMVWaveFileReader> Reader = NewObject<Merovin::TMVWaveFileReader>(nullptr);
  Reader->SetFileName(Path());
  Reader->SetBufferFrames(64);
  try {
    Reader->Start();
  } catch (const Merovin::EMVWaveFileError&) {
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "the wave reader raised something other than EMVWaveFileError: %s\n", E.what());
    std::abort();
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Reader->Running()) {
    if (std::chrono::steady_clock::now() > Deadline) {
      std::fprintf(stderr, "the wave reader did not finish a %zu-byte file in 10 s\n", Size);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  Reader->Stop();
  return 0;
}
