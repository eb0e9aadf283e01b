#include "run.hpp"

#include <Python.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace rym::python {

namespace {

unsigned long main_thread_id = 0;

// The pipe from the signal handler to the watcher: [0] read end, [1] write end.
int wake_pipe[2] = {-1, -1};
struct sigaction previous_action {};

std::mutex active_mutex;
std::stop_source* active_run = nullptr;  // the main thread's run in progress, if any

extern "C" void on_sigint(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &byte, 1);
  if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
    previous_action.sa_sigaction(signal_number, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal_number);
  }
  errno = saved_errno;
}

void watch() {
  char bytes[64];
  for (;;) {
    const ssize_t got = read(wake_pipe[0], bytes, sizeof bytes);
    if (got <= 0 && errno != EINTR) {
      return;
    }
    std::lock_guard<std::mutex> lock(active_mutex);
    if (active_run != nullptr) {
      active_run->request_stop();
    }
  }
}

// Puts on_sigint in front of the interpreter's handler unless it is there already or
// SIGINT is ignored or left at its default. Called on the main thread before each run,
// since Python code may have installed another handler since the last one.
bool chain_sigint() {
  if (wake_pipe[0] < 0) {
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
      return false;
    }
    fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watch).detach();
  }
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) {
    return false;
  }
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_sigint) {
    return true;
  }
  if ((current.sa_flags & SA_SIGINFO) == 0 &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return false;
  }
  previous_action = current;
  struct sigaction chained = current;
  chained.sa_flags |= SA_SIGINFO;
  chained.sa_sigaction = on_sigint;
  return sigaction(SIGINT, &chained, nullptr) == 0;
}

// A forked child has no watcher thread: the next run makes a new pipe and watcher.
void forget_watcher_in_child() {
  if (wake_pipe[0] >= 0) {
    close(wake_pipe[0]);
    close(wake_pipe[1]);
  }
  wake_pipe[0] = wake_pipe[1] = -1;
  // The parent's watcher may have held the lock at the fork; the child's copy starts afresh.
  new (&active_mutex) std::mutex;
  active_run = nullptr;
}

}  // namespace

void initialise_run_control() {
  main_thread_id = PyThread_get_thread_ident();
  pthread_atfork(nullptr, nullptr, forget_watcher_in_child);
}

RunScope::RunScope(py::handle stop, py::handle deadline, double absolute_tolerance,
                   double relative_tolerance, std::uint64_t work) {
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  options_.absolute_tolerance = absolute_tolerance;
  options_.relative_tolerance = relative_tolerance;
  // Beyond a century the deadline cannot be reached; it is left unset.
  if (const std::optional<double> seconds = to_seconds(deadline, "deadline"); seconds && *seconds < 3.2e9) {
    options_.deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(*seconds));
  }
  StopSource* user = nullptr;
  if (!stop.is_none()) {
    if (!py::isinstance<StopSource>(stop)) {
      raise_argument_error("stop", "a rym.StopSource or None", stop);
    }
    user = &stop.cast<StopSource&>();
  }
  if (user == nullptr && !options_.deadline && work <= kInterruptibleWork) {
    return;
  }
  main_thread_ = PyThread_get_thread_ident() == main_thread_id && chain_sigint();
  if (!main_thread_) {
    if (user != nullptr) {
      options_.stop = user->source.get_token();
    }
    return;
  }
  own_.emplace();
  if (user != nullptr) {
    forward_.emplace(user->source.get_token(), Forward{&*own_});
  }
  options_.stop = own_->get_token();
  std::lock_guard<std::mutex> lock(active_mutex);
  active_run = &*own_;
}

RunScope::~RunScope() {
  if (main_thread_) {
    std::lock_guard<std::mutex> lock(active_mutex);
    active_run = nullptr;
  }
  if (bar_ != nullptr) {
    try {
      bar_->attr("close")();
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("rym progress bar");
    }
  }
}

void RunScope::show_progress(py::handle progress) {
  if (!to_flag(progress, "progress")) {
    return;
  }
  bar_ = std::make_unique<py::object>(py::module_::import("rym._progress").attr("Bar")());
  options_.progress = [bar = bar_.get()](const Progress& report) {
    py::gil_scoped_acquire held;
    try {
      bar->attr("update")(py::str(report.phase.data(), report.phase.size()), report.done,
                          report.total);
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("rym progress bar");
    }
  };
}

}  // namespace rym::python
