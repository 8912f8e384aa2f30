// The designer's model, as its front ends use it: declared roots, the form
// document's commands and queries, and what form-run relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "DesignRoots.h"
#include "DesignerCore.h"
#include "TempDir.h"
#include "rtl/Streaming.h"
#include "vantor/VNComponents.h"

namespace {

using namespace Designer;

std::string TempFile(const std::string& Stem) {
  static const VNTest::TTempDir Dir{"designer_core"};  // removed at exit
  return Dir.File(Stem);
}

std::string WriteText(const std::string& Stem, const std::string& Text) {
  const std::string Path = TempFile(Stem);
  std::ofstream(Path) << Text;
  return Path;
}

// Every property of every class on the palette says what it is for, so
// describe and the inspector never show a bare name.
TEST(DesignerPropertyInfoTest, EveryPaletteClassDescribesEachProperty) {
  const TPackageSession Both{{"VantorGenericBasicPkg", "MerovinGenericBasicPkg"}};
  std::vector<std::string> Classes;
  for (const TPaletteClass& P : PaletteClasses()) {
    Classes.push_back(P.Class->ClassName());
    for (const TPropertyView& V : ClassProperties(P.Class))
      EXPECT_FALSE(V.Description.empty()) << P.Class->ClassName() << "." << V.Name;
  }
  for (const char* Expected : {"TVNGenericReal", "TVNSineGenerator", "TMVGenericFilter", "TMVWaveFileReader"})
    EXPECT_NE(std::find(Classes.begin(), Classes.end(), Expected), Classes.end()) << Expected;
}

class DesignerCoreTest : public ::testing::Test {
 protected:
  TPackageSession Session{{"VantorGenericBasicPkg"}};
};

// Two methods of one event type keep their own names through a save and a
// load: each declared method has code of its own.
TEST_F(DesignerCoreTest, DeclaredRootKeepsEachMethodThroughSaveAndLoad) {
  const TComponentClass Root = DeclareRootClass(WriteText(
      "root.methods", "# the application's root\nroot TCoreForm\nLeft: TVNProcessRealNotify\n"
                      "Right: TVNProcessRealNotify  # same type\nDone: TNotifyEvent\nLevel: Double\n"
                      "Label: string\nCount: Integer\nLive: Boolean\n"));
  EXPECT_EQ(Root, GetClass("TCoreForm"));
  EXPECT_EQ(MethodsOfType(Root, *FindEventType("TVNProcessRealNotify")), (std::vector<std::string>{"Left", "Right"}));
  TFormDocument Form(TempFile("declared.form"), "Main", Root);
  Form.Add("TVNGenericReal", "A");
  Form.Add("TVNGenericReal", "B");
  Form.SetProperty("A", "OnProcessData", "Left");
  Form.SetProperty("B", "OnProcessData", "Right");
  Form.SetProperty("B", "OnStop", "Done");
  // Declared properties hold what they are set to, each its own.
  Form.SetProperty("Main", "Level", "0.25");
  Form.SetProperty("Main", "Label", "'left''s'");
  Form.SetProperty("Main", "Live", "True");
  EXPECT_THROW(Form.SetProperty("Main", "Count", "1.5"), EReadError);
  EXPECT_EQ(Form.MethodsFor(Form.Find("A"), "OnStop"), std::vector<std::string>{"Done"});
  Form.Save();
  const TFormDocument Loaded = TFormDocument::Load(Form.FileName());
  EXPECT_EQ(Loaded.Root()->ClassType(), Root);
  EXPECT_EQ(Loaded.Text(), Form.Text());
  const std::string Text = Loaded.Text();
  EXPECT_NE(Text.find("object Main: TCoreForm\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("    OnProcessData = Left\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("    OnProcessData = Right\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("  Tag = 0\n  Level = 0.25\n  Label = 'left''s'\n  Count = 0\n  Live = True\n"),
            std::string::npos)
      << Text;
  // The same declaration again is the same class.
  EXPECT_EQ(DeclareRootClass(WriteText("root2.methods", "root TCoreForm\nLeft: TVNProcessRealNotify\n"
                                                        "Right: TVNProcessRealNotify\nDone: TNotifyEvent\n"
                                                        "Level: Double\nLabel: string\nCount: Integer\nLive: Boolean\n")),
            Root);
  EXPECT_THROW(DeclareRootClass(WriteText("root3.methods", "root TCoreForm\nLeft: TVNProcessRealNotify\n")),
               EDesignError);
  std::remove(Form.FileName().c_str());
}

struct TDeclarationCase {
  const char* Name;
  const char* Text;
  const char* Message;
};

class DeclarationErrorTest : public DesignerCoreTest, public ::testing::WithParamInterface<TDeclarationCase> {};

TEST_P(DeclarationErrorTest, NamesTheFileTheLineAndWhatWouldDo) {
  const std::string Path = WriteText("bad.methods", GetParam().Text);
  try {
    DeclareRootClass(Path);
    FAIL() << "accepted";
  } catch (const EDesignError& E) {
    EXPECT_NE(std::string(E.what()).find(GetParam().Message), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).rfind(Path, 0), 0u) << E.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeclarationErrorTest,
    ::testing::Values(
        TDeclarationCase{"UnknownEventType", "root TBadForm1\nGo: TClickEvent\n",
                         ":2: unknown type TClickEvent; a method takes one of the event types TVNProcessRealNotify, "
                         "TVNProcessBlockNotify, TMVProcessAudioNotify, TVNStartNotify, TMVFormatEvent, TNotifyEvent, "
                         "a property one of Integer, Double, Boolean, string"},
        TDeclarationCase{"NoRootLine", "Go: TNotifyEvent\n", ":1: the first line is 'root TClassName'"},
        TDeclarationCase{"BadMethodLine", "root TBadForm2\nGo TNotifyEvent\n",
                         ":2: a line is 'Name: Type'"},
        TDeclarationCase{"DuplicateMethod", "root TBadForm3\nGo: TNotifyEvent\nGo: TNotifyEvent\n",
                         ":3: Go is declared twice"},
        TDeclarationCase{"ExistingClass", "root TVNSineGenerator\n", "class TVNSineGenerator already exists"},
        TDeclarationCase{"Empty", "# nothing\n", ":1: no 'root TClassName' line"},
        TDeclarationCase{"PropertyNamedLikeAMethod", "root TBadForm4\nGo: TNotifyEvent\nGo: Integer\n",
                         ":3: Go is declared twice"},
        TDeclarationCase{"TagAgain", "root TBadForm5\nTag: Integer\n", ":2: every form has Tag already"}),
    [](const ::testing::TestParamInfo<TDeclarationCase>& I) { return std::string(I.param.Name); });

// Pins, connections and their removal, as a window shows and edits them.
TEST_F(DesignerCoreTest, PinsConnectionsAndTheirRemoval) {
  TFormDocument Form(TempFile("pins.form"), "Form1", DesignFormClass());
  Form.Add("TVNSineGenerator", "Gen");
  EXPECT_EQ(Form.Add("TVNGenericReal", "").Name, "VNGenericReal1");
  Form.Add("TVNCollectingSink", "Sink");
  Form.Connect("Gen.OutputPin", "VNGenericReal1.InputPin");
  Form.Connect("VNGenericReal1.OutputPin", "Sink.InputPin");
  const std::vector<TConnection> Links = Form.Connections();
  ASSERT_EQ(Links.size(), 2u);
  EXPECT_EQ(Links[0].SourceComponent + "." + Links[0].SourcePin + ">" + Links[0].SinkComponent + "." + Links[0].SinkPin,
            "Gen.OutputPin>VNGenericReal1.InputPin");
  std::vector<std::string> Pins;
  for (const TPinView& P : Form.Pins()) Pins.push_back(P.Component + "." + P.Pin + (P.Source ? ">" : "<"));
  EXPECT_EQ(Pins, (std::vector<std::string>{"Gen.OutputPin>", "VNGenericReal1.InputPin<",
                                            "VNGenericReal1.OutputPin>", "Sink.InputPin<"}));
  std::string SinkPinValue;
  for (const TPropertyView& P : Properties(Form.Root(), Form.Find("Sink")))
    if (P.Name == "InputPin") SinkPinValue = P.Value;
  EXPECT_EQ(SinkPinValue, "VNGenericReal1.OutputPin");

  EXPECT_EQ(Form.Disconnect("Sink.InputPin"), "VNGenericReal1.OutputPin");
  EXPECT_EQ(Form.Disconnect("Sink.InputPin"), "");
  EXPECT_EQ(Form.Text().find("SourcePin = VNGenericReal1.OutputPin"), std::string::npos);
  Form.Remove("Gen");
  EXPECT_TRUE(Form.Connections().empty());
  EXPECT_THROW(Form.Remove("Form1"), EDesignError);
  // The framework refuses an input pin as a source, with its reason.
  EXPECT_THROW(Form.Connect("Sink.InputPin", "VNGenericReal1.InputPin"), EDesignError);
}

// A bad value is refused with the reader's own message and changes nothing.
TEST_F(DesignerCoreTest, BadValueKeepsTheReadersMessageAndTheOldValue) {
  TFormDocument Form(TempFile("values.form"), "Form1", DesignFormClass());
  Form.Add("TVNSineGenerator", "Gen");
  Form.SetProperty("Gen", "BufferCount", "7");
  try {
    Form.SetProperty("Gen", "BufferCount", "-1");
    FAIL() << "accepted";
  } catch (const std::exception& E) {
    EXPECT_NE(std::string(E.what()).find("BufferCount"), std::string::npos) << E.what();
  }
  try {
    Form.SetProperty("Gen", "BufferCount", "many");
    FAIL() << "accepted";
  } catch (const EReadError& E) {
    EXPECT_EQ(E.FileName(), "--value");
  }
  EXPECT_EQ(static_cast<TVNSineGenerator*>(Form.Find("Gen"))->BufferCount(), 7);
}

// Saving through a symbolic link replaces the file it points to and keeps the link.
TEST_F(DesignerCoreTest, SaveThroughALinkReplacesItsTarget) {
  namespace fs = std::filesystem;
  const std::string Target = WriteText("target.form", "old");
  const std::string Link = TempFile("link.form");
  fs::remove(Link);
  fs::create_symlink(Target, Link);
  TFormDocument Form(Link, "Form1", DesignFormClass());
  Form.Save();
  EXPECT_TRUE(fs::is_symlink(Link));
  EXPECT_EQ(TFormDocument::Load(Target).Text(), Form.Text());
  EXPECT_FALSE(fs::exists(Target + ".writing"));
  fs::remove(Link);
  fs::remove(Target);
}

// A collecting sink keeps at most KeepBuffers buffers and counts the rest;
// the stop still arrives.
TEST_F(DesignerCoreTest, CollectingSinkKeepsABoundedNumberOfBuffers) {
  TFormDocument Form(TempFile("keep.form"), "Form1", DesignFormClass());
  Form.Add("TVNSineGenerator", "Gen");
  Form.Add("TVNCollectingSink", "Sink");
  Form.SetProperty("Gen", "BufferCount", "9");
  Form.SetProperty("Sink", "KeepBuffers", "4");
  Form.Connect("Gen.OutputPin", "Sink.InputPin");
  TRunOptions O;
  O.Timeout = std::chrono::milliseconds(20000);
  const TRunReport R = RunForm(Form, O);
  EXPECT_TRUE(R.Ok) << R.StopReason;
  auto* Sink = static_cast<TVNCollectingSink*>(Form.Find("Sink"));
  EXPECT_EQ(Sink->BufferCount(), 4u);
  EXPECT_EQ(Sink->BuffersNotKept(), 5);
  EXPECT_EQ(Sink->OperationCount("TKVStopOperation"), 1u);
  EXPECT_NE(Form.Text().find("    KeepBuffers = 4\n"), std::string::npos);
}

}  // namespace
