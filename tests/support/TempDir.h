// A temporary folder of the test's own, made with mkdtemp under the system's
// temporary folder and removed with all it holds when the object goes. Its name
// is unique, so two checkouts or two ctest -j processes running the same test
// at once never share files. Made and removed on one thread; its const
// members may be called from any thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace VNTest {

class TTempDir {
 public:
  // Stem starts the folder's name, to tell whose folder a stray one was.
  explicit TTempDir(const std::string& Stem = "vntest") {
    std::string T = (std::filesystem::temp_directory_path() / (Stem + "_XXXXXX")).string();
    if (::mkdtemp(T.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(),
                              "cannot make a temporary folder " + T);
    FPath = T;
  }
  // A forked child that exits normally leaves the parent's folder alone.
  ~TTempDir() {
    std::error_code Ignored;
    if (::getpid() == FOwner) std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // Name inside the folder, as a path.
  std::filesystem::path operator/(const std::filesystem::path& Name) const {
    return std::filesystem::path(FPath) / Name;
  }
  // Name inside the folder, as a string.
  std::string File(const std::string& Name) const { return (*this / Name).string(); }

 private:
  std::string FPath;
  pid_t FOwner = ::getpid();
};

}  // namespace VNTest
