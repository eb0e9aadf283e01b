#pragma once

// Validation of an Indexed coefficient input (one value for every stage or sample, or one
// per stage or sample), shared by the dynamics and the observation coefficients.
// Internal; never installed.

#include <rym/model/dynamics.hpp>
#include <rym/numeric/diagnostics.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rym::model {

namespace detail {

inline constexpr const char* kIndexedCountMessage =
    "Indexed coefficient count must match its stages or samples";

// How a refusal of validate_indexed names the place: the list ("dynamics"), one element
// ("stage", giving "dynamics stage 2: ...") and the owner of the count ("the horizon
// needs", giving "dynamics: 3 sets, the horizon needs 2").
struct IndexedLabels {
  std::string_view list;
  std::string_view element;
  std::string_view needs;
};

// Shared by the dynamics and the observation coefficients: validates an Indexed input
// with `validate_one` (a callable from const Input& to Result<Value>), keeping the
// alternative. The count of a per-index list is checked first.
template <class Value, class Input, class Validate>
[[nodiscard]] Result<Indexed<Value>> validate_indexed(const Indexed<Input>& input,
                                                      std::uint64_t count,
                                                      std::string_view count_code,
                                                      const IndexedLabels& labels,
                                                      Validate&& validate_one) {
  if (const Input* single = std::get_if<Input>(&input)) {
    Result<Value> validated = validate_one(*single);
    if (Diagnostic* refused = std::get_if<Diagnostic>(&validated)) {
      refused->detail = rym::detail::prefixed(labels.list, refused->detail);
      return std::move(*refused);
    }
    return Indexed<Value>{std::in_place_type<Value>, std::get<Value>(std::move(validated))};
  }
  const std::vector<Input>& list = *std::get_if<std::vector<Input>>(&input);
  if (list.size() != count) {
    return refuse(DiagnosticKind::Invalid, count_code, kIndexedCountMessage,
                  std::string(labels.list) + ": " + rym::detail::counted(list.size(), "set", "sets") + ", " +
                      std::string(labels.needs) + " " + std::to_string(count));
  }
  std::vector<Value> values;
  values.reserve(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    Result<Value> validated = validate_one(list[k]);
    if (Diagnostic* refused = std::get_if<Diagnostic>(&validated)) {
      refused->detail = rym::detail::prefixed(
          std::string(labels.list) + " " + std::string(labels.element) + " " + std::to_string(k),
          refused->detail);
      return std::move(*refused);
    }
    values.push_back(std::get<Value>(std::move(validated)));
  }
  return Indexed<Value>{std::in_place_type<std::vector<Value>>, std::move(values)};
}

}  // namespace detail

}  // namespace rym::model
