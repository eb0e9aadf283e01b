#include "convert.hpp"

#include <Python.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

namespace rym::python {

namespace {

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
Helpers* helpers = nullptr;

void mark_read_only(py::array& array) {
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

[[noreturn]] void raise_refused_list(py::list diagnostics, const Diagnostic& first) {
  py::object error = helpers->refused(first.code, std::string(to_string(first.kind)),
                                      first.message, py::tuple(diagnostics), first.detail);
  PyErr_SetObject(helpers->refused.ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace

void load_python_helpers() {
  py::module_ errors = py::module_::import("rym._errors");
  py::module_ numpy = py::module_::import("numpy");
  helpers = new Helpers{errors.attr("Diagnostic"),       errors.attr("Refused"),
                        errors.attr("NumericalFailure"), errors.attr("Cancelled"),
                        errors.attr("DeadlineExpired"),  numpy.attr("asarray"),
                        numpy.attr("bool_"),             numpy.attr("complexfloating")};
}

void raise_refused(const Diagnostic& diagnostic) {
  py::list list;
  list.append(helpers->diagnostic(diagnostic.code, std::string(to_string(diagnostic.kind)),
                                  diagnostic.message, diagnostic.detail));
  raise_refused_list(std::move(list), diagnostic);
}

void raise_refused(const DiagnosticList& diagnostics) {
  py::list list;
  for (const Diagnostic& diagnostic : diagnostics) {
    list.append(helpers->diagnostic(diagnostic.code, std::string(to_string(diagnostic.kind)),
                                    diagnostic.message, diagnostic.detail));
  }
  raise_refused_list(std::move(list), diagnostics.front());
}

void raise_refused(const ShapeRefusal& refusal, const char* argument, const std::string& detail) {
  if (refusal.code == nullptr) {
    throw py::type_error(std::string(argument) + " must be " + refusal.message + ", not " + detail);
  }
  raise_refused(Diagnostic{DiagnosticKind::Invalid, refusal.code, refusal.message, detail});
}

std::string describe(py::handle value) {
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
      PyFloat_CheckExact(value.ptr()) || PyUnicode_Check(value.ptr())) {
    std::string text = py::repr(value).cast<std::string>();
    if (text.size() <= 40) {
      return text;
    }
    return std::string(PyUnicode_Check(value.ptr()) ? "a long str" : "a long number");
  }
  if (py::isinstance<py::array>(value)) {
    return "an array of dtype " + std::string(py::str(py::reinterpret_borrow<py::array>(value).dtype()));
  }
  return std::string("a value of type ") + Py_TYPE(value.ptr())->tp_name;
}

void raise_argument_error(const char* argument, std::string_view takes, py::handle value) {
  throw py::type_error(std::string(argument) + " must be " + std::string(takes) + ", not " +
                       describe(value));
}

std::string shape_of(const py::array_t<double>& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    text += (axis == 0 ? "" : ", ") + std::to_string(array.shape(axis));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

void require_dimensions(const py::array_t<double>& array, int dimensions, const char* argument,
                        const ShapeRefusal& shape, const char* expected) {
  if (array.ndim() == dimensions) {
    return;
  }
  if (shape.code == nullptr) {
    raise_refused(shape, argument, "an array of shape " + shape_of(array));
  }
  raise_refused(shape, argument,
                std::string(argument) + " has shape " + shape_of(array) + ", expected " +
                    (expected != nullptr ? std::string(expected)
                                         : std::to_string(dimensions) +
                                               (dimensions == 1 ? " dimension" : " dimensions")));
}

void raise_failure(const Failure& failure) {
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  const py::object* type = &helpers->numerical_failure;
  if (failure.reason == FailureReason::Cancelled) {
    type = &helpers->cancelled;
  } else if (failure.reason == FailureReason::DeadlineExpired) {
    type = &helpers->deadline_expired;
  }
  // Only a numerical failure has a place worth naming; an interruption says it all.
  py::object error = type == &helpers->numerical_failure ? (*type)(failure.message, failure.detail)
                                                         : (*type)(failure.message);
  PyErr_SetObject(type->ptr(), error.ptr());
  throw py::error_already_set();
}

py::array_t<double> as_array(py::handle value, const char* argument, const ShapeRefusal& ragged) {
  if (py::isinstance<py::array_t<double>>(value)) {
    return py::reinterpret_borrow<py::array_t<double>>(value);
  }
  if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    raise_argument_error(argument, "an array of real numbers", value);
  }
  py::object converted;
  if (py::isinstance<py::array>(value)) {
    converted = py::reinterpret_borrow<py::object>(value);
  } else {
    try {
      converted = helpers->asarray(value);
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_ValueError)) {
        raise_refused(ragged, argument,
                      ragged.code == nullptr
                          ? std::string("a ragged sequence")
                          : std::string(argument) +
                                " is ragged: its nested sequences differ in length");
      }
      throw;
    }
  }
  py::array array = py::reinterpret_borrow<py::array>(converted);
  const char kind = array.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    raise_argument_error(argument, "an array of real numbers", array);
  }
  return py::array_t<double>::ensure(array);
}

numeric::Matrix to_matrix(const py::array_t<double>& array, const char* argument,
                          const ShapeRefusal& shape) {
  require_dimensions(array, 2, argument, shape);
  const auto rows = static_cast<std::size_t>(array.shape(0));
  const auto columns = static_cast<std::size_t>(array.shape(1));
  if (rows == 0 || columns == 0) {
    return take(numeric::make_matrix(numeric::DenseView{nullptr, 0, rows, columns, 0, 0,
                                                        numeric::DenseLayout::RowMajor}));
  }
  std::int64_t row_stride = array.strides(0);
  std::int64_t column_stride = array.strides(1);
  // numpy leaves the stride of a length-1 axis arbitrary.
  if (rows == 1) {
    row_stride = column_stride * static_cast<std::int64_t>(columns);
  }
  if (columns == 1) {
    column_stride = row_stride * static_cast<std::int64_t>(rows);
  }
  constexpr std::int64_t item = sizeof(double);
  const auto address = reinterpret_cast<std::uintptr_t>(array.data());
  if (row_stride > 0 && column_stride > 0 && row_stride % item == 0 &&
      column_stride % item == 0 && address % alignof(double) == 0) {
    row_stride /= item;
    column_stride /= item;
    numeric::DenseLayout layout = numeric::DenseLayout::Strided;
    if (column_stride == 1 && row_stride >= static_cast<std::int64_t>(columns)) {
      layout = numeric::DenseLayout::RowMajor;
    } else if (row_stride == 1 && column_stride >= static_cast<std::int64_t>(rows)) {
      layout = numeric::DenseLayout::ColumnMajor;
    }
    const std::size_t count = (rows - 1) * static_cast<std::size_t>(row_stride) +
                              (columns - 1) * static_cast<std::size_t>(column_stride) + 1;
    Result<numeric::Matrix> built = numeric::make_matrix(numeric::DenseView{
        array.data(), count, rows, columns, row_stride, column_stride, layout});
    // Overlapping addresses (a broadcast view) are read from a copy instead.
    const auto* refused = std::get_if<Diagnostic>(&built);
    if (refused == nullptr || refused->code != "numeric.dense.stride") {
      return take(std::move(built));
    }
  }
  auto contiguous = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  return take(numeric::make_matrix(numeric::DenseView{
      contiguous.data(), static_cast<std::size_t>(contiguous.size()), rows, columns,
      static_cast<std::int64_t>(columns), 1, numeric::DenseLayout::RowMajor}));
}

numeric::Matrix to_matrix(py::handle value, const char* argument, const ShapeRefusal& shape) {
  return to_matrix(as_array(value, argument, shape), argument, shape);
}

namespace {

// A contiguous one-dimensional float64 array (copied when the input is strided).
py::array_t<double, py::array::c_style> contiguous_vector(py::handle value, const char* argument,
                                                          const ShapeRefusal& shape) {
  py::array_t<double> array = as_array(value, argument, shape);
  require_dimensions(array, 1, argument, shape);
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
}

}  // namespace

numeric::Vector to_vector(py::handle value, const char* argument, const ShapeRefusal& shape) {
  auto array = contiguous_vector(value, argument, shape);
  return take(numeric::make_vector(
      std::span<const double>(array.data(), static_cast<std::size_t>(array.size()))));
}

std::vector<double> to_std_vector(py::handle value, const char* argument,
                                  const ShapeRefusal& shape) {
  auto array = contiguous_vector(value, argument, shape);
  return std::vector<double>(array.data(), array.data() + array.size());
}

numeric::MatrixInput to_matrix_input(const py::array_t<double>& array, const char* argument,
                                     const ShapeRefusal& shape) {
  require_dimensions(array, 2, argument, shape);
  numeric::MatrixInput input{static_cast<std::size_t>(array.shape(0)),
                             static_cast<std::size_t>(array.shape(1)), {}};
  input.values.reserve(input.rows * input.columns);
  const auto reader = array.unchecked<2>();
  for (py::ssize_t r = 0; r < array.shape(0); ++r) {
    for (py::ssize_t c = 0; c < array.shape(1); ++c) {
      input.values.push_back(reader(r, c));
    }
  }
  return input;
}

py::array view(const numeric::Matrix& matrix) {
  const auto rows = static_cast<py::ssize_t>(matrix.rows());
  const auto columns = static_cast<py::ssize_t>(matrix.columns());
  const auto* dense = std::get_if<numeric::detail::DenseCoefficients>(&matrix.storage().coefficients);
  py::array array;
  if (rows == 0 || columns == 0 || dense == nullptr) {
    py::array_t<double> copy({rows, columns});
    auto writer = copy.mutable_unchecked<2>();
    for (py::ssize_t r = 0; r < rows; ++r) {
      for (py::ssize_t c = 0; c < columns; ++c) {
        writer(r, c) = matrix.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
      }
    }
    array = std::move(copy);
  } else {
    auto* owner = new std::shared_ptr<const numeric::detail::MatrixStorage>(matrix.shared_storage());
    py::capsule base(owner, [](void* held) {
      delete static_cast<std::shared_ptr<const numeric::detail::MatrixStorage>*>(held);
    });
    array = py::array_t<double>(
        {rows, columns},
        {dense->row_stride * static_cast<py::ssize_t>(sizeof(double)),
         dense->column_stride * static_cast<py::ssize_t>(sizeof(double))},
        dense->values.data(), base);
  }
  mark_read_only(array);
  return array;
}

py::array view(const numeric::Vector& vector) {
  const auto size = static_cast<py::ssize_t>(vector.size());
  py::array array;
  if (size == 0) {
    array = py::array_t<double>(size);
  } else {
    auto* owner = new std::shared_ptr<const numeric::detail::VectorStorage>(vector.shared_storage());
    py::capsule base(owner, [](void* held) {
      delete static_cast<std::shared_ptr<const numeric::detail::VectorStorage>*>(held);
    });
    array = py::array_t<double>({size}, {static_cast<py::ssize_t>(sizeof(double))},
                                vector.values().data(), base);
  }
  mark_read_only(array);
  return array;
}

py::array copy_of(std::span<const double> values) {
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

namespace {

// The integer behind `value` (an int or an object with __index__, never a bool), or
// nothing.
std::optional<py::int_> integer_of(py::handle value) {
  if (PyBool_Check(value.ptr()) || py::isinstance(value, helpers->numpy_bool) ||
      !PyIndex_Check(value.ptr())) {
    return std::nullopt;
  }
  py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) {
    // numpy arrays have __index__ but refuse it unless they hold one integer.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return std::nullopt;
  }
  return number;
}

// The integer's value when it lies in [0, 2**64 - 1].
std::optional<std::uint64_t> unsigned_of(const py::int_& number) {
  if (number < py::int_(0)) {
    return std::nullopt;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::string range_text(std::uint64_t maximum) {
  return "an integer from 0 to " +
         (maximum == UINT64_MAX ? std::string("2**64 - 1") : std::to_string(maximum));
}

}  // namespace

std::uint64_t to_count(py::handle value, const char* argument, std::uint64_t maximum) {
  if (const std::optional<py::int_> number = integer_of(value)) {
    if (const std::optional<std::uint64_t> count = unsigned_of(*number); count && *count <= maximum) {
      return *count;
    }
  }
  raise_argument_error(argument, range_text(maximum), value);
}

std::int32_t to_int32(py::handle value, const char* argument) {
  if (const std::optional<py::int_> number = integer_of(value)) {
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number->ptr(), &overflow);
    if (overflow == 0 && result >= INT32_MIN && result <= INT32_MAX) {
      return static_cast<std::int32_t>(result);
    }
  }
  raise_argument_error(argument, "an integer from -2**31 to 2**31 - 1", value);
}

double to_real(py::handle value, const char* argument) {
  if (PyFloat_Check(value.ptr())) {
    return PyFloat_AS_DOUBLE(value.ptr());
  }
  // A zero-dimensional real array is its one number.
  if (py::isinstance<py::array>(value)) {
    const auto array = py::reinterpret_borrow<py::array>(value);
    const char kind = array.dtype().kind();
    if (array.ndim() == 0 && (kind == 'i' || kind == 'u' || kind == 'f')) {
      return PyFloat_AsDouble(value.ptr());
    }
  }
  const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
  const bool complex = PyComplex_Check(value.ptr()) || py::isinstance(value, helpers->numpy_complex);
  if (!text && !complex && !PyBool_Check(value.ptr()) &&
      !py::isinstance(value, helpers->numpy_bool) && !py::isinstance<py::array>(value) &&
      (PyIndex_Check(value.ptr()) || (Py_TYPE(value.ptr())->tp_as_number != nullptr &&
                                          Py_TYPE(value.ptr())->tp_as_number->nb_float != nullptr))) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw py::error_already_set();
      }
      // An integer beyond the doubles: the sign's infinity, for the library to judge.
      PyErr_Clear();
      return integer_of(value).value() < py::int_(0) ? -HUGE_VAL : HUGE_VAL;
    }
    return number;
  }
  raise_argument_error(argument, "a real number", value);
}

bool to_flag(py::handle value, const char* argument) {
  if (PyBool_Check(value.ptr())) {
    return value.ptr() == Py_True;
  }
  if (py::isinstance(value, helpers->numpy_bool)) {
    return PyObject_IsTrue(value.ptr()) == 1;
  }
  raise_argument_error(argument, "True or False", value);
}

std::string to_text(py::handle value, const char* argument) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_argument_error(argument, "a str", value);
  }
  return value.cast<std::string>();
}

std::uint64_t to_limit(py::handle value, const char* argument) {
  if (value.is_none()) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (const std::optional<py::int_> number = integer_of(value); number && *number >= py::int_(0)) {
    return unsigned_of(*number).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  raise_argument_error(argument, "a nonnegative integer or None", value);
}

std::optional<double> to_seconds(py::handle value, const char* argument) {
  if (value.is_none()) {
    return std::nullopt;
  }
  constexpr std::string_view takes = "a nonnegative number of seconds or None";
  if (PyUnicode_Check(value.ptr()) || PyBool_Check(value.ptr()) ||
      py::isinstance(value, helpers->numpy_bool)) {
    raise_argument_error(argument, takes, value);
  }
  double seconds = 0.0;
  try {
    seconds = to_real(value, argument);
  } catch (py::type_error&) {
    raise_argument_error(argument, takes, value);
  }
  if (!(seconds >= 0.0)) {
    raise_argument_error(argument, takes, value);
  }
  return seconds;
}

std::vector<std::string> to_labels(py::handle labels, const char* argument) {
  std::vector<std::string> result;
  if (labels.is_none()) {
    return result;
  }
  constexpr std::string_view takes = "None or a sequence of str";
  if (PyUnicode_Check(labels.ptr()) || !py::isinstance<py::iterable>(labels)) {
    raise_argument_error(argument, takes, labels);
  }
  for (py::handle label : labels) {
    if (!PyUnicode_Check(label.ptr())) {
      raise_argument_error(argument, std::string(takes) + " (an entry is " + describe(label) + ")",
                           labels);
    }
    result.push_back(label.cast<std::string>());
  }
  return result;
}

std::string format_values(std::span<const double> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.6g", i == 0 ? "" : ", ", values[i]);
    text += number;
  }
  return text + "]";
}

}  // namespace rym::python
