/*
 * Checks which sets list their points and what the listing holds. Sets are built through the
 * public constructors, passed to points(), and read back by listed(), which compares the three
 * ways of reading a point before returning the rows. The cases cover three matrix layouts, sets
 * with one point or none, a view that outlives its set, and the refusals with their exact texts.
 */
#include <rym/sets/points.hpp>

#include <rym/sets/construct.hpp>

#include <testing/values.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace rym::sets {
namespace {

using rym::test_values::value_of;

// Every point, read with at(), copy_point() and point(), which must agree.
std::vector<std::vector<double>> listed(const PointView& view) {
  std::vector<std::vector<double>> out;
  for (std::size_t i = 0; i < view.count(); ++i) {
    std::vector<double> by_coordinate;
    for (std::size_t j = 0; j < view.dimension(); ++j) {
      by_coordinate.push_back(view.at(i, j));
    }
    // The filler -7 occurs in no expected point, so a coordinate that copy_point() failed to write
    // would show up as a mismatch.
    std::vector<double> copied(view.dimension(), -7.0);
    view.copy_point(i, copied);
    EXPECT_EQ(copied, by_coordinate);
    EXPECT_EQ(view.point(i), by_coordinate);
    out.push_back(std::move(by_coordinate));
  }
  return out;
}

// The vertices (1, 2), (3, 4), (5, 6) stored in the given layout.
Set three_vertices(numeric::DenseLayout layout) {
  // Row-major with a gap column, column-major, and strided with gaps both ways.
  static const std::vector<double> row_major = {1, 2, 0, 3, 4, 0, 5, 6};
  static const std::vector<double> column_major = {1, 3, 5, 2, 4, 6};
  // Entry (i, j) sits at offset 2i + 7j: the first column is read at 0, 2, 4 and the second at 7,
  // 9, 11. The zeros are gaps, so a reader that ignored either stride would return a 0 or a wrong
  // vertex.
  static const std::vector<double> strided = {1, 0, 3, 0, 5, 0, 0, 2, 0, 4, 0, 6};
  numeric::DenseView view;
  switch (layout) {
    case numeric::DenseLayout::RowMajor:
      view = {row_major.data(), row_major.size(), 3, 2, 3, 1, layout};
      break;
    case numeric::DenseLayout::ColumnMajor:
      view = {column_major.data(), column_major.size(), 3, 2, 1, 3, layout};
      break;
    case numeric::DenseLayout::Strided:
      view = {strided.data(), strided.size(), 3, 2, 2, 7, layout};
      break;
  }
  const auto V = value_of(numeric::make_matrix(view));
  // The ray matrix has no rows but still needs 2 columns, because make_v_polyhedron checks the
  // width of R even when it is empty; having no rows is also what lets points() accept the set.
  const auto R = value_of(numeric::make_matrix(numeric::MatrixInput{0, 2, {}}));
  return value_of(make_v_polyhedron({"v", 2, {}}, {V, R}));
}

TEST(Points, VertexRowsReadAlikeInEveryStoredLayout) {
  const std::vector<std::vector<double>> expected = {{1, 2}, {3, 4}, {5, 6}};
  for (const auto layout : {numeric::DenseLayout::RowMajor, numeric::DenseLayout::ColumnMajor,
                            numeric::DenseLayout::Strided}) {
    SCOPED_TRACE(static_cast<int>(layout));
    const PointView view = value_of(points(three_vertices(layout)));
    EXPECT_EQ(view.count(), 3u);
    EXPECT_EQ(view.dimension(), 2u);
    EXPECT_EQ(listed(view), expected);
  }
}

TEST(Points, SingletonEmptyAndVertexFreeSetsAreListed) {
  const PointView one = value_of(points(value_of(make_singleton({"p", 3, {}}, {1.0, -2.0, 0.5}))));
  EXPECT_EQ(one.count(), 1u);
  EXPECT_EQ(listed(one), (std::vector<std::vector<double>>{{1.0, -2.0, 0.5}}));

  const PointView empty = value_of(points(value_of(make_empty({"e", 4, {}}))));
  EXPECT_EQ(empty.count(), 0u);
  EXPECT_EQ(empty.dimension(), 4u);

  // One matrix without rows serves as both V and R. The resulting view has no points yet keeps
  // dimension 2, which comes from the header.
  const auto none = value_of(numeric::make_matrix(numeric::MatrixInput{0, 2, {}}));
  const PointView no_rows = value_of(points(value_of(make_v_polyhedron({"v", 2, {}}, {none, none}))));
  EXPECT_EQ(no_rows.count(), 0u);
  EXPECT_EQ(no_rows.dimension(), 2u);
}

TEST(Points, ViewKeepsTheCoefficientsAliveAfterTheSetIsGone) {
  // PointView has no default constructor, so an optional declares the view outside the block and
  // fills it inside. The box handle is destroyed at the closing brace, before listed() reads a
  // coordinate.
  std::optional<PointView> view;
  {
    const Set box = value_of(make_box_vertices({"b", 1, {}}, {-1.0}, {1.0}));
    view = value_of(points(box));
  }
  EXPECT_EQ(listed(*view), (std::vector<std::vector<double>>{{-1.0}, {1.0}}));
}

TEST(Points, SetsWithoutAFiniteListOfPointsAreRefused) {
  const auto V = value_of(numeric::make_matrix(numeric::MatrixInput{1, 1, {0.0}}));
  const auto R = value_of(numeric::make_matrix(numeric::MatrixInput{1, 1, {1.0}}));
  const auto no_V = value_of(numeric::make_matrix(numeric::MatrixInput{0, 1, {}}));
  struct Case {
    const char* name;
    Set set;
    const char* code;
    const char* message;
    // Stays empty for the ray cases, where points() passes no detail to refuse().
    const char* detail = "";
  };
  const char* kRays = "V rays make the set unbounded; its points cannot be listed.";
  const char* kRepresentation = "Only V-polyhedra, singletons and empty sets list their points.";
  const std::vector<Case> cases = {
      {"a ray", value_of(make_v_polyhedron({"ray", 1, {}}, {V, R})), "sets.points.bounded", kRays},
      {"rays without vertices", value_of(make_v_polyhedron({"ray", 1, {}}, {no_V, R})),
       "sets.points.bounded", kRays},
      {"inequalities", value_of(make_box({"box", 1, {}}, {0.0}, {1.0})),
       "sets.points.representation", kRepresentation,
       "an H-polyhedron; its vertices would be accepted (make_box_vertices for a box)"},
      {"everything", value_of(make_universal({"all", 1, {}})), "sets.points.representation",
       kRepresentation, "the universal set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = points(c.set);
    const auto* refused = std::get_if<Diagnostic>(&result);
    // An ASSERT, since the checks below dereference the pointer; a set that was wrongly accepted
    // ends the test here.
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind, DiagnosticKind::Unsupported);
    EXPECT_EQ(refused->code, c.code);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(refused->detail, c.detail);
  }
}

}  // namespace
}  // namespace rym::sets
