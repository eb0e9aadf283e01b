/*
 * Exercises both validate_dynamics overloads and lookup. good_input gives a set that is valid for
 * kDims, and each row of the fault table changes one thing in it or in the dimensions, so a
 * refusal can be traced to that change. Results are read by alternative number, 0 for the value
 * and 1 for the Diagnostic, after an ASSERT on the index, because std::get on the other
 * alternative throws. expect_refused compares kind, code and message but not the detail, so these
 * tests do not notice a change in the detail text.
 */
#include <rym/model/dynamics.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace rym::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kCoefficientMessage =
    "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage";
constexpr const char* kCountMessage = "Indexed coefficient count must match its stages or samples";

// Row-major values first, first + 1 and so on: filled(2, 2) holds 1, 2, 3, 4, so entry (1, 0) is
// 3. With 0 rows or columns the value list is empty, which still agrees with the declared shape.
numeric::MatrixInput filled(std::size_t rows, std::size_t columns, double first = 1.0) {
  std::vector<double> values(rows * columns);
  for (std::size_t k = 0; k < values.size(); ++k) {
    values[k] = first + static_cast<double>(k);
  }
  return numeric::MatrixInput{rows, columns, values};
}

// A well-formed set for n = 2, m = 1, p = 1.
DynamicsInput good_input() {
  // B and E have the same shape, so only their values (10, 11 and 20, 21) can reveal that the two
  // were swapped.
  return DynamicsInput{filled(2, 2), filled(2, 1, 10.0), filled(2, 1, 20.0), {0.5, -0.5}};
}

const SystemDimensions kDims{2, 1, 1};

void expect_refused(const Diagnostic& d, const std::string& code, const std::string& message) {
  EXPECT_EQ(d.kind, DiagnosticKind::Invalid);
  EXPECT_EQ(d.code, code);
  EXPECT_EQ(d.message, message);
}

TEST(ValidateDynamics, ConvertsAWellFormedSet) {
  auto result = validate_dynamics(good_input(), kDims);
  ASSERT_EQ(result.index(), 0u);
  const DynamicsCoefficients& c = std::get<0>(result);
  EXPECT_EQ(c.A.rows(), 2u);
  EXPECT_EQ(c.A.columns(), 2u);
  EXPECT_EQ(c.A.at(1, 0), 3.0);
  EXPECT_EQ(c.B.at(1, 0), 11.0);
  EXPECT_EQ(c.E.at(0, 0), 20.0);
  ASSERT_EQ(c.offset.size(), 2u);
  EXPECT_EQ(c.offset.at(1), -0.5);
}

TEST(ValidateDynamics, EveryShapeOrConversionFaultGivesTheOneCoefficientMessage) {
  struct Row {
    const char* name;
    SystemDimensions dims;
    DynamicsInput input;
  };
  std::vector<Row> rows;
  // Every row starts from a fresh good_input, so one mutation cannot leak into the next row.
  auto add = [&rows](const char* name, auto mutate, SystemDimensions dims = kDims) {
    DynamicsInput input = good_input();
    mutate(input);
    rows.push_back({name, dims, std::move(input)});
  };
  add("A not square", [](DynamicsInput& in) { in.A = filled(2, 3); });
  add("A of n-1 rows", [](DynamicsInput& in) { in.A = filled(1, 2); });
  add("B transposed", [](DynamicsInput& in) { in.B = filled(1, 2); });
  add("E with two columns", [](DynamicsInput& in) { in.E = filled(2, 2); });
  add("offset of three entries", [](DynamicsInput& in) { in.offset = {1, 2, 3}; });
  add("offset empty", [](DynamicsInput& in) { in.offset.clear(); });
  add("NaN first in A", [](DynamicsInput& in) { in.A.values[0] = kNaN; });
  add("NaN last in E", [](DynamicsInput& in) { in.E.values[1] = kNaN; });
  add("infinite offset",
      [](DynamicsInput& in) { in.offset[1] = std::numeric_limits<double>::infinity(); });
  // B still declares 2 x 1 but now holds three values. The shape check passes, and the refusal has
  // to come from the conversion step.
  add("declared shape right, value count wrong",
      [](DynamicsInput& in) { in.B.values.push_back(1.0); });
  // The input stays well formed here and the dimensions change instead: B is 2 x 1 where 2 x 0 is
  // expected.
  add(
      "m = 0 but B has a column", [](DynamicsInput&) {}, SystemDimensions{2, 0, 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = validate_dynamics(row.input, row.dims);
    ASSERT_EQ(result.index(), 1u);
    expect_refused(std::get<1>(result), "model.dynamics.coefficients", kCoefficientMessage);
  }
}

// A missing control or external input is written as a matrix with n rows and no columns, not left
// out.
TEST(ValidateDynamics, NoControlOrNoExternalMeansNRowsAndNoColumns) {
  for (const SystemDimensions dims :
       {SystemDimensions{2, 0, 1}, SystemDimensions{2, 1, 0}, SystemDimensions{2, 0, 0}}) {
    SCOPED_TRACE(std::to_string(dims.control) + "," + std::to_string(dims.external));
    DynamicsInput input = good_input();
    input.B = filled(2, dims.control, 10.0);
    input.E = filled(2, dims.external, 20.0);
    auto result = validate_dynamics(input, dims);
    ASSERT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result).B.rows(), 2u);
    EXPECT_EQ(std::get<0>(result).B.columns(), dims.control);
    EXPECT_EQ(std::get<0>(result).E.columns(), dims.external);
  }
  // A 0 x 0 B is not n x 0.
  DynamicsInput input = good_input();
  // Both shapes hold no values, yet the row count is compared too: 0 rows against n = 2 is
  // refused.
  input.B = numeric::MatrixInput{0, 0, {}};
  auto result = validate_dynamics(input, SystemDimensions{2, 0, 1});
  ASSERT_EQ(result.index(), 1u);
  expect_refused(std::get<1>(result), "model.dynamics.coefficients", kCoefficientMessage);
}

TEST(ValidateIndexedDynamics, CountAndValidationOrder) {
  DynamicsInput bad = good_input();
  // This is A(1,1). The shape stays right, so the set fails only once its values are converted.
  bad.A.values[3] = kNaN;
  struct Row {
    const char* name;
    Indexed<DynamicsInput> input;
    std::uint64_t stages;
    const char* code;  // nullptr: accepted
    const char* message;
  };
  // The rows pin two rules. A one-for-all set ignores the stage count but is still validated, even
  // for 0 stages. A list is counted before any set is looked at, so {good, bad} for 3 stages
  // reports the count and not the NaN.
  const Row rows[] = {
      {"one-for-all with no stages is still validated", bad, 0, "model.dynamics.coefficients",
       kCoefficientMessage},
      {"one-for-all with no stages", good_input(), 0, nullptr, nullptr},
      {"empty list for no stages", std::vector<DynamicsInput>{}, 0, nullptr, nullptr},
      {"one set for no stages", std::vector<DynamicsInput>{good_input()}, 0, "caller.code",
       kCountMessage},
      {"two sets for three stages, count checked before the bad set",
       std::vector<DynamicsInput>{good_input(), bad}, 3, "caller.code", kCountMessage},
      {"three sets, the second malformed",
       std::vector<DynamicsInput>{good_input(), bad, good_input()}, 3,
       "model.dynamics.coefficients", kCoefficientMessage},
      {"three good sets", std::vector<DynamicsInput>{good_input(), good_input(), good_input()}, 3,
       nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // "caller.code" must come back only for a wrong count; a bad set keeps the
    // model.dynamics.coefficients code.
    auto result = validate_dynamics(row.input, row.stages, kDims, "caller.code");
    if (row.code == nullptr) {
      ASSERT_EQ(result.index(), 0u);
      // The output must hold the same alternative as the input, since lookup chooses between
      // shared and per-stage reading by it.
      EXPECT_EQ(std::get<0>(result).index(), row.input.index());
    } else {
      ASSERT_EQ(result.index(), 1u);
      expect_refused(std::get<1>(result), row.code, row.message);
    }
  }
}

TEST(ValidateIndexedDynamics, LookupReadsTheSharedSetOrTheStagesOwn) {
  std::vector<DynamicsInput> per_stage{good_input(), good_input(), good_input()};
  // Only stage 2 differs, so reading 7.0 there and 0.5 at stage 1 shows that lookup uses the
  // index.
  per_stage[2].offset = {7.0, 8.0};
  auto listed = validate_dynamics(Indexed<DynamicsInput>{per_stage}, 3, kDims, "c");
  auto shared = validate_dynamics(Indexed<DynamicsInput>{good_input()}, 3, kDims, "c");
  ASSERT_EQ(listed.index(), 0u);
  ASSERT_EQ(shared.index(), 0u);
  EXPECT_EQ(lookup(std::get<0>(listed), 2).offset.at(0), 7.0);
  EXPECT_EQ(lookup(std::get<0>(listed), 1).offset.at(0), 0.5);
  const auto& one = std::get<0>(shared);
  // One record serves every stage.
  EXPECT_EQ(lookup(one, 0).A.shared_storage(), lookup(one, 2).A.shared_storage());
}

}  // namespace
}  // namespace rym::model
