/*
 * Turns fuzz bytes into numbers, vectors and matrices, and compares what the library returns with
 * what a target expected. The take_ functions draw from a FuzzedDataProvider passed by reference,
 * often reading a selector byte first to choose a class of value and then the value itself, so
 * adding, dropping or reordering a draw changes what later draws decode to. The comparison helpers
 * return a bool, and RYM_FUZZ_CHECK turns a false one into a message and an abort. A target wraps
 * its body in run_input so that an escaped exception ends the same way. Tally is the one piece of
 * state kept between inputs.
 */
#pragma once

// Shared pieces of the fuzz targets: decoding numbers that reach the corners (specials,
// small integers, raw bit patterns, sizes near the overflow limits), the catalogue of
// every Diagnostic and Failure text the library documents, and a check that aborts with
// a message so that libFuzzer records the input.

#include <fuzzer/FuzzedDataProvider.h>

#include <rym/numeric/dense.hpp>
#include <rym/numeric/diagnostics.hpp>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rym::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  // abort() does not promise to flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// An expression rather than an if statement, so it can stand wherever a single statement can; both
// arms have type void. The condition is evaluated exactly once and the check does not depend on
// NDEBUG. A comma outside parentheses in the condition would split it into two macro arguments.
#define RYM_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::rym::fuzz::fail(__FILE__, __LINE__, #condition))

// Runs one fuzz input; anything thrown out of the library is a finding.
template <class Body>
int run_input(Body&& body) {
  // The exception is caught here, rather than left to std::terminate, so that its what() text is
  // printed before the abort. An early return inside the body is a normal end and still yields 0,
  // which tells libFuzzer the input was handled.
  try {
    body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuzz: exception escaped: %s\n", error.what());
    std::fflush(stderr);
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "fuzz: unknown exception escaped\n");
    std::fflush(stderr);
    std::abort();
  }
  return 0;
}

// Outcome tallies for judging what a corpus reaches: with RYM_FUZZ_STATS set in the
// environment, every note() is counted and the counts are printed at exit.
class Tally {
 public:
  static Tally& instance() {
    // Constructed on the first note() and destroyed at normal program exit, which is when the
    // counts are printed. A run that ends in abort() skips static destructors and prints no tally.
    static Tally tally;
    return tally;
  }
  void note(const char* label) {
    // When tallies are off, no std::string key is built and the map stays empty, so the
    // destructor's loop prints nothing either.
    if (enabled_) {
      ++counts_[label];
    }
  }
  ~Tally() {
    // The map is ordered, so lines come out sorted by label. The width of 48 only pads: a longer
    // label is printed whole and pushes its count to the right.
    for (const auto& [label, count] : counts_) {
      std::fprintf(stderr, "tally %-48s %zu\n", label.c_str(), count);
    }
  }

 private:
  // The environment is read once, at construction; changing the variable later in the process has
  // no effect.
  Tally() : enabled_(std::getenv("RYM_FUZZ_STATS") != nullptr) {}
  bool enabled_;
  std::map<std::string, std::size_t> counts_;
};

inline void note(const char* label) { Tally::instance().note(label); }
// The pointer from c_str() is only needed during the call, because a counted label is copied into
// the map's own std::string key.
inline void note(const std::string& label) { Tally::instance().note(label.c_str()); }

// Exact products and sums of two 64-bit sizes.
__extension__ typedef unsigned __int128 u128;

// A refusal or failure against a plain re-statement of the rules: the kind (reason), code
// and message are the contract; the detail says where, which the re-statements do not
// work out, so it is only required where the library gives one.
inline bool same_refusal(const Diagnostic& actual, const Diagnostic& expected) {
  // The two arguments are not interchangeable. An empty detail in expected accepts any detail in
  // actual, while an empty detail in actual fails against a nonempty one in expected. Pass the
  // library's answer first.
  return actual.kind == expected.kind && actual.code == expected.code &&
         actual.message == expected.message &&
         (expected.detail.empty() || actual.detail == expected.detail);
}

inline bool same_refusal(const DiagnosticList& actual, const DiagnosticList& expected) {
  // Comparing sizes first keeps expected[i] in range below. Entries are matched by position, so
  // the same refusals in another order count as different.
  if (actual.size() != expected.size()) {
    return false;
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!same_refusal(actual[i], expected[i])) {
      return false;
    }
  }
  return true;
}

inline bool same_refusal(const Failure& actual, const Failure& expected) {
  // Follows the Diagnostic overload, with reason in place of kind and code; the same rule for an
  // empty expected detail makes the argument order matter here too.
  return actual.reason == expected.reason && actual.message == expected.message &&
         (expected.detail.empty() || actual.detail == expected.detail);
}

inline bool same_bits(double a, double b) noexcept {
  // Comparing with == would call 0.0 and -0.0 equal and a NaN unequal to itself. Comparing the
  // 64-bit patterns tells the zeros apart and accepts a NaN with the same payload and sign.
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline bool same_bits(std::span<const double> a, std::span<const double> b) noexcept {
  // Different lengths are a mismatch, not an error, and two empty spans are equal.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_bits(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

using limits = std::numeric_limits<double>;

// Values that break arithmetic: NaNs of both signs, infinities, signed zeros, the
// extremes of the normal and subnormal ranges, the midpoint limits of the quadratic test
// and a few round numbers.
inline constexpr double kSpecials[] = {
    limits::quiet_NaN(),
    -limits::quiet_NaN(),
    limits::infinity(),
    -limits::infinity(),
    0.0,
    -0.0,
    limits::max(),
    -limits::max(),
    limits::min(),
    -limits::min(),
    limits::denorm_min(),
    -limits::denorm_min(),
    1e308,
    -1e308,
    8.988465674311579e307,
    4.450147717014403e-308,
    1e300,
    1e-300,
    1e-8,
    limits::epsilon(),
    1.0 + limits::epsilon(),
    0.1,
    1e16,
    -1e16,
};

inline double take_special(FuzzedDataProvider& in) {
  // The range is inclusive at both ends, hence the minus one. Once the input bytes run out the
  // provider returns the lower bound, so an exhausted input gives the first entry, a quiet NaN.
  return kSpecials[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecials) - 1)];
}

// Any double: a special, a small multiple of 1/4 in [-8, 8], or a raw 64-bit pattern.
inline double take_double(FuzzedDataProvider& in) {
  // Of the 256 selector values, 48 lead to a special, 160 to a small multiple and 48 to a raw
  // pattern.
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  if (selector < 48) {
    return take_special(in);
  }
  if (selector < 208) {
    // Quarters are exact in binary, so short sums and products of these values are computed
    // without rounding. For example, a draw of -7 becomes -1.75.
    return static_cast<double>(in.ConsumeIntegralInRange<int>(-32, 32)) * 0.25;
  }
  return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

// A finite double, mostly small; occasionally huge or tiny.
inline double take_finite(FuzzedDataProvider& in) {
  // A nonfinite value is replaced, not drawn again: on an exhausted input take_double keeps
  // returning NaN, and a retry loop would never end. Such an input therefore yields 1.0 here. The
  // bytes consumed are the same as for take_double.
  const double value = take_double(in);
  return std::isfinite(value) ? value : 1.0;
}

// A nonnegative count: mostly in [0, small_max], sometimes near the overflow limits.
inline std::uint64_t take_count(FuzzedDataProvider& in, std::uint64_t small_max) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Chosen so that sums and products of two entries fall on either side of 64-bit limits. For
  // example, (1ULL << 32) squared is 2^64, one more than the type can hold, while ((1ULL << 32) -
  // 1) squared still fits.
  constexpr std::uint64_t kHuge[] = {
      kMax,       kMax - 1,         kMax / 2,         kMax / 2 + 1,  kMax / 2 + 2,
      1ULL << 32, (1ULL << 32) + 1, (1ULL << 32) - 1, 1ULL << 62,    (1ULL << 62) + 1,
      3037000499, 3037000500,       4294967296ULL,    6074001000ULL, kMax / 3,
  };
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  // 16 of 256 selectors pick a listed value, 4 take raw bits and 236 stay small. A selector of 0,
  // which is also what an exhausted input gives, leads here, so callers must be ready for kMax and
  // must not allocate by the result unchecked.
  if (selector < 16) {
    return kHuge[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHuge) - 1)];
  }
  if (selector < 20) {
    return in.ConsumeIntegral<std::uint64_t>();
  }
  return in.ConsumeIntegralInRange<std::uint64_t>(0, small_max);
}

// A signed stride: mostly small (negative ones included), sometimes extreme.
inline std::int64_t take_stride(FuzzedDataProvider& in) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMin has no positive counterpart in 64 bits, so it reaches code that negates a stride or takes
  // its magnitude.
  constexpr std::int64_t kExtreme[] = {
      kMax, kMax - 1, kMin, kMin + 1, 1LL << 32, (1LL << 32) + 1, 1LL << 62, 1LL << 31, -1,
  };
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  // 20 of 256 selectors pick an extreme, 4 take raw bits, and the other 232 give -2 to 12, a range
  // that includes zero.
  if (selector < 20) {
    return kExtreme[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kExtreme) - 1)];
  }
  if (selector < 24) {
    return in.ConsumeIntegral<std::int64_t>();
  }
  return in.ConsumeIntegralInRange<std::int64_t>(-2, 12);
}

// Row-major values of a `rows` x `columns` matrix, all finite unless `allow_nonfinite`.
inline std::vector<double> take_values(FuzzedDataProvider& in, std::size_t count,
                                       bool allow_nonfinite) {
  // The whole vector is allocated before anything is drawn, so the caller must bound count. Both
  // kinds of draw consume the same bytes for a value, so flipping allow_nonfinite does not shift
  // the draws that follow.
  std::vector<double> values(count);
  for (double& value : values) {
    value = allow_nonfinite ? take_double(in) : take_finite(in);
  }
  return values;
}

// A matrix built from finite values; the construction must succeed.
inline numeric::Matrix take_matrix(FuzzedDataProvider& in, std::size_t rows, std::size_t columns) {
  // The cell count is multiplied in size_t and allocated at once, so this is for small shapes
  // only. Because the number of values equals rows times columns and all of them are finite, a
  // refusal would contradict the documented rules.
  numeric::MatrixInput input{rows, columns, take_values(in, rows * columns, false)};
  auto built = numeric::make_matrix(input);
  // Alternative 0 of a Result holds the value and alternative 1 the Diagnostic, so this must come
  // before std::get<0>, which would otherwise throw.
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
}

inline numeric::Vector take_vector(FuzzedDataProvider& in, std::size_t size) {
  const std::vector<double> values = take_values(in, size, false);
  auto built = numeric::make_vector(values);
  RYM_FUZZ_CHECK(built.index() == 0);
  return std::get<0>(std::move(built));
}

// Two matrices hold the same record content, value bits included.
inline bool same_matrix(const numeric::Matrix& a, const numeric::Matrix& b) {
  const auto& left = a.storage();
  const auto& right = b.storage();
  // Compares representations, not just numbers: a dense and a compressed-row matrix with equal
  // cells are different here. Checking index() first also guarantees that std::get on the
  // right-hand side below finds the same alternative as on the left.
  if (left.rows != right.rows || left.columns != right.columns ||
      left.coefficients.index() != right.coefficients.index()) {
    return false;
  }
  if (const auto* dense = std::get_if<numeric::detail::DenseCoefficients>(&left.coefficients)) {
    const auto& other = std::get<numeric::detail::DenseCoefficients>(right.coefficients);
    // Strides and layout take part, so two dense matrices that address the same cells differently
    // do not match.
    return dense->row_stride == other.row_stride && dense->column_stride == other.column_stride &&
           dense->layout == other.layout && same_bits(dense->values, other.values);
  }
  const auto& sparse = std::get<numeric::detail::CompressedRowCoefficients>(left.coefficients);
  const auto& other = std::get<numeric::detail::CompressedRowCoefficients>(right.coefficients);
  return sparse.row_offsets == other.row_offsets && sparse.column_indices == other.column_indices &&
         same_bits(sparse.values, other.values);
}

inline bool same_vector(const numeric::Vector& a, const numeric::Vector& b) {
  return same_bits(a.storage().values, b.storage().values);
}

// Two Results agree: the same alternative, equal Diagnostics or values equal under `same`.
template <class T, class Same>
bool same_result(const Result<T>& a, const Result<T>& b, Same&& same) {
  // After this test both sides hold the same alternative, so the std::get calls below cannot
  // throw, and same is only ever called with two values.
  if (a.index() != b.index()) {
    return false;
  }
  if (a.index() == 1) {
    // Uses the Diagnostic's own ==, not same_refusal with its allowance for an empty detail, since
    // both sides are meant to be answers of the library.
    return std::get<1>(a) == std::get<1>(b);
  }
  return same(std::get<0>(a), std::get<0>(b));
}

// Every Diagnostic the library documents: code, kind and message.
struct Documented {
  // The views point at string literals, which live for the whole program; this is what lets the
  // table below be constexpr.
  std::string_view code;
  DiagnosticKind kind;
  std::string_view message;
};

inline constexpr DiagnosticKind kInvalid = DiagnosticKind::Invalid;
inline constexpr DiagnosticKind kUnsupported = DiagnosticKind::Unsupported;

// A code alone does not identify an entry: "objective.assurance" occurs as both Invalid and
// Unsupported, and several codes carry more than one message. Texts are compared exactly, down to
// the final full stop, which the "model." messages lack and the others have. A changed message in
// the library must be changed here as well.
inline constexpr Documented kCatalogue[] = {
    {"numeric.values", kInvalid, "Numeric coefficients must be finite doubles."},
    {"numeric.values", kInvalid, "Vector values must be finite doubles."},
    {"numeric.dense.shape", kInvalid, "Dense shape product overflows size_t."},
    {"numeric.dense.storage", kInvalid, "Authored dense storage must equal rows times columns."},
    {"numeric.dense.storage", kInvalid, "Dense storage does not cover the addressed extent."},
    {"numeric.dense.extent", kInvalid, "Row-major stride cannot be represented by ptrdiff_t."},
    {"numeric.dense.extent", kInvalid, "Dense addressed extent overflows size_t."},
    {"numeric.dense.layout", kUnsupported, "Unknown dense layout."},
    {"numeric.dense.stride", kUnsupported, "Negative strides are unsupported."},
    {"numeric.dense.stride", kUnsupported, "Nonempty shapes require positive strides."},
    {"numeric.dense.stride", kUnsupported, "Strides are inconsistent with the declared layout."},
    {"numeric.dense.stride", kUnsupported, "Overlapping coefficient addresses are unsupported."},

    {"sets.id", kInvalid, "Set identity must be nonempty."},
    {"sets.labels", kInvalid, "Supply no labels or one label per ambient coordinate."},
    {"sets.labels", kInvalid, "Coordinate labels must be nonempty and unique."},
    {"sets.h.shape", kInvalid,
     "H matrices require ambient columns and one scalar per constraint row."},
    {"sets.v.shape", kInvalid, "V vertices and rays require ambient columns."},
    {"sets.singleton.shape", kInvalid, "Singleton point length must equal ambient dimension."},
    {"sets.support.bounded", kUnsupported, "Support requires a bounded set."},
    {"sets.support.undecided", kUnsupported,
     "Linear programs could not decide whether the H-polyhedron is empty or bounded."},
    {"sets.support.direction", kInvalid, "Direction must have one finite value per coordinate."},
    {"sets.support.empty", kInvalid, "The empty set has no support point."},
    {"sets.support.unchecked", kUnsupported,
     "No maximiser of the linear program passed the set's own test."},
    {"sets.affine_dimension", kInvalid, "Affine dimension cannot exceed ambient dimension."},
    {"sets.affine_dimension", kInvalid,
     "Under conv(V)+cone(R), the set is empty exactly when V has no rows."},

    {"model.time_domain", kUnsupported,
     "Only supplied discrete-time transitions are supported; no discretization is performed"},
    {"model.times", kInvalid, "Expected at least one finite state time"},
    {"model.times", kInvalid, "State times must be finite and strictly increasing"},
    {"model.dynamics.coefficients", kInvalid,
     "Expected finite A(n,n), B(n,m), E(n,p), offset(n) with valid storage"},
    {"model.dynamics.coefficients", kInvalid,
     "Indexed coefficient count must match its stages or samples"},
    {"model.observation.coefficients", kInvalid,
     "Expected finite C(r,n), Du(r,m), Dw(r,p), F(r,q), offset(r) with valid storage"},
    {"model.observation.coefficients", kInvalid,
     "Indexed coefficient count must match its stages or samples"},
    {"model.observation.coefficients", kInvalid,
     "Channel output and error dimensions must be constant across samples"},
    {"model.observation.coefficients", kInvalid,
     "Feedthrough without a declared input stage must be zero"},
    {"model.observation.schedule", kInvalid,
     "State/input stages or event phases are outside this grid"},
    {"model.observation.causality", kInvalid,
     "Measurement must follow source release and availability must follow measurement"},
    {"model.stage", kInvalid, "Expected a transition stage in [0,T)"},
    {"model.step.state", kInvalid, "Expected a finite state vector of dimension n"},
    {"model.step.control", kInvalid, "Expected a finite control vector of dimension m"},
    {"model.step.external", kInvalid, "Expected a finite external vector of dimension p"},

    {"objective.assurance", kInvalid, "Unknown requested assurance."},
    {"objective.assurance", kUnsupported,
     "This module supplies numerical arithmetic only; validated evidence is unavailable."},
    {"objective.policy", kInvalid, "Tolerances must be finite and nonnegative."},
    {"objective.offset", kInvalid, "Offset must be finite."},
    {"objective.shape", kInvalid, "Quadratic matrix must be square and match the linear term."},
    {"objective.shape", kUnsupported, "Quadratic exceeds native index range."},
    {"objective.shape", kInvalid, "Residual target must match map rows."},
    {"objective.symmetry", kInvalid, "Quadratic exceeds the symmetry tolerance."},
    {"objective.psd", kInvalid,
     "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported."},
    {"objective.psd", kUnsupported,
     "Negative eigenvalue within tolerance leaves PSD numerically unresolved; coefficients "
     "were not repaired."},
    {"objective.point", kInvalid, "Point dimension does not match objective."},
    {"objective.point", kInvalid, "Point must be finite."},

    {"worst_case.assurance", kUnsupported, "Validated arithmetic is unavailable."},
    {"worst_case.dimension", kInvalid, "Set and objective dimensions differ."},
    {"worst_case.bounded", kUnsupported, "V rays make the set unbounded."},
    {"worst_case.representation", kUnsupported,
     "A complete bounded native V description or singleton is required."},
    {"worst_case.capacity", kUnsupported, "Vertex count exceeds the caller limit."},

    {"fixed_plan.request", kInvalid, "A nonempty caller-unique request ID is required."},
    {"fixed_plan.horizon", kInvalid,
     "Controls, disturbances and safe sets must match the system horizon."},
    {"fixed_plan.numerical", kInvalid, "Numerical tolerances must be finite and nonnegative."},
    {"fixed_plan.initial.dimension", kInvalid, "Initial state dimension differs from model."},
    {"fixed_plan.stage.dimension", kInvalid,
     "Control or disturbance dimension differs from model."},
    {"fixed_plan.control", kInvalid, "Controls must be finite."},
    {"fixed_plan.safe.dimension", kInvalid,
     "Safe set dimensions or named coordinates differ from initial state."},
    {"fixed_plan.safe.representation", kUnsupported,
     "Safe set requires H, singleton, universal or empty representation."},
    {"fixed_plan.capacity", kUnsupported, "Initial or disturbance point exceeds caller limit."},
    {"fixed_plan.capacity", kUnsupported, "Point count exceeds caller limit."},
    {"fixed_plan.capacity", kUnsupported, "Generated successor count exceeds caller limit."},
    {"fixed_plan.bounded", kUnsupported, "Unbounded V sets are unsupported."},
    {"fixed_plan.representation", kUnsupported,
     "Initial and disturbance sets require complete bounded V descriptions or singletons."},
    {"fixed_plan.storage", kUnsupported, "Candidate matrix exceeds size_t."},
};

// True when `diagnostic` is one of the documented triples and its code starts with one of
// `areas` ("numeric.", "sets.", ...); an empty list admits every area.
inline bool documented(const Diagnostic& diagnostic,
                       std::initializer_list<std::string_view> areas = {}) {
  bool in_area = areas.size() == 0;
  for (const std::string_view area : areas) {
    // A plain prefix test, so areas are passed with their trailing dot; without it, "model" would
    // also admit a code such as "models.x".
    in_area = in_area || std::string_view(diagnostic.code).starts_with(area);
  }
  if (!in_area) {
    return false;
  }
  for (const Documented& entry : kCatalogue) {
    // All three fields must match within one entry; the detail is not looked at.
    if (entry.code == diagnostic.code && entry.kind == diagnostic.kind &&
        entry.message == diagnostic.message) {
      return true;
    }
  }
  return false;
}

inline bool is(const Diagnostic& diagnostic, DiagnosticKind kind, std::string_view code,
               std::string_view message) {
  // Exact match on three fields, ignoring the detail, for a target that expects one particular
  // refusal.
  return diagnostic.kind == kind && diagnostic.code == code && diagnostic.message == message;
}

// Parses a step failure message: "step nonfinite product in <term> row <i> column <j>",
// "step nonfinite sum in <term> row <i>" or "step nonfinite offset sum at row <i>".
inline bool is_step_failure_message(std::string_view message) {
  // Accepts just what std::to_string writes for an unsigned number: "0" and "10" pass, "07" and an
  // empty string fail. The digits are removed even when the answer is false, which is harmless
  // because the && chains below stop there.
  auto take_number = [](std::string_view& rest) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    const bool ok = digits > 0 && (digits == 1 || rest[0] != '0');
    rest.remove_prefix(digits);
    return ok;
  };
  // Removes the word only when it matches, so after a failed attempt the caller can try another
  // word at the same position.
  auto take = [](std::string_view& rest, std::string_view word) {
    if (!rest.starts_with(word)) {
      return false;
    }
    rest.remove_prefix(word.size());
    return true;
  };
  auto take_term = [&](std::string_view& rest) {
    return take(rest, "A*x") || take(rest, "B*u") || take(rest, "E*w");
  };
  std::string_view rest = message;
  if (take(rest, "step nonfinite product in ")) {
    // For "step nonfinite product in B*u row 2 column 0" the chain consumes the term, then " row
    // ", 2, " column " and 0, leaving nothing. The final empty() rejects any trailing text.
    return take_term(rest) && take(rest, " row ") && take_number(rest) && take(rest, " column ") &&
           take_number(rest) && rest.empty();
  }
  if (take(rest, "step nonfinite sum in ")) {
    return take_term(rest) && take(rest, " row ") && take_number(rest) && rest.empty();
  }
  if (take(rest, "step nonfinite offset sum at row ")) {
    return take_number(rest) && rest.empty();
  }
  return false;
}

}  // namespace rym::fuzz
