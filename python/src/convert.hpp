#pragma once

// Conversions between Python values and the library's records, and the translation of
// refusals and failures into the package's exceptions. Arrays are read through numpy:
// anything numpy.asarray(x, dtype=float) accepts, any strides, with wrong dtype kinds
// (complex, object, text) raising TypeError.

#include <rym/rym.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rym::python {

namespace py = pybind11;

// The refusal raised when an argument cannot even be read as an array of the expected
// number of dimensions: the library's own code and message for that argument's shape, or,
// with no code (where the library has no shape check), a plain ValueError with the message.
struct ShapeRefusal {
  const char* code;
  const char* message;
};

// Loads the exception classes of rym._errors and numpy's asarray once, at import.
void load_python_helpers();

[[noreturn]] void raise_refused(const Diagnostic& diagnostic);
[[noreturn]] void raise_refused(const DiagnosticList& diagnostics);
[[noreturn]] void raise_refused(const ShapeRefusal& refusal);
// NumericalFailure, Cancelled or DeadlineExpired, after giving pending signals (a Ctrl-C
// that caused the cancellation) their turn.
[[noreturn]] void raise_failure(const Failure& failure);

// The value of a Result, or Refused.
template <class T>
T take(Result<T>&& result) {
  if (auto* refused = std::get_if<Diagnostic>(&result)) {
    raise_refused(*refused);
  }
  return std::get<T>(std::move(result));
}

// The value of an Outcome, or Refused / the failure's exception.
template <class T>
T take(Outcome<T>&& outcome) {
  if (auto* refused = std::get_if<Diagnostic>(&outcome)) {
    raise_refused(*refused);
  }
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    raise_failure(*failure);
  }
  return std::get<T>(std::move(outcome));
}

// `value` as a float64 numpy array (the object itself when it already is one). TypeError
// for a dtype that is not boolean, integer or real; `ragged` refused when numpy cannot
// form an array (ragged nested lists).
[[nodiscard]] py::array_t<double> as_array(py::handle value, const ShapeRefusal& ragged);

// A two-dimensional array as a validated matrix, read in place through its strides when
// numpy's layout allows (the library copies the addressed extent once). `shape` is
// refused for any other number of dimensions.
[[nodiscard]] numeric::Matrix to_matrix(py::handle value, const ShapeRefusal& shape);
[[nodiscard]] numeric::Matrix to_matrix(const py::array_t<double>& array,
                                        const ShapeRefusal& shape);
// A one-dimensional array as a validated vector.
[[nodiscard]] numeric::Vector to_vector(py::handle value, const ShapeRefusal& shape);
// A one-dimensional array copied into a std::vector.
[[nodiscard]] std::vector<double> to_std_vector(py::handle value, const ShapeRefusal& shape);
// A two-dimensional array copied row-major into a MatrixInput.
[[nodiscard]] numeric::MatrixInput to_matrix_input(const py::array_t<double>& array,
                                                   const ShapeRefusal& shape);

// Read-only numpy views sharing the record (the array keeps it alive).
[[nodiscard]] py::array view(const numeric::Matrix& matrix);
[[nodiscard]] py::array view(const numeric::Vector& vector);
// A fresh array holding a copy of `values`.
[[nodiscard]] py::array copy_of(std::span<const double> values);

// A count limit: None is no limit, a negative value 0 (every count exceeds it), a value
// beyond 2**64 - 1 no limit. TypeError for anything that is not an integer.
[[nodiscard]] std::uint64_t to_limit(py::handle value);

// Optional labels: None or an iterable of strings.
[[nodiscard]] std::vector<std::string> to_labels(py::handle labels);

// Python's repr of a float sequence, as numpy prints it on one line.
[[nodiscard]] std::string format_values(std::span<const double> values);

}  // namespace rym::python
