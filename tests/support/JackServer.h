// A JACK server of its own for a test or a benchmark: `jackd -n NAME -d dummy`
// (no hardware), started at construction and ended (terminate, wait) at
// destruction. The server accepts clients once the constructor returns;
// Client() is a client of it for connecting ports with the server's own API.
//
// One at a time, always named "vn-test": servers started side by side on one
// machine disturb each other's clients (refused clients, lost shutdown
// notices), so a lock file held for the server's life (the kernel drops it
// when the process dies) makes a test program that ctest runs beside another
// wait for it; CMake also gives these tests one RESOURCE_LOCK. JACK keeps its
// servers in a machine-wide registry of eight and frees the entry of one that
// died without ending (a simulated crash, a test program that aborted) only
// when a server of the same name starts: one name means nothing is left
// behind for good. Under the lock, what a dead server of that name left
// (its clients' semaphores) is removed before the next one starts, and the
// server gets SIGTERM if the test program dies first.
// Header only; programs that include it link the JACK library.
#pragma once

#include <jack/jack.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace VNTest {

class TJackServer {
 public:
  explicit TJackServer(int Rate = 48000, int Period = 256) : FRate(Rate), FPeriod(Period) {
    TakeLock();
    FName = "vn-test";
    FLog = "/tmp/vn-jack-test-" + std::to_string(::getpid()) + ".log";
    RemoveLeftovers();
    Start();
  }
  ~TJackServer() {
    CloseClient();
    End(SIGTERM);
    if (FLock >= 0) ::close(FLock);
    if (!FLog.empty()) ::unlink(FLog.c_str());
  }
  TJackServer(const TJackServer&) = delete;
  TJackServer& operator=(const TJackServer&) = delete;

  const std::string& Name() const noexcept { return FName; }
  jack_client_t* Client() const noexcept { return FClient; }
  // Connects two ports ("client:port"); true on success.
  bool Connect(const std::string& From, const std::string& To) const {
    return jack_connect(FClient, From.c_str(), To.c_str()) == 0;
  }
  // Ends the server now, as a crash (SIGKILL) or a shutdown (SIGTERM) would,
  // and waits for it (escalating to SIGKILL after 5 s).
  void End(int Signal) {
    if (FPid <= 0) return;
    CloseClient();
    ::kill(FPid, Signal);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int Code = 0;
    while (::waitpid(FPid, &Code, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Code, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FPid = -1;
  }

 private:
  void Start() {
    const std::string& Log = FLog;
    const std::string R = std::to_string(FRate), P = std::to_string(FPeriod);
    std::vector<std::string> Args = {"jackd", "-n", FName, "-d", "dummy", "-r", R, "-p", P};
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    const char* const Jackd = "/usr/bin/jackd";
    if (::access(Jackd, X_OK) != 0)
      throw std::runtime_error("cannot run /usr/bin/jackd (Debian package jackd2, in scripts/setup.sh's test list)");
    const int Err = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int Null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t Parent = ::getpid();
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("cannot fork for jackd");
    if (FPid == 0) {
      // Only async-signal-safe calls until exec. The server ends with us.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != Parent) ::_exit(127);
      ::dup2(Null, 1);
      ::dup2(Err, 2);
      ::execv(Jackd, Argv.data());
      ::_exit(127);
    }
    ::close(Err);
    ::close(Null);
    // The library reports each refused attempt on stderr while the server starts.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (FClient == nullptr) {
      jack_status_t Status{};
      FClient = jack_client_open("vn-test-fixture",
                                 static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &Status, FName.c_str());
      if (FClient != nullptr) break;
      int Code = 0;
      if (::waitpid(FPid, &Code, WNOHANG) == FPid) {
        FPid = -1;
        // The server of a test program that just died ends on SIGTERM
        // (PR_SET_PDEATHSIG) and may still be shutting down.
        if (LastLines(Log).find("server already active") != std::string::npos && ++FRetries < 50) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          Start();
          return;
        }
        throw std::runtime_error("jackd -n " + FName + " -d dummy exited before it accepted a client: " +
                                 LastLines(Log));
      }
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Code, 0);
        FPid = -1;
        throw std::runtime_error("jackd -n " + FName + " accepted no client within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    jack_activate(FClient);
  }

  // Waits up to two minutes for another program's server to end.
  void TakeLock() {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const int Fd = ::open("/tmp/vn-jack-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (Fd < 0) throw std::runtime_error("cannot open /tmp/vn-jack-test.lock");
    while (::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        ::close(Fd);
        throw std::runtime_error("another test program has held the JACK test server for two minutes");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FLock = Fd;
  }
  // A server that was killed leaves its clients' semaphores behind.
  void RemoveLeftovers() const {
    const std::string Prefix = "jack_sem." + std::to_string(::getuid()) + "_" + FName + "_";
    if (DIR* D = ::opendir("/dev/shm")) {
      while (const dirent* E = ::readdir(D))
        if (std::string(E->d_name).rfind(Prefix, 0) == 0) ::unlink(("/dev/shm/" + std::string(E->d_name)).c_str());
      ::closedir(D);
    }
  }
  static std::string LastLines(const std::string& Path) {
    std::string Text, Line;
    if (FILE* F = std::fopen(Path.c_str(), "r")) {
      char Buf[256];
      while (std::fgets(Buf, sizeof Buf, F) != nullptr) {
        Line = Buf;
        if (!Line.empty() && Line.back() == '\n') Line.pop_back();
        if (!Line.empty()) Text = Text.empty() ? Line : Text + " / " + Line;
        if (Text.size() > 400) Text = Text.substr(Text.size() - 400);
      }
      std::fclose(F);
    }
    return Text.empty() ? "(nothing on stderr)" : Text;
  }
  void CloseClient() {
    if (FClient != nullptr) jack_client_close(FClient);
    FClient = nullptr;
  }

  const int FRate, FPeriod;
  int FRetries = 0;  // starts that found the last server still ending
  std::string FName;
  std::string FLog;  // jackd's stderr, for the error when it fails to start
  int FLock = -1;
  pid_t FPid = -1;
  jack_client_t* FClient = nullptr;
};

}  // namespace VNTest
