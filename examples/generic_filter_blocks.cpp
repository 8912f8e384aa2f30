// TVNGenericFilter with a handler of your own: transform some blocks, drop others.
//
//   TVNBlockGenerator -> TVNGenericFilter (OnProcessData) -> TVNCollectingSink
//
// The handler runs in the generator's stream thread (stNone, the default). It
// drops every third block by clearing SendOutputData, and sends the others
// inverted (each byte XOR 0xFF) in the output buffer, which starts as a copy.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "signal/VNGenericFilter.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

class TInvertEveryOther {
 public:
  void ProcessData(TObject*, TRef<IVNBlockBuffer> /*InBuffer*/, TRef<IVNBlockBuffer>& OutBuffer,
                   bool& SendOutputData) {
    if (FSeen.fetch_add(1) % 3 == 2) {
      SendOutputData = false;  // this block goes no further
      return;
    }
    for (Byte& B : OutBuffer->Bytes()) B ^= 0xFF;
  }
  long Seen() const { return FSeen.load(); }

 private:
  std::atomic<long> FSeen{0};  // written in the stream thread, read by main()
};

int main() {
  TInvertEveryOther Handler;
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  auto* Blocks = static_cast<TVNBlockGenerator*>(TMetaClass::Factory<TVNBlockGenerator>(Form.get()));
  auto* Generic = static_cast<TVNGenericFilter*>(TMetaClass::Factory<TVNGenericFilter>(Form.get()));
  auto* Sink = static_cast<TVNCollectingSink*>(TMetaClass::Factory<TVNCollectingSink>(Form.get()));

  Blocks->SetBlockSize(16);
  Blocks->SetBlockCount(9);
  Generic->SetOnProcessData(TVNProcessBlockNotify::Bind<&TInvertEveryOther::ProcessData>(&Handler));

  Blocks->OutputPin.Connect(&Generic->InputPin);
  Generic->OutputPin.Connect(&Sink->InputPin);

  Generic->SendStartCommand(0, 0.0);  // goes up the chain and starts the generator
  if (!Sink->WaitForStop(std::chrono::seconds(10))) {
    std::fprintf(stderr, "generic_filter_blocks: the stream did not stop\n");
    return 1;
  }

  const auto Buffers = Sink->Buffers();
  std::printf("%ld blocks generated, %zu reached the sink\n", Handler.Seen(), Buffers.size());
  for (const TRef<IVNDataBuffer>& Buffer : Buffers) {
    const auto* Bytes = static_cast<const Byte*>(Buffer->RawData());
    std::printf("  %3u %3u %3u ... (%zu bytes)\n", Bytes[0], Bytes[1], Bytes[2], Buffer->ByteSize());
  }
  return Buffers.size() == 6 ? 0 : 1;
}
