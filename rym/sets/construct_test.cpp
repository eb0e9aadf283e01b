#include <rym/sets/construct.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rym::sets {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Refusal {
  DiagnosticKind kind;
  const char* code;
  const char* message;
};

const Refusal kId{DiagnosticKind::Invalid, "sets.id", "Set identity must be nonempty."};
const Refusal kLabelCount{DiagnosticKind::Invalid, "sets.labels",
                          "Supply no labels or one label per ambient coordinate."};
const Refusal kBoxShape{DiagnosticKind::Invalid, "sets.box.shape",
                        "Box bounds require one lower and one upper value per ambient coordinate."};
const Refusal kBoxBounds{DiagnosticKind::Invalid, "sets.box.bounds",
                         "Box lower bounds must not exceed upper bounds."};
const Refusal kBoxDimension{DiagnosticKind::Unsupported, "sets.box.dimension",
                            "Box vertex enumeration exceeds the supported dimension."};
const Refusal kValues{DiagnosticKind::Invalid, "numeric.values",
                      "Vector values must be finite doubles."};
const Refusal kHShape{DiagnosticKind::Invalid, "sets.h.shape",
                      "H matrices require ambient columns and one scalar per constraint row."};
const Refusal kPointShape{DiagnosticKind::Invalid, "sets.singleton.shape",
                          "Singleton point length must equal ambient dimension."};
const Refusal kAffineBound{DiagnosticKind::Invalid, "sets.affine_dimension",
                           "Affine dimension cannot exceed ambient dimension."};

void expect_refused(const Result<Set>& result, const Refusal& expected) {
  const auto* got = std::get_if<Diagnostic>(&result);
  ASSERT_NE(got, nullptr) << "accepted";
  EXPECT_EQ(got->kind, expected.kind);
  EXPECT_EQ(got->code, expected.code);
  EXPECT_EQ(got->message, expected.message);
}

Set accepted(Result<Set> result) {
  if (const auto* refused = std::get_if<Diagnostic>(&result)) {
    ADD_FAILURE() << refused->code << ": " << refused->message;
    std::abort();
  }
  return std::get<Set>(std::move(result));
}

// Row-major copy of a stored matrix, read through at() whatever its layout.
std::vector<double> entries(const numeric::Matrix& matrix) {
  std::vector<double> out;
  for (std::size_t r = 0; r < matrix.rows(); ++r) {
    for (std::size_t c = 0; c < matrix.columns(); ++c) {
      out.push_back(matrix.at(r, c));
    }
  }
  return out;
}

TEST(Box, RowsAlternateUpperThenLowerPerCoordinate) {
  const Set box = accepted(make_box({"box", 2, {"x", "v"}}, {-1.0, 0.0}, {2.0, 3.0}));
  const auto& h = std::get<HPolyhedron>(box.storage().representation);
  EXPECT_EQ(h.A.rows(), 4u);
  EXPECT_EQ(entries(h.A), (std::vector<double>{1, 0, -1, 0, 0, 1, 0, -1}));
  const std::vector<double> b(h.b.values().begin(), h.b.values().end());
  EXPECT_EQ(b, (std::vector<double>{2.0, 1.0, 3.0, -0.0}));
  EXPECT_TRUE(std::signbit(b[3]));  // -lower of +0.0
  EXPECT_EQ(h.Aeq.rows(), 0u);
  EXPECT_EQ(h.Aeq.columns(), 2u);
  EXPECT_EQ(h.beq.size(), 0u);
  const auto description = box.description();
  EXPECT_EQ(description->definition, "rym.polyhedron.h");
  EXPECT_EQ(description->labels, (std::vector<std::string>{"x", "v"}));
  EXPECT_FALSE(description->affine_dimension.has_value());
}

TEST(Box, VerticesCountInBinaryWithTheFirstCoordinateFastest) {
  const std::vector<double> lower = {-1.0, -2.0, -3.0};
  const std::vector<double> upper = {1.0, 2.0, 3.0};
  const Set box = accepted(make_box_vertices({"corners", 3, {}}, lower, upper));
  const auto& v = std::get<VPolyhedron>(box.storage().representation);
  EXPECT_EQ(v.V.rows(), 8u);
  EXPECT_EQ(v.R.rows(), 0u);
  EXPECT_EQ(v.R.columns(), 3u);
  EXPECT_EQ(entries(v.V), (std::vector<double>{-1, -2, -3, 1, -2, -3, -1, 2, -3, 1, 2, -3,
                                               -1, -2, 3,  1, -2, 3,  -1, 2, 3,  1, 2, 3}));
  EXPECT_EQ(box.description()->boundedness, kBounded);
}

TEST(Box, FlatAndZeroDimensionalBoxesAreAccepted) {
  // A flat coordinate repeats vertices; R^0 has the one empty vertex.
  const Set flat = accepted(make_box_vertices({"flat", 1, {}}, {0.5}, {0.5}));
  EXPECT_EQ(entries(std::get<VPolyhedron>(flat.storage().representation).V),
            (std::vector<double>{0.5, 0.5}));
  const Set point = accepted(make_box_vertices({"origin", 0, {}}, {}, {}));
  const auto& v = std::get<VPolyhedron>(point.storage().representation);
  EXPECT_EQ(v.V.rows(), 1u);
  EXPECT_EQ(v.V.columns(), 0u);
  const Set none = accepted(make_box({"origin", 0, {}}, {}, {}));
  EXPECT_EQ(std::get<HPolyhedron>(none.storage().representation).A.rows(), 0u);
}

TEST(Box, LargestEnumeratedDimensionIsAccepted) {
  const std::vector<double> lower(kBoxVertexDimensionLimit, 0.0);
  const std::vector<double> upper(kBoxVertexDimensionLimit, 1.0);
  const Set box = accepted(make_box_vertices({"big", kBoxVertexDimensionLimit, {}}, lower, upper));
  const auto& V = std::get<VPolyhedron>(box.storage().representation).V;
  ASSERT_EQ(V.rows(), std::size_t{1} << kBoxVertexDimensionLimit);
  EXPECT_EQ(V.at(V.rows() - 1, kBoxVertexDimensionLimit - 1), 1.0);
}

struct BoxCase {
  const char* name;
  SetHeader header;
  std::vector<double> lower;
  std::vector<double> upper;
  std::optional<Refusal> inequalities;  // make_box; nothing when it accepts
  Refusal vertices;                     // make_box_vertices
};

TEST(Box, RefusalsComeInTheDocumentedOrder) {
  const std::vector<double> big(kBoxVertexDimensionLimit + 1, 0.0);
  const std::vector<BoxCase> cases = {
      {"header before lengths", {"", 2, {}}, {0.0}, {1.0}, kId, kId},
      {"labels before lengths", {"b", 2, {"x"}}, {0.0}, {1.0}, kLabelCount, kLabelCount},
      {"short lower", {"b", 2, {}}, {0.0}, {1.0, 1.0}, kBoxShape, kBoxShape},
      {"long upper", {"b", 1, {}}, {0.0}, {1.0, 1.0}, kBoxShape, kBoxShape},
      {"NaN at the first lower", {"b", 2, {}}, {kNaN, 0.0}, {1.0, 1.0}, kValues, kValues},
      {"infinity at the last upper", {"b", 2, {}}, {0.0, 0.0}, {1.0, kInf}, kValues, kValues},
      {"lower infinity read before the order", {"b", 1, {}}, {-kInf}, {-2.0}, kValues, kValues},
      {"swapped bounds", {"b", 2, {}}, {0.0, 1.0}, {1.0, 0.0}, kBoxBounds, kBoxBounds},
      {"dimension before the lists (vertices only)",
       {"b", kBoxVertexDimensionLimit + 1, {}}, {0.0}, {1.0}, kBoxShape, kBoxDimension},
      {"dimension beyond the limit (vertices only)",
       {"b", kBoxVertexDimensionLimit + 1, {}}, big, big, std::nullopt, kBoxDimension},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inequalities) {
      expect_refused(make_box(c.header, c.lower, c.upper), *c.inequalities);
    } else {
      EXPECT_TRUE(std::holds_alternative<Set>(make_box(c.header, c.lower, c.upper)));
    }
    expect_refused(make_box_vertices(c.header, c.lower, c.upper), c.vertices);
  }
}

TEST(HPolyhedronWithoutEqualities, StoresNoEqualityRowsAndKeepsTheGeneralChecks) {
  const auto A = std::get<numeric::Matrix>(numeric::make_matrix({2, 2, {1, 0, 0, 1}}));
  const auto b = std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{1, 2}));
  const Set set = accepted(make_h_polyhedron({"h", 2, {}}, A, b));
  const auto& h = std::get<HPolyhedron>(set.storage().representation);
  EXPECT_EQ(h.A.shared_storage(), A.shared_storage());  // shared, not copied
  EXPECT_EQ(h.Aeq.rows(), 0u);
  EXPECT_EQ(h.Aeq.columns(), 2u);
  EXPECT_EQ(h.beq.size(), 0u);

  expect_refused(make_h_polyhedron({"", 2, {}}, A, b), kId);
  expect_refused(make_h_polyhedron({"h", 3, {}}, A, b), kHShape);
  const auto short_b = std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{1}));
  expect_refused(make_h_polyhedron({"h", 2, {}}, A, short_b), kHShape);
  expect_refused(make_h_polyhedron({"h", 2, {}}, A, b, AffineDimension{3, 1, {}}), kAffineBound);
  const Set stated = accepted(make_h_polyhedron({"h", 2, {}}, A, b, AffineDimension{2, 1, {}}));
  EXPECT_EQ(stated.description()->affine_dimension->origin, kCallerSupplied);
}

TEST(SingletonFromValues, CopiesThePointAndChecksHeaderValuesLengthInOrder) {
  const std::vector<double> values = {1.5, -0.0};
  const Set set = accepted(make_singleton({"p", 2, {}}, values));
  const auto point = std::get<Singleton>(set.storage().representation).point.values();
  EXPECT_NE(point.data(), values.data());
  EXPECT_EQ(point[0], 1.5);
  EXPECT_TRUE(std::signbit(point[1]));
  EXPECT_EQ(set.description()->definition, "rym.singleton");

  expect_refused(make_singleton({"", 1, {}}, {kNaN}), kId);
  expect_refused(make_singleton({"p", 2, {}}, {kNaN}), kValues);  // values before length
  expect_refused(make_singleton({"p", 2, {}}, {1.0}), kPointShape);
  EXPECT_TRUE(std::holds_alternative<Set>(make_singleton({"p", 0, {}}, {})));
}

}  // namespace
}  // namespace rym::sets
