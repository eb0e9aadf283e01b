#include <rym/numeric/dense.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace rym::numeric {
namespace {

constexpr std::uint64_t kMaxSignedStride =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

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

  TrailingAllocator(std::size_t extra, double** trailing) noexcept
      : extra_(extra), trailing_(trailing) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& other) noexcept  // NOLINT: rebinding
      : extra_(other.extra()), trailing_(other.trailing()) {}

  T* allocate(std::size_t count) {
    const std::size_t head =
        (count * sizeof(T) + alignof(double) - 1) / alignof(double) * alignof(double);
    auto* block = static_cast<char*>(::operator new(head + extra_));
    *trailing_ = reinterpret_cast<double*>(block + head);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

  std::size_t extra() const noexcept { return extra_; }
  double** trailing() const noexcept { return trailing_; }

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
  std::shared_ptr<Record> made = std::allocate_shared<Record>(
      TrailingAllocator<Record>(source.size() * sizeof(double), &trailing),
      std::forward<Arguments>(arguments)...);
  std::copy(source.begin(), source.end(), trailing);
  field(*made) = std::span<const double>(trailing, source.size());
  return made;
}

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
                      return std::get<detail::DenseCoefficients>(record.coefficients).values;
                    },
                    rows, columns, std::move(coefficients)));
}

}  // namespace

const detail::MatrixStorage& Matrix::empty() noexcept {
  static const detail::MatrixStorage record(0, 0, detail::DenseCoefficients{});
  return record;
}

const detail::VectorStorage& Vector::empty() noexcept {
  static const detail::VectorStorage record;
  return record;
}

Result<Matrix> make_matrix(const MatrixInput& input) {
  const std::size_t rows = input.rows;
  const std::size_t columns = input.columns;
  if (columns != 0 && rows > std::numeric_limits<std::size_t>::max() / columns) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.shape",
                  "Dense shape product overflows size_t.");
  }
  const std::size_t elements = rows * columns;
  if (elements != input.values.size()) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.storage",
                  "Authored dense storage must equal rows times columns.");
  }
  if (elements == 0) {
    return make_matrix(DenseView{nullptr, 0, rows, columns, 0, 0, DenseLayout::RowMajor});
  }
  if (columns > kMaxSignedStride) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.extent",
                  "Row-major stride cannot be represented by ptrdiff_t.");
  }
  return make_matrix(DenseView{input.values.data(), input.values.size(), rows, columns,
                               static_cast<std::int64_t>(columns), 1, DenseLayout::RowMajor});
}

Result<Matrix> make_matrix(const DenseView& view) {
  if (!is_known_layout(view.layout)) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.layout", "Unknown dense layout.");
  }
  if (view.row_stride < 0 || view.column_stride < 0) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Negative strides are unsupported.");
  }
  if (view.rows == 0 || view.columns == 0) {
    return wrap(view.rows, view.columns, detail::DenseCoefficients{0, 0, view.layout, {}}, {});
  }
  if (view.row_stride == 0 || view.column_stride == 0) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Nonempty shapes require positive strides.");
  }
  const auto row_stride = static_cast<std::uint64_t>(view.row_stride);
  const auto column_stride = static_cast<std::uint64_t>(view.column_stride);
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
                  "Strides are inconsistent with the declared layout.");
  }
  // r * rs + c * cs == r' * rs + c' * cs for distinct pairs exactly when a nonzero
  // (dr, dc) with dr * (rs / g) == -dc * (cs / g) fits the shape.
  const std::uint64_t g = std::gcd(row_stride, column_stride);
  if (column_stride / g < view.rows && row_stride / g < view.columns) {
    return refuse(DiagnosticKind::Unsupported, "numeric.dense.stride",
                  "Overlapping coefficient addresses are unsupported.");
  }
  std::uint64_t row_span = 0;
  std::uint64_t column_span = 0;
  std::uint64_t last = 0;
  std::uint64_t extent = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(view.rows - 1), row_stride, &row_span) ||
      __builtin_mul_overflow(static_cast<std::uint64_t>(view.columns - 1), column_stride,
                             &column_span) ||
      __builtin_add_overflow(row_span, column_span, &last) ||
      __builtin_add_overflow(last, std::uint64_t{1}, &extent)) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.extent",
                  "Dense addressed extent overflows size_t.");
  }
  if (view.count < extent) {
    return refuse(DiagnosticKind::Invalid, "numeric.dense.storage",
                  "Dense storage does not cover the addressed extent.");
  }
  // Without gaps every element of the extent is addressed, so one flat pass checks them
  // all; which element is the first bad one does not change the refusal.
  const bool gapless = (column_stride == 1 && row_stride == view.columns) ||
                       (row_stride == 1 && column_stride == view.rows);
  bool finite = true;
  if (gapless) {
    for (std::uint64_t i = 0; i < extent; ++i) {
      finite &= std::isfinite(view.data[i]);
    }
  } else {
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
  if (!finite) {
    return refuse(DiagnosticKind::Invalid, "numeric.values",
                  "Numeric coefficients must be finite doubles.");
  }
  return wrap(view.rows, view.columns,
              detail::DenseCoefficients{view.row_stride, view.column_stride, view.layout, {}},
              std::span<const double>(view.data, extent));
}

Result<Vector> make_vector(std::span<const double> values) {
  for (const double value : values) {
    if (!std::isfinite(value)) {
      return refuse(DiagnosticKind::Invalid, "numeric.values",
                    "Vector values must be finite doubles.");
    }
  }
  if (values.empty()) {
    return Vector(rym::detail::record_key(), std::make_shared<const detail::VectorStorage>());
  }
  return Vector(rym::detail::record_key(),
                with_values<detail::VectorStorage>(
                    values, [](detail::VectorStorage& record) -> std::span<const double>& {
                      return record.values;
                    }));
}

}  // namespace rym::numeric
