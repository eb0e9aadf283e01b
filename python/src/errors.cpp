// Refusals and failures as the package's exceptions, and how a TypeError names a value.

#include "convert.hpp"
#include "helpers.hpp"

#include <Python.h>

#include <string>
#include <utility>

namespace rym::python {

namespace {

// Null until load_python_helpers runs; the functions below dereference it without a test, so no
// refusal or failure can be raised before then.
Helpers* loaded = nullptr;

// The C++ names of the box constructors and analyses a refusal's detail suggests, as Python
// spells them.
constexpr std::pair<std::string_view, std::string_view> kPythonNames[] = {
    {"(make_box_vertices for a box)", "(rym.box(..., as_vertices=True) for a box)"},
    {"(make_box for a box)", "(rym.box(...) without as_vertices=True for a box)"},
    {"or decide safety with verify_fixed_plan", "or decide safety with rym.verify"},
};

// Refusals of a V-polyhedron whose inequalities would be accepted, and whose detail does not
// say so yet.
constexpr std::string_view kInequalityCodes[] = {"optimize.control_set",
                                                 "optimize.safe.representation"};

// The detail as a Python user reads it: a suggested constructor in Python's spelling, and
// the other representation named where the library's detail leaves it out.
std::string python_detail(const Diagnostic& diagnostic) {
  std::string detail = diagnostic.detail;
  for (const auto& [cpp, python] : kPythonNames) {
    // Replaces the first occurrence of each C++ spelling; a detail that contains none of them
    // passes through unchanged.
    if (const std::size_t at = detail.find(cpp); at != std::string::npos) {
      detail.replace(at, cpp.size(), python);
    }
  }
  constexpr std::string_view kVertices = ": a V-polyhedron";
  for (const std::string_view code : kInequalityCodes) {
    // The suffix test keeps the hint from being added to a detail that goes on after naming the
    // V-polyhedron. Both the code and the ending have to match.
    if (diagnostic.code == code && detail.ends_with(kVertices)) {
      detail += "; its inequalities would be accepted (rym.box(...) without as_vertices=True "
                "for a box)";
    }
  }
  return detail;
}

py::object diagnostic_object(const Diagnostic& diagnostic) {
  return loaded->diagnostic(diagnostic.code, std::string(to_string(diagnostic.kind)),
                            diagnostic.message, python_detail(diagnostic));
}

// The exception carries the first diagnostic's code, kind, message and detail as its own, and the
// whole list as a tuple, so a caller can handle one refusal or walk through several.
[[noreturn]] void raise_refused_list(py::list diagnostics, const Diagnostic& first) {
  py::object error = loaded->refused(first.code, std::string(to_string(first.kind)),
                                     first.message, py::tuple(diagnostics), python_detail(first));
  // The order matters: error_already_set captures the Python error pending when it is constructed,
  // so the error is set first and then thrown.
  PyErr_SetObject(loaded->refused.ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace

const Helpers& helpers() { return *loaded; }

void load_python_helpers() {
  py::module_ errors = py::module_::import("rym._errors");
  py::module_ numpy = py::module_::import("numpy");
  // The initializers follow the field order of Helpers. As every field is a py::object, swapping
  // two would compile and raise the wrong class.
  loaded = new Helpers{errors.attr("Diagnostic"),       errors.attr("Refused"),
                       errors.attr("NumericalFailure"), errors.attr("Cancelled"),
                       errors.attr("DeadlineExpired"),  numpy.attr("asarray"),
                       numpy.attr("bool_"),             numpy.attr("complexfloating")};
}

void raise_refused(const Diagnostic& diagnostic) {
  py::list list;
  list.append(diagnostic_object(diagnostic));
  raise_refused_list(std::move(list), diagnostic);
}

void raise_refused(const DiagnosticList& diagnostics) {
  py::list list;
  for (const Diagnostic& diagnostic : diagnostics) {
    list.append(diagnostic_object(diagnostic));
  }
  // REQUIRES: at least one diagnostic, because front() of an empty list is undefined.
  raise_refused_list(std::move(list), diagnostics.front());
}

void raise_refused(const ShapeRefusal& refusal, const char* argument, const std::string& detail) {
  // A null code selects the TypeError form, where `message` says what the argument takes and
  // `detail` what was found, so both must read as parts of one sentence.
  if (refusal.code == nullptr) {
    throw py::type_error(std::string(argument) + " must be " + refusal.message + ", not " + detail);
  }
  raise_refused(Diagnostic{DiagnosticKind::Invalid, refusal.code, refusal.message, detail});
}

std::string describe(py::handle value) {
  // The exact checks leave subclasses of int and float, such as numpy.float64, to the type name
  // below; str subclasses are still shown by their repr.
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
      PyFloat_CheckExact(value.ptr()) || PyUnicode_Check(value.ptr())) {
    std::string text = py::repr(value).cast<std::string>();
    // The limit counts UTF-8 bytes of the repr, quotes included: a plain 38-letter str is shown, a
    // 39-letter one becomes "a long str".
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

void raise_failure(const Failure& failure) {
  // Runs Python's pending signal handlers. If one raises, as Ctrl-C does with KeyboardInterrupt,
  // that exception wins over the failure's own.
  if (PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
  // Any reason other than the two interruptions is reported as a numerical failure. The pointer
  // also decides below how many arguments the exception class is called with.
  const py::object* type = &loaded->numerical_failure;
  if (failure.reason == FailureReason::Cancelled) {
    type = &loaded->cancelled;
  } else if (failure.reason == FailureReason::DeadlineExpired) {
    type = &loaded->deadline_expired;
  }
  // Only a numerical failure has a place worth naming; an interruption says it all.
  py::object error = type == &loaded->numerical_failure ? (*type)(failure.message, failure.detail)
                                                         : (*type)(failure.message);
  PyErr_SetObject(type->ptr(), error.ptr());
  throw py::error_already_set();
}

}  // namespace rym::python
