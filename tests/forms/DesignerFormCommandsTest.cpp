// The designer's form commands, run as a user runs them: one process per
// command, the form file carrying the design from one to the next.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct TRun {
  int Code;
  std::string Output;
};

TRun Designer(const std::string& Args) {
  const std::string Cmd = std::string(VN_DESIGNER) + " " + Args + " 2>&1";
  TRun R{-1, {}};
  FILE* P = popen(Cmd.c_str(), "r");
  if (P == nullptr) return R;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P) != nullptr) R.Output += Buf;
  const int Status = pclose(P);
  R.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

class DesignerFormTest : public ::testing::Test {
 protected:
  std::string Form = ::testing::TempDir() + "designer_chain.form";
  std::string Pkg = "VantorGenericBasicPkg --form " + Form;
  void Expect(const std::string& Args, const std::string& Output) {
    TRun R = Designer(Args);
    EXPECT_EQ(R.Code, 0) << Args << "\n" << R.Output;
    EXPECT_NE(R.Output.find(Output), std::string::npos) << Args << "\n" << R.Output;
  }
  void ExpectError(const std::string& Args, const std::string& Message) {
    TRun R = Designer(Args);
    EXPECT_NE(R.Code, 0) << Args;
    EXPECT_NE(R.Output.find(Message), std::string::npos) << Args << "\n" << R.Output;
  }
};

// Build a generator -> TVNGenericReal (DoubleReal, flagged) -> sink chain,
// save it, and run it from the file: every buffer arrives, doubled.
TEST_F(DesignerFormTest, DesignedChainIsSavedLoadedAndRuns) {
  Expect("form-new --form " + Form, "Created form Form1: TDesignForm");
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
  ExpectError("form-show --form " + Form, Form + ":12:26: class TVNGenericReal not found");
}

}  // namespace
