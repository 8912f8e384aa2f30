// Pins that say what data they carry: a connection between two pins that name
// different kinds is refused, naming both; a pin that names none takes any.
#include <gtest/gtest.h>

#include <string>

#include "kavrin/KVPin.h"

namespace {

class TNoHandler final : public IKVPinHandler {
 public:
  virtual ~TNoHandler() = default;
  void PinNotify(TKVPin*, const TRef<IKVNotifyOperation>&) override {}
  void PinData(TKVPin*, IInterface*) override {}
};

struct TKindCase {
  const char* Name;
  const char* SourceKind;  // null: any
  const char* SinkKind;
  bool Connects;
};

class KVPinDataKindTest : public ::testing::TestWithParam<TKindCase> {};

TEST_P(KVPinDataKindTest, ConnectsOnlyPinsThatCarryTheSameKindOrAny) {
  const TKindCase& C = GetParam();
  TOwned<TComponent> Up(new TComponent(nullptr)), Down(new TComponent(nullptr));
  Up->SetNameValue("Up");
  Down->SetNameValue("Down");
  TNoHandler Handler;
  TKVPin Out(Up.get(), &Handler, TKVPinKind::pkSource, "Out");
  TKVPin In(Down.get(), &Handler, TKVPinKind::pkSink, "In");
  Out.SetDataKind(C.SourceKind);
  In.SetDataKind(C.SinkKind);
  // The kinds are judged the same way from either end.
  for (const bool FromSink : {false, true}) {
    SCOPED_TRACE(FromSink ? "from the sink" : "from the source");
    if (C.Connects) {
      FromSink ? In.Connect(&Out) : Out.Connect(&In);
      EXPECT_EQ(In.SourcePin(), &Out);
      In.Disconnect(&Out);
      continue;
    }
    try {
      FromSink ? In.Connect(&Out) : Out.Connect(&In);
      FAIL() << "connected " << C.SourceKind << " to " << C.SinkKind;
    } catch (const EKVPinError& E) {
      EXPECT_EQ(std::string(E.what()), std::string("Cannot connect pin Up.Out (carries ") + C.SourceKind +
                                           ") to pin Down.In (carries " + C.SinkKind +
                                           "): the two pins carry different kinds of data");
    }
    EXPECT_FALSE(In.IsConnected());
    EXPECT_FALSE(Out.IsConnected());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KVPinDataKindTest,
                         ::testing::Values(TKindCase{"SameKind", "real", "real", true},
                                           TKindCase{"AnySink", "audio", nullptr, true},
                                           TKindCase{"AnySource", nullptr, "block", true},
                                           TKindCase{"BothAny", nullptr, nullptr, true},
                                           TKindCase{"RealToAudio", "real", "audio", false},
                                           TKindCase{"BlockToReal", "block", "real", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
