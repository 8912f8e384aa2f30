// An application that keeps the platform's names out of its global namespace:
// VN_NO_USING_NAMESPACE before the first include, then every name qualified.
#define VN_NO_USING_NAMESPACE
#include "audio/MVGenericFilter.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

// The number of buffers a filter sends on: one block through TVNGenericFilter
// into a counting sink.
std::size_t SendOneBlockQualified() {
  System::TOwned<Forms::TForm> Form = System::NewObject<Forms::TForm>(nullptr);
  auto* Filter = static_cast<VNGenericFilter::TVNGenericFilter*>(
      System::TMetaClass::Factory<VNGenericFilter::TVNGenericFilter>(Form.get()));
  auto* Sink = static_cast<Vantor::TVNCollectingSink*>(
      System::TMetaClass::Factory<Vantor::TVNCollectingSink>(Form.get()));
  Filter->OutputPin.Connect(&Sink->InputPin);
  const System::Byte Bytes[] = {1, 2, 3};
  Filter->SendData(System::MakeRef<Vantor::TVNBlockBuffer>(std::span<const System::Byte>(Bytes)));
  return Sink->BufferCount();
}
