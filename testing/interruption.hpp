#pragma once

// A run's options set to end it at one moment, by a deadline or by a stop that a second
// thread requests at that moment, for the tests and benchmarks of interruption.
// Header-only; never installed.

#include <rym/numeric/run_options.hpp>

#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

namespace rym::test_interruption {

using Clock = std::chrono::steady_clock;

// `options` (a copy of `base`) ends at `fires`, `after` from construction: through its
// deadline, or (`stop`) through its stop token, requested then by a thread that the object
// joins when it goes.
class Interruption {
 public:
  Interruption(RunOptions base, bool stop, Clock::duration after)
      : options(std::move(base)), fires(Clock::now() + after) {
    if (!stop) {
      options.deadline = fires;
      return;
    }
    options.stop = source_.get_token();
    stopper_ = std::jthread([this] {
      std::this_thread::sleep_until(fires);
      source_.request_stop();
    });
  }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;
  ~Interruption() = default;

  RunOptions options;
  Clock::time_point fires;

 private:
  std::stop_source source_;
  std::jthread stopper_;
};

}  // namespace rym::test_interruption
