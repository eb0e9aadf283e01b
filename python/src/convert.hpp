#pragma once

// Conversions between Python values and the library's records, and the translation of
// refusals and failures into the package's exceptions. Every binding reads its arguments
// through this header, so that a bad argument always raises TypeError or rym.Refused with
// the argument's name and what it takes, never pybind11's "incompatible function
// arguments" or "Unable to cast".
//
// How a binding uses it:
//
//   - Declare every parameter as py::handle (py::arg("k"), or py::arg("atol") = 0.0 for a
//     default), not as a C++ scalar: pybind11's casters would refuse or silently convert
//     (True as 1, 2.5 as a cast error) before the body runs.
//   - Convert each one in the body, naming it as the user spells it:
//       const std::uint64_t stage = to_count(k, "k");              // integers 0 .. 2**64 - 1
//       const unsigned threads = to_count(t, "threads", UINT_MAX); // a smaller range
//       const double tolerance = to_real(atol, "atol");           // any real; NaN reaches
//                                                                  // the library's check
//       const bool hull = to_flag(reduce, "reduce");              // True or False
//       std::string id = to_text(request_id, "request_id");       // str
//       const std::uint64_t limit = to_limit(point_limit, "point_limit");  // None: no limit
//       const auto& system = to_object<SystemObject>(value, "system", "a rym.System");
//   - Arrays: to_matrix / to_vector / to_std_vector / as_array with the argument's name and
//     the ShapeRefusal of the library's shape code for it; a wrong number of dimensions or
//     a ragged list is refused with that code and message and a detail naming the
//     argument and its shape ("V has shape (2, 2, 2), expected 2 dimensions").
//   - Tolerance arguments (atol, rtol) default to 0.0, as RunOptions and ObjectivePolicy
//     do in C++: comparisons are exact unless the caller allows a tolerance.
//   - deadline= and stop= go to RunScope (run.hpp), which reads them with to_seconds and
//     the same messages.
// Each TypeError reads "<argument> must be <what it takes>, not <what was given>", the
// given value shown by its repr when it is a plain scalar and by its type otherwise.

#include <rym/rym.hpp>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rym::python {

namespace py = pybind11;

// The refusal raised when an argument cannot even be read as an array of the expected
// number of dimensions: the library's own code and message for that argument's shape, with
// a detail naming the argument; with no code (where the library has no shape check), a
// TypeError "<argument> must be <message>, not ...".
struct ShapeRefusal {
  const char* code;
  const char* message;
};

// Loads the exception classes of rym._errors and numpy's asarray once, at import.
void load_python_helpers();

[[noreturn]] void raise_refused(const Diagnostic& diagnostic);
[[noreturn]] void raise_refused(const DiagnosticList& diagnostics);
// `refusal` for argument `argument`, with `detail` (say what was found and expected).
[[noreturn]] void raise_refused(const ShapeRefusal& refusal, const char* argument,
                                const std::string& detail);
// The TypeError "<argument> must be <takes>, not <what value is>".
[[noreturn]] void raise_argument_error(const char* argument, std::string_view takes,
                                       py::handle value);
// How a TypeError names a given value: its repr for None, booleans, integers, floats and
// short strings; "an array of dtype D" or "a value of type T" otherwise.
[[nodiscard]] std::string describe(py::handle value);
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
// for None, text and a dtype that is not boolean, integer or real; `ragged` refused when
// numpy cannot form an array (ragged nested lists), its detail naming `argument`.
[[nodiscard]] py::array_t<double> as_array(py::handle value, const char* argument,
                                           const ShapeRefusal& ragged);
// Refuses `array` (argument `argument`) with `shape` unless it has `dimensions`
// dimensions; `expected` overrides the detail's "expected N dimensions" ending.
void require_dimensions(const py::array_t<double>& array, int dimensions, const char* argument,
                        const ShapeRefusal& shape, const char* expected = nullptr);
// numpy's shape of `array`, "(2, 3)" or "(4,)".
[[nodiscard]] std::string shape_of(const py::array_t<double>& array);

// A two-dimensional array as a validated matrix, read in place through its strides when
// numpy's layout allows (the library copies the addressed extent once). `shape` is
// refused for any other number of dimensions.
[[nodiscard]] numeric::Matrix to_matrix(py::handle value, const char* argument,
                                        const ShapeRefusal& shape);
[[nodiscard]] numeric::Matrix to_matrix(const py::array_t<double>& array, const char* argument,
                                        const ShapeRefusal& shape);
// A one-dimensional array as a validated vector.
[[nodiscard]] numeric::Vector to_vector(py::handle value, const char* argument,
                                        const ShapeRefusal& shape);
// A one-dimensional array copied into a std::vector.
[[nodiscard]] std::vector<double> to_std_vector(py::handle value, const char* argument,
                                                const ShapeRefusal& shape);
// A two-dimensional array copied row-major into a MatrixInput.
[[nodiscard]] numeric::MatrixInput to_matrix_input(const py::array_t<double>& array,
                                                   const char* argument,
                                                   const ShapeRefusal& shape);

// Read-only numpy views sharing the record (the array keeps it alive).
[[nodiscard]] py::array view(const numeric::Matrix& matrix);
[[nodiscard]] py::array view(const numeric::Vector& vector);
// A fresh array holding a copy of `values`.
[[nodiscard]] py::array copy_of(std::span<const double> values);

// Scalar arguments; each raises TypeError naming `argument` for anything else.
// An integer (a Python int or anything with __index__, never a bool) from 0 to `maximum`.
[[nodiscard]] std::uint64_t to_count(py::handle value, const char* argument,
                                     std::uint64_t maximum = UINT64_MAX);
// An integer from INT32_MIN to INT32_MAX, never a bool.
[[nodiscard]] std::int32_t to_int32(py::handle value, const char* argument);
// A real number: a float, an integer or a numpy real scalar, never a bool or text. NaN and
// infinities are passed on for the library to judge.
[[nodiscard]] double to_real(py::handle value, const char* argument);
// True or False (Python's or numpy's), nothing else.
[[nodiscard]] bool to_flag(py::handle value, const char* argument);
// A str.
[[nodiscard]] std::string to_text(py::handle value, const char* argument);
// A count limit: None is no limit, a nonnegative integer the limit (from 2**64 on, no
// limit). A negative limit, a bool or a non-integer is a TypeError.
[[nodiscard]] std::uint64_t to_limit(py::handle value, const char* argument);
// Seconds from now: None is no deadline, a nonnegative real the deadline (+inf none).
// NaN, a negative number, a bool or text is a TypeError.
[[nodiscard]] std::optional<double> to_seconds(py::handle value, const char* argument);
// The object of bound type T behind `value`; TypeError "<argument> must be <takes>".
template <class T>
[[nodiscard]] const T& to_object(py::handle value, const char* argument, const char* takes) {
  if (!py::isinstance<T>(value)) {
    raise_argument_error(argument, takes, value);
  }
  return value.cast<const T&>();
}

// Optional labels: None or an iterable of strings.
[[nodiscard]] std::vector<std::string> to_labels(py::handle labels, const char* argument = "labels");

// Python's repr of a float sequence, as numpy prints it on one line.
[[nodiscard]] std::string format_values(std::span<const double> values);

}  // namespace rym::python
