// A JACK server of its own for a test or a benchmark: `jackd -n NAME -d dummy`
// (no hardware), started at construction and ended (terminate, wait) at
// destruction. The name is unique per process and per server, so programs
// that ctest runs side by side never share one. The server accepts clients
// once the constructor returns; Client() is a client of it for connecting
// ports with the server's own API.
// Header only; programs that include it link the JACK library.
#pragma once

#include <jack/jack.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace VNTest {

class TJackServer {
 public:
  explicit TJackServer(int Rate = 48000, int Period = 256)
      : FName("vn-test-" + std::to_string(::getpid()) + "-" + std::to_string(NextId()++)) {
    const std::string R = std::to_string(Rate), P = std::to_string(Period);
    std::vector<std::string> Args = {"jackd", "-n", FName, "-d", "dummy", "-r", R, "-p", P};
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    const int Failed = posix_spawnp(&FPid, "jackd", &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Failed != 0)
      throw std::runtime_error("cannot run jackd (Debian package jackd2, in scripts/setup.sh's test list)");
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
        throw std::runtime_error("jackd -n " + FName + " -d dummy exited before it accepted a client");
      }
      if (std::chrono::steady_clock::now() > Deadline) {
        End(SIGKILL);
        throw std::runtime_error("jackd -n " + FName + " accepted no client within 10 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    jack_activate(FClient);
  }
  ~TJackServer() {
    CloseClient();
    End(SIGTERM);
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
  static std::atomic<int>& NextId() {
    static std::atomic<int> Id{0};
    return Id;
  }
  void CloseClient() {
    if (FClient != nullptr) jack_client_close(FClient);
    FClient = nullptr;
  }

  std::string FName;
  pid_t FPid = -1;
  jack_client_t* FClient = nullptr;
};

}  // namespace VNTest
