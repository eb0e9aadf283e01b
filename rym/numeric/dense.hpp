#pragma once

// Immutable, validated coefficient storage: every numeric coefficient of the library
// lives in a Matrix or a Vector. Both are handles sharing a const record that is built
// once, together with its reference count, and never changes afterwards.

#include <rym/numeric/diagnostics.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace rym::numeric {

// How a caller's dense array is laid out.
enum class DenseLayout : std::int32_t {
  RowMajor = 0,     // column stride 1, row stride >= columns
  ColumnMajor = 1,  // row stride 1, column stride >= rows
  Strided = 2,      // positive, non-overlapping strides
};

// A matrix as a caller writes it down: element (r, c) is values[r * columns + c].
struct MatrixInput {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<double> values;
};

// A read-only view of caller memory. Element (r, c) lies at
// data[r * row_stride + c * column_stride]; `count` doubles are readable from `data`.
struct DenseView {
  const double* data = nullptr;
  std::size_t count = 0;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
  DenseLayout layout = DenseLayout::RowMajor;
};

namespace detail {

// Dense coefficients. `values` holds the first `extent` elements of the source view,
// gaps included, so (r, c) stays at r * row_stride + c * column_stride. An empty matrix
// has both strides 0 and no values. In a record made by make_matrix the values live in
// the record's own allocation, behind it; a record built by hand views memory that its
// builder keeps alive as long as the record. Records are shared through handles, never
// copied, so that the view cannot outlive its memory.
struct DenseCoefficients {
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
  DenseLayout layout = DenseLayout::RowMajor;
  std::span<const double> values;
};

// Compressed rows: row r holds the entries [row_offsets[r], row_offsets[r + 1]) of
// column_indices (ascending) and values. No constructor of the library produces it.
struct CompressedRowCoefficients {
  std::vector<std::size_t> row_offsets;
  std::vector<std::size_t> column_indices;
  std::vector<double> values;
};

struct MatrixStorage {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::variant<DenseCoefficients, CompressedRowCoefficients> coefficients;
};

// As for DenseCoefficients, make_vector places the values behind the record in its own
// allocation.
struct VectorStorage {
  std::span<const double> values;
};

}  // namespace detail

// Shared handle on an immutable matrix record. Copies share the record.
class Matrix {
 public:
  // Wraps an existing record. REQUIRES: `storage` is non-null and satisfies the
  // invariants make_matrix establishes (used by make_matrix and by tests of the
  // compressed-row form).
  explicit Matrix(std::shared_ptr<const detail::MatrixStorage> storage) noexcept
      : storage_(std::move(storage)) {}

  [[nodiscard]] std::size_t rows() const noexcept { return storage_->rows; }
  [[nodiscard]] std::size_t columns() const noexcept { return storage_->columns; }

  // Coefficient (row, column). REQUIRES: row < rows(), column < columns(); unchecked.
  [[nodiscard]] double at(std::size_t row, std::size_t column) const noexcept {
    if (const auto* dense = std::get_if<detail::DenseCoefficients>(&storage_->coefficients)) {
      return dense->values[row * static_cast<std::size_t>(dense->row_stride) +
                           column * static_cast<std::size_t>(dense->column_stride)];
    }
    const auto& sparse = std::get<detail::CompressedRowCoefficients>(storage_->coefficients);
    const auto first = sparse.column_indices.begin() +
                       static_cast<std::ptrdiff_t>(sparse.row_offsets[row]);
    const auto last = sparse.column_indices.begin() +
                      static_cast<std::ptrdiff_t>(sparse.row_offsets[row + 1]);
    const auto found = std::lower_bound(first, last, column);
    if (found != last && *found == column) {
      return sparse.values[static_cast<std::size_t>(found - sparse.column_indices.begin())];
    }
    return 0.0;
  }

  [[nodiscard]] const detail::MatrixStorage& storage() const noexcept { return *storage_; }
  [[nodiscard]] const std::shared_ptr<const detail::MatrixStorage>& shared_storage() const noexcept {
    return storage_;
  }

 private:
  std::shared_ptr<const detail::MatrixStorage> storage_;
};

// Shared handle on an immutable vector record. Copies share the record.
class Vector {
 public:
  // Wraps an existing record. REQUIRES: `storage` is non-null with finite values.
  explicit Vector(std::shared_ptr<const detail::VectorStorage> storage) noexcept
      : storage_(std::move(storage)) {}

  [[nodiscard]] std::size_t size() const noexcept { return storage_->values.size(); }
  // REQUIRES: index < size(); unchecked.
  [[nodiscard]] double at(std::size_t index) const noexcept { return storage_->values[index]; }
  [[nodiscard]] std::span<const double> values() const noexcept { return storage_->values; }

  [[nodiscard]] const detail::VectorStorage& storage() const noexcept { return *storage_; }
  [[nodiscard]] const std::shared_ptr<const detail::VectorStorage>& shared_storage() const noexcept {
    return storage_;
  }

 private:
  std::shared_ptr<const detail::VectorStorage> storage_;
};

// Builds a matrix from row-major authored values. Checks, first failure wins: the shape
// product fits size_t ("numeric.dense.shape"); the value count equals rows * columns
// ("numeric.dense.storage"); an empty shape yields the empty matrix (small empty shapes
// share one record per process); the column count
// fits a signed 64-bit stride ("numeric.dense.extent"); then every check of the view
// overload on the contiguous row-major view of `input.values`.
[[nodiscard]] Result<Matrix> make_matrix(const MatrixInput& input);

// Validates a view of caller memory and copies its addressed extent. Checks, first
// failure wins: layout known ("numeric.dense.layout"); strides nonnegative; an empty
// shape succeeds without reading `data`; strides positive; strides consistent with the
// layout; addresses distinct ("numeric.dense.stride"); the extent fits size_t
// ("numeric.dense.extent"); `count` covers it ("numeric.dense.storage"); every
// addressed coefficient finite ("numeric.values"). No caller memory is read before the
// count check has passed.
[[nodiscard]] Result<Matrix> make_matrix(const DenseView& view);

// Copies `values`; a NaN or infinity anywhere is refused with "numeric.values".
[[nodiscard]] Result<Vector> make_vector(std::span<const double> values);

namespace detail {

// Several matrices and vectors of one record in one allocation. Each matrix input is
// checked as make_matrix(const MatrixInput&) checks it and each vector as make_vector,
// matrices first, each in order; the first refusal is returned unchanged and nothing is
// built. Otherwise every handle is placed in the output of the same index, holding the
// same shape, strides and values as the single constructors give; all nonempty ones share
// one allocation (records, values and reference count), which lives as long as any of
// them. REQUIRES: at most 8 matrices and 8 vectors, and each output span as long as its
// input span (anything else terminates).
[[nodiscard]] std::optional<Diagnostic> make_coefficient_block(
    std::span<const MatrixInput* const> matrices, std::span<const std::span<const double>> vectors,
    std::span<std::optional<Matrix>> matrices_out, std::span<std::optional<Vector>> vectors_out);

}  // namespace detail

}  // namespace rym::numeric
