// The designer's form commands, run as a user runs them: one process per
// command, the form file carrying the design from one to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "MerovinTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

namespace {

using TRun = VNTest::TCommandResult;

TRun Designer(const std::string& Args) {
  return VNTest::RunCommand(std::string(VN_DESIGNER) + " " + Args);
}

class DesignerFormTest : public ::testing::Test {
 protected:
  VNTest::TTempDir Tmp{"designer_form"};
  std::string Form = Tmp.File("chain.form");
  std::string Pkg = "VantorGenericBasicPkg --form " + Form;
  void Expect(const std::string& Args, const std::string& Output) {
    TRun R = Designer(Args);
    EXPECT_EQ(R.ExitCode, 0) << Args << "\n" << R.Output;
    EXPECT_NE(R.Output.find(Output), std::string::npos) << Args << "\n" << R.Output;
  }
  void ExpectError(const std::string& Args, const std::string& Message) {
    TRun R = Designer(Args);
    EXPECT_NE(R.ExitCode, 0) << Args;
    EXPECT_NE(R.Output.find(Message), std::string::npos) << Args << "\n" << R.Output;
  }
};

// Build a generator -> TVNGenericReal (DoubleReal, flagged) -> sink chain,
// save it, and run it from the file: every buffer arrives, doubled.
TEST_F(DesignerFormTest, DesignedChainIsSavedLoadedAndRuns) {
  Expect("form-new --form " + Form, "Created form Form1: TDesignForm");
  ExpectError("form-new --form " + Form, Form + " exists already; form-new replaces it only with --force");
  Expect("form-new --force --form " + Form, "Created form Form1: TDesignForm");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "(palette page \"Vantor Framework\")");
  Expect("form-add " + Pkg + " --class TVNGenericReal", "Added VNGenericReal1: TVNGenericReal (palette page \"Vantor\")");
  Expect("form-add " + Pkg + " --class TVNCollectingSink --name Sink1", "Added Sink1");
  Expect("form-set " + Pkg + " --component Gen1 --property BufferCount --value 5", "Set Gen1.BufferCount");
  Expect("form-set " + Pkg + " --component VNGenericReal1 --property OnProcessData --value DoubleReal", "Set");
  Expect("form-set " + Pkg + " --component VNGenericReal1 --property SynchronizeType --value stMainThreadFlagged",
         "Set");
  Expect("form-connect " + Pkg + " --from Gen1.OutputPin --to VNGenericReal1.InputPin", "Connected");
  Expect("form-connect " + Pkg + " --from VNGenericReal1.OutputPin --to Sink1.InputPin", "Connected");
  Expect("form-show " + Pkg,
         "  object VNGenericReal1: TVNGenericReal\n    Tag = 0\n    Enabled = True\n    Bypass = False\n"
         "    InputPin.SourcePin = Gen1.OutputPin\n    OnProcessData = DoubleReal\n"
         "    SynchronizeType = stMainThreadFlagged\n  end\n");
  // Sample 1 of a 440 Hz sine at 48 kHz is 0.0575641; doubled by the handler.
  Expect("form-run " + Pkg, "Sink1: 5 buffers, 1 stop; first buffer: 0 0.115128");

  ExpectError("form-set " + Pkg + " --component VNGenericReal1 --property SynchronizeType --value stSometimes",
              "--value:1:19: stSometimes is not a value of TVNSynchronizeType");
  ExpectError("form-set " + Pkg + " --component VNGenericReal1 --property OnProcessData --value InvertBlock",
              "is a TVNProcessBlockNotify, not the TVNProcessRealNotify");
  ExpectError("form-connect " + Pkg + " --from Ghost.OutputPin --to Sink1.InputPin",
              "the form Form1 has no component named Ghost; it has Form1, Gen1, VNGenericReal1, Sink1");
  ExpectError("form-add " + Pkg + " --class TNoSuchClass",
              "class TNoSuchClass is not on the palette; the palette has TVNGenericFilter, TVNGenericReal, "
              "TVNSineGenerator");
  // Without the package its class is unknown to the reader.
  ExpectError("form-show --form " + Form, Form + ":13:26: class TVNGenericReal not found");
}

// The README's audio job, designed and run with the designer alone: a
// wave-file reader, a TMVGenericFilter whose OnProcessData is the root's
// ApplyGain (Gain = 0.5 by default, here 0.25), a wave-file writer.
TEST_F(DesignerFormTest, AudioJobIsDesignedAndRunFromTheDesigner) {
  const std::string In = MerovinTest::TempWave("designer_in"), Out = MerovinTest::TempWave("designer_out");
  const std::vector<int> Samples = MerovinTest::TestSignal(3000, 2);
  MerovinTest::WriteWave(In, SF_FORMAT_PCM_16, 2, 22050, Samples);
  const std::vector<int> Stored = MerovinTest::ReadWave(In).Ints;
  const std::string P = "MerovinGenericBasicPkg --form " + Form;
  Expect("form-new --form " + Form, "Created form Form1: TDesignForm");
  Expect("form-add " + P + " --class TMVWaveFileReader --name Reader", "(palette page \"Merovin Framework\")");
  Expect("form-add " + P + " --class TMVGenericFilter --name Gain", "(palette page \"Merovin\")");
  Expect("form-add " + P + " --class TMVWaveFileWriter --name Writer", "Added Writer");
  Expect("form-set " + P + " --component Reader --property FileName --value \"'" + In + "'\"", "Set");
  Expect("form-set " + P + " --component Writer --property FileName --value \"'" + Out + "'\"", "Set");
  Expect("form-set " + P + " --component Gain --property OnProcessData --value ApplyGain", "Set");
  Expect("form-set " + P + " --component Gain --property OnStart --value AudioStarted", "Set");
  Expect("form-set " + P + " --component Gain --property OnStop --value Stopped", "Set");
  Expect("form-set " + P + " --component Gain --property SynchronizeType --value stMainThread", "Set");
  Expect("form-set " + P + " --component Form1 --property Gain --value 0.25", "Set Form1.Gain = 0.25");
  Expect("form-connect " + P + " --from Reader.OutputPin --to Gain.InputPin", "Connected");
  Expect("form-connect " + P + " --from Gain.OutputPin --to Writer.InputPin", "Connected");
  Expect("form-run " + P,
         "Reader (TMVWaveFileReader: reads " + In + ", 1024 frames a buffer) -> Gain (TMVGenericFilter, "
         "OnProcessData = ApplyGain, SynchronizeType = stMainThread) -> Writer (TMVWaveFileWriter: writes " +
         Out + ")\nReader: 3000 frames sent\nWriter: 3000 frames written to " + Out +
         "\nHandlers: 1 start, 1 stop\nStopped: every end saw the stream stop\n");
  const MerovinTest::TWaveContents W = MerovinTest::ReadWave(Out);
  ASSERT_EQ(W.Ints.size(), Samples.size());
  for (std::size_t I = 0; I < Samples.size(); ++I) {
    const double In16 = static_cast<double>(Samples[I] >> 16);
    ASSERT_EQ(W.Ints[I] >> 16, static_cast<int>(std::round(In16 * 0.25))) << "sample " << I;
  }
  // The writer must not write the file the reader reads.
  Expect("form-set " + P + " --component Writer --property FileName --value \"'" + In + "'\"", "Set");
  ExpectError("form-run " + P, "output " + In + " is the input " + In);
  EXPECT_EQ(MerovinTest::ReadWave(In).Ints, Stored);
  std::remove(In.c_str());
  std::remove(Out.c_str());
}

// An end that no source leads to is named and not waited for: the run ends
// when the ends that can receive the stream have seen it stop, well before a
// long timeout; a form where no source reaches any end is refused at once.
TEST_F(DesignerFormTest, AnEndNothingFeedsIsNamedAndNotWaitedFor) {
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added Gen1");
  Expect("form-set " + Pkg + " --component Gen1 --property BufferCount --value 4", "Set");
  Expect("form-add " + Pkg + " --class TVNCollectingSink --name Fed", "Added Fed");
  Expect("form-add " + Pkg + " --class TVNCollectingSink --name Lonely", "Added Lonely");
  Expect("form-connect " + Pkg + " --from Gen1.OutputPin --to Fed.InputPin", "Connected");
  TRun R = Designer("form-run " + Pkg + " --timeout-ms 60000");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("  Lonely (TVNCollectingSink: keeps "), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find(") can never receive anything: no source leads to it\n"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Fed: 4 buffers, 1 stop"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Lonely: 0 buffers, 0 stop (nothing feeds it)"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Stopped: every end a source feeds saw the stream stop; never fed: Lonely\n"),
            std::string::npos)
      << R.Output;
  Expect("form-disconnect " + Pkg + " --to Fed.InputPin", "Disconnected");
  ExpectError("form-run " + Pkg + " --timeout-ms 60000",
              "no source of the form leads to any of its ends (Fed, Lonely)");
}

// An endless generator runs until the timeout; the sink keeps a bounded
// number of buffers, and the report says what ran and why it stopped.
TEST_F(DesignerFormTest, EndlessRunIsShownBoundedAndExplained) {
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added Gen1");
  Expect("form-add " + Pkg + " --class TVNCollectingSink --name Sink1", "Added Sink1");
  Expect("form-connect " + Pkg + " --from Gen1.OutputPin --to Sink1.InputPin", "Connected");
  TRun R = Designer("form-run " + Pkg + " --timeout-ms 300 --keep-buffers 3");
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("  Gen1 (TVNSineGenerator: endless buffers of 256 samples, 440 Hz at 48000 Hz) -> "
                          "Sink1 (TVNCollectingSink: keeps 3 buffers at most)\n"),
            std::string::npos)
      << R.Output;
  // A slow machine may send only a few buffers in the time; never more than 3 are kept.
  EXPECT_NE(R.Output.find("Sink1: 3 buffers"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("Stopped: the timeout of 300 ms passed before every end saw the stream stop; endless "
                          "sources: Gen1 (BufferCount = 0)"),
            std::string::npos)
      << R.Output;
}

// A RealTime generator keeps its signal's time (0.4 s here: 10 buffers of 256
// samples at 6400 Hz), and form-run's timeout counts from the signal's end,
// so a timeout shorter than the signal does not cut a paced run short.
TEST_F(DesignerFormTest, RunGivesARealTimeSourceItsSignalsLength) {
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added Gen1");
  Expect("form-add " + Pkg + " --class TVNCountingSink --name Sink1", "Added Sink1");
  Expect("form-connect " + Pkg + " --from Gen1.OutputPin --to Sink1.InputPin", "Connected");
  Expect("form-set " + Pkg + " --component Gen1 --property BufferCount --value 10", "Set");
  Expect("form-set " + Pkg + " --component Gen1 --property SampleRate --value 6400", "Set");
  Expect("form-set " + Pkg + " --component Gen1 --property RealTime --value True", "Set");
  const auto Began = std::chrono::steady_clock::now();
  const TRun R = Designer("form-run " + Pkg + " --timeout-ms 100");
  EXPECT_GE(std::chrono::steady_clock::now() - Began, std::chrono::milliseconds(400));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  for (const char* Line : {"(at most 400 ms of real-time signal + 100 ms):\n  Gen1 (TVNSineGenerator: 10 buffers of "
                           "256 samples, 440 Hz at 6400 Hz, in real time) -> Sink1 (TVNCountingSink)\n",
                           "Sink1: 10 buffers, 20480 bytes, 1 stop\nStopped: every end saw"})
    EXPECT_NE(R.Output.find(Line), std::string::npos) << R.Output;
}

// describe: a class with its page, package, ancestors, properties (type,
// default, valid range, enum values, event parameters, what each is for);
// with a form, the values there.
TEST_F(DesignerFormTest, DescribeShowsAClassAndItsValuesInAForm) {
  Expect("describe " + std::string("VantorGenericBasicPkg TVNGenericReal"),
         "TVNGenericReal\n  page: Vantor\n  defined in: VantorGenericBasicPkg\n  ancestors: TVNCommonRealFilter, "
         "TVNCommonFilter, TComponent, TPersistent, TObject\nPublished properties, in order:\n  Name: string\n"
         "      the component's name in its form, unique among its owner's components\n  Tag: Integer, "
         "default 0\n      a number for the application's own use; the platform ignores it\n"
         "  Enabled: Boolean, default True\n");
  Expect("describe VantorGenericBasicPkg TVNGenericReal",
         "  OnProcessData: TVNProcessRealNotify (Sender: TObject; InBuffer: IVNRealBuffer; var OutBuffer: "
         "IVNRealBuffer; var SendOutputData: Boolean)\n      the handler that turns each input buffer into the "
         "output buffer (or drops it)\n  SynchronizeType: TVNSynchronizeType [stNone, "
         "stMainThread, stMainThreadFlagged], default stNone\n      where OnProcessData runs");
  Expect("describe VantorGenericBasicPkg TVNSineGenerator",
         "  BufferSize: Integer, default 256, range 1..16777216\n      samples in each buffer\n");
  Expect("describe VantorGenericBasicPkg", "Page \"Vantor Framework\":\n  TVNSineGenerator  (libVantorBasicPkg");
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added");
  Expect("form-add " + Pkg + " --class TVNGenericReal --name Real1", "Added");
  Expect("form-connect " + Pkg + " --from Gen1.OutputPin --to Real1.InputPin", "Connected");
  Expect("form-set " + Pkg + " --component Real1 --property OnProcessData --value DoubleReal", "Set");
  Expect("describe " + Pkg + " TVNGenericReal",
         "In " + Form + ", Real1:\n  Name: string = 'Real1'\n  Tag: Integer = 0\n");
  Expect("describe " + Pkg + " TVNGenericReal", "  InputPin: TKVPin = Gen1.OutputPin\n");
  Expect("describe " + Pkg + " TVNGenericReal",
         "var SendOutputData: Boolean) = DoubleReal\n      the root's methods of this type: DoubleReal\n");
  ExpectError("describe " + Pkg + " TNoSuch", "class TNoSuch is not known; the palette has TVNGenericFilter");
}

// describe lists each pin with the data it carries; form-connect refuses two
// pins that carry different kinds, naming both, and leaves the form as it was.
TEST_F(DesignerFormTest, PinsSayWhatTheyCarryAndKindsThatDifferAreNotConnected) {
  Expect("describe VantorGenericBasicPkg TVNGenericFilter",
         "Pins:\n  InputPin: input, carries block\n  OutputPin: output, carries block\n");
  Expect("describe VantorGenericBasicPkg TVNCollectingSink", "Pins:\n  InputPin: input, carries any\n");
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added");
  Expect("form-add " + Pkg + " --class TVNGenericFilter --name Blocks", "Added");
  ExpectError("form-connect " + Pkg + " --from Gen1.OutputPin --to Blocks.InputPin",
              "Cannot connect pin Gen1.OutputPin (carries real) to pin Blocks.InputPin (carries block): the two "
              "pins carry different kinds of data");
  EXPECT_EQ(Designer("form-show " + Pkg).Output.find("SourcePin"), std::string::npos);
}

// A root class from the application's own package: its methods are offered
// and run; the form names the package's class.
TEST_F(DesignerFormTest, RootClassFromTheApplicationsPackage) {
  const std::string P = "VantorGenericBasicPkg AppRootPkg --form " + Form;
  Expect("form-new AppRootPkg --form " + Form + " --root TAppForm --name App", "Created form App: TAppForm");
  Expect("form-add " + P + " --class TVNSineGenerator --name Gen", "Added");
  Expect("form-add " + P + " --class TVNGenericReal --name Real", "Added");
  Expect("form-add " + P + " --class TVNCollectingSink --name Sink", "Added");
  Expect("form-set " + P + " --component Gen --property BufferCount --value 2", "Set");
  ExpectError("form-set " + P + " --component Real --property OnProcessData --value DoubleReal",
              "App (TAppForm) has no published method DoubleReal for App.Real.OnProcessData; the root's methods "
              "of type TVNProcessRealNotify are Triple");
  Expect("form-set " + P + " --component Real --property OnProcessData --value Triple", "Set");
  Expect("form-connect " + P + " --from Gen.OutputPin --to Real.InputPin", "Connected");
  Expect("form-connect " + P + " --from Real.OutputPin --to Sink.InputPin", "Connected");
  // Sample 1 of the sine, 0.0575641, tripled by the package's handler.
  Expect("form-run " + P, "Sink: 2 buffers, 1 stop; first buffer: 0 0.172692");
  ExpectError("form-show VantorGenericBasicPkg --form " + Form,
              Form + ":1:13: the form's root class TAppForm is not known; give its declaration with --methods FILE, "
                     "or the application's package that registers it");
}

// A bad form file is named for what is wrong with it, and what the message
// quotes of it cannot drive the terminal.
TEST_F(DesignerFormTest, BadFormTextIsNamedAsItIs) {
  const std::string Utf16("\xFF\xFEo\0b\0j\0e\0c\0t\0", 14);
  const std::pair<std::string, std::string> Cases[] = {
      {"object Form1: TDesignForm = 5\nend\n",
       ":1:27: expected a property name, 'object' or 'end' after the header 'object Form1: TDesignForm', found '='"},
      {"object Form1: TDes\x1b]0;owned\x07ign\nend\n", ":1:19: expected a property name, 'object' or 'end' after "
                                                      "the header 'object Form1: TDes', found the character #27"},
      {Utf16, ":1:1: the text is UTF-16 (little-endian), not the UTF-8 a form is read as"},
  };
  for (const auto& [Text, Message] : Cases) {
    std::ofstream(Form, std::ios::binary | std::ios::trunc) << Text;
    const TRun R = Designer("form-show --form " + Form);
    EXPECT_NE(R.ExitCode, 0);
    EXPECT_NE(R.Output.find(Form + Message), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("root class"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find('\x1b'), std::string::npos) << R.Output;
  }
}

// Each wrong name gets an error that lists what exists; each usage error
// exits 2 naming the option and the value.
struct TBitmapCase {
  const char* Name;
  const char* Package;
  const char* Class;
};

class DesignerBitmapTest : public DesignerFormTest,
                           public ::testing::WithParamInterface<TBitmapCase> {};

// Every palette class has a 24x24 bitmap the bitmap command writes: a
// package's own (from its resources) and the framework's (drawn for it,
// whichever package's command line brought them), each its own picture.
TEST_P(DesignerBitmapTest, WritesTheClasssPaletteBitmap) {
  const TBitmapCase& C = GetParam();
  const auto Bitmap = [&](const std::string& Class) {
    const std::string Out = Tmp.File(Class + ".bmp");
    Expect(std::string("bitmap ") + C.Package + " --class " + Class + " --output " + Out,
           "Wrote " + Class + " to " + Out);
    std::ifstream In(Out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  };
  const std::string Bmp = Bitmap(C.Class);
  ASSERT_GE(Bmp.size(), 26u);
  EXPECT_EQ(Bmp.substr(0, 2), "BM");
  const auto Le32 = [&](std::size_t At) {
    std::uint32_t V = 0;
    for (std::size_t I = 0; I < 4; ++I)
      V |= static_cast<std::uint32_t>(static_cast<unsigned char>(Bmp[At + I])) << (8 * I);
    return V;
  };
  EXPECT_EQ(Le32(18), 24u);
  EXPECT_EQ(Le32(22), 24u);
  // A reader and a writer must not look alike on the palette.
  EXPECT_NE(Bmp, Bitmap("TMVWaveFileWriter"));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, DesignerBitmapTest,
    ::testing::Values(TBitmapCase{"PackageClass", "MerovinGenericBasicPkg", "TMVGenericFilter"},
                      TBitmapCase{"FrameworkReader", "MerovinGenericBasicPkg", "TMVWaveFileReader"},
                      TBitmapCase{"FrameworkGenerator", "MerovinGenericBasicPkg", "TVNSineGenerator"},
                      TBitmapCase{"FrameworkReaderWithTheOtherPackage", "VantorGenericBasicPkg",
                                  "TMVWaveFileReader"}),
    [](const ::testing::TestParamInfo<TBitmapCase>& I) { return std::string(I.param.Name); });

struct TErrorCase {
  const char* Name;
  std::string Args;  // after the designer, with {P} for the package and form options
  int Code;
  std::string Message;
};

class DesignerErrorTest : public DesignerFormTest, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(DesignerErrorTest, NamesTheProblemAndWhatExists) {
  Expect("form-new --form " + Form, "Created");
  Expect("form-add " + Pkg + " --class TVNSineGenerator --name Gen1", "Added");
  Expect("form-add " + Pkg + " --class TVNGenericReal --name Real1", "Added");
  const std::string Methods = Tmp.File("root.methods");
  std::ofstream(Methods) << "root TMyForm\nProcess: TVNProcessRealNotify\n";
  std::string Args = GetParam().Args;
  for (const auto& [Key, Value] : {std::pair<std::string, std::string>{"{P}", Pkg}, {"{F}", Form}, {"{M}", Methods}})
    for (std::size_t At; (At = Args.find(Key)) != std::string::npos;) Args.replace(At, Key.size(), Value);
  const TRun R = Designer(Args);
  EXPECT_EQ(R.ExitCode, GetParam().Code) << Args << "\n" << R.Output;
  EXPECT_NE(R.Output.find(GetParam().Message), std::string::npos) << Args << "\n" << R.Output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesignerErrorTest,
    ::testing::Values(
        TErrorCase{"UnknownClass", "form-add {P} --class TVNSine", 1,
                   "class TVNSine is not on the palette; the palette has TVNGenericFilter, TVNGenericReal, "
                   "TVNSineGenerator, TVNBlockGenerator, TVNCollectingSink, TVNCountingSink, TMVWaveFileReader, "
                   "TMVWaveFileWriter"},
        TErrorCase{"DuplicateName", "form-add {P} --class TVNGenericReal --name Real1", 1,
                   "the form Form1 has a component named Real1 already; give another --name"},
        TErrorCase{"UnknownComponent", "form-set {P} --component Gen2 --property Tag --value 1", 1,
                   "the form Form1 has no component named Gen2; it has Form1, Gen1, Real1"},
        TErrorCase{"UnknownProperty", "form-set {P} --component Gen1 --property Frequncy --value 1", 1,
                   "TVNSineGenerator has no property Frequncy; its properties are Tag, Frequency, Amplitude, "
                   "SampleRate, BufferSize, BufferCount, RealTime, OutputPin"},
        TErrorCase{"UnknownMethod", "form-set {P} --component Real1 --property OnProcessData --value Triple", 1,
                   "has no published method Triple for Form1.Real1.OnProcessData; the root's methods of type "
                   "TVNProcessRealNotify are DoubleReal"},
        TErrorCase{"MethodOfWrongType", "form-set {P} --component Real1 --property OnStop --value DoubleReal", 1,
                   "the root's methods of type TNotifyEvent are Stopped"},
        TErrorCase{"UnknownPin", "form-connect {P} --from Gen1.Output --to Real1.InputPin", 1,
                   "Gen1 (TVNSineGenerator) has no pin Output; its pins are OutputPin"},
        TErrorCase{"InputPinAsSource", "form-connect {P} --from Real1.InputPin --to Real1.InputPin", 1,
                   "Real1.InputPin is an input pin; --from takes a source pin: Gen1.OutputPin, Real1.OutputPin"},
        TErrorCase{"UnknownPackage", "form-show NoSuchPkg --form x.form", 1, "NoSuchPkg"},
        TErrorCase{"UnknownRoot", "form-new --form {F}2 --root TMyForm", 1,
                   "root class TMyForm is not known; declare its methods with --methods FILE"},
        TErrorCase{"UnknownCommand", "form-nwe --form x", 2, "unknown command 'form-nwe'; the commands are palette"},
        TErrorCase{"BadTimeout", "form-run {P} --timeout-ms abc", 2, "--timeout-ms: Value abc not in range"},
        TErrorCase{"BadMode", "palette --mode foo VantorGenericBasicPkg", 2, "--mode: foo not in {half,double}"},
        TErrorCase{"MissingForm", "form-show VantorGenericBasicPkg", 2, "--form is required"},
        TErrorCase{"BadBitmapOutput", "bitmap VantorGenericBasicPkg --class TVNGenericReal --output x.gif", 2,
                   "'x.gif' must end in .png or .bmp"},
        TErrorCase{"FormIsAnInput", "form-new --force --form {M} --methods {M}", 1, "writing it would destroy the input"}),
    [](const ::testing::TestParamInfo<TErrorCase>& I) { return std::string(I.param.Name); });

}  // namespace
