#pragma once

// Waiting for something that another thread or process brings about,
// never longer than a limit.

#include <chrono>
#include <thread>

namespace testsupport {

// True once cond() holds; false when it still does not after limit. cond is
// asked again every poll, and once more at the end.
template <typename Cond>
bool WaitUntil(std::chrono::milliseconds limit, Cond cond,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testsupport
