// The pins' part in form streaming. A connection is stored once, at the sink:
//
//   InputPin.SourcePin = Gen1.OutputPin
//
// The reader connects it in a fixup, once every component of the form
// exists, so a sink may name a source that the form creates later; a failed
// load undoes the connection.
#include <memory>

#include "kavrin/KVPin.h"
#include "rtl/Streaming.h"

namespace Kavrin {

void TKVPin::DefineProperties(TFiler& Filer) {
  TKVObject::DefineProperties(Filer);
  if (FKind != TKVPinKind::pkSink) return;
  TKVPin* Source = SourcePin();
  Filer.DefineProperty(
      "SourcePin",
      [this](TReader& Reader) {
        const std::string Ref = Reader.ReadIdent();
        const TTextPos Pos = Reader.ValuePos();
        struct TDone {
          TKVPin* Source = nullptr;
          TKVPin* Previous = nullptr;
        };
        auto Done = std::make_shared<TDone>();
        Reader.AddFixup(
            [this, &Reader, Ref, Pos, Done] {
              auto* Target = dynamic_cast<TKVPin*>(Reader.FindReference(Ref));
              if (Target == nullptr)
                Reader.Error(Pos, "the pin reference " + Ref + " names no pin of the form");
              if (Target->Kind() != TKVPinKind::pkSource)
                Reader.Error(Pos, "the pin reference " + Ref + " names an input pin, not a source pin");
              Done->Previous = SourcePin();
              try {
                Connect(Target);
              } catch (const EKVPinError& E) {
                // A connection the pins refuse (a cycle) is the form's error, at its place.
                Reader.Error(Pos, E.what());
              }
              Done->Source = Target;
            },
            [this, Done] {
              if (Done->Source == nullptr) return;
              Disconnect(Done->Source);
              if (Done->Previous != nullptr) Connect(Done->Previous);
            });
      },
      [Source](TWriter& Writer) {
        const std::string Ref = Writer.ReferenceName(Source);
        if (Ref.empty())
          Writer.Error("the source pin " + Source->PinName() + " belongs to a component outside the form");
        Writer.WriteIdent(Ref);
      },
      Source != nullptr);
}

}  // namespace Kavrin
