// vcldesigner form-code as a user runs it: the code it writes for a form's
// root class compiles with the build's compiler against the build tree, loads
// the form and runs its chain; a second run keeps what the user wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "MerovinTestSupport.h"
#include "RunCommand.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using VNTest::RunCommand;
using VNTest::TCommandResult;

std::string Slurp(const fs::path& Path) {
  std::ifstream F(Path);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}
void Spit(const fs::path& Path, const std::string& Text) { std::ofstream(Path) << Text; }

// Replaces the one occurrence of From in the file.
void Edit(const fs::path& Path, const std::string& From, const std::string& To) {
  std::string T = Slurp(Path);
  const std::size_t At = T.find(From);
  ASSERT_NE(At, std::string::npos) << From << " not in " << Path;
  Spit(Path, T.replace(At, From.size(), To));
}

const std::string Example = std::string(VN_SOURCE_DIR) + "/examples/designed_form";

// Two chains under a declared root with a property of each kind the code
// holds: a sine through TVNGenericReal into a collecting sink, blocks through
// TVNGenericFilter into a counting sink.
const char* const ChainMethods =
    "root TChainForm\nLabel: string\nCount: Integer\nLoud: Boolean\nScale: Double\n"
    "Twice: TVNProcessRealNotify\nInvertBlocks: TVNProcessBlockNotify\nStarted: TVNStartNotify\n"
    "Stopped: TNotifyEvent\n";
const char* const ChainForm = R"(object Form1: TChainForm
  Label = 'two chains'
  Count = 3
  Loud = True
  Scale = 0.5
  object Gen: TVNSineGenerator
    BufferCount = 4
  end
  object Real: TVNGenericReal
    InputPin.SourcePin = Gen.OutputPin
    OnStart = Started
    OnStop = Stopped
    OnProcessData = Twice
    SynchronizeType = stMainThread
  end
  object Sink: TVNCollectingSink
    InputPin.SourcePin = Real.OutputPin
  end
  object Blocks: TVNBlockGenerator
    BlockCount = 3
  end
  object Invert: TVNGenericFilter
    InputPin.SourcePin = Blocks.OutputPin
    OnProcessData = InvertBlocks
    OnStop = Stopped
  end
  object Counter: TVNCountingSink
    InputPin.SourcePin = Invert.OutputPin
  end
end
)";

class FormCodeTest : public ::testing::Test {
 protected:
  VNTest::TTempDir Tmp{"form_code"};
  fs::path Dir = Tmp / "code";

  void WriteChainForm() {
    Spit(Tmp / "chain.form", ChainForm);
    Spit(Tmp / "Chain.methods", ChainMethods);
  }
  TCommandResult Generate(const std::string& Form, const std::string& Methods) {
    return RunCommand("cd '" + Tmp.Path() + "' && " VN_DESIGNER " form-code MerovinGenericBasicPkg --form '" + Form +
                      "' --methods '" + Methods + "' --output-dir '" + Dir.string() + "'");
  }
  // The build's compiler, the build tree's headers and libraries, warnings as errors.
  TCommandResult Compile(const std::string& Base) {
    const std::string Lib = VN_LIB_DIR;
    return RunCommand(std::string(VN_CXX) + " -std=c++20 -Wall -Wextra -Werror " VN_CXX_FLAGS " -I" VN_SOURCE_DIR
                      "/platform -I" VN_SOURCE_DIR " '" + (Dir / (Base + ".cpp")).string() + "' -o '" +
                      (Dir / "app").string() + "' -L" + Lib +
                      " -lMerovinGenericBasicPkg -lVantorGenericBasicPkg -lMerovinBasicPkg -lVantorBasicPkg "
                      "-lKavrinPkg -lvcl -lrtl -Wl,-rpath," + Lib + " " VN_LINK_FLAGS);
  }
  TCommandResult Run(const std::string& Form) {
    return RunCommand("cd '" + Tmp.Path() + "' && '" + (Dir / "app").string() + "' '" + Form + "'");
  }
};

struct TCase {
  const char* Name;
  const char* Base;  // the files' name
};

class FormCodeBuildTest : public FormCodeTest, public ::testing::WithParamInterface<TCase> {};

// The generated program loads its form and runs every chain to its end.
TEST_P(FormCodeBuildTest, GeneratedCodeCompilesLoadsTheFormAndRuns) {
  std::string Form, Methods;
  if (std::string(GetParam().Name) == "DesignedFormExample") {
    Form = Example + "/gain.form";
    Methods = Example + "/GainForm.methods";
    MerovinTest::WriteWave(Tmp.File("input.wav"), SF_FORMAT_PCM_16, 2, 44100, MerovinTest::TestSignal(3000, 2));
  } else {
    WriteChainForm();
    Form = "chain.form";
    Methods = "Chain.methods";
  }
  const TCommandResult G = Generate(Form, Methods);
  ASSERT_EQ(G.ExitCode, 0) << G.Output;
  EXPECT_NE(G.Output.find(std::string(GetParam().Base) + ".h and "), std::string::npos) << G.Output;
  const TCommandResult C = Compile(GetParam().Base);
  ASSERT_EQ(C.ExitCode, 0) << C.Output;
  const TCommandResult R = Run(Form);
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("Stopped: every end saw the stream stop"), std::string::npos) << R.Output;
  if (std::string(GetParam().Name) == "DesignedFormExample") {
    // The stub passes the audio unchanged.
    EXPECT_EQ(MerovinTest::ReadWave(Tmp.File("output.wav")).Ints, MerovinTest::ReadWave(Tmp.File("input.wav")).Ints);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, FormCodeBuildTest,
                         ::testing::Values(TCase{"DesignedFormExample", "GainForm"}, TCase{"TwoChains", "ChainForm"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A second run after the user wrote bodies, a member of their own and a
// helper, and the form lost a handler: the user's lines are all kept, the
// handler's body moves out of the build, and comes back when the form names
// it again.
TEST_F(FormCodeTest, RegeneratingKeepsTheUsersCode) {
  WriteChainForm();
  ASSERT_EQ(Generate("chain.form", "Chain.methods").ExitCode, 0);
  const fs::path H = Dir / "ChainForm.h", S = Dir / "ChainForm.cpp";
  Edit(H, "// </generated>\n};\n", "// </generated>\n  std::atomic<int> FTwiceCalls{0};  // mine\n};\n");
  Edit(S, "  // <body Twice>\n", "  // <body Twice>\n  FTwiceCalls.fetch_add(1);\n");
  Edit(S, "  // <body Stopped>\n",
       "  // <body Stopped>\n  std::printf(\"user: %s stopped after %d buffers\\n\", GetLabel().c_str(), FTwiceCalls.load());\n");
  Edit(S, "  // <body Started>\n", "  // <body Started>\n  std::printf(\"user: started\\n\");\n");
  Spit(S, Slurp(S) + "\nint MyHelper() { return 42; }\n");
  Edit(Tmp / "chain.form", "    OnStart = Started\n", "");

  const TCommandResult G = Generate("chain.form", "Chain.methods");
  ASSERT_EQ(G.ExitCode, 0) << G.Output;
  EXPECT_NE(G.Output.find("No longer named by the form (bodies kept, out of the build): Started"), std::string::npos)
      << G.Output;
  const std::string Source = Slurp(S);
  EXPECT_NE(Slurp(H).find("std::atomic<int> FTwiceCalls{0};  // mine"), std::string::npos);
  EXPECT_NE(Source.find("int MyHelper() { return 42; }"), std::string::npos);
  const std::size_t Unused = Source.find("#if 0\n// Started:");
  ASSERT_NE(Unused, std::string::npos) << Source;
  EXPECT_NE(Source.find("std::printf(\"user: started\\n\");", Unused), std::string::npos);
  EXPECT_EQ(Source.find("TChainForm::Started"), std::string::npos);

  const TCommandResult C = Compile("ChainForm");
  ASSERT_EQ(C.ExitCode, 0) << C.Output;
  const TCommandResult R = Run("chain.form");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_NE(R.Output.find("user: two chains stopped after 4 buffers"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("user: started"), std::string::npos) << R.Output;

  // Named again: the body is back in its handler, the unused region empty.
  Spit(Tmp / "chain.form", ChainForm);
  ASSERT_EQ(Generate("chain.form", "Chain.methods").ExitCode, 0);
  const std::string Again = Slurp(S);
  const std::size_t Handler = Again.find("void TChainForm::Started(");
  ASSERT_NE(Handler, std::string::npos) << Again;
  EXPECT_NE(Again.find("  // <body Started>\n  std::printf(\"user: started\\n\");\n", Handler), std::string::npos);
  EXPECT_EQ(Again.find("#if 0"), std::string::npos);
}

// Nothing is written when the form cannot be read (the reader's
// file:line:column), when a component's name clashes with a member the
// code declares, or when the old files' markers are broken.
TEST_F(FormCodeTest, ErrorsWriteNothing) {
  WriteChainForm();
  Edit(Tmp / "chain.form", "    BlockCount = 3\n", "    BlockCount = = 3\n");
  TCommandResult R = Generate("chain.form", "Chain.methods");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Output.find("vcldesigner: chain.form:20:18: expected a value after 'BlockCount =', found '='"),
            std::string::npos)
      << R.Output;
  EXPECT_FALSE(fs::exists(Dir));

  WriteChainForm();
  Edit(Tmp / "chain.form", "object Counter:", "object Stopped:");
  R = Generate("chain.form", "Chain.methods");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Output.find("the handler Stopped and the component Stopped would have the same name Stopped"), std::string::npos)
      << R.Output;
  EXPECT_FALSE(fs::exists(Dir));

  WriteChainForm();
  ASSERT_EQ(Generate("chain.form", "Chain.methods").ExitCode, 0);
  const fs::path H = Dir / "ChainForm.h";
  Edit(H, "  // </generated>\n\n private:", "\n private:");
  const std::string Header = Slurp(H), Source = Slurp(Dir / "ChainForm.cpp");
  R = Generate("chain.form", "Chain.methods");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Output.find("ChainForm.h:"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("a generated region opens inside the region members"), std::string::npos) << R.Output;
  EXPECT_EQ(Slurp(H), Header);
  EXPECT_EQ(Slurp(Dir / "ChainForm.cpp"), Source);
}

}  // namespace
