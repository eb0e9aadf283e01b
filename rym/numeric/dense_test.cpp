/*
 * Pins down which inputs the matrix, vector and block constructors refuse, with which diagnostic,
 * and how accepted values are stored and shared. Compile-time assertions on records and handles
 * come first, then the expected diagnostics and the helper used for single-matrix refusals. A
 * single constructor returns a variant with the handle at index 0 and the Diagnostic at index 1,
 * while the block constructor returns an optional diagnostic and fills output spans. Several tests
 * look past at() into the record and compare strides, addresses and owners, because sharing and
 * placement do not show in the coefficients themselves.
 */
#include <rym/numeric/dense.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <vector>

namespace rym::numeric {
// Records that view their own allocation are never copied or moved, so that
// `detail::MatrixStorage copy = m.storage();` does not compile; handles wrap a record only
// with the library's key.
static_assert(!std::is_copy_constructible_v<detail::MatrixStorage>);
static_assert(!std::is_move_constructible_v<detail::MatrixStorage>);
static_assert(!std::is_copy_assignable_v<detail::MatrixStorage>);
static_assert(!std::is_copy_constructible_v<detail::VectorStorage>);
static_assert(!std::is_move_constructible_v<detail::VectorStorage>);
static_assert(!std::is_copy_assignable_v<detail::VectorStorage>);
static_assert(!std::is_constructible_v<Matrix, std::shared_ptr<const detail::MatrixStorage>>);
static_assert(!std::is_constructible_v<Vector, std::shared_ptr<const detail::VectorStorage>>);
// The passkey's default constructor is private, so outside code has to go through record_key(). If
// this stopped holding, an empty pair of braces could stand in for the key.
static_assert(!std::is_default_constructible_v<rym::detail::RecordKey>);
// A move swaps in the uncounted empty record instead of allocating one, which is what lets it be
// noexcept. Standard containers rely on this to move handles rather than copy them when they grow.
static_assert(std::is_nothrow_move_constructible_v<Matrix>);
static_assert(std::is_nothrow_move_constructible_v<Vector>);

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// As a row count this overflows when multiplied by 2 but not by 0, which separates an overflowing
// shape from a huge empty one.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The part of a Diagnostic that a refusal of a given kind has in common. The detail text depends
// on the input, so it is left out here and compared in the vector and block tests instead.
struct Expected {
  DiagnosticKind kind;
  const char* code;
  const char* message;
};

// The index is asserted first because std::get<1> throws on a result that holds a matrix. A failed
// ASSERT returns from this helper alone, so a calling loop still goes on to its next case.
void expect_refused(const Result<Matrix>& result, const Expected& expected) {
  ASSERT_EQ(result.index(), 1u);
  const Diagnostic& d = std::get<1>(result);
  EXPECT_EQ(d.kind, expected.kind);
  EXPECT_EQ(d.code, expected.code);
  EXPECT_EQ(d.message, expected.message);
}

// These constants, down to kFinite, stand in the order in which make_matrix(const DenseView&)
// performs its checks. Four of them carry the code "numeric.dense.stride", so the message is what
// tells those apart.
const Expected kLayout{DiagnosticKind::Unsupported, "numeric.dense.layout", "Unknown dense layout."};
const Expected kNegative{DiagnosticKind::Unsupported, "numeric.dense.stride",
                         "Negative strides are unsupported."};
const Expected kZeroStride{DiagnosticKind::Unsupported, "numeric.dense.stride",
                           "Nonempty shapes require positive strides."};
const Expected kInconsistent{DiagnosticKind::Unsupported, "numeric.dense.stride",
                             "Strides are inconsistent with the declared layout."};
const Expected kOverlap{DiagnosticKind::Unsupported, "numeric.dense.stride",
                        "Overlapping coefficient addresses are unsupported."};
const Expected kExtent{DiagnosticKind::Invalid, "numeric.dense.extent",
                       "Dense addressed extent overflows size_t."};
const Expected kCover{DiagnosticKind::Invalid, "numeric.dense.storage",
                      "Dense storage does not cover the addressed extent."};
const Expected kFinite{DiagnosticKind::Invalid, "numeric.values",
                       "Numeric coefficients must be finite doubles."};

// An input may break several rules at once, and the diagnostic must name the earliest one. Moving
// a check in make_matrix can therefore fail a row here even though the input is still refused.
TEST(MakeMatrixFromView, RefusalsInCheckOrder) {
  const std::vector<double> six{1, 2, 3, 4, 5, 6};
  const std::vector<double> nan_at_3{1, 2, 3, kNaN, 5, 6};
  struct Row {
    const char* name;
    DenseView view;
    Expected expected;
  };
  // The view fields are data, count, rows, columns, row stride, column stride, layout. A 2x3 shape
  // with strides 2 and 1 appears twice: as RowMajor it fails the layout rule (2 < 3), as Strided
  // it reaches the overlap check, where (0,2) and (1,0) both land on 2. In the sum case, 1 * (2^63
  // - 1) + 2 * 2^62 is 2^64 - 1, which still fits a 64-bit size_t; adding one for the extent does
  // not. The count case needs 1 * 3 + 1 * 1 + 1 = 5 doubles and offers 4.
  const Row rows[] = {
      {"unknown layout before negative stride",
       {six.data(), 6, 2, 3, -1, 1, static_cast<DenseLayout>(3)}, kLayout},
      {"negative stride before empty shortcut", {nullptr, 0, 0, 3, 3, -1, DenseLayout::RowMajor},
       kNegative},
      {"zero stride on nonempty shape", {six.data(), 6, 2, 3, 0, 1, DenseLayout::Strided},
       kZeroStride},
      {"row-major needs column stride 1", {six.data(), 6, 2, 3, 3, 2, DenseLayout::RowMajor},
       kInconsistent},
      {"row-major row stride below columns", {six.data(), 6, 2, 3, 2, 1, DenseLayout::RowMajor},
       kInconsistent},
      {"column-major column stride below rows",
       {six.data(), 6, 3, 2, 1, 2, DenseLayout::ColumnMajor}, kInconsistent},
      {"strided overlap (0,2) and (1,0)", {six.data(), 6, 2, 3, 2, 1, DenseLayout::Strided},
       kOverlap},
      {"strided overlap with common divisor", {six.data(), 6, 3, 3, 4, 2, DenseLayout::Strided},
       kOverlap},
      {"extent product overflows",
       {six.data(), 6, 4, 1, std::numeric_limits<std::int64_t>::max(), 1, DenseLayout::RowMajor},
       kExtent},
      {"extent sum plus one overflows",
       {six.data(), 6, 2, 3, std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::max() / 2 + 1, DenseLayout::Strided},
       kExtent},
      {"count below extent", {six.data(), 4, 2, 2, 3, 1, DenseLayout::RowMajor}, kCover},
      {"NaN at addressed element", {nan_at_3.data(), 6, 2, 3, 3, 1, DenseLayout::RowMajor},
       kFinite},
      {"NaN in a column-major view", {nan_at_3.data(), 6, 3, 2, 1, 3, DenseLayout::ColumnMajor},
       kFinite},
      {"NaN in a strided view with gaps",
       {nan_at_3.data(), 6, 2, 2, 3, 1, DenseLayout::Strided}, kFinite},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_refused(make_matrix(row.view), row.expected);
  }
}

// Zero strides and a null pointer would be refused or unreadable for a nonempty shape. They pass
// here because the empty shape is accepted before the positive-stride check and before data is
// read.
TEST(MakeMatrixFromView, EmptyShapeIgnoresDataAndCountAndKeepsLayout) {
  const auto result = make_matrix(DenseView{nullptr, 0, 0, 5, 0, 0, DenseLayout::ColumnMajor});
  ASSERT_EQ(result.index(), 0u);
  const Matrix& m = std::get<0>(result);
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_EQ(m.columns(), 5u);
  const auto& dense = std::get<detail::DenseCoefficients>(m.storage().coefficients);
  EXPECT_EQ(dense.row_stride, 0);
  EXPECT_EQ(dense.column_stride, 0);
  EXPECT_EQ(dense.layout, DenseLayout::ColumnMajor);
  EXPECT_TRUE(dense.values.empty());
}

TEST(MakeMatrixFromView, StridedViewCopiesGapsAndSkipsTheirCheck) {
  // Rows stride 3: element 2 is a gap, copied but never checked.
  const std::vector<double> data{1, 2, kNaN, 4, 5};
  // The addressed elements are 0, 1, 3 and 4, so the extent is 5 although the matrix has four
  // coefficients. The finiteness check must walk the addresses, not the whole buffer, or this view
  // would be refused.
  const auto result = make_matrix(DenseView{data.data(), 5, 2, 2, 3, 1, DenseLayout::RowMajor});
  ASSERT_EQ(result.index(), 0u);
  const Matrix& m = std::get<0>(result);
  EXPECT_EQ(m.at(0, 0), 1);
  EXPECT_EQ(m.at(0, 1), 2);
  EXPECT_EQ(m.at(1, 0), 4);
  EXPECT_EQ(m.at(1, 1), 5);
  const auto& dense = std::get<detail::DenseCoefficients>(m.storage().coefficients);
  // The gap has to stay in the copy, since at(1, 1) still computes 1 * 3 + 1 * 1 = 4. Packing the
  // values would require new strides.
  ASSERT_EQ(dense.values.size(), 5u);
  EXPECT_TRUE(std::isnan(dense.values[2]));
}

TEST(MakeMatrixFromView, AcceptedLayoutsReadTheRightElements) {
  const std::vector<double> data{10, 11, 12, 13, 14, 15};
  // Strided 2x2 with row stride 2, column stride 3 addresses 0, 3, 2, 5: extent 6.
  const auto strided = make_matrix(DenseView{data.data(), 6, 2, 2, 2, 3, DenseLayout::Strided});
  ASSERT_EQ(strided.index(), 0u);
  // The row stride is smaller than the column stride, so (0,1) reads index 3 and (1,0) reads index
  // 2. Swapped strides would exchange 13 and 12.
  EXPECT_EQ(std::get<0>(strided).at(0, 1), 13);
  EXPECT_EQ(std::get<0>(strided).at(1, 0), 12);
  EXPECT_EQ(std::get<0>(strided).at(1, 1), 15);
  // The same view with one double fewer: the farthest element is at 1 * 2 + 1 * 3 = 5, so a count
  // of 5 misses it.
  expect_refused(make_matrix(DenseView{data.data(), 5, 2, 2, 2, 3, DenseLayout::Strided}), kCover);
  // Column-major 2x2, column stride 2: (1, 0) is the second element.
  const auto column = make_matrix(DenseView{data.data(), 4, 2, 2, 1, 2, DenseLayout::ColumnMajor});
  ASSERT_EQ(column.index(), 0u);
  EXPECT_EQ(std::get<0>(column).at(1, 0), 11);
  EXPECT_EQ(std::get<0>(column).at(0, 1), 12);
}

TEST(MakeMatrixFromInput, RefusalsAndShapes) {
  const Expected shape{DiagnosticKind::Invalid, "numeric.dense.shape",
                       "Dense shape product overflows size_t."};
  const Expected storage{DiagnosticKind::Invalid, "numeric.dense.storage",
                         "Authored dense storage must equal rows times columns."};
  // The value count is wrong here too, but the product must be checked first, because a wrapped
  // product is no use for comparing counts.
  expect_refused(make_matrix(MatrixInput{kMaxSize, 2, {}}), shape);
  // An empty shape does not excuse stray values: the count check, 1 against 0, comes before the
  // empty shortcut.
  expect_refused(make_matrix(MatrixInput{0, 3, {1.0}}), storage);
  expect_refused(make_matrix(MatrixInput{2, 2, {1, 2, 3}}), storage);
  expect_refused(make_matrix(MatrixInput{1, 2, {1, kInf}}), kFinite);
  // A huge row count times zero columns is a valid empty shape.
  const auto empty = make_matrix(MatrixInput{kMaxSize, 0, {}});
  ASSERT_EQ(empty.index(), 0u);
  EXPECT_EQ(std::get<0>(empty).rows(), kMaxSize);
  const auto zero_rows = make_matrix(MatrixInput{0, 3, {}});
  ASSERT_EQ(zero_rows.index(), 0u);
  EXPECT_EQ(std::get<0>(zero_rows).columns(), 3u);
  const auto m = make_matrix(MatrixInput{2, 3, {1, 2, 3, 4, 5, -0.0}});
  ASSERT_EQ(m.index(), 0u);
  EXPECT_EQ(std::get<0>(m).at(1, 0), 4);
  // Since -0.0 == 0.0, an equality check would miss a lost sign. The sign bit shows that the value
  // is copied unchanged, at index 1 * 3 + 2 = 5.
  EXPECT_TRUE(std::signbit(std::get<0>(m).at(1, 2)));
  const auto& dense = std::get<detail::DenseCoefficients>(std::get<0>(m).storage().coefficients);
  EXPECT_EQ(dense.row_stride, 3);
  EXPECT_EQ(dense.column_stride, 1);
}

TEST(MakeVector, CopiesFiniteValuesAndRefusesTheRest) {
  const std::vector<double> values{1.5, -2.0};
  const auto v = make_vector(values);
  ASSERT_EQ(v.index(), 0u);
  EXPECT_EQ(std::get<0>(v).size(), 2u);
  EXPECT_EQ(std::get<0>(v).at(1), -2.0);
  // Different addresses show that the handle holds its own copy and does not view the caller's
  // buffer.
  EXPECT_NE(std::get<0>(v).values().data(), values.data());
  EXPECT_EQ(std::get<0>(make_vector({})).size(), 0u);
  // The last vector holds two bad values, infinity at 2 and NaN at 3, and the detail must name the
  // lower index.
  const std::pair<std::vector<double>, const char*> bad_vectors[] = {
      {{kNaN}, "entry 0 is NaN"}, {{1, -kInf}, "entry 1 is -inf"}, {{1, 2, kInf, kNaN}, "entry 2 is inf"}};
  for (const auto& [bad, where] : bad_vectors) {
    const auto refused = make_vector(bad);
    ASSERT_EQ(refused.index(), 1u);
    // The whole Diagnostic is compared, including the detail that expect_refused leaves out.
    EXPECT_EQ(std::get<1>(refused),
              (Diagnostic{DiagnosticKind::Invalid, "numeric.values",
                          "Vector values must be finite doubles.", where}));
  }
}

TEST(MatrixHandle, CopiesShareOneRecord) {
  const Matrix a = std::get<0>(make_matrix(MatrixInput{1, 1, {3.0}}));
  // The count is taken as a baseline rather than assumed, so the test checks just that one copy
  // adds one owner.
  const long before = a.shared_storage().use_count();
  const Matrix b = a;
  EXPECT_EQ(&a.storage(), &b.storage());
  EXPECT_EQ(a.shared_storage().use_count(), before + 1);
}

// Coefficients are copied once, behind the record in the record's own allocation, and
// the copy is independent of the caller's buffer.
TEST(MatrixHandle, CoefficientsFollowTheirRecord) {
  std::vector<double> source{1.0, 2.0, 3.0, 4.0};
  const Matrix m = std::get<0>(make_matrix(MatrixInput{2, 2, source}));
  const Vector v = std::get<0>(make_vector(source));
  // v was built from a span over this very buffer, so a handle that had kept the span would now
  // read 0.0 at index 3. The matrix read from the copy inside its MatrixInput, a temporary already
  // destroyed by now.
  source.assign(4, 0.0);
  const auto& dense = std::get<detail::DenseCoefficients>(m.storage().coefficients);
  const auto* record = reinterpret_cast<const char*>(&m.storage());
  const auto* values = reinterpret_cast<const char*>(dense.values.data());
  // Distances are taken in bytes through char pointers. The two bounds require the values to lie
  // after the record and close to it, without fixing an exact offset, so the record may still grow
  // a little.
  EXPECT_GT(values, record);
  EXPECT_LT(values - record, 256);
  EXPECT_EQ(m.at(1, 1), 4.0);
  const auto* vector_record = reinterpret_cast<const char*>(&v.storage());
  const auto* vector_values = reinterpret_cast<const char*>(v.values().data());
  EXPECT_GT(vector_values, vector_record);
  EXPECT_LT(vector_values - vector_record, 256);
  EXPECT_EQ(v.at(3), 4.0);
}

TEST(MatrixHandle, CompressedRowsReadByBinarySearch) {
  // Built by hand because the constructors produce dense records. make_shared constructs it in
  // place, which matters as the record can be neither copied nor moved. Row 0 owns entries 0 and 1
  // (columns 1 and 3), row 1 owns entry 2 (column 0).
  auto storage = std::make_shared<const detail::MatrixStorage>(
      2, 4, detail::CompressedRowCoefficients{{0, 2, 3}, {1, 3, 0}, {5.0, 6.0, 7.0}});
  const Matrix m(rym::detail::record_key(), storage);
  EXPECT_EQ(m.at(0, 0), 0.0);
  EXPECT_EQ(m.at(0, 1), 5.0);
  // The search in columns {1, 3} stops at 3, which is not 2, so the coefficient is an implicit
  // zero.
  EXPECT_EQ(m.at(0, 2), 0.0);
  EXPECT_EQ(m.at(0, 3), 6.0);
  EXPECT_EQ(m.at(1, 0), 7.0);
  // Row 1 has the single column 0, so the search for 3 ends at the row's end. That is also the end
  // of column_indices, which is why at() compares with `last` before it dereferences.
  EXPECT_EQ(m.at(1, 3), 0.0);
}

}  // namespace
}  // namespace rym::numeric

namespace rym::numeric {
namespace {

// Each matrix and vector of a block holds what its own constructor would give, the
// nonempty ones share one allocation, and the first refusal in input order is the one
// the single constructors would have given.
TEST(CoefficientBlock, MatchesTheSingleConstructors) {
  const MatrixInput A{2, 2, {1.0, 2.0, 3.0, 4.0}};
  const MatrixInput B{2, 1, {5.0, 6.0}};
  // An empty part between nonempty ones must keep its shape and its output index although it takes
  // no room in the shared allocation.
  const MatrixInput empty{0, 2, {}};
  const std::vector<double> offset{7.0, 8.0};
  const MatrixInput* const matrices[] = {&A, &B, &empty};
  const std::span<const double> vectors[] = {offset, {}};
  std::optional<Matrix> built[3];
  std::optional<Vector> built_vectors[2];
  // No diagnostic means success. The output arrays have the lengths of the inputs, 3 and 2,
  // because a mismatch terminates the process instead of being reported.
  ASSERT_FALSE(detail::make_coefficient_block(matrices, vectors, built, built_vectors));

  for (std::size_t i = 0; i < 3; ++i) {
    const Matrix single = std::get<Matrix>(make_matrix(*matrices[i]));
    ASSERT_TRUE(built[i].has_value());
    ASSERT_EQ(built[i]->rows(), single.rows());
    ASSERT_EQ(built[i]->columns(), single.columns());
    const auto& mine = std::get<detail::DenseCoefficients>(built[i]->storage().coefficients);
    const auto& theirs = std::get<detail::DenseCoefficients>(single.storage().coefficients);
    EXPECT_EQ(mine.row_stride, theirs.row_stride);
    EXPECT_EQ(mine.column_stride, theirs.column_stride);
    EXPECT_EQ(mine.layout, theirs.layout);
    // The four-iterator form also compares lengths, so a value range cut short cannot pass.
    EXPECT_TRUE(std::equal(mine.values.begin(), mine.values.end(), theirs.values.begin(),
                           theirs.values.end()));
    // The copy is the block's own, not a view of the input.
    if (!mine.values.empty()) {
      EXPECT_NE(mine.values.data(), matrices[i]->values.data());
    }
  }
  EXPECT_TRUE(std::equal(built_vectors[0]->values().begin(), built_vectors[0]->values().end(),
                         offset.begin(), offset.end()));
  EXPECT_EQ(built_vectors[1]->size(), 0u);

  // One owner for every nonempty part; the empty ones share the process-wide records.
  const auto& owner = built[0]->shared_storage();
  EXPECT_FALSE(owner.owner_before(built[1]->shared_storage()));
  EXPECT_FALSE(built[1]->shared_storage().owner_before(owner));
  EXPECT_FALSE(owner.owner_before(built_vectors[0]->shared_storage()));
  EXPECT_FALSE(built_vectors[0]->shared_storage().owner_before(owner));
  EXPECT_EQ(&built[2]->storage(), &std::get<Matrix>(make_matrix(empty)).storage());
  EXPECT_EQ(&built_vectors[1]->storage(), &std::get<Vector>(make_vector({})).storage());

  // The parts outlive every handle but one.
  const Matrix survivor = *built[1];
  for (auto& matrix : built) {
    matrix.reset();
  }
  for (auto& vector : built_vectors) {
    vector.reset();
  }
  EXPECT_EQ(survivor.at(1, 0), 6.0);
}

// A refusal must come through exactly as the single constructor words it, detail included, and
// must leave the matrix outputs empty.
TEST(CoefficientBlock, PassesOnTheFirstRefusalInOrder) {
  const MatrixInput good{1, 1, {1.0}};
  const MatrixInput short_storage{2, 2, {1.0}};
  const MatrixInput nonfinite{1, 1, {kNaN}};
  const std::vector<double> bad_vector{kInf};
  const std::vector<double> good_vector{1.0};
  struct Case {
    std::vector<const MatrixInput*> matrices;
    std::vector<std::span<const double>> vectors;
    Diagnostic expected;
  };
  // Takes the diagnostic by value, so adding a detail leaves the shared base diagnostics below
  // unchanged.
  const auto with = [](Diagnostic diagnostic, const char* detail) {
    diagnostic.detail = detail;
    return diagnostic;
  };
  const Diagnostic storage{DiagnosticKind::Invalid, "numeric.dense.storage",
                           "Authored dense storage must equal rows times columns."};
  const Diagnostic values{DiagnosticKind::Invalid, "numeric.values",
                          "Numeric coefficients must be finite doubles."};
  const Diagnostic vector_values{DiagnosticKind::Invalid, "numeric.values",
                                 "Vector values must be finite doubles."};
  // The first two cases swap the same two bad matrices to show that position decides, not the kind
  // of fault. Both also carry a bad vector, which must not be reported because matrices are
  // checked first. In the third the matrix and the first vector pass, so entry 0 belongs to the
  // second vector.
  const Case cases[] = {
      {{&good, &short_storage, &nonfinite}, {bad_vector}, with(storage, "1 value, 2x2 needs 4")},
      {{&good, &nonfinite, &short_storage}, {bad_vector}, with(values, "(0,0) is NaN")},
      {{&good}, {good_vector, bad_vector}, with(vector_values, "entry 0 is inf")},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<Matrix>> matrices(c.matrices.size());
    std::vector<std::optional<Vector>> vectors(c.vectors.size());
    const auto refused = detail::make_coefficient_block(c.matrices, c.vectors, matrices, vectors);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, c.expected);
    // In these cases a valid matrix comes before the refused part, yet its output stays empty too:
    // checking finishes before anything is placed.
    for (const auto& matrix : matrices) {
      EXPECT_FALSE(matrix.has_value());
    }
  }
}

// Small empty shapes share one record per shape and layout; the shape is kept.
TEST(MakeMatrix, SmallEmptyShapesShareOneRecord) {
  const Matrix a = std::get<Matrix>(make_matrix(MatrixInput{0, 3, {}}));
  const Matrix b = std::get<Matrix>(make_matrix(MatrixInput{0, 3, {}}));
  const Matrix c = std::get<Matrix>(make_matrix(MatrixInput{4, 0, {}}));
  // Just the shape is checked for this one; whether a 0x1000 matrix shares a record is left open.
  const Matrix huge = std::get<Matrix>(make_matrix(MatrixInput{0, 1000, {}}));
  EXPECT_EQ(&a.storage(), &b.storage());
  // Both matrices are empty, but 0x3 and 4x0 need separate records because rows and columns are
  // read from the record.
  EXPECT_NE(&a.storage(), &c.storage());
  EXPECT_EQ(a.rows(), 0u);
  EXPECT_EQ(a.columns(), 3u);
  EXPECT_EQ(c.rows(), 4u);
  EXPECT_EQ(c.columns(), 0u);
  EXPECT_EQ(huge.columns(), 1000u);
  // The same 0x3 shape as `a` but declared column-major. The layout is stored in the record, so
  // sharing by shape alone would give one of the two the wrong layout.
  const Matrix column_major = std::get<Matrix>(
      make_matrix(DenseView{nullptr, 0, 0, 3, 0, 0, DenseLayout::ColumnMajor}));
  EXPECT_EQ(std::get<detail::DenseCoefficients>(column_major.storage().coefficients).layout,
            DenseLayout::ColumnMajor);
  EXPECT_NE(&column_major.storage(), &a.storage());
}

}  // namespace
}  // namespace rym::numeric
