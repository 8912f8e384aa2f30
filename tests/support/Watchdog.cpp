// The watchdog every test program carries (vn_add_test links it): a test that
// runs longer than its limit fails there and then, with every thread's stack
// on standard error, instead of sitting until ctest's own timeout kills it
// without a word.
//
// The limit is VN_TEST_TIMEOUT seconds from the environment (0 turns the
// watchdog off), else VN_TEST_WATCHDOG_SECONDS from the build (30), scaled up
// under the sanitizers, which slow a test down several times. It runs per
// test, from GoogleTest's start of the test to its end, and once more for the
// program's exit (a thread that will not finish).
//
// The stacks are taken in the process: each thread is sent a signal whose
// handler records its return addresses (backtrace, loaded before any test
// runs, so that the handler does not allocate); the watchdog thread then names
// the frames (dladdr, and addr2line for file and line where it is installed)
// and aborts. A thread that does not answer within a second (blocked with the
// signal deferred, as ThreadSanitizer defers it in a system call) is listed
// with what /proc says it is doing.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HangGuard.h"

#ifndef VN_TEST_WATCHDOG_SECONDS
#define VN_TEST_WATCHDOG_SECONDS 30
#endif

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
constexpr double kSanitizerScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kSanitizerScale = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr double kSanitizerScale = 5;
#elif __has_feature(address_sanitizer)
constexpr double kSanitizerScale = 3;
#else
constexpr double kSanitizerScale = 1;
#endif
#else
constexpr double kSanitizerScale = 1;
#endif

// One thread's answer to the stack signal. Written by the handler, read by the
// watchdog once Done is set.
constexpr int kMaxFrames = 64;
struct TStackSlot {
  void* Frames[kMaxFrames];
  std::atomic<int> Count{0};
  std::atomic<bool> Done{false};
};
TStackSlot GSlot;
std::atomic<pid_t> GAsked{0};

void OnStackSignal(int) {
  const int Saved = errno;
  if (GAsked.load() == static_cast<pid_t>(::syscall(SYS_gettid))) {
    GSlot.Count.store(::backtrace(GSlot.Frames, kMaxFrames));
    GSlot.Done.store(true);
  }
  errno = Saved;
}

std::string ReadLine(const std::string& Path) {
  std::ifstream In(Path);
  std::string Line;
  std::getline(In, Line);
  return Line;
}

std::string Demangle(const char* Name) {
  int Status = 0;
  std::unique_ptr<char, void (*)(void*)> Out(abi::__cxa_demangle(Name, nullptr, nullptr, &Status), std::free);
  return Status == 0 && Out ? std::string(Out.get()) : std::string(Name);
}

bool HaveAddr2Line() {
  static const bool Have = std::system("command -v addr2line >/dev/null 2>&1") == 0;
  return Have;
}

// "function at file:line" for each offset into Module, from its debug info.
std::vector<std::string> Addr2Line(const std::string& Module, const std::vector<std::uintptr_t>& Offsets) {
  std::vector<std::string> Out;
  if (!HaveAddr2Line()) return Out;
  std::string Command = "addr2line -C -f -e '" + Module + "'";
  char Hex[32];
  for (std::uintptr_t O : Offsets) {
    std::snprintf(Hex, sizeof Hex, " %#zx", static_cast<std::size_t>(O));
    Command += Hex;
  }
  FILE* P = ::popen((Command + " 2>/dev/null").c_str(), "r");
  if (P == nullptr) return Out;
  char Function[4096], Where[4096];
  while (std::fgets(Function, sizeof Function, P) != nullptr && std::fgets(Where, sizeof Where, P) != nullptr) {
    Function[std::strcspn(Function, "\n")] = 0;
    Where[std::strcspn(Where, "\n")] = 0;
    Out.push_back(std::string(Function) + " at " + Where);
  }
  ::pclose(P);
  if (Out.size() != Offsets.size()) Out.clear();
  return Out;
}

void PrintFrames(void* const* Frames, int Count) {
  struct TFrame {
    std::string Module;
    std::uintptr_t Offset = 0;
    std::string Symbol;
    std::string Line;
  };
  std::vector<TFrame> List(static_cast<std::size_t>(Count));
  std::map<std::string, std::vector<std::size_t>> ByModule;
  for (int I = 0; I < Count; ++I) {
    TFrame& F = List[static_cast<std::size_t>(I)];
    // A return address: the call is the byte before it.
    const auto Address = reinterpret_cast<std::uintptr_t>(Frames[I]) - (I > 0 ? 1 : 0);
    Dl_info Info{};
    if (::dladdr(reinterpret_cast<void*>(Address), &Info) != 0 && Info.dli_fname != nullptr) {
      F.Module = Info.dli_fname;
      F.Offset = Address - reinterpret_cast<std::uintptr_t>(Info.dli_fbase);
      if (Info.dli_sname != nullptr) F.Symbol = Demangle(Info.dli_sname);
      ByModule[F.Module].push_back(static_cast<std::size_t>(I));
    }
  }
  for (const auto& [Module, Indices] : ByModule) {
    std::vector<std::uintptr_t> Offsets;
    for (std::size_t I : Indices) Offsets.push_back(List[I].Offset);
    const std::vector<std::string> Lines = Addr2Line(Module, Offsets);
    for (std::size_t K = 0; K < Lines.size(); ++K)
      if (Lines[K].rfind("?? at", 0) != 0) List[Indices[K]].Line = Lines[K];
  }
  for (std::size_t I = 0; I < List.size(); ++I) {
    const TFrame& F = List[I];
    std::fprintf(stderr, "  #%-2zu %s+%#zx %s\n", I, F.Module.empty() ? "?" : F.Module.c_str(),
                 static_cast<std::size_t>(F.Offset),
                 !F.Line.empty() ? F.Line.c_str() : F.Symbol.c_str());
  }
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> Tids;
  if (DIR* D = ::opendir("/proc/self/task")) {
    while (const dirent* E = ::readdir(D))
      if (E->d_name[0] != '.') Tids.push_back(static_cast<pid_t>(std::atoi(E->d_name)));
    ::closedir(D);
  }
  return Tids;
}

// Prints every other thread's stack. Runs on the watchdog thread.
void DumpEveryThread() {
  const int Signal = SIGRTMIN + 5;
  struct sigaction Action {};
  Action.sa_handler = OnStackSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  ::sigaction(Signal, &Action, nullptr);
  const pid_t Self = static_cast<pid_t>(::syscall(SYS_gettid));
  for (const pid_t Tid : Threads()) {
    if (Tid == Self) continue;
    const std::string Task = "/proc/self/task/" + std::to_string(Tid);
    std::fprintf(stderr, "\nthread %d (%s)%s:\n", static_cast<int>(Tid), ReadLine(Task + "/comm").c_str(),
                 Tid == ::getpid() ? ", the main thread" : "");
    GSlot.Done.store(false);
    GAsked.store(Tid);
    bool Answered = false;
    if (::syscall(SYS_tgkill, ::getpid(), Tid, Signal) == 0) {
      const auto Deadline = std::chrono::steady_clock::now() + 1s;
      while (!(Answered = GSlot.Done.load()) && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(1ms);
    }
    GAsked.store(0);
    if (Answered) {
      PrintFrames(GSlot.Frames, GSlot.Count.load());
    } else {
      std::fprintf(stderr, "  (no answer to the stack signal; state: %s; system call: %s; in kernel: %s)\n",
                   ReadLine(Task + "/stat").c_str(), ReadLine(Task + "/syscall").c_str(),
                   ReadLine(Task + "/wchan").c_str());
    }
  }
}

class TWatchdog final : public testing::EmptyTestEventListener {
 public:
  TWatchdog() {
    // Loads the unwinder now: its first call may allocate, which a signal
    // handler must not.
    void* Warm[2];
    ::backtrace(Warm, 2);
    Limit = std::chrono::duration<double>(VN_TEST_WATCHDOG_SECONDS * kSanitizerScale);
    if (const char* Env = std::getenv("VN_TEST_TIMEOUT"); Env != nullptr && *Env != 0)
      Limit = std::chrono::duration<double>(std::strtod(Env, nullptr));
  }

  void OnTestStart(const testing::TestInfo& Info) override {
    Arm(std::string(Info.test_suite_name()) + "." + Info.name());
  }
  void OnTestEnd(const testing::TestInfo&) override { Disarm(); }
  void OnTestProgramEnd(const testing::UnitTest&) override { Arm("the program's exit (after every test)"); }

 private:
  void Arm(std::string What) {
    if (Limit.count() <= 0) return;
    std::lock_guard Lock(FMutex);
    FWhat = std::move(What);
    FDeadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(Limit);
    FArmed = true;
    if (!FStarted) {
      FStarted = true;
      // Detached and never destroyed (the listener is leaked on purpose):
      // it may still be waiting while the process exits.
      std::thread([this] { Run(); }).detach();
    }
    FChanged.notify_one();
  }
  void Disarm() {
    std::lock_guard Lock(FMutex);
    FArmed = false;
    FChanged.notify_one();
  }

  void Run() {
    std::unique_lock Lock(FMutex);
    for (;;) {
      if (!FArmed) {
        FChanged.wait(Lock);
        continue;
      }
      const auto Deadline = FDeadline;
      if (FChanged.wait_until(Lock, Deadline) == std::cv_status::no_timeout || !FArmed || FDeadline != Deadline)
        continue;
      std::fprintf(stderr,
                   "\n*** watchdog: %s has run for more than %.0f s (VN_TEST_TIMEOUT sets the limit); "
                   "the stacks of every thread follow, then the program aborts.\n",
                   FWhat.c_str(), Limit.count());
      DumpEveryThread();
      std::fprintf(stderr, "\n*** watchdog: %s hung (stacks above).\n", FWhat.c_str());
      std::fflush(stderr);
      std::abort();
    }
  }

  std::chrono::duration<double> Limit;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::string FWhat;
  std::chrono::steady_clock::time_point FDeadline;
  bool FArmed = false;
  bool FStarted = false;
};

// GoogleTest owns the listeners it is given and deletes them at exit; the
// watchdog's thread may outlive that, so it is handed a forwarder instead.
class TForwarder final : public testing::EmptyTestEventListener {
 public:
  explicit TForwarder(TWatchdog& Dog) : FDog(Dog) {}
  void OnTestStart(const testing::TestInfo& Info) override { FDog.OnTestStart(Info); }
  void OnTestEnd(const testing::TestInfo& Info) override { FDog.OnTestEnd(Info); }
  void OnTestProgramEnd(const testing::UnitTest& Test) override { FDog.OnTestProgramEnd(Test); }

 private:
  TWatchdog& FDog;
};

// Never destroyed, see TForwarder.
TWatchdog* const GDog = [] {
  auto* Dog = new TWatchdog;
  testing::UnitTest::GetInstance()->listeners().Append(new TForwarder(*Dog));
  return Dog;
}();

}  // namespace

// ---------------------------------------------------------------------------
// THangGuard (HangGuard.h): one wait's bound, sooner than the test's.


namespace VNTest {

std::chrono::milliseconds HangLimit(std::chrono::milliseconds Nominal) {
  // VN_TEST_TIMEOUT=0 (a session under a debugger) turns these off too.
  if (const char* Env = std::getenv("VN_TEST_TIMEOUT"); Env != nullptr && *Env != 0 &&
      std::strtod(Env, nullptr) <= 0)
    return std::chrono::hours(24);
  return std::chrono::milliseconds(static_cast<std::int64_t>(Nominal.count() * kSanitizerScale));
}

THangGuard::THangGuard(std::string What, std::chrono::milliseconds Limit) : FWhat(std::move(What)) {
  FThread = std::thread([this, Limit] {
    std::unique_lock Lock(FLock);
    if (FChanged.wait_for(Lock, Limit, [this] { return FDone; })) return;
    std::fprintf(stderr, "\n*** %s: not done within %lld ms; the stacks of every thread follow.\n",
                 FWhat.c_str(), static_cast<long long>(Limit.count()));
    DumpEveryThread();
    std::fprintf(stderr, "\n*** %s (stacks above).\n", FWhat.c_str());
    std::fflush(stderr);
    std::abort();
  });
}

THangGuard::~THangGuard() {
  {
    std::lock_guard Lock(FLock);
    FDone = true;
  }
  FChanged.notify_all();
  FThread.join();
}

}  // namespace VNTest
