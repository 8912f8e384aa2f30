// Refuses an output file that is one of a program's inputs, before anything
// is opened for writing: the same file (device and inode) under any name,
// through symbolic or hard links. Call it on the main thread before the
// output is created; it only reads the file system.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace VNOutputPath {

// Thrown when the output names an input; what() names both paths.
class ESameFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True if both paths exist and name the same file.
inline bool SameFile(const std::filesystem::path& A, const std::filesystem::path& B) {
  struct stat SA {}, SB {};
  if (::stat(A.c_str(), &SA) != 0 || ::stat(B.c_str(), &SB) != 0) return false;
  return SA.st_dev == SB.st_dev && SA.st_ino == SB.st_ino;
}

// Throws ESameFile if Output is any of Inputs. An output that does not exist
// yet cannot be an input.
inline void CheckNotAnInput(const std::filesystem::path& Output,
                            std::initializer_list<std::filesystem::path> Inputs) {
  for (const auto& Input : Inputs)
    if (SameFile(Output, Input))
      throw ESameFile("output " + Output.string() + " is the input " + Input.string() +
                      "; writing it would destroy the input");
}

}  // namespace VNOutputPath
