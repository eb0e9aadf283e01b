#pragma once

// Records every progress report of a run, from any thread. Header-only; never installed.

#include <rym/numeric/run_options.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rym::test_progress {

struct Report {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const Report&, const Report&) = default;
};

class ProgressLog {
 public:
  // A callback for RunOptions::progress that appends to this log; the log must outlive it.
  [[nodiscard]] std::function<void(const Progress&)> callback() {
    return [this](const Progress& progress) {
      const std::lock_guard lock(mutex_);
      reports_.push_back(Report{std::string(progress.phase), progress.done, progress.total});
    };
  }

  [[nodiscard]] std::vector<Report> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// Whether the reports of each phase have a done count that never falls and never passes
// their total.
[[nodiscard]] inline bool each_phase_advances(const std::vector<Report>& reports) {
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].done > reports[i].total) return false;
    if (i > 0 && reports[i].phase == reports[i - 1].phase && reports[i].done < reports[i - 1].done) {
      return false;
    }
  }
  return true;
}

}  // namespace rym::test_progress
