// The kinds of data the framework's pins carry, over every component that has
// pins: chains of one kind connect, sinks that take any buffer connect to
// everything, and two kinds that cannot work together are refused when they
// are connected, in code or in a form (at the pin's place in the file).
#include <gtest/gtest.h>

#include <string>

#include "audio/MVGenericFilter.h"
#include "merovin/MVWaveFile.h"
#include "rtl/Streaming.h"
#include "signal/VNGenericFilter.h"
#include "signal/VNGenericReal.h"
#include "vantor/VNComponents.h"
#include "vcl/Forms.h"

namespace {

struct TPinCase {
  const char* Name;
  TComponentClass Source;
  TComponentClass Sink;
  const char* SourceKind;
  const char* SinkKind;  // "any": the pin names none
};

class PinKindTest : public ::testing::TestWithParam<TPinCase> {};

TKVPin* Pin(TComponent* C, const char* Name) {
  return dynamic_cast<TKVPin*>(std::get<TObject*>(GetPropValue(C, *C->ClassType()->FindProperty(Name))));
}

TEST_P(PinKindTest, ConnectsWhenTheKindsMatchOrOneTakesAny) {
  const TPinCase& C = GetParam();
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  TComponent* Up = C.Source->Create(Form.get());
  TComponent* Down = C.Sink->Create(Form.get());
  Up->SetNameValue("Up");
  Down->SetNameValue("Down");
  TKVPin* Out = Pin(Up, "OutputPin");
  TKVPin* In = Pin(Down, "InputPin");
  EXPECT_STREQ(Out->DataKind() ? Out->DataKind() : "any", C.SourceKind);
  EXPECT_STREQ(In->DataKind() ? In->DataKind() : "any", C.SinkKind);
  const bool Fits = std::string(C.SinkKind) == "any" || std::string(C.SourceKind) == C.SinkKind;
  if (Fits) {
    Out->Connect(In);
    EXPECT_EQ(In->SourcePin(), Out);
    return;
  }
  EXPECT_THROW(Out->Connect(In), EKVPinError);
  EXPECT_FALSE(In->IsConnected());
}

const TPinCase PinCases[] = {
    {"SineToReal", TVNSineGenerator::StaticClass(), TVNGenericReal::StaticClass(), "real", "real"},
    {"BlocksToBlockFilter", TVNBlockGenerator::StaticClass(), TVNGenericFilter::StaticClass(), "block", "block"},
    {"ReaderToAudioFilter", TMVWaveFileReader::StaticClass(), TMVGenericFilter::StaticClass(), "audio", "audio"},
    {"AudioFilterToWriter", TMVGenericFilter::StaticClass(), TMVWaveFileWriter::StaticClass(), "audio", "audio"},
    {"RealToCollectingSink", TVNGenericReal::StaticClass(), TVNCollectingSink::StaticClass(), "real", "any"},
    {"ReaderToCountingSink", TMVWaveFileReader::StaticClass(), TVNCountingSink::StaticClass(), "audio", "any"},
    {"BlocksToCollectingSink", TVNBlockGenerator::StaticClass(), TVNCollectingSink::StaticClass(), "block",
     "any"},
    {"SineToAudioFilter", TVNSineGenerator::StaticClass(), TMVGenericFilter::StaticClass(), "real", "audio"},
    {"SineToBlockFilter", TVNSineGenerator::StaticClass(), TVNGenericFilter::StaticClass(), "real", "block"},
    {"BlocksToReal", TVNBlockGenerator::StaticClass(), TVNGenericReal::StaticClass(), "block", "real"},
    {"AudioFilterToReal", TMVGenericFilter::StaticClass(), TVNGenericReal::StaticClass(), "audio", "real"},
    {"RealToWriter", TVNGenericReal::StaticClass(), TMVWaveFileWriter::StaticClass(), "real", "audio"},
};
INSTANTIATE_TEST_SUITE_P(Components, PinKindTest, ::testing::ValuesIn(PinCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A form that wires a real source into an audio filter is refused at the
// connection's value, and leaves nothing behind.
TEST(PinKindFormTest, AFormConnectingTwoKindsIsRefusedAtThePin) {
  RegisterClass(TVNSineGenerator::StaticClass());
  RegisterClass(TMVGenericFilter::StaticClass());
  const char* Text =
      "object Form1: TForm\n"
      "  object Gen1: TVNSineGenerator\n"
      "  end\n"
      "  object Gain: TMVGenericFilter\n"
      "    InputPin.SourcePin = Gen1.OutputPin\n"
      "  end\n"
      "end\n";
  TOwned<TForm> Form = NewObject<TForm>(nullptr);
  try {
    TextToComponent(Text, Form.get(), "job.form");
    FAIL() << "the form was read";
  } catch (const EReadError& E) {
    EXPECT_STREQ(E.what(),
                 "job.form:5:26: Cannot connect pin Gen1.OutputPin (carries real) to pin Gain.InputPin (carries "
                 "audio): the two pins carry different kinds of data");
  }
  EXPECT_EQ(Form->ComponentCount(), 0);
}

}  // namespace
