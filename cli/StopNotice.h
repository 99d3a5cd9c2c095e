#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RSCOM/StopRequest.h"
#include "cli/Console.h"
#include "cli/RunParts.h"

namespace plenk::cli {

// Says at once that a stop was asked for, while the runs wind down: a device that fell silent
// can hold a run in its page write for many seconds, and the signal handler may do nothing
// but set the request.
class StopNotice {
 public:
  explicit StopNotice(Console& console)
      : console_(console), thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          while (!done_) {
            if (ProcessStop().Requested()) {
              Acknowledge();
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(20));
          }
        }) {}
  ~StopNotice() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

  // Once, when a stop was asked for. A run that reaches its boundary before the next look
  // calls it too, so the acknowledgement always comes before the run's own words.
  void Acknowledge() {
    if (!ProcessStop().Requested() || said_.exchange(true)) return;
    console_.Err(InterruptedBy(ProcessStop().Signal()) + ": stopping after the current command…");
  }

 private:
  Console& console_;
  std::atomic<bool> said_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace plenk::cli
