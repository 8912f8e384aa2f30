// rescomp: the package build tool. Reads a package manifest (.package) and a
// resource script (.rc) and writes one C++ source that holds
//  - the module's resource directory in the ELF section "vn_resources"
//    (PACKAGEINFO, PACKAGEOPTIONS, DESCRIPTION, bitmaps, icons, the version record),
//  - the package table: the start-up/shut-down procedures of the units the
//    package uses from its required packages (imported, in the order of the
//    "uses" lines), then those of its own contained modules (in their order,
//    without the start-up module),
//  - the description as 8-bit text in the module's read-only data.
//
// Manifest lines (# starts a comment; a value with spaces goes in double quotes):
//   package     <Name>
//   description "<text>"
//   flags       designtime runtime neverbuild
//   requires    <PackageName>                  (one line each, in order)
//   contains    <Module> [main] [package] [startup]   (in order)
//   uses        <PackageName>.<Unit>           (one line each, in dependency order:
//                a unit after the units it builds on)
// A "uses" line names a unit of a required package whose start-up and
// shut-down procedures, `void <Unit>::Initialization()` and `Finalization()`,
// the package table imports: the package links against that library, and the
// dynamic loader resolves the entries to it. The lines go into the package
// table only, not into PACKAGEINFO.
// Script lines:
//   BITMAP <NAME> <file.bmp | file.txt>   the DIB of the file (a .txt goes through --bmptool)
//   ICON   <NAME> <file.ico | file.txt>   RT_GROUP_ICON <NAME> plus one RT_ICON per image
//   VERSION <id> <a.b.c.d>                VS_VERSIONINFO, US English, code page 1252
//   RCDATA <NAME> <file>                  raw bytes
// Files are looked up beside the script, then in each -I directory.
//
// `rescomp --stamp <package.so>` writes the digest of a linked package into
// its digest record (the build's last step for each package).
// `rescomp --sign <key.pem> <package.so>` writes the digest, then an Ed25519
// signature by the private key (openssl genpkey -algorithm ed25519 -out
// key.pem) into its signature record (rtl/ElfImage.h says what is signed).
// Sign last: anything that rewrites the file afterwards (an install that
// changes the run path) breaks the signature.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "CommandLine.h"
#include "OutputPath.h"
#include "ResourceScript.h"
#include "rtl/ElfImage.h"

namespace fs = std::filesystem;
using namespace Rescomp;

namespace {

int Compile(const std::string& Manifest, const std::string& Script, const std::string& Output,
            const std::string& DepFile, TContext& Ctx) {
  std::vector<fs::path> Inputs{Manifest};
  if (!Script.empty()) Inputs.emplace_back(Script);
  for (const fs::path& In : Inputs) {
    VNOutputPath::CheckNotAnInput(Output, {In});
    if (!DepFile.empty()) VNOutputPath::CheckNotAnInput(DepFile, {In});
  }
  const TManifest M = ReadManifest(Manifest);
  Ctx.Deps.push_back(fs::absolute(Manifest).string());
  std::vector<TRes> Res;
  Bytes Options(M.Description.begin(), M.Description.end());
  Options.push_back(0);
  Bytes Description = System::ToUtf16Le(M.Description);
  Description.push_back(0);
  Description.push_back(0);
  Res.push_back({System::RT_RCDATA, "PACKAGEINFO", M.Info.Serialize()});
  Res.push_back({System::RT_RCDATA, "PACKAGEOPTIONS", Options});
  Res.push_back({System::RT_RCDATA, "DESCRIPTION", Description});
  if (!Script.empty()) {
    Ctx.Deps.push_back(fs::absolute(Script).string());
    for (TRes& R : ReadScript(Script, Ctx)) Res.push_back(std::move(R));
  }
  for (std::size_t I = 0; I < Res.size(); ++I)
    for (std::size_t J = 0; J < I; ++J)
      if (Res[I].Type == Res[J].Type && Res[I].Name == Res[J].Name)
        throw TError((Script.empty() ? Manifest : Script) + ": duplicate resource " +
                     Res[I].Type.ToString(true) + " " + Res[I].Name.ToString());
  for (const std::string& D : Ctx.Deps) VNOutputPath::CheckNotAnInput(Output, {D});
  const std::string Text = Generate(M, Directory(Res), fs::path(Manifest).filename().string() +
                                                           (Script.empty() ? "" : " and " +
                                                            fs::path(Script).filename().string()));
  // Write only on change, so an unchanged package does not relink.
  std::ifstream Old(Output, std::ios::binary);
  const std::string OldText((std::istreambuf_iterator<char>(Old)), std::istreambuf_iterator<char>());
  if (OldText != Text) {
    std::ofstream Out(Output, std::ios::binary | std::ios::trunc);
    Out << Text;
    if (!Out) throw TError(Output + ": cannot write the file");
  }
  if (!DepFile.empty()) {
    std::ofstream D(DepFile, std::ios::trunc);
    D << Output << ":";
    for (const std::string& P : Ctx.Deps) D << " \\\n  " << P;
    D << "\n";
    if (!D) throw TError(DepFile + ": cannot write the file");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string Manifest, Script, Output, DepFile, Stamp, SignKey, SignFile;
  TContext Ctx;
  CLI::App App("Writes a package's resource directory, package table, description and digest "
               "record as C++;\nwith --stamp, writes the digest into a linked package; with --sign, also a signature.",
               "rescomp");
  VNCommandLine::Prepare(App);
  auto* StampOpt = App.add_option("--stamp", Stamp, "a linked package: write its digest")->check(CLI::ExistingFile);
  auto* SignOpt = App.add_option("--sign", SignKey, "an Ed25519 private key (PEM): sign the package given after it")
                      ->check(CLI::ExistingFile)
                      ->type_name("KEY");
  auto* SignFileOpt = App.add_option("package", SignFile, "with --sign: the linked package to sign")
                          ->check(CLI::ExistingFile)
                          ->needs(SignOpt);
  SignOpt->needs(SignFileOpt)->excludes(StampOpt);
  auto* ManifestOpt = App.add_option("--manifest", Manifest, "the package manifest (.package)")->check(CLI::ExistingFile);
  App.add_option("--script", Script, "the resource script (.rc)")->check(CLI::ExistingFile)->needs(ManifestOpt);
  App.add_option("-I", Ctx.IncludeDirs, "a directory to look up the script's files in")->check(CLI::ExistingDirectory);
  App.add_option("--bmptool", Ctx.BmpTool, "the bmptool that converts text pictures")->check(CLI::ExistingFile);
  auto* OutOpt = App.add_option("-o", Output, "the C++ source to write")->needs(ManifestOpt);
  App.add_option("--depfile", DepFile, "the dependency file to write")->needs(OutOpt);
  ManifestOpt->needs(OutOpt);
  StampOpt->excludes(ManifestOpt);
  SignOpt->excludes(ManifestOpt);
  App.callback([&] {
    if (Stamp.empty() && Manifest.empty() && SignKey.empty())
      throw CLI::RequiredError("--manifest (or --stamp, or --sign)");
  });
  if (const auto Rc = VNCommandLine::Parse(App, argc, argv)) return *Rc;
  try {
    if (!SignKey.empty()) {
      std::cout << "rescomp: " << SignFile << ": signed by " << System::SignPackageFile(SignFile, SignKey) << "\n";
      return 0;
    }
    if (!Stamp.empty()) {
      std::cout << "rescomp: " << Stamp << ": digest " << System::StampDigest(Stamp) << "\n";
      return 0;
    }
    // Converted pictures go to a folder of our own (mode 0700, unguessable
    // name), removed on every way out, so no other user can plant or read them.
    struct TPrivateDir {
      std::string Path = (fs::temp_directory_path() / "rescomp-XXXXXX").string();
      TPrivateDir() {
        if (::mkdtemp(Path.data()) == nullptr)
          throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + Path);
      }
      ~TPrivateDir() {
        std::error_code Ignored;
        fs::remove_all(Path, Ignored);
      }
    } Temp;
    Ctx.TempDir = Temp.Path;
    return Compile(Manifest, Script, Output, DepFile, Ctx);
  } catch (const std::exception& E) {
    std::cerr << "rescomp: " << E.what() << "\n";
    return 1;
  }
}
