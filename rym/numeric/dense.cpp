/*
 * Checks matrices, strided views and vectors of doubles and copies those that pass into immutable,
 * reference-counted records. The checks give either the number of doubles to copy or a Diagnostic,
 * and the copying code relies on that number, so they must run first. A nonempty record and its
 * values share one allocation, so a handle does not depend on the caller's storage. Small empty
 * shapes share records built once per process. The block builder applies the same checks to
 * several matrices and vectors, then puts all nonempty ones into one allocation whose owner their
 * handles share.
 */
#include <rym/numeric/dense.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <exception>
#include <new>
#include <numeric>
#include <string>

namespace rym::numeric {
namespace {

// Largest column count that fits the signed stride of a DenseView; input_view compares against it
// before it casts the columns to a stride.
constexpr std::uint64_t kMaxSignedStride =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using rym::detail::shape_text;

std::string strides_text(const DenseView& view) {
  return "row stride " + std::to_string(view.row_stride) + ", column stride " +
         std::to_string(view.column_stride) + " for " + shape_text(view.rows, view.columns);
}

// Where the first nonfinite coefficient of a checked view sits, in row-major order.
std::string nonfinite_position(const DenseView& view) {
  // Walks by row and column even when the data lies column by column, so the reported position
  // does not depend on the layout. The strides must already have passed checked_extent, since they
  // are cast to unsigned and used to read without a bound.
  for (std::size_t r = 0; r < view.rows; ++r) {
    for (std::size_t c = 0; c < view.columns; ++c) {
      const double value = view.data[r * static_cast<std::uint64_t>(view.row_stride) +
                                     c * static_cast<std::uint64_t>(view.column_stride)];
      if (!std::isfinite(value)) {
        std::string out(1, '(');
        out += std::to_string(r);
        out += ',';
        out += std::to_string(c);
        out += ") is ";
        out += rym::detail::nonfinite_name(value);
        return out;
      }
    }
  }
  return {};
}

// An enum can hold a value outside its enumerators through a cast; such a value matches no case
// and ends at the final return. empty_matrix uses the layout as a table index, so this test has to
// come before it.
bool is_known_layout(DenseLayout layout) {
  switch (layout) {
    case DenseLayout::RowMajor:
    case DenseLayout::ColumnMajor:
    case DenseLayout::Strided:
      return true;
  }
  return false;
}

// Allocates the shared record together with `extra` bytes behind it, in one block, and
// reports where those bytes start. Used so that a record and its coefficients (and the
// reference counts) are one allocation.
template <class T>
class TrailingAllocator {
 public:
  using value_type = T;

  // `trailing` points at a local of the caller, which allocate fills in. Rebound copies carry the
  // same pointer, so the caller learns the address whichever copy std::allocate_shared uses.
  TrailingAllocator(std::size_t extra, double** trailing) noexcept
      : extra_(extra), trailing_(trailing) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& other) noexcept  // NOLINT: rebinding
      : extra_(other.extra()), trailing_(other.trailing()) {}

  // Under std::allocate_shared, T is the rebound type that holds the reference counts and the
  // object, so its size is known only here. The head is rounded up to the alignment of double so
  // that the values behind it are aligned: with an alignment of 8, a head of 52 bytes becomes (52
  // + 7) / 8 * 8 = 56.
  T* allocate(std::size_t count) {
    const std::size_t head =
        (count * sizeof(T) + alignof(double) - 1) / alignof(double) * alignof(double);
    auto* block = static_cast<char*>(::operator new(head + extra_));
    *trailing_ = reinterpret_cast<double*>(block + head);
    return reinterpret_cast<T*>(block);
  }
  // Must not touch trailing_: the copy of the allocator kept with the reference counts outlives
  // the local that pointer refers to.
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

  std::size_t extra() const noexcept { return extra_; }
  double** trailing() const noexcept { return trailing_; }

  // All instances compare equal because any of them can free a block of another: deallocate needs
  // neither the extra size nor the trailing pointer.
  template <class U>
  friend bool operator==(const TrailingAllocator&, const TrailingAllocator<U>&) noexcept {
    return true;
  }

 private:
  std::size_t extra_;
  double** trailing_;
};

// A record of type Record, built in place from `arguments`, whose coefficient view `field`
// is a copy of `source`, stored behind the record in its own allocation.
template <class Record, class Field, class... Arguments>
std::shared_ptr<const Record> with_values(std::span<const double> source, Field field,
                                          Arguments&&... arguments) {
  double* trailing = nullptr;
  // The record is built before the address of its values is known to this function, so its view is
  // set afterwards through `field`. The pointer to const is handed out only once the values and
  // the view are in place.
  std::shared_ptr<Record> made = std::allocate_shared<Record>(
      TrailingAllocator<Record>(source.size() * sizeof(double), &trailing),
      std::forward<Arguments>(arguments)...);
  std::copy(source.begin(), source.end(), trailing);
  field(*made) = std::span<const double>(trailing, source.size());
  return made;
}

// Keeps the strides and layout given in `coefficients`; only its `values` view is replaced, by one
// over the copy behind the record. Without values there is nothing to place behind it, and a plain
// record is enough.
Matrix wrap(std::size_t rows, std::size_t columns, detail::DenseCoefficients coefficients,
            std::span<const double> values) {
  if (values.empty()) {
    return Matrix(rym::detail::record_key(),
                  std::make_shared<const detail::MatrixStorage>(rows, columns,
                                                                std::move(coefficients)));
  }
  return Matrix(rym::detail::record_key(),
                with_values<detail::MatrixStorage>(
                    values,
                    [](detail::MatrixStorage& record) -> std::span<const double>& {
                      // The record was just built from a DenseCoefficients, so this alternative is
                      // the one it holds.
                      return std::get<detail::DenseCoefficients>(record.coefficients).values;
                    },
                    rows, columns, std::move(coefficients)));
}

// Empty records of the small shapes every set without rays or equalities carries (0 x n
// and n x 0), built once per process and shared by every handle of that shape, so that
// such a matrix costs no allocation. The records are immutable like any other and the
// table is built under the thread-safe initialisation of a function-local static.
constexpr std::size_t kSharedEmptyExtent = 16;
// The table is indexed by the numeric value of the layout, so the enumerators have to be 0, 1 and
// 2. A further layout needs a larger count here and a case in is_known_layout.
constexpr std::size_t kLayoutCount = 3;

struct EmptyRecords {
  // [layout][0][c]: 0 x c; [layout][1][r]: r x 0 (entry 0 unused, 0 x 0 is [layout][0][0]).
  std::shared_ptr<const detail::MatrixStorage> matrices[kLayoutCount][2][kSharedEmptyExtent];
  std::shared_ptr<const detail::VectorStorage> vector;

  EmptyRecords() {
    for (std::size_t layout = 0; layout < kLayoutCount; ++layout) {
      const auto kind = static_cast<DenseLayout>(layout);
      for (std::size_t extent = 0; extent < kSharedEmptyExtent; ++extent) {
        matrices[layout][0][extent] = std::make_shared<const detail::MatrixStorage>(
            0, extent, detail::DenseCoefficients{0, 0, kind, {}});
        matrices[layout][1][extent] = std::make_shared<const detail::MatrixStorage>(
            extent, 0, detail::DenseCoefficients{0, 0, kind, {}});
      }
    }
    vector = std::make_shared<const detail::VectorStorage>();
  }
};

const EmptyRecords& empty_records() {
  static const EmptyRecords records;
  return records;
}

// The layout must have been checked, as it indexes the table. A 0 x 5 matrix takes entry
// [layout][0][5] and 0 x 0 is caught by the first test, while 20 x 0 is past the table and gets a
// record of its own. The strides are 0 whatever the caller's view had.
Matrix empty_matrix(std::size_t rows, std::size_t columns, DenseLayout layout) {
  const auto index = static_cast<std::size_t>(layout);
  if (rows == 0 && columns < kSharedEmptyExtent) {
    return Matrix(rym::detail::record_key(), empty_records().matrices[index][0][columns]);
  }
  if (columns == 0 && rows < kSharedEmptyExtent) {
    return Matrix(rym::detail::record_key(), empty_records().matrices[index][1][rows]);
  }
  return wrap(rows, columns, detail::DenseCoefficients{0, 0, layout, {}}, {});
}

// The checks of make_matrix(const MatrixInput&) before the view overload's own: either
// the contiguous row-major view of the input or the refusal.
std::variant<DenseView, Diagnostic> input_view(const MatrixInput& input) {
  const std::size_t rows = input.rows;
  const std::size_t columns = input.columns;
  // Dividing instead of multiplying keeps the test itself from overflowing, and the test for zero
  // columns guards the division. The product below relies on it.
  if (columns != 0 && rows > std::numeric_limits<std::size_t>::max() / columns) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.shape",
                  "Dense shape product overflows size_t.", shape_text(rows, columns));
  }
  const std::size_t elements = rows * columns;
  if (elements != input.values.size()) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.storage",
                  "Authored dense storage must equal rows times columns.",
                  rym::detail::counted(input.values.size(), "value", "values") + ", " +
                      shape_text(rows, columns) + " needs " + std::to_string(elements));
  }
  // An empty shape needs no data pointer, and checked_extent accepts its zero strides because it
  // returns before asking for positive ones.
  if (elements == 0) {
    return DenseView{nullptr, 0, rows, columns, 0, 0, DenseLayout::RowMajor};
  }
  if (columns > kMaxSignedStride) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.extent",
                  "Row-major stride cannot be represented by ptrdiff_t.",
                  rym::detail::counted(columns, "column", "columns") + "");
  }
  return DenseView{input.values.data(), input.values.size(), rows, columns,
                   static_cast<std::int64_t>(columns), 1, DenseLayout::RowMajor};
}

// Every check of make_matrix(const DenseView&): the number of doubles to copy from
// view.data (0 for an empty shape) or the refusal.
std::variant<std::uint64_t, Diagnostic> checked_extent(const DenseView& view) {
  // The layout and the sign of the strides are checked even for an empty shape, whose layout is
  // still used to pick a shared record.
  if (!is_known_layout(view.layout)) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.layout", "Unknown dense layout.",
                  "layout value " + std::to_string(static_cast<long long>(view.layout)));
  }
  if (view.row_stride < 0 || view.column_stride < 0) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Negative strides are unsupported.", strides_text(view));
  }
  if (view.rows == 0 || view.columns == 0) {
    return std::uint64_t{0};
  }
  if (view.row_stride == 0 || view.column_stride == 0) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Nonempty shapes require positive strides.", strides_text(view));
  }
  const auto row_stride = static_cast<std::uint64_t>(view.row_stride);
  const auto column_stride = static_cast<std::uint64_t>(view.column_stride);
  // The unit stride has to be exactly 1, but the other may leave padding: a RowMajor 2 x 3 view
  // passes with strides 4 and 1 and is refused with 2 and 1, where the rows would overlap.
  bool consistent = true;
  switch (view.layout) {
    case DenseLayout::RowMajor:
      consistent = column_stride == 1 && row_stride >= view.columns;
      break;
    case DenseLayout::ColumnMajor:
      consistent = row_stride == 1 && column_stride >= view.rows;
      break;
    case DenseLayout::Strided:
      break;
  }
  if (!consistent) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Strides are inconsistent with the declared layout.",
                  std::string(view.layout == DenseLayout::RowMajor ? "RowMajor" : "ColumnMajor") +
                      " with " + strides_text(view));
  }
  // r * rs + c * cs == r' * rs + c' * cs for distinct pairs exactly when a nonzero
  // (dr, dc) with dr * (rs / g) == -dc * (cs / g) fits the shape.
  const std::uint64_t g = std::gcd(row_stride, column_stride);
  // With 4 x 3 and strides 2 and 3, g is 1 and both 3 < 4 and 2 < 3 hold: entries (3,0) and (0,2)
  // both lie at offset 6, so the view is refused. With 3 x 3 and the same strides the first test
  // fails and no two entries meet.
  if (column_stride / g < view.rows && row_stride / g < view.columns) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Overlapping coefficient addresses are unsupported.", strides_text(view));
  }
  std::uint64_t row_span = 0;
  std::uint64_t column_span = 0;
  std::uint64_t last = 0;
  std::uint64_t extent = 0;
  // The extent is the offset of the last entry plus one: 2 x 3 with strides 4 and 1 gives 1 * 4 +
  // 2 * 1 + 1 = 7. Each step is checked for overflow, and the subtractions cannot wrap because
  // empty shapes have already returned.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(view.rows - 1), row_stride, &row_span) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(view.columns - 1), column_stride,
                             &column_span) ||
      __builtin_add_overflow(row_span, column_span, &last) ||
      __builtin_add_overflow(last, std::uint64_t{1}, &extent)) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.extent",
                  "Dense addressed extent overflows size_t.", strides_text(view));
  }
  // Has to precede the value checks below, which read up to `extent` doubles from view.data.
  if (view.count < extent) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.storage",
                  "Dense storage does not cover the addressed extent.",
                  rym::detail::counted(view.count, "value", "values") + ", the strides address " +
                      std::to_string(extent));
  }
  // Without gaps every element of the extent is addressed, so one flat pass checks them
  // all; which element is the first bad one does not change the refusal.
  const bool gapless = (column_stride == 1 && row_stride == view.columns) ||
                       (row_stride == 1 && column_stride == view.rows);
  bool finite = true;
  if (gapless) {
    finite = rym::detail::all_finite(std::span<const double>(view.data, extent));
  } else {
    // Reads only the entries the strides address. In the 2 x 3 view with strides 4 and 1, offset 3
    // is padding and its value is not looked at, although it is copied with the rest of the
    // extent.
    for (std::size_t r = 0; r < view.rows && finite; ++r) {
      const double* row = view.data + r * row_stride;
      for (std::size_t c = 0; c < view.columns; ++c) {
        if (!std::isfinite(row[c * column_stride])) {
          finite = false;
          break;
        }
      }
    }
  }
  // The scans only say that some value is bad; the position is searched for again here, so that
  // only a refusal pays for it.
  if (!finite) {
    return refuse(DiagnosticKind::Invalid, "numeric.values",
                  "Numeric coefficients must be finite doubles.", nonfinite_position(view));
  }
  return extent;
}

// Call only when `values` holds a nonfinite entry: the position found is used as an index without
// a further check.
Diagnostic vector_refusal(std::span<const double> values) {
  const std::size_t at = rym::detail::first_nonfinite(values);
  return refuse(DiagnosticKind::Invalid, "numeric.values", "Vector values must be finite doubles.",
                "entry " + std::to_string(at) + " is " +
                    std::string(rym::detail::nonfinite_name(values[at])));
}

// The owner of a coefficient block: the matrix and vector records and, behind them, every
// value, all in the allocation of this owner and its reference count. The handles made
// from the block share this owner and point at their record inside it.
struct BlockOwner {
  // Number of records constructed so far, not the number there is room for; the destructor runs
  // over exactly these.
  std::size_t matrix_count = 0;
  detail::MatrixStorage* matrices = nullptr;

  BlockOwner() = default;
  BlockOwner(const BlockOwner&) = delete;
  BlockOwner& operator=(const BlockOwner&) = delete;
  ~BlockOwner() {
    for (std::size_t i = 0; i < matrix_count; ++i) {
      matrices[i].~MatrixStorage();
    }
  }
};

// Bytes of `count` records of type T, rounded up to whole doubles.
template <class T>
std::size_t record_bytes(std::size_t count) {
  // Each run of records starts on a double boundary, which suits T only if T needs no stricter
  // alignment. Rounding the size up keeps the next run, or the values, on such a boundary too.
  static_assert(alignof(T) <= alignof(double));
  return (count * sizeof(T) + sizeof(double) - 1) / sizeof(double) * sizeof(double);
}

}  // namespace

namespace detail {

// Works in two passes. The first checks every input and adds up the sizes, so a refusal returns
// before any output is written or the block is allocated; matrices are checked before vectors,
// each in order. The second copies the inputs into the block and fills the output at the same
// index. Returns nullopt on success.
std::optional<Diagnostic> make_coefficient_block(std::span<const MatrixInput* const> matrices,
                                                 std::span<const std::span<const double>> vectors,
                                                 std::span<std::optional<Matrix>> matrices_out,
                                                 std::span<std::optional<Vector>> vectors_out) {
  constexpr std::size_t kMaxParts = 8;
  if (matrices.size() > kMaxParts || vectors.size() > kMaxParts ||
      matrices_out.size() != matrices.size() || vectors_out.size() != vectors.size()) {
    // Not a caller's input: a misuse of this internal function.
    std::terminate();
  }
  DenseView views[kMaxParts];
  std::size_t extents[kMaxParts];
  std::size_t stored_matrices = 0;
  std::size_t stored_vectors = 0;
  std::size_t values = 0;
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    auto view = input_view(*matrices[i]);
    if (auto* refused = std::get_if<Diagnostic>(&view)) {
      return std::move(*refused);
    }
    views[i] = std::get<DenseView>(view);
    auto extent = checked_extent(views[i]);
    if (auto* refused = std::get_if<Diagnostic>(&extent)) {
      return std::move(*refused);
    }
    extents[i] = std::get<std::uint64_t>(extent);
    // Empty matrices take no room in the block; they get a record from empty_matrix in the second
    // pass.
    if (extents[i] > 0) {
      ++stored_matrices;
      values += extents[i];
    }
  }
  for (const std::span<const double> vector : vectors) {
    if (!rym::detail::all_finite(vector)) {
      return vector_refusal(vector);
    }
    if (!vector.empty()) {
      ++stored_vectors;
      values += vector.size();
    }
  }

  std::shared_ptr<BlockOwner> owner;
  char* trailing = nullptr;
  // The bytes behind the owner hold the matrix records, then the vector records, then all values.
  // A 2 x 2 matrix, a 0 x 3 matrix and a vector of 3 need one record of each kind and 7 doubles.
  // If every input is empty there is no owner, and the loops below take only their empty branches.
  if (stored_matrices + stored_vectors > 0) {
    const std::size_t matrix_bytes = record_bytes<MatrixStorage>(stored_matrices);
    const std::size_t vector_bytes = record_bytes<VectorStorage>(stored_vectors);
    double* behind = nullptr;
    owner = std::allocate_shared<BlockOwner>(
        TrailingAllocator<BlockOwner>(matrix_bytes + vector_bytes + values * sizeof(double),
                                      &behind));
    trailing = reinterpret_cast<char*>(behind);
    owner->matrices = reinterpret_cast<MatrixStorage*>(trailing);
  }
  // These offsets must match the sizes added up for the allocation above, or records and values
  // would overlap.
  auto* vector_records =
      reinterpret_cast<VectorStorage*>(trailing + record_bytes<MatrixStorage>(stored_matrices));
  double* next_value = reinterpret_cast<double*>(
      trailing + record_bytes<MatrixStorage>(stored_matrices) +
      record_bytes<VectorStorage>(stored_vectors));

  for (std::size_t i = 0; i < matrices.size(); ++i) {
    const DenseView& view = views[i];
    if (extents[i] == 0) {
      matrices_out[i].emplace(empty_matrix(view.rows, view.columns, view.layout));
      continue;
    }
    std::copy(view.data, view.data + extents[i], next_value);
    // Placed at matrix_count rather than at i, since skipped empty matrices leave no gap among the
    // records.
    MatrixStorage* record = ::new (static_cast<void*>(owner->matrices + owner->matrix_count))
        MatrixStorage{view.rows, view.columns,
                      DenseCoefficients{view.row_stride, view.column_stride, view.layout,
                                        std::span<const double>(next_value, extents[i])}};
    // Counted as soon as it is constructed and not before, so that the owner destroys this record
    // and never an unbuilt one.
    ++owner->matrix_count;
    next_value += extents[i];
    // The handle points at its record but shares ownership of the whole block, so one surviving
    // handle keeps the records and values of all the others in memory.
    matrices_out[i].emplace(rym::detail::record_key(),
                            std::shared_ptr<const MatrixStorage>(owner, record));
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::span<const double> vector = vectors[i];
    if (vector.empty()) {
      vectors_out[i].emplace(rym::detail::record_key(), empty_records().vector);
      continue;
    }
    // Values follow on from those of the matrices: next_value moves past each stored input in the
    // same order as the first pass counted them.
    std::copy(vector.begin(), vector.end(), next_value);
    VectorStorage* record = ::new (static_cast<void*>(vector_records++))
        VectorStorage{std::span<const double>(next_value, vector.size())};
    next_value += vector.size();
    vectors_out[i].emplace(rym::detail::record_key(),
                            std::shared_ptr<const VectorStorage>(owner, record));
  }
  return std::nullopt;
}

}  // namespace detail

// The record a moved-from handle is left on.
const detail::MatrixStorage& Matrix::empty() noexcept {
  // Kept apart from empty_records(), whose first use allocates and could throw, which a noexcept
  // function must not let out.
  static const detail::MatrixStorage record(0, 0, detail::DenseCoefficients{});
  return record;
}

const detail::VectorStorage& Vector::empty() noexcept {
  static const detail::VectorStorage record;
  return record;
}

Result<Matrix> make_matrix(const MatrixInput& input) {
  auto view = input_view(input);
  if (auto* refused = std::get_if<Diagnostic>(&view)) {
    return std::move(*refused);
  }
  // The view is checked again by the other overload, which also tests the values for finiteness.
  // For 2 x 3 the strides 3 and 1 give an extent of 1 * 3 + 2 * 1 + 1 = 6, the size of the input.
  return make_matrix(std::get<DenseView>(view));
}

Result<Matrix> make_matrix(const DenseView& view) {
  auto extent = checked_extent(view);
  if (auto* refused = std::get_if<Diagnostic>(&extent)) {
    return std::move(*refused);
  }
  if (view.rows == 0 || view.columns == 0) {
    return empty_matrix(view.rows, view.columns, view.layout);
  }
  // Copies the whole addressed extent, padding included, so that the caller's strides stay valid
  // for the copy.
  return wrap(view.rows, view.columns,
              detail::DenseCoefficients{view.row_stride, view.column_stride, view.layout, {}},
              std::span<const double>(view.data, std::get<std::uint64_t>(extent)));
}

Result<Vector> make_vector(std::span<const double> values) {
  if (!rym::detail::all_finite(values)) {
    return vector_refusal(values);
  }
  // An empty vector passes the finiteness check and shares the one empty record instead of
  // allocating.
  if (values.empty()) {
    return Vector(rym::detail::record_key(), empty_records().vector);
  }
  return Vector(rym::detail::record_key(),
                with_values<detail::VectorStorage>(
                    values, [](detail::VectorStorage& record) -> std::span<const double>& {
                      return record.values;
                    }));
}

}  // namespace rym::numeric
