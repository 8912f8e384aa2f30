#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "FormProbes.h"
#include "TempDir.h"
#include "rtl/Streaming.h"

using namespace FormProbes;

namespace {

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProbes();
    Log().clear();
    TProbeItem::FailLoaded = false;
  }
  void TearDown() override {
    TProbeItem::FailLoaded = false;
    EXPECT_EQ(LiveItems(), 0) << "a probe item outlived its form";
  }
};

// A form with every property kind set, forward references included
// (Buddy and Item1.Partner name Item2, which comes later).
const char* const GoldenForm =
    "object Form1: TProbeForm\n"
    "  Tag = 0\n"
    "  Buddy = Item2\n"
    "  object Item1: TProbeItem\n"
    "    Tag = -7\n"
    "    Count = -2147483648\n"
    "    Shade = shDark\n"
    "    Gain = 0.1\n"
    "    Active = True\n"
    "    Caption = 'it''s'#13#10'\xC3\xBCn'#9\n"
    "    OnChange = Changed\n"
    "    OnValue = ValueArrived\n"
    "    Partner = Item2\n"
    "    Settings.Level = 3\n"
    "    Settings.Secret = 'pssst'\n"
    "    Settings.Link = Item2\n"
    "  end\n"
    "  object Item2: TProbeItem\n"
    "    Tag = 0\n"
    "    Count = 0\n"
    "    Shade = shLight\n"
    "    Gain = 0\n"
    "    Active = False\n"
    "    Caption = ''\n"
    "    Partner = nil\n"
    "    Settings.Level = 0\n"
    "  end\n"
    "end\n";

TOwned<TProbeForm> AsForm(TOwned<TComponent> C) {
  auto* F = dynamic_cast<TProbeForm*>(C.get());
  EXPECT_NE(F, nullptr);
  (void)C.release();
  return TOwned<TProbeForm>(F);
}

TEST_F(FormsTest, WriterStoresEveryPublishedPropertyInOrderAndLeavesOutUnassignedEvents) {
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  Form->SetNameValue("Form1");
  auto* Item1 = new TProbeItem(Form.get());
  Item1->SetNameValue("Item1");
  auto* Item2 = new TProbeItem(Form.get());
  Item2->SetNameValue("Item2");
  Form->Buddy = Item2;
  Item1->SetTag(-7);
  Item1->Count = std::numeric_limits<Integer>::min();
  Item1->Shade = TShade::shDark;
  Item1->Gain = 0.1;
  Item1->Active = true;
  Item1->Caption = "it's\r\n\xC3\xBCn\t";
  Item1->OnChange = TNotifyEvent::Bind<&TProbeForm::Changed>(Form.get());
  Item1->OnValue = TProbeValueEvent::Bind<&TProbeForm::ValueArrived>(Form.get());
  Item1->SetPartner(Item2);
  Item1->Settings.Level = 3;
  Item1->Settings.Secret = "pssst";
  Item1->Settings.Link = Item2;
  EXPECT_EQ(ComponentToText(Form.get()), GoldenForm);
}

TEST_F(FormsTest, ReadThenWriteGivesTheSameTextWithValuesAndBindingsRestored) {
  TOwned<TProbeForm> Form = AsForm(TextToComponent(GoldenForm, "golden.txt"));
  ASSERT_EQ(Form->ComponentCount(), 2);
  auto* Item1 = dynamic_cast<TProbeItem*>(Form->FindComponent("Item1"));
  auto* Item2 = dynamic_cast<TProbeItem*>(Form->FindComponent("Item2"));
  ASSERT_TRUE(Item1 && Item2);
  EXPECT_EQ(Item1->Owner(), Form.get());
  EXPECT_EQ(Form->Buddy, Item2);
  EXPECT_EQ(Item1->Partner, Item2);
  EXPECT_EQ(Item1->Settings.Link, Item2);
  EXPECT_EQ(Item1->Caption, "it's\r\n\xC3\xBCn\t");
  EXPECT_EQ(Item1->Shade, TShade::shDark);
  // Events are bound to the root's published methods.
  Item1->OnValue(Item1, 42);
  EXPECT_EQ(Form->LastSender, Item1);
  EXPECT_EQ(Form->LastValue, 42);
  Item1->OnChange.Load()(Item2);
  EXPECT_EQ(Form->LastSender, Item2);
  EXPECT_FALSE(Item2->OnChange.Assigned());
  EXPECT_EQ(ComponentToText(Form.get()), GoldenForm);
}

// Each stored property goes through its setter once, in the order of the
// text, while csLoading is set; references resolve after every component
// exists; Loaded runs on the root first, then in the order of the text.
TEST_F(FormsTest, ReaderSetsEachPropertyOnceWhileLoadingAndCallsLoadedRootFirst) {
  TOwned<TProbeForm> Form = AsForm(TextToComponent(GoldenForm));
  const std::vector<std::string> Expected = {
      "Item1.SetCount +L",   "Item1.SetShade +L", "Item1.SetGain +L",    "Item1.SetActive +L",
      "Item1.SetCaption +L", "Item1.SetOnValue +L", "Item2.SetCount +L", "Item2.SetShade +L",
      "Item2.SetGain +L",    "Item2.SetActive +L", "Item2.SetCaption +L", "Item2.SetPartner +L",
      "Item1.SetPartner +L", "Form1.Loaded",      "Item1.Loaded",        "Item2.Loaded"};
  EXPECT_EQ(Log(), Expected);
  for (TComponent* C : {static_cast<TComponent*>(Form.get()), Form->Components(0), Form->Components(1)})
    EXPECT_TRUE(C->ComponentState().Empty()) << C->Name();
}

TEST_F(FormsTest, ReadingIntoAGivenRootChecksItsClassAndKeepsItTheCallers) {
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  TextToComponent(GoldenForm, Form.get());
  EXPECT_EQ(Form->Name(), "Form1");
  EXPECT_EQ(Form->ComponentCount(), 2);
  EXPECT_EQ(ComponentToText(Form.get()), GoldenForm);

  TOwned<TComponent> Plain(new TComponent(nullptr));
  try {
    TextToComponent(GoldenForm, Plain.get(), "f.txt");
    FAIL() << "a TComponent root accepted a TProbeForm form";
  } catch (const EReadError& E) {
    EXPECT_STREQ(E.what(), "f.txt:1:15: the form is a TProbeForm, but its root is a TComponent");
  }
  EXPECT_EQ(Plain->ComponentCount(), 0);
}

TEST_F(FormsTest, WriterRejectsEventsAndReferencesItCannotStore) {
  struct TCase {
    const char* Name;
    void (*Spoil)(TProbeForm* Form, TProbeItem* Item, TProbeForm* Other);
    const char* Message;
  };
  const TCase Cases[] = {
      {"UnpublishedMethod",
       [](TProbeForm* F, TProbeItem* I, TProbeForm*) {
         I->OnChange = TNotifyEvent::Bind<&TProbeForm::Unpublished>(F);
       },
       "Form1.Item1.OnChange: the handler is not a published method of the root TProbeForm"},
      {"BoundToAnotherObject",
       [](TProbeForm*, TProbeItem* I, TProbeForm* O) {
         I->SetOnValue(TProbeValueEvent::Bind<&TProbeForm::ValueArrived>(O));
       },
       "Form1.Item1.OnValue: the handler ValueArrived is bound to an object other than the root"},
      {"ReferenceOutsideTheForm",
       [](TProbeForm*, TProbeItem* I, TProbeForm* O) { I->SetPartner(new TProbeItem(O)); },
       "Form1.Item1.Partner: refers to a TProbeItem that is not a named component of the form"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TOwned<TProbeForm> Form(new TProbeForm(nullptr));
    Form->SetNameValue("Form1");
    TOwned<TProbeForm> Other(new TProbeForm(nullptr));
    auto* Item = new TProbeItem(Form.get());
    Item->SetNameValue("Item1");
    C.Spoil(Form.get(), Item, Other.get());
    try {
      ComponentToText(Form.get());
      ADD_FAILURE() << "written without an error";
    } catch (const EWriteError& E) {
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
}

// ---------------------------------------------------------------------------
// Values: floats come back bit for bit, strings byte for byte.

std::string OneItem(const std::string& Line) {
  return "object Form1: TProbeForm\n"
         "  object Item1: TProbeItem\n"
         "    " + Line + "\n"
         "  end\n"
         "end\n";
}

class FloatRoundTrip : public FormsTest, public ::testing::WithParamInterface<double> {};

TEST_P(FloatRoundTrip, WrittenAndReadBackExactly) {
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  Form->SetNameValue("Form1");
  auto* Item = new TProbeItem(Form.get());
  Item->SetNameValue("Item1");
  Item->Gain = GetParam();
  std::string Text = ComponentToText(Form.get());
  TOwned<TProbeForm> Back = AsForm(TextToComponent(Text));
  double Read = static_cast<TProbeItem*>(Back->Components(0))->Gain;
  if (std::isnan(GetParam()))
    EXPECT_TRUE(std::isnan(Read));
  else
    EXPECT_EQ(std::bit_cast<std::uint64_t>(Read), std::bit_cast<std::uint64_t>(GetParam())) << Text;
  EXPECT_EQ(ComponentToText(Back.get()), Text);
}

// A case name from the value: "0p1", "Minus2p5eMinus300", "Infinity", "NaN".
std::string DoubleCaseName(const ::testing::TestParamInfo<double>& Info) {
  const double V = Info.param;
  if (std::isnan(V)) return "NaN";
  const std::string Sign = std::signbit(V) ? "Minus" : "";
  if (std::isinf(V)) return Sign + "Infinity";
  char Text[32];
  std::snprintf(Text, sizeof Text, "%g", std::fabs(V));
  std::string Name = Sign;
  for (const char C : std::string(Text)) {
    if (C == '.') Name += 'p';
    else if (C == '-') Name += "Minus";
    else if (C != '+') Name += C;
  }
  return Name;
}

INSTANTIATE_TEST_SUITE_P(Doubles, FloatRoundTrip,
                         ::testing::Values(0.0, -0.0, 0.1, 1.0 / 3.0, -2.5e-300,
                                           std::numeric_limits<double>::denorm_min(),
                                           std::numeric_limits<double>::max(), 123456789012345678.0,
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()),
                         DoubleCaseName);

struct TLiteralCase {
  const char* Name;
  const char* Literal;  // as written in a form
  const char* Value;    // what it reads as
};

class LiteralTest : public FormsTest, public ::testing::WithParamInterface<TLiteralCase> {};

TEST_P(LiteralTest, ReadsAsItsValueAndStringsWriteBackToTheSameValue) {
  const TLiteralCase& C = GetParam();
  TOwned<TProbeForm> Form = AsForm(TextToComponent(OneItem(std::string("Caption = ") + C.Literal)));
  auto* Item = static_cast<TProbeItem*>(Form->Components(0));
  EXPECT_EQ(Item->Caption, C.Value);
  TOwned<TProbeForm> Back = AsForm(TextToComponent(ComponentToText(Form.get())));
  EXPECT_EQ(static_cast<TProbeItem*>(Back->Components(0))->Caption, C.Value);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, LiteralTest,
    ::testing::Values(TLiteralCase{"Empty", "''", ""}, TLiteralCase{"Quote", "'it''s'", "it's"},
                      TLiteralCase{"OnlyQuotes", "''''''", "''"},
                      TLiteralCase{"ControlCodes", "'a'#13#10'b'#7'c'", "a\r\nb\ac"},
                      TLiteralCase{"HexCode", "#$41#$62", "Ab"},
                      TLiteralCase{"CodeAboveAscii", "#252#8364", "\xC3\xBC\xE2\x82\xAC"},
                      TLiteralCase{"RawUtf8", "'\xE2\x82\xAC'", "\xE2\x82\xAC"},
                      TLiteralCase{"Hash", "'#1'", "#1"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A string with a NUL inside does not fit the table's C strings.
TEST_F(FormsTest, StringWithNulRoundTrips) {
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  auto* Item = new TProbeItem(Form.get());
  Item->Caption = std::string("a\0b\x7F'", 5);
  TOwned<TProbeForm> Back = AsForm(TextToComponent(ComponentToText(Form.get())));
  EXPECT_EQ(static_cast<TProbeItem*>(Back->Components(0))->Caption, Item->Caption);
}

TEST_F(FormsTest, IntegersInHexAndFloatsWrittenAsIntegersAreRead) {
  TOwned<TProbeForm> Form = AsForm(TextToComponent(
      "object Form1: TProbeForm object Item1: TProbeItem Count = -$10 Gain = 3 Tag = +5 end end"));
  auto* Item = static_cast<TProbeItem*>(Form->Components(0));
  EXPECT_EQ(Item->Count, -16);
  EXPECT_EQ(Item->Gain, 3.0);
  EXPECT_EQ(Item->Tag(), 5);
}

// ---------------------------------------------------------------------------
// Bad input: every kind of error names file, line and column, and a failed
// load leaves nothing behind, neither with a root it created nor with a
// root the caller gave.

struct TErrorCase {
  const char* Name;
  std::string Text;
  int Line, Column;
  const char* What;  // the message after "file:line:column: "
};

std::string Nested(int Depth) {
  std::string S = "object Form1: TProbeForm\n";
  for (int I = 1; I < Depth; ++I) S += "object TProbeItem\n";
  for (int I = 0; I < Depth; ++I) S += "end\n";
  return S;
}

const TErrorCase ErrorCases[] = {
    {"EmptyText", "", 1, 1, "expected 'object', found the end of the text"},
    {"MissingEnd", "object Form1: TProbeForm\n  Tag = 1\n", 3, 1, "'end' missing for object Form1"},
    {"MissingEquals", "object Form1: TProbeForm\n  Tag 1\nend\n", 2, 7,
     "expected '=' after the property name Tag, found the number 1"},
    {"MissingValue", "object Form1: TProbeForm\n  Tag =\nend\n", 3, 1,
     "expected a value after 'Tag =', found 'end'"},
    {"BadClassName", "object Form1: 12\nend\n", 1, 15, "expected a class name after ':', found the number 12"},
    {"StraySymbol", "object Form1: TProbeForm\n  @Tag = 1\nend\n", 2, 3,
     "expected a property name, 'object' or 'end', found '@'"},
    {"UnterminatedString", OneItem("Caption = 'abc"), 3, 15, "unterminated string"},
    {"CharCodeOutOfRange", OneItem("Caption = #99999999"), 3, 15,
     "character code out of range (more than #1114111)"},
    {"SurrogateCode", OneItem("Caption = #55296"), 3, 15,
     "character code #55296 is a surrogate, not a character"},
    {"BadNumber", OneItem("Count = 12abc"), 3, 15, "unexpected 'a' after the number 12"},
    {"TrailingText", "object Form1: TProbeForm\nend\nend\n", 3, 1, "unexpected 'end' after the end of the form"},
    {"NestedTooDeep", Nested(40), 33, 1, "objects nested deeper than 32 levels"},
    {"UnknownRootClass", "object Form1: TNoSuchForm\nend\n", 1, 15,
     "class TNoSuchForm not found (is the package that registers it loaded?); the registered classes are "
     "TProbeForm, TProbeItem"},
    {"UnknownClass", "object Form1: TProbeForm\n  object Item1: TNoSuch\n  end\nend\n", 2, 17,
     "class TNoSuch not found (is the package that registers it loaded?); the registered classes are "
     "TProbeForm, TProbeItem"},
    {"UnknownProperty", OneItem("Colour = 1"), 3, 5,
     "unknown property Form1.Item1.Colour: TProbeItem has no property Colour; its properties are Tag, "
     "Count, Shade, Gain, Active, Caption, OnChange, OnValue, Partner, Settings"},
    {"UnknownSubProperty", OneItem("Settings.Depth = 1"), 3, 5,
     "unknown property Form1.Item1.Settings.Depth: TProbeSettings has no property Depth; its properties "
     "are Level"},
    {"NotAnObjectProperty", OneItem("Count.Depth = 1"), 3, 5,
     "unknown property Form1.Item1.Count.Depth: Count holds no object with properties"},
    {"NameAsProperty", OneItem("Name = 'Other'"), 3, 5,
     "Name is given in the object header, not as a property (Form1.Item1)"},
    {"ReadOnlyProperty", OneItem("Settings = nil"), 3, 5, "property Form1.Item1.Settings is read-only"},
    {"IntegerGivenString", OneItem("Count = 'x'"), 3, 13, "Form1.Item1.Count expects an integer, found a string"},
    {"IntegerGivenFloat", OneItem("Count = 1.5"), 3, 13,
     "Form1.Item1.Count expects an integer, found the number 1.5"},
    {"IntegerOutOfRange", OneItem("Count = 2147483648"), 3, 13,
     "the integer 2147483648 is out of range for Form1.Item1.Count (-2147483648..2147483647)"},
    {"IntegerOutsideThePropertysRange", OneItem("Settings.Level = 11"), 3, 22,
     "the integer 11 is out of range for Form1.Item1.Settings.Level (0..10)"},
    {"IntegerBeyond64Bits", OneItem("Count = -99999999999999999999"), 3, 13,
     "the integer -99999999999999999999 is out of range for Form1.Item1.Count"},
    {"EnumNameUnknown", OneItem("Shade = shPurple"), 3, 13,
     "shPurple is not a value of TShade (shLight, shMedium, shDark) for Form1.Item1.Shade"},
    {"EnumGivenNumber", OneItem("Shade = 1"), 3, 13,
     "Form1.Item1.Shade expects a value name of TShade, found the number 1"},
    {"FloatOutOfRange", OneItem("Gain = 1e999"), 3, 12, "the number 1e999 is out of range for Form1.Item1.Gain"},
    {"FloatGivenName", OneItem("Gain = Loud"), 3, 12, "Form1.Item1.Gain expects a number, found 'Loud'"},
    {"BooleanGivenName", OneItem("Active = Yes"), 3, 14, "Form1.Item1.Active expects True or False, found 'Yes'"},
    {"StringGivenName", OneItem("Caption = Hello"), 3, 15,
     "Form1.Item1.Caption expects a string in single quotes, found 'Hello'"},
    {"UnknownMethod", OneItem("OnChange = Vanish"), 3, 16,
     "Form1 (TProbeForm) has no published method Vanish for Form1.Item1.OnChange; the root's methods of "
     "type TNotifyEvent are Changed"},
    {"MethodOfWrongType", OneItem("OnChange = ValueArrived"), 3, 16,
     "the method ValueArrived of Form1 is a TProbeValueEvent, not the TNotifyEvent that "
     "Form1.Item1.OnChange expects; the root's methods of type TNotifyEvent are Changed"},
    {"ReferenceNamesNothing", OneItem("Partner = Ghost"), 3, 15,
     "Ghost names no component of the form (Form1.Item1.Partner)"},
    {"ReferenceOfWrongClass", OneItem("Partner = Form1"), 3, 15,
     "Form1 is a TProbeForm, not the TProbeItem that Form1.Item1.Partner expects"},
    {"DefinedValueOfWrongKind", OneItem("Settings.Secret = 12"), 3, 23,
     "Form1.Item1.Settings.Secret expects a string in single quotes, found the number 12"},
    {"DefinedReferenceNamesNothing", OneItem("Settings.Link = Ghost"), 3, 21, "Link Ghost names no probe item"},
    {"DesignPosOutOfRange", OneItem("DesignLeft = 2147483648"), 3, 18,
     "the integer 2147483648 is out of range for Form1.Item1.DesignLeft (-2147483648..2147483647)"},
    {"DesignPosGivenString", OneItem("DesignTop = '40'"), 3, 17,
     "Form1.Item1.DesignTop expects an integer, found a string"},
    {"DuplicateName",
     "object Form1: TProbeForm\n  object Item1: TProbeItem\n  end\n  object item1: TProbeItem\n  end\nend\n",
     4, 10, "a component named item1 already exists in Form1"},
    {"ValueOnTheHeaderLine", "object Form1: TProbeForm = 5\nend\n", 1, 26,
     "expected a property name, 'object' or 'end' after the header 'object Form1: TProbeForm', found '=' "
     "(the header names the object and its class, nothing more)"},
    {"Utf16LittleEndian", std::string("\xFF\xFEo\0b\0j\0", 8), 1, 1,
     "the text is UTF-16 (little-endian), not the UTF-8 a form is read as: convert it first (iconv -f UTF-16 -t "
     "UTF-8)"},
    {"Utf16BigEndianWithoutMark", std::string("\0o\0b\0j", 6), 1, 1,
     "the text is UTF-16 (big-endian), not the UTF-8 a form is read as: convert it first (iconv -f UTF-16 -t "
     "UTF-8)"},
    {"ComponentNamedAsTheRoot", "object Form1: TProbeForm\n  object FORM1: TProbeItem\n  end\nend\n", 2, 10,
     "a component named FORM1 already exists in Form1"},
};

class FormErrorTest : public FormsTest, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(FormErrorTest, ReportsWhatAndWhereAndLeavesNothingBehind) {
  const TErrorCase& C = GetParam();
  try {
    TextToComponent(C.Text, "bad.txt");
    FAIL() << "read without an error";
  } catch (const EReadError& E) {
    EXPECT_EQ(E.What(), C.What);
    EXPECT_EQ(E.Pos().Line, C.Line);
    EXPECT_EQ(E.Pos().Column, C.Column);
    EXPECT_EQ(std::string(E.what()), "bad.txt:" + std::to_string(C.Line) + ":" + std::to_string(C.Column) +
                                         ": " + C.What);
  }
  EXPECT_EQ(LiveItems(), 0);

  // The same text read into a root of the caller's: it comes back empty, not
  // loading, and referring to nothing the reader created.
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  EXPECT_THROW(TextToComponent(C.Text, Form.get(), "bad.txt"), EReadError);
  EXPECT_EQ(Form->ComponentCount(), 0);
  EXPECT_TRUE(Form->ComponentState().Empty());
  EXPECT_EQ(Form->Buddy, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BadInput, FormErrorTest, ::testing::ValuesIn(ErrorCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Where a designer put a box is kept by the component and written after its
// properties; a component with no position writes nothing, so a form that
// never met a designer keeps its text byte for byte.
TEST_F(FormsTest, DesignPositionsAreReadKeptAndWrittenOnlyWhereSet) {
  std::string Positioned = GoldenForm;
  const std::string Item2End = "    Settings.Level = 0\n  end\n";
  Positioned.replace(Positioned.find(Item2End), Item2End.size(),
                     "    Settings.Level = 0\n    DesignLeft = -40\n    DesignTop = 130\n  end\n");
  TOwned<TProbeForm> Form = AsForm(TextToComponent(Positioned));
  TComponent* Item1 = Form->FindComponent("Item1");
  TComponent* Item2 = Form->FindComponent("Item2");
  ASSERT_TRUE(Item1 && Item2);
  EXPECT_FALSE(Item1->DesignPos().has_value());
  EXPECT_EQ(Item2->DesignPos(), (TComponent::TDesignPos{-40, 130}));
  EXPECT_EQ(ComponentToText(Form.get()), Positioned);
  Item2->SetDesignPos(std::nullopt);
  EXPECT_EQ(ComponentToText(Form.get()), GoldenForm);

  // A line alone (a form edited by hand) sets its coordinate; the other is 0.
  TOwned<TProbeForm> One = AsForm(TextToComponent(OneItem("DesignTop = 7")));
  EXPECT_EQ(One->FindComponent("Item1")->DesignPos(), (TComponent::TDesignPos{0, 7}));
}

// A reference already resolved is undone when a later one fails, so the
// caller's root does not keep a pointer to a component that was freed.
TEST_F(FormsTest, FailedFixupUndoesTheReferencesResolvedBeforeIt) {
  const std::string Text =
      "object Form1: TProbeForm\n  Buddy = Item1\n"
      "  object Item1: TProbeItem\n    Partner = Ghost\n  end\nend\n";
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  EXPECT_THROW(TextToComponent(Text, Form.get()), EReadError);
  EXPECT_EQ(Form->Buddy, nullptr);
  EXPECT_EQ(Form->ComponentCount(), 0);
}

// What a component raises while it is loaded reaches the caller as it was
// raised, and the load is undone all the same.
TEST_F(FormsTest, ExceptionFromLoadedPassesThroughUntouchedAndFreesTheForm) {
  TProbeItem::FailLoaded = true;
  TOwned<TProbeForm> Form(new TProbeForm(nullptr));
  EXPECT_THROW(TextToComponent(GoldenForm, Form.get()), EInvalidOperation);
  EXPECT_EQ(Form->ComponentCount(), 0);
  EXPECT_EQ(Form->Buddy, nullptr);
  EXPECT_TRUE(Form->ComponentState().Empty());
  EXPECT_THROW(TextToComponent(GoldenForm), EInvalidOperation);
}

// What a message quotes of a file cannot drive a terminal: control bytes,
// C1 controls and stray bytes are shown as codes; UTF-8 text stays.
TEST_F(FormsTest, MessagesShowControlBytesEscaped) {
  const std::pair<std::string, std::string> Cases[] = {
      {"plain text", "plain text"},
      {"title\x1b]0;owned\x07", "title\\x1b]0;owned\\x07"},
      {"tab\there\nline", "tab\\x09here\\x0aline"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},              // é stays
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},     // U+009B, a C1 control
      {"stray\x9b\xff", "stray\\x9b\\xff"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},             // a sequence cut short
  };
  for (const auto& [Text, Shown] : Cases) EXPECT_EQ(PrintableText(Text), Shown) << Shown;
  try {
    TextToComponent("object Form1: TNoSuchForm\nend\n", "evil\x1b[2J.txt");
    FAIL() << "read";
  } catch (const EReadError& E) {
    EXPECT_EQ(std::string(E.what()).rfind("evil\\x1b[2J.txt:1:15: class TNoSuchForm not found", 0), 0u) << E.what();
  }
}

// Files that cannot be forms are refused before they are read, saying why;
// a UTF-8 byte order mark is no part of the form.
TEST_F(FormsTest, FormFilesThatCannotBeFormsAreRefusedBeforeTheyAreRead) {
  const VNTest::TTempDir Tmp{"forms_test"};
  const std::string Loop = Tmp.File("loop.txt"), Huge = Tmp.File("huge.txt"), Marked = Tmp.File("marked.txt");
  std::filesystem::create_symlink(Loop + ".2", Loop);
  std::filesystem::create_symlink(Loop, Loop + ".2");
  std::ofstream(Huge).flush();
  std::filesystem::resize_file(Huge, FormFileLimit + 1);  // sparse: nothing of it is on disk
  const std::pair<std::string, std::string> Cases[] = {
      {Loop, "Cannot open the form file " + Loop + ": its symbolic links form a loop"},
      {Huge, "Cannot read the form file " + Huge + ": is " + std::to_string(FormFileLimit + 1) + " bytes, more than"},
      {Tmp.Path(), "Cannot read the form file " + Tmp.Path() + ": is a directory"},
  };
  for (const auto& [Path, Message] : Cases) {
    try {
      ReadComponentFile(Path);
      FAIL() << "read " << Path;
    } catch (const EFilerError& E) {
      EXPECT_EQ(std::string(E.what()).rfind(Message, 0), 0u) << E.what();
    }
  }
  std::ofstream(Marked, std::ios::binary) << "\xEF\xBB\xBF" << GoldenForm;
  EXPECT_EQ(ComponentToText(ReadComponentFile(Marked).get()), GoldenForm);
}

TEST_F(FormsTest, FilesRoundTripAndAMissingFileIsNamed) {
  TOwned<TProbeForm> Form = AsForm(TextToComponent(GoldenForm));
  const VNTest::TTempDir Tmp{"forms_test"};
  const std::string Path = Tmp.File("form.txt");
  WriteComponentFile(Path, Form.get());
  TOwned<TProbeForm> Back = AsForm(ReadComponentFile(Path));
  EXPECT_EQ(ComponentToText(Back.get()), GoldenForm);
  try {
    ReadComponentFile(Path + ".missing");
    FAIL();
  } catch (const EFilerError& E) {
    EXPECT_NE(std::string(E.what()).find(Path + ".missing"), std::string::npos) << E.what();
  }
}

}  // namespace

namespace {

// The designer's property editor: one line of form text, with the reader's checks.
TEST_F(FormsTest, SetPropertyTextSetsOneLineWithTheReadersChecks) {
  TOwned<TProbeForm> Form = AsForm(TextToComponent(GoldenForm));
  auto* Item2 = static_cast<TProbeItem*>(Form->FindComponent("Item2"));
  auto* Item1 = static_cast<TProbeItem*>(Form->FindComponent("Item1"));
  SetPropertyText(Form.get(), Item2, "Shade = shMedium");
  SetPropertyText(Form.get(), Item2, "Partner = Item1");
  SetPropertyText(Form.get(), Item2, "OnChange = Changed");
  EXPECT_EQ(Item2->Shade, TShade::shMedium);
  EXPECT_EQ(Item2->Partner, Item1);
  EXPECT_TRUE(Item2->OnChange.Assigned());
  struct TBad {
    const char* Line;
    const char* Message;
  };
  for (const TBad& B : {TBad{"Shade = shPurple", "edit:1:9: shPurple is not a value of TShade (shLight, "
                                                 "shMedium, shDark) for Form1.Item2.Shade"},
                        TBad{"Shade = shDark shLight", "edit:1:16: unexpected 'shLight' after the value"},
                        TBad{"Partner = Ghost", "edit:1:11: Ghost names no component of the form (Form1.Item2.Partner)"},
                        TBad{"= 1", "edit:1:1: expected a property name, found '='"}}) {
    try {
      SetPropertyText(Form.get(), Item2, B.Line, "edit");
      ADD_FAILURE() << B.Line;
    } catch (const EReadError& E) {
      EXPECT_STREQ(E.what(), B.Message);
    }
  }
  EXPECT_EQ(Item2->Shade, TShade::shMedium);
  EXPECT_EQ(Item2->Partner, Item1);
}

}  // namespace
