#include <rym/model/observation.hpp>

#include <cstddef>
#include <utility>

namespace rym::model {
namespace {

constexpr const char* kCoefficientsCode = "model.observation.coefficients";

Diagnostic invalid(const char* code, const char* message) {
  return refuse(DiagnosticKind::Invalid, code, message);
}

Diagnostic coefficient_refusal() {
  return invalid(kCoefficientsCode,
                "Expected finite C(r,n), Du(r,m), Dw(r,p), F(r,q), offset(r) with valid storage");
}

bool on_grid(const EventPoint& point, std::uint64_t stages) {
  if (point.phase == 0) {
    return point.index <= stages;
  }
  return point.phase == 1 && point.index < stages;
}

// Lexicographic on (index, phase); only meaningful for points that passed on_grid.
bool precedes(const EventPoint& a, const EventPoint& b) {
  return a.index < b.index || (a.index == b.index && a.phase < b.phase);
}

double time_of(const EventPoint& point, std::span<const double> times) {
  return times[static_cast<std::size_t>(point.index) + (point.phase == 1 ? 1u : 0u)];
}

bool all_zero(const numeric::Matrix& matrix) {
  for (std::size_t i = 0; i < matrix.rows(); ++i) {
    for (std::size_t j = 0; j < matrix.columns(); ++j) {
      // -0.0 compares equal to 0.0 and therefore counts as zero.
      if (matrix.at(i, j) != 0.0) {
        return false;
      }
    }
  }
  return true;
}

bool zero_feedthrough(const ObservationCoefficients& coefficients) {
  return all_zero(coefficients.Du) && all_zero(coefficients.Dw);
}

}  // namespace

Result<ObservationCoefficients> validate_observation(const ObservationInput& input,
                                                     const SystemDimensions& dimensions) {
  const std::size_t r = input.C.rows;
  if (input.C.columns != dimensions.state || input.Du.rows != r ||
      input.Du.columns != dimensions.control || input.Dw.rows != r ||
      input.Dw.columns != dimensions.external || input.F.rows != r || input.offset.size() != r) {
    return coefficient_refusal();
  }
  auto C = numeric::make_matrix(input.C);
  if (std::holds_alternative<Diagnostic>(C)) {
    return coefficient_refusal();
  }
  auto Du = numeric::make_matrix(input.Du);
  if (std::holds_alternative<Diagnostic>(Du)) {
    return coefficient_refusal();
  }
  auto Dw = numeric::make_matrix(input.Dw);
  if (std::holds_alternative<Diagnostic>(Dw)) {
    return coefficient_refusal();
  }
  auto F = numeric::make_matrix(input.F);
  if (std::holds_alternative<Diagnostic>(F)) {
    return coefficient_refusal();
  }
  auto offset = numeric::make_vector(input.offset);
  if (std::holds_alternative<Diagnostic>(offset)) {
    return coefficient_refusal();
  }
  return ObservationCoefficients{
      std::get<numeric::Matrix>(std::move(C)), std::get<numeric::Matrix>(std::move(Du)),
      std::get<numeric::Matrix>(std::move(Dw)), std::get<numeric::Matrix>(std::move(F)),
      std::get<numeric::Vector>(std::move(offset))};
}

Result<ObservationChannel> validate_channel(const ObservationChannelInput& input,
                                            const SystemDimensions& dimensions,
                                            std::span<const double> times) {
  // Every later step counts stages as times.size() - 1.
  if (times.empty()) {
    return invalid("model.times", "Expected at least one finite state time");
  }
  auto validated = detail::validate_indexed<ObservationCoefficients>(
      input.coefficients, input.events.size(), kCoefficientsCode,
      [&dimensions](const ObservationInput& one) { return validate_observation(one, dimensions); });
  if (Diagnostic* refused = std::get_if<Diagnostic>(&validated)) {
    return std::move(*refused);
  }
  Indexed<ObservationCoefficients>& coefficients =
      std::get<Indexed<ObservationCoefficients>>(validated);

  if (const auto* per_sample = std::get_if<std::vector<ObservationCoefficients>>(&coefficients); per_sample && !per_sample->empty()) {
    const std::size_t rows = per_sample->front().C.rows();
    const std::size_t errors = per_sample->front().F.columns();
    for (const ObservationCoefficients& sample : *per_sample) {
      if (sample.C.rows() != rows || sample.F.columns() != errors) {
        return invalid(kCoefficientsCode,
                      "Channel output and error dimensions must be constant across samples");
      }
    }
  }

  const std::uint64_t stages = times.size() - 1;
  // A one-for-all set is tested for zero feedthrough once, at the first event without an
  // input stage; the answer serves every later such event.
  std::optional<bool> shared_feedthrough_is_zero;
  std::vector<ScheduledObservation> events;
  events.reserve(input.events.size());
  for (std::size_t l = 0; l < input.events.size(); ++l) {
    const ObservationEvent& event = input.events[l];
    if (event.state_stage > stages || !on_grid(event.measurement, stages) ||
        !on_grid(event.availability, stages) ||
        (event.input_stage && *event.input_stage >= stages)) {
      return invalid("model.observation.schedule",
                    "State/input stages or event phases are outside this grid");
    }

    const EventPoint release =
        event.state_stage == 0 ? EventPoint{0, 0} : EventPoint{event.state_stage - 1, 1};
    if (precedes(event.measurement, release) || precedes(event.availability, event.measurement) ||
        (event.input_stage && precedes(event.measurement, EventPoint{*event.input_stage, 1}))) {
      return invalid("model.observation.causality",
                    "Measurement must follow source release and availability must follow "
                    "measurement");
    }

    if (!event.input_stage) {
      bool zero = false;
      if (const auto* shared = std::get_if<ObservationCoefficients>(&coefficients)) {
        if (!shared_feedthrough_is_zero) {
          shared_feedthrough_is_zero = zero_feedthrough(*shared);
        }
        zero = *shared_feedthrough_is_zero;
      } else {
        zero = zero_feedthrough((*std::get_if<std::vector<ObservationCoefficients>>(&coefficients))[l]);
      }
      if (!zero) {
        return invalid(kCoefficientsCode, "Feedthrough without a declared input stage must be zero");
      }
    }

    events.push_back(ScheduledObservation{
        event.state_stage, event.measurement, event.availability, event.input_stage,
        times[static_cast<std::size_t>(event.state_stage)], time_of(event.measurement, times),
        time_of(event.availability, times)});
  }
  return ObservationChannel{std::move(coefficients), std::move(events)};
}

}  // namespace rym::model
