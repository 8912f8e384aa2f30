// Runs a program as a user runs it, through the shell, for the suites that
// test the command-line tools end to end.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace VNTest {

struct TCommandResult {
  int ExitCode = -1;   // -1: did not exit normally
  std::string Output;  // standard output and standard error, interleaved
};

// Command is a shell command line; its standard error joins its output.
inline TCommandResult RunCommand(const std::string& Command) {
  TCommandResult R;
  FILE* P = popen((Command + " 2>&1").c_str(), "r");
  if (P == nullptr) return R;
  char Buf[512];
  while (std::fgets(Buf, sizeof Buf, P) != nullptr) R.Output += Buf;
  const int Status = pclose(P);
  R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

}  // namespace VNTest
