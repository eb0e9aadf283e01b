/*
 * Builds immutable set records from a header and coefficients, refusing inconsistent input with a
 * diagnostic. Each builder validates the header first, then its own shapes and any affine
 * dimension claimed by the caller, and only then hands everything to store(), which moves it into
 * one shared constant record. Checks must therefore come before store(), since it empties the
 * header. Coefficient values are not examined here, so boundedness is recorded only as far as the
 * kind of set and the row counts settle it.
 */
#include <rym/sets/set.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

namespace rym {

// Out of line so that the vtable has one home.
SetPayload::~SetPayload() = default;

}  // namespace rym

namespace rym::sets {
namespace {

constexpr const char* kElementaryBasis = "Exact elementary set definition over real coordinates.";

Diagnostic invalid(const char* code, const char* message, std::string detail = {}) {
  return refuse(DiagnosticKind::Invalid, code, message, std::move(detail));
}

using rym::detail::shape_text;

// The first member of an H description whose shape differs, as "Aeq is 1x3, expected 1x2".
std::string h_shape_detail(const HPolyhedron& polyhedron, std::uint64_t n) {
  // Tests run in the same order as the condition in make_h_polyhedron, and the last return is
  // unconditional: call this only once some shape is known to differ, or it reports a beq mismatch
  // that does not exist.
  if (polyhedron.A.columns() != n) {
    return "A is " + shape_text(polyhedron.A.rows(), polyhedron.A.columns()) + ", expected " +
           shape_text(polyhedron.A.rows(), n);
  }
  if (polyhedron.Aeq.columns() != n) {
    return "Aeq is " + shape_text(polyhedron.Aeq.rows(), polyhedron.Aeq.columns()) +
           ", expected " + shape_text(polyhedron.Aeq.rows(), n);
  }
  if (polyhedron.b.size() != polyhedron.A.rows()) {
    return "b has " + rym::detail::counted(polyhedron.b.size(), "entry", "entries") + ", A has " +
           rym::detail::counted(polyhedron.A.rows(), "row", "rows") + "";
  }
  return "beq has " + rym::detail::counted(polyhedron.beq.size(), "entry", "entries") + ", Aeq has " +
         rym::detail::counted(polyhedron.Aeq.rows(), "row", "rows") + "";
}

// Tags a claimed dimension as supplied by the caller, so that it stays distinguishable from one
// made by derived_record(). No claim stays no record; nothing is inferred from the coefficients.
std::optional<AffineDimensionRecord> caller_record(std::optional<AffineDimension> affine) {
  if (!affine) {
    return std::nullopt;
  }
  return AffineDimensionRecord{affine->dimension, affine->status, std::move(affine->evidence),
                               kCallerSupplied};
}

AffineDimensionRecord derived_record(std::uint64_t dimension, std::uint8_t status,
                                     const char* statement) {
  return AffineDimensionRecord{dimension, status,
                               DefinitionEvidence{statement, kElementaryBasis}, kDerived};
}

// The header's strings are moved, not copied: the fixed-plan analysis builds a set per
// stage on every call.
Set store(SetHeader& header, const char* definition, std::int32_t boundedness,
          std::optional<AffineDimensionRecord>&& affine, Representation&& representation) {
  // Takes the id and labels out of the caller's header, so a builder must not read them after this
  // call. The dimension is a plain number and is only copied.
  SetDescription description{std::move(header.id),
                             header.ambient_dimension,
                             definition,
                             1,
                             1,
                             boundedness,
                             std::move(header.labels),
                             std::move(affine)};
  // Description and representation are placed together in a single shared allocation and are const
  // from then on.
  return Set(rym::detail::record_key(), std::make_shared<const detail::Storage>(std::move(description),
                                                     std::move(representation)));
}

// The column count is widened to the 64-bit type of the ambient dimension, so neither side is
// narrowed by the comparison.
bool has_columns(const numeric::Matrix& matrix, std::uint64_t n) {
  return static_cast<std::uint64_t>(matrix.columns()) == n;
}

bool has_size(const numeric::Vector& vector, std::size_t n) { return vector.size() == n; }

}  // namespace

// Returns nothing when the header is acceptable. Labels are optional as a whole: an empty list
// passes for any dimension, while a partial one, say 2 labels for dimension 3, is refused.
std::optional<Diagnostic> validate_header(const SetHeader& header) {
  if (header.id.empty()) {
    return invalid("sets.id", "Set identity must be nonempty.");
  }
  const auto& labels = header.labels;
  if (labels.empty()) {
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(labels.size()) != header.ambient_dimension) {
    return invalid("sets.labels", "Supply no labels or one label per ambient coordinate.",
                   rym::detail::counted(labels.size(), "label", "labels") + ", the ambient dimension is " +
                       std::to_string(header.ambient_dimension));
  }
  // A few labels are compared pairwise, which allocates nothing; longer lists go through a
  // hash set so that the walk stays linear in the label count.
  constexpr std::size_t kPairwiseLimit = 8;
  if (labels.size() <= kPairwiseLimit) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (labels[i].empty()) {
        return invalid("sets.labels", "Coordinate labels must be nonempty and unique.",
                       "label " + std::to_string(i) + " is empty");
      }
      // Comparing only with earlier labels visits each pair once, at most 28 pairs for 8 labels.
      // Scanning j upwards finds the earliest match: x, y, x gives "label 2 repeats label 0".
      for (std::size_t j = 0; j < i; ++j) {
        if (labels[j] == labels[i]) {
          return invalid("sets.labels", "Coordinate labels must be nonempty and unique.",
                         "label " + std::to_string(i) + " repeats label " + std::to_string(j));
        }
      }
    }
    return std::nullopt;
  }
  // Holds views into the header's own strings, which are not changed while the set exists, so no
  // label text is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].empty()) {
      return invalid("sets.labels", "Coordinate labels must be nonempty and unique.",
                     "label " + std::to_string(i) + " is empty");
    }
    if (!seen.insert(labels[i]).second) {
      // The hash set does not remember positions, so the first occurrence is searched for again.
      // This linear step runs at most once, because the function returns right after it, and it
      // yields the same detail as the pairwise branch.
      const auto first = std::find(labels.begin(), labels.end(), labels[i]) - labels.begin();
      return invalid("sets.labels", "Coordinate labels must be nonempty and unique.",
                     "label " + std::to_string(i) + " repeats label " + std::to_string(first));
    }
  }
  return std::nullopt;
}

std::optional<Diagnostic> check_affine_bound(const std::optional<AffineDimension>& affine,
                                             std::uint64_t ambient_dimension) {
  // The bound applies only to a claim with status 1; other statuses pass whatever their dimension.
  // Equality is allowed: in ambient dimension 3, a claim of 3 passes and 4 is refused.
  if (affine && affine->status == 1 && affine->dimension > ambient_dimension) {
    return invalid("sets.affine_dimension", "Affine dimension cannot exceed ambient dimension.",
                   "affine dimension " + std::to_string(affine->dimension) + ", ambient " +
                       std::to_string(ambient_dimension));
  }
  return std::nullopt;
}

// One shared record, created on first use and alive until the program ends, so the returned
// reference can be kept.
const detail::Storage& Set::empty() noexcept {
  // Built without allocating, so that a move never has to.
  static const detail::Storage record(
      SetDescription{"", 0, "rym.empty", 1, 1, kBounded, {}, std::nullopt},
      Representation(Empty{}));
  return record;
}

Result<Set> make_h_polyhedron(SetHeader header, HPolyhedron polyhedron,
                              std::optional<AffineDimension> affine) {
  if (auto refused = validate_header(header)) {
    return std::move(*refused);
  }
  const std::uint64_t n = header.ambient_dimension;
  // Matrices without rows must still have n columns. For n = 2, a 4x2 A with 4 entries in b and a
  // 0x2 Aeq with an empty beq is accepted.
  if (!has_columns(polyhedron.A, n) || !has_columns(polyhedron.Aeq, n) ||
      !has_size(polyhedron.b, polyhedron.A.rows()) ||
      !has_size(polyhedron.beq, polyhedron.Aeq.rows())) {
    return invalid("sets.h.shape",
                  "H matrices require ambient columns and one scalar per constraint row.",
                  h_shape_detail(polyhedron, n));
  }
  if (auto refused = check_affine_bound(affine, n)) {
    return std::move(*refused);
  }
  // Whether inequalities bound a region depends on their coefficients, which are not analysed
  // here, so boundedness is left undetermined even for a box.
  return store(header, "rym.polyhedron.h", kBoundednessUndetermined,
               caller_record(std::move(affine)), Representation(std::move(polyhedron)));
}

Result<Set> make_v_polyhedron(SetHeader header, VPolyhedron polyhedron,
                              std::optional<AffineDimension> affine) {
  if (auto refused = validate_header(header)) {
    return std::move(*refused);
  }
  const std::uint64_t n = header.ambient_dimension;
  if (!has_columns(polyhedron.V, n) || !has_columns(polyhedron.R, n)) {
    // When both widths are wrong, V is the one reported. Any row count is valid, so the expected
    // shape keeps the actual one: a 3x3 V in dimension 2 reads "V is 3x3, expected 3x2".
    const bool vertices = !has_columns(polyhedron.V, n);
    const numeric::Matrix& wrong = vertices ? polyhedron.V : polyhedron.R;
    return invalid("sets.v.shape", "V vertices and rays require ambient columns.",
                   std::string(vertices ? "V" : "R") + " is " +
                       shape_text(wrong.rows(), wrong.columns()) + ", expected " +
                       shape_text(wrong.rows(), n));
  }
  if (auto refused = check_affine_bound(affine, n)) {
    return std::move(*refused);
  }
  const bool no_vertices = polyhedron.V.rows() == 0;
  // Status 0 stands for an empty set, and the comparison refuses both contradictions: status 0
  // with vertices present, and any other status with none. Without a claim there is nothing to
  // contradict.
  if (affine && (affine->status == 0) != no_vertices) {
    return invalid("sets.affine_dimension",
                  "Under conv(V)+cone(R), the set is empty exactly when V has no rows.");
  }
  // Finitely many vertices without rays span a bounded hull, and no vertices is the empty
  // set. With both, R is not examined (its rows may all be zero), so boundedness is left
  // undetermined rather than stored as unbounded.
  const std::int32_t boundedness =
      (no_vertices || polyhedron.R.rows() == 0) ? kBounded : kBoundednessUndetermined;
  return store(header, "rym.polyhedron.v", boundedness, caller_record(std::move(affine)),
               Representation(std::move(polyhedron)));
}

Result<Set> make_singleton(SetHeader header, numeric::Vector point) {
  if (auto refused = validate_header(header)) {
    return std::move(*refused);
  }
  if (static_cast<std::uint64_t>(point.size()) != header.ambient_dimension) {
    return invalid("sets.singleton.shape", "Singleton point length must equal ambient dimension.",
                   "point has " + rym::detail::counted(point.size(), "entry", "entries") + ", expected " +
                       std::to_string(header.ambient_dimension));
  }
  // The dimension is 0 for any point, so it is recorded as derived and the caller is not asked for
  // it.
  return store(header, "rym.singleton", kBounded,
               derived_record(0, 1, "aff({p}) has dimension zero"),
               Representation(Singleton{std::move(point)}));
}

Result<Set> make_universal(SetHeader header) {
  if (auto refused = validate_header(header)) {
    return std::move(*refused);
  }
  const std::uint64_t n = header.ambient_dimension;
  // In dimension 0 the whole space is a single point, hence bounded; from dimension 1 on it is
  // unbounded.
  return store(header, "rym.universal", n > 0 ? kUnbounded : kBounded,
               derived_record(n, 1, "aff(R^n) has dimension n"), Representation(Universal{}));
}

Result<Set> make_empty(SetHeader header) {
  if (auto refused = validate_header(header)) {
    return std::move(*refused);
  }
  // Status 0 marks that there is no affine hull, so the dimension 0 beside it must not be read as
  // that of a point, which make_singleton records with status 1.
  return store(header, "rym.empty", kBounded,
               derived_record(0, 0, "The empty set has no affine hull"),
               Representation(Empty{}));
}

}  // namespace rym::sets
