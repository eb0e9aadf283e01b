// rym.System (with observation channels) and the three objective types.

#include "bindings.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rym::python {

namespace {

constexpr ShapeRefusal kDynamicsShape{
    "model.dynamics.coefficients",
    "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage"};
constexpr ShapeRefusal kDynamicsCount{"model.dynamics.coefficients",
                                      "Indexed coefficient count must match its stages or samples"};
constexpr ShapeRefusal kObservationShape{
    "model.observation.coefficients",
    "Expected finite C(r,n), Du(r,m), Dw(r,p), F(r,q), offset(r) with valid storage"};
constexpr ShapeRefusal kObservationCount{
    "model.observation.coefficients", "Indexed coefficient count must match its stages or samples"};
constexpr ShapeRefusal kState{"model.step.state", "Expected a finite state vector of dimension n"};
constexpr ShapeRefusal kControl{"model.step.control",
                                "Expected a finite control vector of dimension m"};
constexpr ShapeRefusal kExternal{"model.step.external",
                                 "Expected a finite external vector of dimension p"};
constexpr ShapeRefusal kQuadraticShape{"objective.shape",
                                       "Quadratic matrix must be square and match the linear term."};
constexpr ShapeRefusal kResidualShape{"objective.shape", "Residual target must match map rows."};
constexpr ShapeRefusal kPoint{"objective.point", "Point dimension does not match objective."};

// One coefficient for every stage (or sample), or one per stage: an array of `single`
// dimensions, or of one more with the stage first.
struct Staged {
  py::array_t<double> array;
  bool per_stage = false;

  [[nodiscard]] std::size_t count() const { return static_cast<std::size_t>(array.shape(0)); }
  [[nodiscard]] py::array_t<double> at(std::size_t stage) const {
    if (!per_stage) {
      return array;
    }
    return py::reinterpret_borrow<py::array_t<double>>(array[py::int_(stage)]);
  }
};

// `column` allows a one-dimensional array for a matrix of one column (B or E).
Staged staged(py::handle value, int single, bool column, const ShapeRefusal& shape) {
  py::array_t<double> array = as_array(value, shape);
  if (column && array.ndim() == 1) {
    array = py::reinterpret_borrow<py::array_t<double>>(
        array.reshape({array.shape(0), py::ssize_t{1}}));
  }
  if (array.ndim() == single) {
    return Staged{std::move(array), false};
  }
  if (array.ndim() == single + 1) {
    return Staged{std::move(array), true};
  }
  raise_refused(shape);
}

// The number of stages (or samples) the per-stage parts agree on, if any is per-stage.
std::optional<std::size_t> common_count(std::initializer_list<const Staged*> parts,
                                        const ShapeRefusal& count_refusal) {
  std::optional<std::size_t> count;
  for (const Staged* part : parts) {
    if (part->per_stage) {
      if (count && *count != part->count()) {
        raise_refused(count_refusal);
      }
      count = part->count();
    }
  }
  return count;
}

std::size_t rows_of(const Staged& part) {
  return static_cast<std::size_t>(part.array.shape(part.per_stage ? 1 : 0));
}
std::size_t columns_of(const Staged& part) {
  return static_cast<std::size_t>(part.array.shape(part.per_stage ? 2 : 1));
}

Staged zeros(std::size_t rows, std::optional<std::size_t> columns) {
  if (columns) {
    return Staged{py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(*columns)}), false};
  }
  return Staged{py::array_t<double>(static_cast<py::ssize_t>(rows)), false};
}

Staged zero_filled(std::size_t rows, std::optional<std::size_t> columns) {
  Staged part = zeros(rows, columns);
  std::fill_n(part.array.mutable_data(), part.array.size(), 0.0);
  return part;
}

model::ObservationChannelInput to_channel(py::handle channel, const model::SystemDimensions& dims) {
  const Staged C = staged(channel.attr("C"), 2, false, kObservationShape);
  const std::size_t r = rows_of(C);
  auto optional_part = [&](const char* name, std::size_t columns) {
    py::object value = channel.attr(name);
    return value.is_none() ? zero_filled(r, columns) : staged(value, 2, false, kObservationShape);
  };
  const Staged Du = optional_part("Du", dims.control);
  const Staged Dw = optional_part("Dw", dims.external);
  const Staged F = optional_part("F", 0);
  py::object offset_value = channel.attr("offset");
  const Staged offset = offset_value.is_none() ? zero_filled(r, std::nullopt)
                                               : staged(offset_value, 1, false, kObservationShape);
  const std::optional<std::size_t> count =
      common_count({&C, &Du, &Dw, &F, &offset}, kObservationCount);
  auto one = [&](std::size_t sample) {
    return model::ObservationInput{to_matrix_input(C.at(sample), kObservationShape),
                                   to_matrix_input(Du.at(sample), kObservationShape),
                                   to_matrix_input(Dw.at(sample), kObservationShape),
                                   to_matrix_input(F.at(sample), kObservationShape),
                                   to_std_vector(offset.at(sample), kObservationShape)};
  };
  model::ObservationChannelInput input;
  if (count) {
    std::vector<model::ObservationInput> list;
    for (std::size_t sample = 0; sample < *count; ++sample) {
      list.push_back(one(sample));
    }
    input.coefficients = std::move(list);
  } else {
    input.coefficients = one(0);
  }
  auto point = [](py::handle pair) {
    const auto values = pair.cast<std::pair<std::uint64_t, std::int32_t>>();
    return model::EventPoint{values.first, values.second};
  };
  for (py::handle event : channel.attr("events")) {
    py::object input_stage = event.attr("input_stage");
    input.events.push_back(model::ObservationEvent{
        event.attr("state_stage").cast<std::uint64_t>(), point(event.attr("measurement")),
        point(event.attr("availability")),
        input_stage.is_none() ? std::nullopt
                              : std::optional<std::uint64_t>(input_stage.cast<std::uint64_t>())});
  }
  return input;
}

SystemObject make_system(py::handle A, py::handle B, py::handle E, py::handle offset_value,
                         py::handle stages, py::handle times_value, py::handle channels) {
  const Staged a = staged(A, 2, false, kDynamicsShape);
  const Staged b = staged(B, 2, true, kDynamicsShape);
  const Staged e = staged(E, 2, true, kDynamicsShape);
  const model::SystemDimensions dims{rows_of(a), columns_of(b), columns_of(e)};
  const Staged offset = offset_value.is_none() ? zero_filled(dims.state, std::nullopt)
                                               : staged(offset_value, 1, false, kDynamicsShape);
  const std::optional<std::size_t> count = common_count({&a, &b, &e, &offset}, kDynamicsCount);

  std::vector<double> times;
  if (!stages.is_none() && !times_value.is_none()) {
    throw py::type_error("give either stages= or times=, not both");
  }
  if (!times_value.is_none()) {
    times = to_std_vector(times_value, ShapeRefusal{"model.times",
                                                    "State times must be finite and strictly increasing"});
  } else {
    std::size_t stage_count = 0;
    if (!stages.is_none()) {
      stage_count = stages.cast<std::size_t>();
    } else if (count) {
      stage_count = *count;
    } else {
      throw py::type_error("System needs stages= or times= when every coefficient is given once");
    }
    for (std::size_t k = 0; k <= stage_count; ++k) {
      times.push_back(static_cast<double>(k));
    }
  }

  auto one = [&](std::size_t stage) {
    return model::DynamicsInput{to_matrix_input(a.at(stage), kDynamicsShape),
                                to_matrix_input(b.at(stage), kDynamicsShape),
                                to_matrix_input(e.at(stage), kDynamicsShape),
                                to_std_vector(offset.at(stage), kDynamicsShape)};
  };
  model::SystemDefinition definition;
  definition.dimensions = dims;
  if (count) {
    std::vector<model::DynamicsInput> list;
    for (std::size_t stage = 0; stage < *count; ++stage) {
      list.push_back(one(stage));
    }
    definition.dynamics = std::move(list);
  } else {
    definition.dynamics = one(0);
  }
  py::tuple kept;
  if (!channels.is_none()) {
    kept = py::tuple(py::reinterpret_borrow<py::object>(channels));
    for (py::handle channel : kept) {
      definition.channels.push_back(to_channel(channel, dims));
    }
  }
  return SystemObject{take(model::make_system(definition, times)), std::move(kept)};
}

std::vector<double> point_of(py::handle value, const ShapeRefusal& shape) {
  return to_std_vector(value, shape);
}

optimization::ObjectivePolicy policy(double absolute_tolerance, double relative_tolerance) {
  return optimization::ObjectivePolicy{optimization::Assurance::Numerical, absolute_tolerance,
                                       relative_tolerance};
}

template <class Form>
const Form& form_of(const ObjectiveObject& object) {
  return std::get<Form>(object.objective.storage().form);
}

std::string format_number(double value) {
  return py::repr(py::float_(value)).cast<std::string>();
}

}  // namespace

void bind_model(py::module_& module) {
  py::class_<SystemObject>(module, "System", R"doc(System(A, B, E, offset=None, *, stages=None, times=None, channels=None)

x[k+1] = A_k x[k] + B_k u[k] + E_k w[k] + offset_k on the state times t_0 < ... < t_T.

A: (n, n), B: (n, m), E: (n, p), offset: (n,) (zeros when omitted); each either one array
for every stage or a stack with one per stage ((T, n, n), ...). A one-dimensional B or E
is one column. The time grid is ``times`` (T + 1 increasing values), or 0, 1, ..., T with
``stages=T``; without either, per-stage coefficients set T. ``channels`` is a list of
rym.Channel, validated against the model and kept.
)doc")
      .def(py::init(&make_system), py::arg("A"), py::arg("B"), py::arg("E"),
           py::arg("offset") = py::none(), py::kw_only(), py::arg("stages") = py::none(),
           py::arg("times") = py::none(), py::arg("channels") = py::none())
      .def_property_readonly("state_dimension",
                             [](const SystemObject& self) { return self.system.dimensions().state; },
                             "n, the length of x.")
      .def_property_readonly("control_dimension",
                             [](const SystemObject& self) { return self.system.dimensions().control; },
                             "m, the length of u.")
      .def_property_readonly("external_dimension",
                             [](const SystemObject& self) { return self.system.dimensions().external; },
                             "p, the length of w.")
      .def_property_readonly("stages", [](const SystemObject& self) { return self.system.stage_count(); },
                             "T, the number of transition stages.")
      .def_property_readonly("times",
                             [](const SystemObject& self) {
                               py::array times = copy_of(self.system.storage().times);
                               return times;
                             },
                             "State times t_0 .. t_T, (T + 1,).")
      .def_property_readonly("channels", [](const SystemObject& self) { return self.channels; },
                             "The observation channels given at construction.")
      .def(
          "step",
          [](const SystemObject& self, std::uint64_t stage, py::handle x, py::handle u,
             py::handle w) {
            const std::vector<double> state = point_of(x, kState);
            const std::vector<double> control = point_of(u, kControl);
            const std::vector<double> external = point_of(w, kExternal);
            std::vector<double> next = take(self.system.step(stage, state, control, external));
            return copy_of(next);
          },
          py::arg("k"), py::arg("x"), py::arg("u"), py::arg("w"),
          "step(k, x, u, w) -> numpy.ndarray\n\nOne transition of stage k: x (n,), u (m,), w (p,) to the next state (n,).")
      .def("__repr__", [](const SystemObject& self) {
        const model::SystemDimensions dims = self.system.dimensions();
        return "System(n=" + std::to_string(dims.state) + ", m=" + std::to_string(dims.control) +
               ", p=" + std::to_string(dims.external) +
               ", stages=" + std::to_string(self.system.stage_count()) +
               ", channels=" + std::to_string(self.system.storage().channels.size()) + ")";
      });
}

void bind_objectives(py::module_& module) {
  py::class_<ObjectiveObject>(module, "Objective", R"doc(
A validated real function of a point of length ``dimension``; call it to evaluate.
)doc")
      .def_property_readonly("dimension", [](const ObjectiveObject& self) { return self.objective.dimension(); },
                             "Length of the points it takes.")
      .def(
          "__call__",
          [](const ObjectiveObject& self, py::handle x) {
            const std::vector<double> point = point_of(x, kPoint);
            return take(optimization::evaluate(self.objective, point));
          },
          py::arg("x"), "__call__(x) -> float\n\nThe value at x, (dimension,), in the library's fixed order of operations.");

  py::class_<LinearObjectiveObject, ObjectiveObject>(module, "LinearObjective",
                                                     "LinearObjective(c, offset=0.0)\n\noffset + c . x, c: (n,).")
      .def(py::init([](py::handle c, double offset) {
             optimization::LinearObjective description{
                 to_std_vector(c, ShapeRefusal{nullptr, "c must be a one-dimensional array, (n,)"}),
                 offset};
             return LinearObjectiveObject{{take(optimization::make_objective(description, policy(0.0, 0.0)))}};
           }),
           py::arg("c"), py::arg("offset") = 0.0)
      .def_property_readonly("c", [](const LinearObjectiveObject& self) {
        return view(form_of<optimization::detail::LinearForm>(self).coefficients);
      }, "Coefficients, (n,), read-only.")
      .def_property_readonly("offset", [](const LinearObjectiveObject& self) {
        return form_of<optimization::detail::LinearForm>(self).offset;
      })
      .def("__repr__", [](const LinearObjectiveObject& self) {
        const auto& form = form_of<optimization::detail::LinearForm>(self);
        return "LinearObjective(c=" + format_values(form.coefficients.values()) +
               ", offset=" + format_number(form.offset) + ")";
      });

  py::class_<QuadraticObjectiveObject, ObjectiveObject>(module, "QuadraticObjective", R"doc(QuadraticObjective(Q, c=None, offset=0.0, *, atol=1e-8, rtol=1e-8)

offset + c . x + x' Q x / 2, Q: (n, n) symmetric positive semidefinite within the
tolerances atol + rtol * scale (never repaired), c: (n,) (zeros when omitted).
)doc")
      .def(py::init([](py::handle Q, py::handle c, double offset, double atol, double rtol) {
             py::array_t<double> q = as_array(Q, kQuadraticShape);
             numeric::MatrixInput quadratic = to_matrix_input(q, kQuadraticShape);
             std::vector<double> linear = c.is_none() ? std::vector<double>(quadratic.rows, 0.0)
                                                      : to_std_vector(c, kQuadraticShape);
             optimization::QuadraticObjective description{std::move(quadratic), std::move(linear), offset};
             return QuadraticObjectiveObject{{take(optimization::make_objective(description, policy(atol, rtol)))}};
           }),
           py::arg("Q"), py::arg("c") = py::none(), py::arg("offset") = 0.0, py::kw_only(),
           py::arg("atol") = 1e-8, py::arg("rtol") = 1e-8)
      .def_property_readonly("Q", [](const QuadraticObjectiveObject& self) {
        return view(form_of<optimization::detail::QuadraticForm>(self).quadratic);
      }, "The matrix as given, (n, n), read-only.")
      .def_property_readonly("c", [](const QuadraticObjectiveObject& self) {
        return view(form_of<optimization::detail::QuadraticForm>(self).linear);
      }, "Linear term, (n,), read-only.")
      .def_property_readonly("offset", [](const QuadraticObjectiveObject& self) {
        return form_of<optimization::detail::QuadraticForm>(self).offset;
      })
      .def_property_readonly("min_eigenvalue", [](const QuadraticObjectiveObject& self) {
        return self.objective.storage().evidence->psd.min_eigenvalue;
      }, "Smallest eigenvalue of the symmetric part found by the admission test.")
      .def("__repr__", [](const QuadraticObjectiveObject& self) {
        const auto& form = form_of<optimization::detail::QuadraticForm>(self);
        return "QuadraticObjective(n=" + std::to_string(form.linear.size()) +
               ", c=" + format_values(form.linear.values()) + ", offset=" + format_number(form.offset) + ")";
      });

  py::class_<ResidualObjectiveObject, ObjectiveObject>(module, "ResidualObjective",
                                                       "ResidualObjective(M, target)\n\n||M x - target||, M: (r, n), target: (r,).")
      .def(py::init([](py::handle M, py::handle target) {
             py::array_t<double> map = as_array(M, kResidualShape);
             optimization::ResidualObjective description{to_matrix_input(map, kResidualShape),
                                                         to_std_vector(target, kResidualShape)};
             return ResidualObjectiveObject{{take(optimization::make_objective(description, policy(0.0, 0.0)))}};
           }),
           py::arg("M"), py::arg("target"))
      .def_property_readonly("M", [](const ResidualObjectiveObject& self) {
        return view(form_of<optimization::detail::ResidualForm>(self).map);
      }, "The map, (r, n), read-only.")
      .def_property_readonly("target", [](const ResidualObjectiveObject& self) {
        return view(form_of<optimization::detail::ResidualForm>(self).target);
      }, "The target, (r,), read-only.")
      .def("__repr__", [](const ResidualObjectiveObject& self) {
        const auto& form = form_of<optimization::detail::ResidualForm>(self);
        return "ResidualObjective(rows=" + std::to_string(form.map.rows()) +
               ", n=" + std::to_string(form.map.columns()) +
               ", target=" + format_values(form.target.values()) + ")";
      });
}

}  // namespace rym::python
