// Shows the main-thread loop at work: worker threads post results, the main
// thread runs them in order, driven by poll() on the application's descriptor.
#include <poll.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "vcl/Forms.h"

int main() {
  constexpr int Workers = 3, Items = 4;
  int Done = 0;
  std::vector<std::thread> Threads;
  for (int W = 0; W < Workers; ++W)
    Threads.emplace_back([W, &Done] {
      for (int I = 0; I < Items; ++I)
        Application->Post([W, I, &Done] {
          ++Done;  // only the main thread touches Done
          std::printf("main thread %s runs item %d of worker %d\n",
                      Application->IsMainThread() ? "(yes)" : "(no)", I, W);
        });
    });
  while (Done < Workers * Items) {
    pollfd P{Application->WakeFd(), POLLIN, 0};
    if (::poll(&P, 1, 1000) > 0 && (P.revents & POLLIN)) Application->ProcessMessages();
  }
  for (std::thread& T : Threads) T.join();
  Application->ProcessMessages();
  std::printf("%d items from %d threads ran on the main thread\n", Workers * Items, Workers);
  return 0;
}
