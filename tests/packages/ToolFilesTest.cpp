// The package tools given files that are not what they expect (a directory, a
// device, an empty or a huge file, their own input as output) and bad
// arguments: each says what and where, exits 1 (2 for a usage error), and
// writes nothing.
#include <filesystem>
#include <fstream>

#include "PackageTestSupport.h"
#include "RunCommand.h"

namespace PackageTest {
namespace {

namespace fs = std::filesystem;

using VNTest::RunCommand;

std::string Tool(const char* Name) { return std::string(VN_BIN_DIR) + "/" + Name; }

// The files of one case, made in a fresh directory.
struct TFiles {
  std::string Dir;
  std::string Empty() const {
    std::ofstream(Dir + "/empty").flush();
    return Dir + "/empty";
  }
  // Sparse: as large as asked, without the disk space.
  std::string Huge(std::uintmax_t Size) const {
    std::ofstream(Dir + "/huge").flush();
    fs::resize_file(Dir + "/huge", Size);
    return Dir + "/huge";
  }
  std::string Text(const std::string& Name, const std::string& Content) const {
    std::ofstream(Dir + "/" + Name) << Content;
    return Dir + "/" + Name;
  }
};

struct TToolCase {
  const char* Name;
  // The command line (tool path first) and the text its output must hold.
  std::function<std::pair<std::string, std::string>(const TFiles&)> Make;
  int Status;
};

const std::string Manifest = "package P\ndescription \"d\"\n";

const TToolCase ToolCases[] = {
    {"PkginspectDirectory", [](const TFiles& F) { return std::pair{Tool("pkginspect") + " " + F.Dir, F.Dir + ": is a directory"}; }, 1},
    {"PkginspectDevice", [](const TFiles&) { return std::pair{Tool("pkginspect") + " /dev/zero", "/dev/zero: is a device"}; }, 1},
    {"PkginspectEmpty", [](const TFiles& F) { const auto P = F.Empty(); return std::pair{Tool("pkginspect") + " " + P, P + ": is empty"}; }, 1},
    {"PkginspectHuge",
     [](const TFiles& F) {
       const auto P = F.Huge(System::ModuleFileLimit + 1);
       return std::pair{Tool("pkginspect") + " " + P, P + ": is " + std::to_string(System::ModuleFileLimit + 1) + " bytes"};
     }, 1},
    {"PkginspectUnknownName",
     [](const TFiles&) { return std::pair{Tool("pkginspect") + " NoSuchPkg", "libNoSuchPkg.so not found in the package search path ("}; }, 1},
    {"PkginspectUnknownOption", [](const TFiles&) { return std::pair{Tool("pkginspect") + " --bogus x", "--bogus"}; }, 2},
    {"PkginspectNoPackage", [](const TFiles&) { return std::pair{Tool("pkginspect"), "package is required"}; }, 2},
    {"RescompDirectory",
     [](const TFiles& F) { return std::pair{Tool("rescomp") + " --manifest " + F.Dir + " -o " + F.Dir + "/out.cpp", F.Dir}; }, 2},
    {"RescompDevice",
     [](const TFiles& F) { return std::pair{Tool("rescomp") + " --manifest /dev/zero -o " + F.Dir + "/out.cpp", "/dev/zero: is a device"}; }, 1},
    {"RescompEmpty",
     [](const TFiles& F) { const auto P = F.Empty(); return std::pair{Tool("rescomp") + " --manifest " + P + " -o " + F.Dir + "/out.cpp", P + ": is empty"}; }, 1},
    {"RescompHuge",
     [](const TFiles& F) {
       const auto P = F.Huge(System::TextFileLimit + 1);
       return std::pair{Tool("rescomp") + " --manifest " + P + " -o " + F.Dir + "/out.cpp", P + ": is "};
     }, 1},
    {"RescompDeviceInScript",
     [](const TFiles& F) {
       const auto M = F.Text("p.package", Manifest), S = F.Text("p.rc", "RCDATA X /dev/zero\n");
       return std::pair{Tool("rescomp") + " --manifest " + M + " --script " + S + " -o " + F.Dir + "/out.cpp", "/dev/zero: is a device"};
     }, 1},
    {"RescompNameTooLongInScript",
     [](const TFiles& F) {
       const auto M = F.Text("p.package", Manifest), S = F.Text("p.rc", "RCDATA X " + std::string(300, 'n') + "\n");
       return std::pair{Tool("rescomp") + " --manifest " + M + " --script " + S + " -o " + F.Dir + "/out.cpp",
                        "not found beside the script or in the -I directories (File name too long)"};
     }, 1},
    {"RescompOutputIsInput",
     [](const TFiles& F) {
       const auto M = F.Text("p.package", Manifest);
       return std::pair{Tool("rescomp") + " --manifest " + M + " -o " + M, "is the input " + M};
     }, 1},
    {"RescompMissingOutput",
     [](const TFiles& F) { const auto M = F.Text("p.package", Manifest); return std::pair{Tool("rescomp") + " --manifest " + M, "-o"}; }, 2},
    {"RescompStampNotElf",
     [](const TFiles& F) { const auto M = F.Text("p.package", Manifest); return std::pair{Tool("rescomp") + " --stamp " + M, M + ": not an ELF file"}; }, 1},
    {"RescompStampWithoutDigestSection",
     [](const TFiles&) {
       return std::pair{Tool("rescomp") + " --stamp " + std::string(VN_LIB_DIR) + "/librtl.so", "has no section vn_digest"};
     }, 1},
    {"BmptoolDirectory", [](const TFiles& F) { return std::pair{Tool("bmptool") + " " + F.Dir + " " + F.Dir + "/x.bmp", F.Dir + ": is a directory"}; }, 1},
    {"BmptoolDevice", [](const TFiles& F) { return std::pair{Tool("bmptool") + " /dev/zero " + F.Dir + "/x.png", "/dev/zero: is a device"}; }, 1},
    {"BmptoolEmpty", [](const TFiles& F) { const auto P = F.Empty(); return std::pair{Tool("bmptool") + " --check " + P, P + ": is empty"}; }, 1},
    {"BmptoolHuge",
     [](const TFiles& F) { const auto P = F.Huge(System::TextFileLimit + 1); return std::pair{Tool("bmptool") + " --check " + P, P + ": is "}; }, 1},
    {"BmptoolOutputIsInput",
     [](const TFiles& F) {
       const auto P = F.Text("pic.txt", "size 1 1\nbits 4\ncolour . red\nrows\n.\n");
       return std::pair{Tool("bmptool") + " " + P + " " + P, "is the input " + P};
     }, 1},
    {"BmptoolUnknownOption", [](const TFiles&) { return std::pair{Tool("bmptool") + " --bogus a b", "--bogus"}; }, 2},
    {"DesignerLoadDirectory", [](const TFiles& F) { return std::pair{Tool("vcldesigner") + " load " + F.Dir, F.Dir + ": is a directory"}; }, 1},
    {"DesignerLoadUnknownName",
     [](const TFiles&) { return std::pair{Tool("vcldesigner") + " load NoSuchPkg", "not found in the package search path ("}; }, 1},
};

class ToolFilesTest : public ::testing::TestWithParam<TToolCase> {};

TEST_P(ToolFilesTest, SaysWhatAndWhereAndWritesNothing) {
  TTempDir Dir;
  const auto [Command, Expected] = GetParam().Make(TFiles{Dir.Path()});
  const std::vector<std::string> Before = [&] {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Dir.Path())) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }();
  const VNTest::TCommandResult Run = RunCommand(Command);
  EXPECT_EQ(Run.ExitCode, GetParam().Status) << Command << "\n" << Run.Output;
  EXPECT_NE(Run.Output.find(Expected), std::string::npos) << Command << "\n" << Run.Output;
  std::vector<std::string> After;
  for (const auto& E : fs::directory_iterator(Dir.Path())) After.push_back(E.path().filename().string());
  std::sort(After.begin(), After.end());
  EXPECT_EQ(After, Before) << "files were written";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolFilesTest, ::testing::ValuesIn(ToolCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace PackageTest
