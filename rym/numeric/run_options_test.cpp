#include <rym/numeric/run_options.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

namespace rym {
namespace {

// A stop wins over an expired deadline; a deadline in the future or none at all lets the
// run go on; the defaults are those every analysis documents.
TEST(RunOptions, InterruptionReportsStopBeforeDeadline) {
  const RunOptions defaults;
  EXPECT_FALSE(interruption(defaults).has_value());
  EXPECT_EQ(defaults.absolute_tolerance, 0.0);
  EXPECT_EQ(defaults.relative_tolerance, 0.0);

  const auto now = std::chrono::steady_clock::now();
  RunOptions future;
  future.deadline = now + std::chrono::hours(1);
  EXPECT_FALSE(interruption(future).has_value());

  RunOptions expired;
  expired.deadline = now - std::chrono::seconds(1);
  EXPECT_EQ(interruption(expired), FailureReason::DeadlineExpired);

  std::stop_source source;
  RunOptions stopped = expired;
  stopped.stop = source.get_token();
  EXPECT_EQ(interruption(stopped), FailureReason::DeadlineExpired);
  source.request_stop();
  EXPECT_EQ(interruption(stopped), FailureReason::Cancelled);
}

}  // namespace
}  // namespace rym
