#include <gtest/gtest.h>

#include <string>

#include "FormPinProbe.h"
#include "kavrin/KVPin.h"
#include "rtl/Streaming.h"

namespace {

using FormProbes::TPinProbe;

class FormPinsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterClass(TPinProbe::StaticClass()); }
};

TPinProbe* Probe(TComponent* Root, const char* Name) {
  auto* P = dynamic_cast<TPinProbe*>(Root->FindComponent(Name));
  EXPECT_NE(P, nullptr) << Name;
  return P;
}

// Sink comes before the pin it names, so its connection needs the fixup.
const char* const ChainForm =
    "object Form1: TPinProbe\n"
    "  Tag = 0\n"
    "  object Sink: TPinProbe\n"
    "    Tag = 0\n"
    "    InputPin.SourcePin = Mid.OutputPin\n"
    "  end\n"
    "  object Gen: TPinProbe\n"
    "    Tag = 0\n"
    "  end\n"
    "  object Mid: TPinProbe\n"
    "    Tag = 0\n"
    "    InputPin.SourcePin = Gen.OutputPin\n"
    "  end\n"
    "end\n";

TEST_F(FormPinsTest, EachConnectionIsStoredOnceAtTheSinkAndRestoredOnRead) {
  TOwned<TComponent> Form = TextToComponent(ChainForm);
  TPinProbe* Sink = Probe(Form.get(), "Sink");
  TPinProbe* Gen = Probe(Form.get(), "Gen");
  TPinProbe* Mid = Probe(Form.get(), "Mid");
  EXPECT_EQ(Sink->InputPin.SourcePin(), &Mid->OutputPin);
  EXPECT_EQ(Mid->InputPin.SourcePin(), &Gen->OutputPin);
  EXPECT_FALSE(Gen->InputPin.IsConnected());
  EXPECT_FALSE(Sink->OutputPin.IsConnected());
  EXPECT_EQ(ComponentToText(Form.get()), ChainForm);

  // A source with two sinks: one line at each sink, none at the source.
  Gen->OutputPin.Connect(&Sink->InputPin);
  const std::string Text = ComponentToText(Form.get());
  EXPECT_NE(Text.find("    InputPin.SourcePin = Gen.OutputPin\n  end\n  object Gen"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("OutputPin.SourcePin"), std::string::npos) << Text;
}

struct TPinErrorCase {
  const char* Name;
  const char* Line;  // in Sink's block, line 7 of the form
  int Column;
  const char* What;
};

class FormPinErrorTest : public FormPinsTest, public ::testing::WithParamInterface<TPinErrorCase> {};

TEST_P(FormPinErrorTest, BadPinReferenceIsReportedAndNothingStaysConnected) {
  const TPinErrorCase& C = GetParam();
  // The root's and Mid's connections (Sink -> Mid -> Form1) resolve before Sink's fails.
  const std::string Text = std::string(
                               "object Form1: TPinProbe\n"
                               "  InputPin.SourcePin = Mid.OutputPin\n"
                               "  object Mid: TPinProbe\n"
                               "    InputPin.SourcePin = Sink.OutputPin\n"
                               "  end\n"
                               "  object Sink: TPinProbe\n    ") +
                           C.Line + "\n  end\nend\n";
  try {
    TextToComponent(Text, "pins.txt");
    FAIL() << "read without an error";
  } catch (const EReadError& E) {
    EXPECT_EQ(E.What(), C.What);
    EXPECT_EQ(E.Pos().Line, 7);
    EXPECT_EQ(E.Pos().Column, C.Column);
  }
  // Read into a root of the caller's whose sink has a source outside the
  // form: after the failure it has that source again, and nothing else.
  TOwned<TPinProbe> Outside(new TPinProbe(nullptr));
  TOwned<TPinProbe> Root(new TPinProbe(nullptr));
  Outside->OutputPin.Connect(&Root->InputPin);
  EXPECT_THROW(TextToComponent(Text, Root.get()), EReadError);
  EXPECT_EQ(Root->ComponentCount(), 0);
  EXPECT_EQ(Root->InputPin.SourcePin(), &Outside->OutputPin);
  EXPECT_FALSE(Root->OutputPin.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, FormPinErrorTest,
    ::testing::Values(
        TPinErrorCase{"NoSuchComponent", "InputPin.SourcePin = Ghost.OutputPin", 26,
                      "the pin reference Ghost.OutputPin names no pin of the form"},
        TPinErrorCase{"NoSuchPin", "InputPin.SourcePin = Mid.SidePin", 26,
                      "the pin reference Mid.SidePin names no pin of the form"},
        TPinErrorCase{"ComponentNotPin", "InputPin.SourcePin = Mid", 26,
                      "the pin reference Mid names no pin of the form"},
        TPinErrorCase{"InputPin", "InputPin.SourcePin = Mid.InputPin", 26,
                      "the pin reference Mid.InputPin names an input pin, not a source pin"},
        TPinErrorCase{"NotAName", "InputPin.SourcePin = 'Mid.OutputPin'", 26,
                      "Form1.Sink.InputPin.SourcePin expects a name, found a string"},
        TPinErrorCase{"ClosesACycle", "InputPin.SourcePin = Form1.OutputPin", 26,
                      "Cannot connect pin Form1.OutputPin to pin Sink.InputPin: the connection "
                      "would close a cycle (Sink -> Mid -> Form1 -> Sink)"},
        TPinErrorCase{"SourcePinStoresNothing", "OutputPin.SourcePin = Mid.OutputPin", 5,
                      "unknown property Form1.Sink.OutputPin.SourcePin: TKVPin has no property SourcePin; "
                      "it has no properties"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(FormPinsTest, ConnectionToAComponentOutsideTheFormCannotBeWritten) {
  TOwned<TComponent> Form(new TComponent(nullptr));
  Form->SetNameValue("Form1");
  TOwned<TPinProbe> Outside(new TPinProbe(nullptr));
  auto* Sink = new TPinProbe(Form.get());
  Sink->SetNameValue("Sink");
  Outside->OutputPin.Connect(&Sink->InputPin);
  try {
    ComponentToText(Form.get());
    FAIL();
  } catch (const EWriteError& E) {
    EXPECT_STREQ(E.what(),
                 "Form1.Sink.InputPin.SourcePin: the source pin OutputPin belongs to a component outside the form");
  }
}

}  // namespace
