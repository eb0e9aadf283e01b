#pragma once

// Running an analysis from Python: the options record built from keyword arguments, the
// GIL released for the length of the run, and Ctrl-C turned into a stop.
//
// A SIGINT handler chained in front of the interpreter's own (only while the interpreter's
// handler is the one installed) writes a byte to a pipe; a watcher thread blocked on that
// pipe requests a stop on the run the main thread has in progress. The run ends Cancelled
// at its next check point, the main thread takes the GIL back and the interpreter's
// pending signal raises KeyboardInterrupt. Runs on other threads are stopped only through
// their StopSource, as the interpreter delivers signals to the main thread alone. Nothing
// here starts a thread per call: an analysis runs on the calling thread.
//
// A run given a stop token takes the analyses' checked paths, which cost several
// microseconds per call more than the unchecked ones. So a run without a StopSource and
// without a deadline is made stoppable by Ctrl-C only when its estimated work (points to
// generate or vertices to evaluate) exceeds kInterruptibleWork, about a millisecond of
// computation; a shorter run finishes and the pending KeyboardInterrupt is raised as it
// returns.

#include "convert.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace rym::python {

inline constexpr std::uint64_t kInterruptibleWork = std::uint64_t{1} << 16;

// What Python holds as rym.StopSource.
struct StopSource {
  std::stop_source source;
};

// Captures the process's main thread; call once at import with the GIL held.
void initialise_run_control();

// The run's options and the stop plumbing they need, alive for the length of one call.
class RunScope {
 public:
  // Reads `deadline` (seconds from now, None for none; to_seconds's TypeError for NaN, a
  // negative number or a non-number) and `stop` (a StopSource or None, else TypeError);
  // `work` is the run's estimated size (see above).
  // REQUIRES: the GIL is held.
  RunScope(py::handle stop, py::handle deadline, double absolute_tolerance,
           double relative_tolerance, std::uint64_t work);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  [[nodiscard]] const RunOptions& options() const noexcept { return options_; }

  // Reads `progress` (True or False, else TypeError): with True the run's progress reports
  // draw a bar on standard error (rym._progress.Bar: tqdm when installed, else a line),
  // which the scope closes when it ends. The reports come from the library's threads; each
  // takes the GIL for its update, and an update that raises is reported as unraisable and
  // ignored. REQUIRES: the GIL is held.
  void show_progress(py::handle progress);

 private:
  RunOptions options_;
  // The Python bar behind options_.progress; the callback holds a plain pointer, so that
  // copies of the options never touch a Python reference count without the GIL.
  std::unique_ptr<py::object> bar_;
  bool main_thread_ = false;
  std::optional<std::stop_source> own_;
  struct Forward {
    std::stop_source* target;
    void operator()() const noexcept { target->request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> forward_;
};

// Runs `analysis(options)` with the GIL released, then raises KeyboardInterrupt if a
// signal arrived meanwhile. REQUIRES: the GIL is held.
template <class Analysis>
auto run_released(const RunScope& scope, Analysis&& analysis) {
  auto result = [&] {
    py::gil_scoped_release released;
    return analysis(scope.options());
  }();
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  return result;
}

}  // namespace rym::python
