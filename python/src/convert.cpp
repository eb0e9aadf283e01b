// Scalar, text and label arguments.

#include "convert.hpp"
#include "helpers.hpp"

#include <Python.h>

#include <cmath>
#include <limits>
#include <utility>

namespace rym::python {

namespace {

// The integer behind `value` (an int or an object with __index__, never a bool), or
// nothing.
std::optional<py::int_> integer_of(py::handle value) {
  // Booleans are turned away first because Python's bool is a subclass of int: with PyIndex_Check
  // alone, True would be read as the count 1.
  if (PyBool_Check(value.ptr()) || py::isinstance(value, helpers().numpy_bool) ||
      !PyIndex_Check(value.ptr())) {
    return std::nullopt;
  }
  // PyNumber_Index returns a new reference, which steal takes over without another increment, or
  // null with a Python error set.
  py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) {
    // numpy arrays have __index__ but refuse it unless they hold one integer.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();
    }
    // Cleared because the callers go on to raise a TypeError of their own; an exception of another
    // kind, say from a user's __index__, has already been passed on unchanged.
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
  // All bits set is both the error return and the valid value 2**64 - 1, so the pending exception
  // decides: 2**64 gives nothing, 2**64 - 1 is returned.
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
    // A count above `maximum` falls through to the same TypeError as a non-integer: with maximum
    // 10, the value 11 reads "must be an integer from 0 to 10, not 11".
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
    // On overflow the call returns -1 and sets the flag without raising. Since -1 is itself in
    // range, the flag has to be tested too.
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
  // Values that float() might convert with a loss of meaning are kept out: a numpy complex scalar
  // would drop its imaginary part. What remains enters by __index__ or __float__, so a Fraction is
  // accepted.
  const bool text = PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
  const bool complex = PyComplex_Check(value.ptr()) || py::isinstance(value, helpers().numpy_complex);
  if (!text && !complex && !PyBool_Check(value.ptr()) &&
      !py::isinstance(value, helpers().numpy_bool) && !py::isinstance<py::array>(value) &&
      (PyIndex_Check(value.ptr()) || (Py_TYPE(value.ptr())->tp_as_number != nullptr &&
                                          Py_TYPE(value.ptr())->tp_as_number->nb_float != nullptr))) {
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw py::error_already_set();
      }
      // An integer beyond the doubles: the sign's infinity, for the library to judge.
      PyErr_Clear();
      // 10**400 becomes +infinity and -10**400 becomes -infinity.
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
  if (py::isinstance(value, helpers().numpy_bool)) {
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
    // Negatives are excluded above, so unsigned_of fails here just for 2**64 and beyond, which
    // then equal the maximum used for None.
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
      py::isinstance(value, helpers().numpy_bool)) {
    raise_argument_error(argument, takes, value);
  }
  double seconds = 0.0;
  try {
    // to_real's own message asks for "a real number", so its TypeError is replaced by one that
    // also mentions seconds and None. Errors raised inside a user's __float__ are not
    // py::type_error and pass through.
    seconds = to_real(value, argument);
  } catch (py::type_error&) {
    raise_argument_error(argument, takes, value);
  }
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with negative numbers.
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
  // A str is itself an iterable of strs: "abc" would otherwise become three labels.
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

}  // namespace rym::python
