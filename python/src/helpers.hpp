#pragma once

// The Python objects the conversions need, found once at import (load_python_helpers):
// the package's exception classes and numpy's asarray and scalar types.

#include <pybind11/pybind11.h>

namespace rym::python {

namespace py = pybind11;

// Leaked on purpose: the handles must outlive every module object and are never released
// after the interpreter has gone.
struct Helpers {
  py::object diagnostic;
  py::object refused;
  py::object numerical_failure;
  py::object cancelled;
  py::object deadline_expired;
  py::object asarray;
  py::object numpy_bool;
  py::object numpy_complex;
};

// REQUIRES: load_python_helpers has run (the module's import does it first).
[[nodiscard]] const Helpers& helpers();

}  // namespace rym::python
