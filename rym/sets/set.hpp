#pragma once

// Immutable, validated descriptions of convex sets in R^n: identity, coordinate labels,
// what is known about the affine hull and boundedness, and one of five representations.
// A Set shares one const record, built once together with its reference count; the
// record shares (never copies) the caller's matrices and vectors.

#include <rym/numeric/dense.hpp>
#include <rym/numeric/diagnostics.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rym {

// Polymorphic root of stored set records; nothing but the destructor is virtual.
class SetPayload {
 public:
  virtual ~SetPayload();

 protected:
  SetPayload() = default;
  SetPayload(const SetPayload&) = default;
  SetPayload(SetPayload&&) = default;
  SetPayload& operator=(const SetPayload&) = default;
  SetPayload& operator=(SetPayload&&) = default;
};

}  // namespace rym

namespace rym::sets {

// Constructor input. `labels` is either empty (unnamed coordinates) or holds exactly
// `ambient_dimension` nonempty, pairwise distinct texts. Taken by value and moved into
// the stored record.
struct SetHeader {
  std::string id;
  std::uint64_t ambient_dimension = 0;
  std::vector<std::string> labels;
};

// { x : A x <= b, Aeq x = beq }. A is k x n with k entries in b; Aeq is e x n with e
// entries in beq; k or e may be 0.
struct HPolyhedron {
  numeric::Matrix A;
  numeric::Vector b;
  numeric::Matrix Aeq;
  numeric::Vector beq;
};

// conv(rows of V) + cone(rows of R), both with n columns. No rows in V is the empty set,
// whatever R holds.
struct VPolyhedron {
  numeric::Matrix V;
  numeric::Matrix R;
};

struct Empty {};

// The whole of R^n.
struct Universal {};

// { point }, the point of length n.
struct Singleton {
  numeric::Vector point;
};

// The alternative index is part of the interface: the analyses dispatch on it.
// 0 HPolyhedron, 1 VPolyhedron, 2 Empty, 3 Universal, 4 Singleton.
using Representation = std::variant<HPolyhedron, VPolyhedron, Empty, Universal, Singleton>;

// Evidence carried for callers and stored unchanged; nothing in the library reads it.
struct WordsEvidence {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::string text;

  friend bool operator==(const WordsEvidence&, const WordsEvidence&) = default;
};

// The only evidence the library itself writes: the statement and why it holds.
struct DefinitionEvidence {
  std::string statement;
  std::string basis;

  friend bool operator==(const DefinitionEvidence&, const DefinitionEvidence&) = default;
};

// Evidence carried for callers and stored unchanged; nothing in the library reads it.
struct TextPairEvidence {
  std::string first;
  std::string second;

  friend bool operator==(const TextPairEvidence&, const TextPairEvidence&) = default;
};

// Evidence carried for callers and stored unchanged; nothing in the library reads it.
struct TableEvidence {
  std::string first;
  std::string second;
  std::vector<std::uint64_t> sequence_1;
  std::vector<std::uint64_t> sequence_2;
  std::vector<std::uint64_t> sequence_3;
  std::vector<std::uint64_t> sequence_4;

  friend bool operator==(const TableEvidence&, const TableEvidence&) = default;
};

// Alternative 0 is "no evidence". The indices are part of the interface.
using AffineEvidence = std::variant<std::monostate, WordsEvidence, DefinitionEvidence,
                                    TextPairEvidence, TableEvidence>;

// A caller's statement about the affine hull. `status` 0: the set is empty (no hull);
// any other value: nonempty, and 1 additionally bounds `dimension` by the ambient
// dimension.
struct AffineDimension {
  std::uint64_t dimension = 0;
  std::uint8_t status = 0;
  AffineEvidence evidence;

  friend bool operator==(const AffineDimension&, const AffineDimension&) = default;
};

// `origin` of a stored affine record.
inline constexpr std::int32_t kCallerSupplied = 0;
inline constexpr std::int32_t kDerived = 1;

// Stored form of an affine statement: the caller's, unchanged, or one a constructor
// derived from the definition of the set.
struct AffineDimensionRecord {
  std::uint64_t dimension = 0;
  std::uint8_t status = 0;
  AffineEvidence evidence;
  std::int32_t origin = kCallerSupplied;

  friend bool operator==(const AffineDimensionRecord&, const AffineDimensionRecord&) = default;
};

// `boundedness` of a stored description.
inline constexpr std::int32_t kBoundednessUndetermined = 0;
inline constexpr std::int32_t kBounded = 1;
inline constexpr std::int32_t kUnbounded = 2;

// The descriptive part of a stored set. `definition` names the defining family
// ("rym.polyhedron.h", "rym.polyhedron.v", "rym.empty", "rym.singleton",
// "rym.universal"); both property codes are 1 for every set.
struct SetDescription {
  std::string id;
  std::uint64_t ambient_dimension = 0;
  // One of the library's static identifiers (string literals live for the whole program).
  std::string_view definition;
  std::int32_t property_code_1 = 1;
  std::int32_t property_code_2 = 1;
  std::int32_t boundedness = kBoundednessUndetermined;
  std::vector<std::string> labels;
  std::optional<AffineDimensionRecord> affine_dimension;
};

namespace detail {

// The record behind a Set. Never changes once built.
struct Storage : SetPayload {
  Storage(SetDescription&& description_in, Representation&& representation_in)
      : description(std::move(description_in)), representation(std::move(representation_in)) {}

  SetDescription description;
  Representation representation;
};

}  // namespace detail

// Shared handle on an immutable set record. Copies share the record. A move hands the
// record over and leaves the moved-from handle on one shared, never-counted record: the
// empty set of R^0 with an empty identity (which no constructor accepts, so it is never
// mistaken for a caller's set), definition "rym.empty", boundedness 1, no affine record.
class Set {
 public:
  // Wraps an existing record (library and tests only). REQUIRES: `storage` is non-null
  // and was validated as the constructors below validate.
  Set(rym::detail::RecordKey, std::shared_ptr<const detail::Storage> storage) noexcept
      : storage_(std::move(storage)) {}
  Set(const Set&) noexcept = default;
  Set& operator=(const Set&) noexcept = default;
  Set(Set&& other) noexcept : storage_(std::exchange(other.storage_, empty_record())) {}
  Set& operator=(Set&& other) noexcept {
    if (this != &other) {
      storage_ = std::exchange(other.storage_, empty_record());
    }
    return *this;
  }
  ~Set() = default;

  // Points into this set's record and shares its ownership, so the description outlives
  // the handle it came from.
  [[nodiscard]] std::shared_ptr<const SetDescription> description() const noexcept {
    return std::shared_ptr<const SetDescription>(storage_, &storage_->description);
  }

  // A copy of the representation with the same index; its members share the set's
  // matrices and vectors.
  [[nodiscard]] Representation representation() const { return storage_->representation; }

  [[nodiscard]] const detail::Storage& storage() const noexcept { return *storage_; }
  [[nodiscard]] const std::shared_ptr<const detail::Storage>& shared_storage() const noexcept {
    return storage_;
  }

 private:
  // The shared empty record, found out of line once; inline, and visibly without a count,
  // so that a move stays a few instructions.
  static std::shared_ptr<const detail::Storage> empty_record() noexcept {
    static const detail::Storage* const record = &empty();
    return rym::detail::unowned(*record);
  }
  static const detail::Storage& empty() noexcept;

  std::shared_ptr<const detail::Storage> storage_;
};

// The header check every constructor runs first. First failure wins: an empty `id`
// ("sets.id"); labels given but not one per coordinate; then, walking the labels in
// order, the first empty or repeated label ("sets.labels"). Linear in the label count.
[[nodiscard]] std::optional<Diagnostic> validate_header(const SetHeader& header);

// "sets.affine_dimension" when `affine` is present with status exactly 1 and a
// dimension above `ambient_dimension`; records of any other status pass.
[[nodiscard]] std::optional<Diagnostic> check_affine_bound(
    const std::optional<AffineDimension>& affine, std::uint64_t ambient_dimension);

// Stores the four members unchanged, boundedness 0 and the caller's affine record
// (origin 0) if given. Checks in order: header; A and Aeq have n columns and b, beq one
// entry per row of A, Aeq ("sets.h.shape"); affine bound.
[[nodiscard]] Result<Set> make_h_polyhedron(SetHeader header, HPolyhedron polyhedron,
                                            std::optional<AffineDimension> affine = std::nullopt);

// Stores V and R unchanged; boundedness 1 when V or R has no rows, else 0; the caller's
// affine record (origin 0) if given. Checks in order: header; V and R have n columns
// ("sets.v.shape"); affine bound; a given record has status 0 exactly when V has no rows
// ("sets.affine_dimension").
[[nodiscard]] Result<Set> make_v_polyhedron(SetHeader header, VPolyhedron polyhedron,
                                            std::optional<AffineDimension> affine = std::nullopt);

// Stores the point, boundedness 1 and the derived affine record of dimension 0. Checks
// in order: header; the point has n entries ("sets.singleton.shape").
[[nodiscard]] Result<Set> make_singleton(SetHeader header, numeric::Vector point);

// Stores boundedness 2 for n > 0 and 1 for n = 0 (R^0 is a point), and the derived affine
// record of dimension n. Checks the header only.
[[nodiscard]] Result<Set> make_universal(SetHeader header);

// The only constructor of the Empty alternative (index 2), which the analyses accept
// like an empty V-polyhedron. Stores definition "rym.empty", boundedness 1 and the
// derived record of status 0. Checks the header only.
[[nodiscard]] Result<Set> make_empty(SetHeader header);

}  // namespace rym::sets
