#include <rym/numeric/run_options.hpp>

namespace rym {

std::optional<FailureReason> interruption(const RunOptions& options) noexcept {
  // stop_requested() on an empty token is false without touching any shared state.
  if (options.stop.stop_requested()) {
    return FailureReason::Cancelled;
  }
  if (options.deadline.has_value() && std::chrono::steady_clock::now() >= *options.deadline) {
    return FailureReason::DeadlineExpired;
  }
  return std::nullopt;
}

}  // namespace rym
