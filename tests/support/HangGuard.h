// A bound on one wait inside a test: a scope that has not ended within its
// limit fails the program there and then, naming what did not happen, with
// every thread's stack, instead of waiting for the per-test watchdog. For
// waits that no rescue can end (a thread asleep on a lock or a condition
// nobody will signal), where a lost wake-up would otherwise show as a hang.
// Defined in Watchdog.cpp, which every test program links.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace VNTest {

// Far above any wake-up's real cost, far below the watchdog; scaled up under
// the sanitizers as the watchdog is.
std::chrono::milliseconds HangLimit(std::chrono::milliseconds Nominal = std::chrono::seconds(3));

// Thread: the one that opens the scope; the guard's own thread watches.
class THangGuard {
 public:
  explicit THangGuard(std::string What, std::chrono::milliseconds Limit = HangLimit());
  ~THangGuard();
  THangGuard(const THangGuard&) = delete;
  THangGuard& operator=(const THangGuard&) = delete;

 private:
  std::string FWhat;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;
};

}  // namespace VNTest
