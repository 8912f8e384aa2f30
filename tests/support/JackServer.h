// A JACK server of its own for a test or a benchmark: `jackd -n NAME -d dummy`
// (no hardware), started at construction and ended (terminate, wait) at
// destruction. The server accepts clients once the constructor returns;
// Client() is a client of it for connecting ports with the server's own API.
//
// One at a time: servers started side by side on one machine disturb each
// other's clients (refused clients, lost shutdown notices), so a lock file
// held for the server's life (the kernel drops it when the process dies)
// makes a test program that ctest runs beside another wait for it; CMake
// also gives these tests one RESOURCE_LOCK, so ctest does not start them
// together. Names are unique per process and server. JACK keeps its servers
// in a machine-wide registry of eight and frees the entry of a server that
// died without ending only when a server of the same name starts: after a
// simulated crash (End(SIGKILL)) the fixture starts that name once more and
// ends it cleanly, so no entry is left behind.
// Header only; programs that include it link the JACK library.
#pragma once

#include <jack/jack.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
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
    static std::atomic<int> Serial{0};
    FName = "vn-test-" + std::to_string(::getpid()) + "-" + std::to_string(Serial++);
    FLog = "/tmp/" + FName + ".log";
    Start();
  }
  ~TJackServer() {
    CloseClient();
    End(SIGTERM);
    if (FKilled) {
      // A killed server's registry entry and semaphores stay until a server
      // of its name runs; the test's own clients of it are closed by now.
      FKilled = false;
      RemoveLeftovers();
      try {
        Start();
      } catch (const std::exception&) {
      }
      End(SIGTERM);
    }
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
    bool Killed = Signal == SIGKILL;
    while (::waitpid(FPid, &Code, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &Code, 0);
        Killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FPid = -1;
    FKilled = FKilled || Killed;
  }

 private:
  void Start() {
    const std::string& Log = FLog;
    const std::string R = std::to_string(FRate), P = std::to_string(FPeriod);
    std::vector<std::string> Args = {"jackd", "-n", FName, "-d", "dummy", "-r", R, "-p", P};
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  bool FKilled = false;
  std::string FName;
  std::string FLog;  // jackd's stderr, for the error when it fails to start
  int FLock = -1;
  pid_t FPid = -1;
  jack_client_t* FClient = nullptr;
};

}  // namespace VNTest
