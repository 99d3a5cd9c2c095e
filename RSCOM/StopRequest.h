#pragma once
// A request to end the runs at their next command boundary, made from a signal handler, a
// console control handler or another thread. Lock-free, so a handler may set it.

#include <atomic>

namespace plenk {

class StopRequest {
 public:
  // The first request wins; later ones (a second Ctrl-C) change nothing, so the wind-down
  // that the first one started still ends with the leave command.
  void Request(int signal) noexcept {
    // A station that flashes board after board takes the first request as "end after the
    // boards in progress": only a second one stops the runs themselves.
    if (StopRequest* first = first_.load(); first != nullptr && !first->Requested()) {
      first->Request(signal);
      return;
    }
    int none = 0;
    signal_.compare_exchange_strong(none, signal == 0 ? -1 : signal);
  }
  bool Requested() const noexcept { return signal_.load(std::memory_order_relaxed) != 0; }
  // The signal number that asked, or -1 for a request without one; 0 when none.
  int Signal() const noexcept { return signal_.load(std::memory_order_relaxed); }
  void Reset() noexcept { signal_.store(0); }
  // While set, the first request goes to first instead; null ends that.
  void SendFirstTo(StopRequest* first) noexcept { first_.store(first); }

 private:
  std::atomic<int> signal_{0};
  std::atomic<StopRequest*> first_{nullptr};
  static_assert(std::atomic<int>::is_always_lock_free);
  static_assert(std::atomic<StopRequest*>::is_always_lock_free);
};

// The process's own request, which the entry's signal handlers set.
inline StopRequest& ProcessStop() {
  static StopRequest stop;
  return stop;
}

}  // namespace plenk
