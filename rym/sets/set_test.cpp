/*
 * Exercises the five set constructors and the sharing behaviour of the handles they return. Small
 * builders make headers, matrices, vectors and affine statements; the table-driven tests feed
 * these to a constructor and compare the outcome with an expected diagnostic or with acceptance.
 * Rows that break two rules at once pin the order of the checks, since just the first failure is
 * reported. Other tests read the stored description and representation back, and compare storage
 * addresses and use counts to show that records and coefficients are shared, not copied.
 */
#include <rym/sets/set.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace rym::sets {
namespace {

// The alternative numbers are dispatched on by the analyses; a reordering breaks them.
static_assert(std::is_same_v<std::variant_alternative_t<0, Representation>, HPolyhedron>);
static_assert(std::is_same_v<std::variant_alternative_t<1, Representation>, VPolyhedron>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Representation>, Empty>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Representation>, Universal>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Representation>, Singleton>);
// The derived-record expectations below build this alternative by type, so the index has to be
// pinned separately here.
static_assert(std::is_same_v<std::variant_alternative_t<2, AffineEvidence>, DefinitionEvidence>);
static_assert(std::is_base_of_v<SetPayload, detail::Storage>);
// A record may be destroyed through a pointer to its root type; without a virtual destructor that
// would be undefined behaviour for the derived Storage.
static_assert(std::has_virtual_destructor_v<SetPayload>);

using numeric::Matrix;
using numeric::Vector;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Must match the library's text character for character: expect_derived compares it as the `basis`
// of each derived record, so a rewording there has to be repeated here.
constexpr const char* kBasis = "Exact elementary set definition over real coordinates.";

// What a refusal must report. The code alone does not identify the rule, because two pairs of
// rules below share one, so the message is compared as well.
struct Expected {
  const char* code;
  const char* message;
};

const Expected kId{"sets.id", "Set identity must be nonempty."};
// Same code as kLabelUnique; the message alone tells a wrong label count from an empty or repeated
// label.
const Expected kLabelCount{"sets.labels", "Supply no labels or one label per ambient coordinate."};
const Expected kLabelUnique{"sets.labels", "Coordinate labels must be nonempty and unique."};
const Expected kHShape{"sets.h.shape",
                       "H matrices require ambient columns and one scalar per constraint row."};
const Expected kVShape{"sets.v.shape", "V vertices and rays require ambient columns."};
const Expected kPointShape{"sets.singleton.shape",
                           "Singleton point length must equal ambient dimension."};
// Same code as kEmptiness, so a row where both rules are broken can show which one ran first only
// through the message.
const Expected kBound{"sets.affine_dimension", "Affine dimension cannot exceed ambient dimension."};
const Expected kEmptiness{"sets.affine_dimension",
                          "Under conv(V)+cone(R), the set is empty exactly when V has no rows."};

// A rows x columns matrix with entries 1, 2, 3, ... (row-major).
Matrix matrix(std::size_t rows, std::size_t columns) {
  // Either size may be 0: the product is then 0 and no values are written, but the requested row
  // and column counts still reach make_matrix. The shape rows rely on this, for example with 0 x 3
  // and 0 x 0 matrices.
  numeric::MatrixInput input{rows, columns, std::vector<double>(rows * columns)};
  for (std::size_t i = 0; i < input.values.size(); ++i) {
    input.values[i] = static_cast<double>(i + 1);
  }
  // std::get throws if make_matrix returned a diagnostic, so a bad fixture stops the test here and
  // cannot pass for a refusal by the constructor under test.
  return std::get<Matrix>(numeric::make_matrix(input));
}

// Each entry is 0.5, as the tests depend on the length and the storage address and not on the
// coefficients. Size 0 gives the empty vector needed for R^0 and for matrices without rows.
Vector vector(std::size_t size) {
  const std::vector<double> values(size, 0.5);
  return std::get<Vector>(numeric::make_vector(values));
}

// The fixed identity is nonempty, so a refusal of a header built here without labels has to come
// from a later check.
SetHeader header(std::uint64_t n, std::vector<std::string> labels = {}) {
  return SetHeader{"s", n, std::move(labels)};
}

// The empty braces select alternative 0, no evidence. Nothing is checked here, so rows can state
// impossible dimensions on purpose.
AffineDimension affine(std::uint64_t dimension, std::uint8_t status) {
  return AffineDimension{dimension, status, {}};
}

// The ASSERT guards the std::get below it. On failure it returns from this helper only, so the
// calling test carries on with its next row.
void expect_refused(const Result<Set>& result, const Expected& expected) {
  ASSERT_EQ(result.index(), 1u);
  const Diagnostic& d = std::get<1>(result);
  EXPECT_EQ(d.kind, DiagnosticKind::Invalid);
  EXPECT_EQ(d.code, expected.code);
  EXPECT_EQ(d.message, expected.message);
}

// An absent expectation means the input must be accepted.
void expect_outcome(const Result<Set>& result, const std::optional<Expected>& expected) {
  if (expected) {
    expect_refused(result, *expected);
  } else {
    // The streamed part is evaluated only when the assertion fails, that is, when the result holds
    // a diagnostic, so std::get<1> does not throw on an accepted set.
    ASSERT_EQ(result.index(), 0u) << std::get<1>(result).code;
  }
}

// Returns a reference into `result`, which must therefore be a named object that outlives the use;
// a temporary would leave it dangling. EXPECT is used because ASSERT needs a function returning
// void; on a refused result std::get then throws and ends the test.
const Set& value(const Result<Set>& result) {
  EXPECT_EQ(result.index(), 0u);
  return std::get<Set>(result);
}

void expect_derived(const SetDescription& d, std::uint64_t dimension, std::uint8_t status,
                    const char* statement) {
  // Has to be an ASSERT: the next statement dereferences the optional.
  ASSERT_TRUE(d.affine_dimension.has_value());
  // Compares the whole record at once, so a wrong evidence alternative or an origin other than
  // kDerived fails just as a wrong dimension does.
  EXPECT_EQ(*d.affine_dimension,
            (AffineDimensionRecord{dimension, status, DefinitionEvidence{statement, kBasis},
                                   kDerived}));
}

// Evidence of the richest alternative, to show a caller's record is stored unchanged.
AffineDimension rich_affine(std::uint64_t dimension, std::uint8_t status) {
  // Mixes an empty sequence, a longer one and the largest 64-bit value, so dropped, reordered or
  // narrowed fields would show up in the comparison.
  return AffineDimension{dimension, status,
                         TableEvidence{"method", "note", {1}, {}, {2, 3}, {kMaxU64}}};
}

// Every constructor, given a header and a payload that fits ambient dimension n.
struct Constructor {
  const char* name;
  // Takes the header by value, so each call consumes its own copy and one table row can serve all
  // constructors in turn.
  std::function<Result<Set>(SetHeader)> make;
};

// Payloads are built to fit whatever dimension the header states, and no affine statement is
// given. The header is then the only thing left that can be refused.
std::vector<Constructor> constructors() {
  return {
      {"h_polyhedron",
       [](SetHeader h) {
         // Read before the call, because `h` is moved from within the argument list and the order
         // in which arguments are evaluated is unspecified.
         const auto n = static_cast<std::size_t>(h.ambient_dimension);
         return make_h_polyhedron(std::move(h), {matrix(1, n), vector(1), matrix(0, n), vector(0)},
                                  std::nullopt);
       }},
      {"v_polyhedron",
       [](SetHeader h) {
         const auto n = static_cast<std::size_t>(h.ambient_dimension);
         // One vertex and no rays fits every n, including 0, where V is 1 x 0 and R is 0 x 0.
         return make_v_polyhedron(std::move(h), {matrix(1, n), matrix(0, n)}, std::nullopt);
       }},
      {"singleton",
       [](SetHeader h) {
         const auto n = static_cast<std::size_t>(h.ambient_dimension);
         return make_singleton(std::move(h), vector(n));
       }},
      {"universal", [](SetHeader h) { return make_universal(std::move(h)); }},
      {"empty", [](SetHeader h) { return make_empty(std::move(h)); }},
  };
}

TEST(SetHeaderCheck, EveryConstructorRunsItFirstInRuleOrder) {
  struct Row {
    const char* name;
    SetHeader header;
    std::optional<Expected> expected;
  };
  // Where two rules are broken, the expected one is the earlier. For example, labels {"", ""} with
  // n = 3 are both too few and empty, and the count is reported because 2 != 3 is tested before
  // the labels are walked.
  const Row rows[] = {
      {"empty id beats wrong label count", {"", 3, {"x"}}, kId},
      {"empty id beats duplicate labels", {"", 2, {"x", "x"}}, kId},
      {"blank id passes", {" ", 2, {}}, std::nullopt},
      {"no labels pass", {"s", 3, {}}, std::nullopt},
      {"distinct labels pass, case matters", {"s", 3, {"x", "X", "xx"}}, std::nullopt},
      {"too few labels", {"s", 3, {"x"}}, kLabelCount},
      {"too many labels", {"s", 1, {"x", "y"}}, kLabelCount},
      {"labels on R^0", {"s", 0, {"x"}}, kLabelCount},
      {"count beats empty label", {"s", 3, {"", ""}}, kLabelCount},
      {"empty label in the middle", {"s", 3, {"x", "", "z"}}, kLabelUnique},
      {"empty first label", {"s", 1, {""}}, kLabelUnique},
      {"duplicate label", {"s", 3, {"x", "y", "x"}}, kLabelUnique},
      {"duplicate at the end", {"s", 4, {"a", "b", "c", "c"}}, kLabelUnique},
      // Longer label lists take another path through the check.
      {"twelve distinct labels", {"s", 12, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
       std::nullopt},
      {"twelve labels, last repeats the first",
       {"s", 12, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "a"}}, kLabelUnique},
      {"twelve labels, last empty",
       {"s", 12, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", ""}}, kLabelUnique},
  };
  for (const Constructor& constructor : constructors()) {
    for (const Row& row : rows) {
      // Names both the constructor and the row, since the same row runs once per constructor and
      // would otherwise be ambiguous in a failure.
      SCOPED_TRACE(std::string(constructor.name) + ": " + row.name);
      expect_outcome(constructor.make(row.header), row.expected);
    }
  }
}

TEST(SetHeaderCheck, HeaderStringsAreMovedIntoTheRecord) {
  // The identity must be too long for the string's internal buffer. A short one lives inside the
  // string object, so its characters would change address even when moved, and the pointer
  // comparison below would fail.
  SetHeader h{"an identity long enough to live on the heap", 2, {"x", "y"}};
  // Both addresses are taken before the move; afterwards `h` no longer owns these buffers.
  const char* id_buffer = h.id.data();
  const std::string* labels_buffer = h.labels.data();
  const auto result = make_universal(std::move(h));
  const SetDescription& d = value(result).storage().description;
  EXPECT_EQ(d.id, "an identity long enough to live on the heap");
  EXPECT_EQ(d.id.data(), id_buffer);
  // This is the address of the vector's element array, which a move hands over whole, so the
  // labels themselves may be short.
  EXPECT_EQ(d.labels.data(), labels_buffer);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"x", "y"}));
}

TEST(MakeHPolyhedron, ChecksInOrder) {
  struct Row {
    const char* name;
    SetHeader header;
    HPolyhedron polyhedron;
    std::optional<AffineDimension> affine;
    std::optional<Expected> expected;
  };
  // Column counts matter even without rows: a 0 x 0 A is refused on R^2, while 0 x 2 passes.
  // "Shape before affine bound" breaks both rules, with 3 columns and dimension 3 against n = 2,
  // and must report the shape. Statuses 0 and 2 pass with dimensions above n, because the bound
  // applies to status 1 alone.
  const Row rows[] = {
      {"header before shape", {"", 2, {}}, {matrix(1, 3), vector(5), matrix(0, 2), vector(0)},
       std::nullopt, kId},
      {"A columns", header(2), {matrix(1, 3), vector(1), matrix(0, 2), vector(0)}, std::nullopt,
       kHShape},
      {"Aeq columns", header(2), {matrix(1, 2), vector(1), matrix(1, 1), vector(1)}, std::nullopt,
       kHShape},
      {"b length", header(2), {matrix(2, 2), vector(1), matrix(0, 2), vector(0)}, std::nullopt,
       kHShape},
      {"beq length", header(2), {matrix(1, 2), vector(1), matrix(1, 2), vector(2)}, std::nullopt,
       kHShape},
      {"b given for 0-row A", header(2), {matrix(0, 2), vector(1), matrix(0, 2), vector(0)},
       std::nullopt, kHShape},
      {"0 x 0 A on R^2", header(2), {matrix(0, 0), vector(0), matrix(0, 2), vector(0)},
       std::nullopt, kHShape},
      {"shape before affine bound", header(2), {matrix(1, 3), vector(1), matrix(0, 2), vector(0)},
       affine(3, 1), kHShape},
      {"status 1 above n", header(2), {matrix(1, 2), vector(1), matrix(0, 2), vector(0)},
       affine(3, 1), kBound},
      {"status 1 at largest dimension", header(2),
       {matrix(1, 2), vector(1), matrix(0, 2), vector(0)}, affine(kMaxU64, 1), kBound},
      {"status 1 at n", header(2), {matrix(1, 2), vector(1), matrix(0, 2), vector(0)},
       affine(2, 1), std::nullopt},
      {"status 2 is not bounded", header(2), {matrix(1, 2), vector(1), matrix(0, 2), vector(0)},
       affine(3, 2), std::nullopt},
      {"status 0 is not bounded, no emptiness check", header(2),
       {matrix(1, 2), vector(1), matrix(0, 2), vector(0)}, affine(7, 0), std::nullopt},
      {"all rows empty denotes R^n", header(3), {matrix(0, 3), vector(0), matrix(0, 3), vector(0)},
       std::nullopt, std::nullopt},
      {"R^0 with empty matrices", header(0), {matrix(0, 0), vector(0), matrix(0, 0), vector(0)},
       std::nullopt, std::nullopt},
      {"inequalities and equalities", header(2, {"x", "y"}),
       {matrix(3, 2), vector(3), matrix(1, 2), vector(1)}, affine(1, 1), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_outcome(make_h_polyhedron(row.header, row.polyhedron, row.affine), row.expected);
  }
}

TEST(MakeHPolyhedron, StoresMembersUnchangedAndCallersRecord) {
  const HPolyhedron h{matrix(3, 2), vector(3), matrix(1, 2), vector(1)};
  const auto result = make_h_polyhedron(header(2, {"x", "y"}), h, rich_affine(1, 2));
  const Set& set = value(result);
  // The temporary pointer is gone after this statement, but `d` stays valid because `result` still
  // holds the record.
  const SetDescription& d = *set.description();
  EXPECT_EQ(d.id, "s");
  EXPECT_EQ(d.ambient_dimension, 2u);
  EXPECT_EQ(d.definition, "rym.polyhedron.h");
  EXPECT_EQ(d.property_code_1, 1);
  EXPECT_EQ(d.property_code_2, 1);
  EXPECT_EQ(d.boundedness, 0);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(d.affine_dimension.has_value());
  // Built afresh with the same arguments, so the stored record is compared with an independent
  // copy; only the origin is added by the constructor.
  const AffineDimension caller = rich_affine(1, 2);
  EXPECT_EQ(*d.affine_dimension,
            (AffineDimensionRecord{caller.dimension, caller.status, caller.evidence,
                                   kCallerSupplied}));

  const Representation r = set.representation();
  ASSERT_EQ(r.index(), 0u);
  const HPolyhedron& stored = std::get<HPolyhedron>(r);
  // Equal addresses prove sharing, where equal values would also be satisfied by a copy. `h` was
  // passed as a copy and is still intact for the comparison.
  EXPECT_EQ(&stored.A.storage(), &h.A.storage());
  EXPECT_EQ(&stored.b.storage(), &h.b.storage());
  EXPECT_EQ(&stored.Aeq.storage(), &h.Aeq.storage());
  EXPECT_EQ(&stored.beq.storage(), &h.beq.storage());
}

// Without rows the set is all of R^3, which is unbounded and of dimension 3, yet neither fact is
// derived: boundedness stays 0 and no affine record is added.
TEST(MakeHPolyhedron, EmptyRowsStayUndeterminedWithoutRecord) {
  const auto result = make_h_polyhedron(
      header(3), {matrix(0, 3), vector(0), matrix(0, 3), vector(0)}, std::nullopt);
  const SetDescription& d = *value(result).description();
  EXPECT_EQ(d.boundedness, 0);
  EXPECT_FALSE(d.affine_dimension.has_value());
}

TEST(MakeVPolyhedron, ChecksInOrderAndBoundedness) {
  struct Row {
    const char* name;
    SetHeader header;
    std::size_t vertices;
    std::size_t vertex_columns;
    std::size_t rays;
    std::size_t ray_columns;
    std::optional<AffineDimension> affine;
    std::optional<Expected> expected;
    std::int32_t boundedness;  // when accepted
  };
  // "Bound before emptiness" has no vertices and states dimension 3 with status 1 on R^2; it
  // breaks both affine rules and must report the bound. Rays change boundedness only when there
  // are vertices: 3 vertices with 1 ray give 0, while 2 rays without vertices still give 1, as
  // that set is empty. Refused rows carry an unused 0.
  const Row rows[] = {
      {"header before shape", {"s", 2, {"x"}}, 1, 3, 0, 2, std::nullopt, kLabelCount, 0},
      {"V columns", header(2), 1, 3, 0, 2, std::nullopt, kVShape, 0},
      {"R columns", header(2), 1, 2, 1, 1, std::nullopt, kVShape, 0},
      {"0-row V with wrong columns", header(2), 0, 1, 0, 2, std::nullopt, kVShape, 0},
      {"shape before bound", header(2), 1, 3, 0, 2, affine(3, 1), kVShape, 0},
      {"bound before emptiness", header(2), 0, 2, 0, 2, affine(3, 1), kBound, 0},
      {"status 1 at n", header(2), 3, 2, 0, 2, affine(2, 1), std::nullopt, 1},
      {"status 1 above n", header(2), 3, 2, 0, 2, affine(3, 1), kBound, 0},
      {"status 2 skips the bound", header(2), 3, 2, 0, 2, affine(3, 2), std::nullopt, 1},
      {"status 1 but no vertices", header(2), 0, 2, 0, 2, affine(0, 1), kEmptiness, 0},
      {"status 2 but no vertices", header(2), 0, 2, 1, 2, affine(0, 2), kEmptiness, 0},
      {"status 0 but two vertices", header(2), 2, 2, 0, 2, affine(0, 0), kEmptiness, 0},
      {"status 0 and no vertices", header(2), 0, 2, 0, 2, affine(0, 0), std::nullopt, 1},
      {"status 0 with dimension above n", header(2), 0, 2, 0, 2, affine(9, 0), std::nullopt, 1},
      {"no vertices, no rays, no record", header(2), 0, 2, 0, 2, std::nullopt, std::nullopt, 1},
      {"rays without vertices stay empty", header(2), 0, 2, 2, 2, std::nullopt, std::nullopt, 1},
      {"vertices and a ray", header(2), 3, 2, 1, 2, std::nullopt, std::nullopt, 0},
      {"vertices only", header(2), 3, 2, 0, 2, std::nullopt, std::nullopt, 1},
      {"R^0 point", header(0), 1, 0, 0, 0, std::nullopt, std::nullopt, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result =
        make_v_polyhedron(row.header,
                          {matrix(row.vertices, row.vertex_columns), matrix(row.rays, row.ray_columns)},
                          row.affine);
    expect_outcome(result, row.expected);
    // The index is tested again because a failed ASSERT inside expect_outcome does not leave this
    // loop; std::get would then throw and hide the remaining rows.
    if (!row.expected && result.index() == 0) {
      EXPECT_EQ(std::get<Set>(result).description()->boundedness, row.boundedness);
    }
  }
}

TEST(MakeVPolyhedron, StoresCallersRecordAndSharesMatrices) {
  const Matrix V = matrix(3, 2);
  const Matrix R = matrix(1, 2);
  // Later counts are stated relative to this one, so the test does not depend on how many shares
  // exist after make_matrix.
  const auto before = V.shared_storage().use_count();
  const auto result = make_v_polyhedron(header(2), {V, R}, rich_affine(2, 1));
  const Set& set = value(result);
  const SetDescription& d = *set.description();
  EXPECT_EQ(d.definition, "rym.polyhedron.v");
  EXPECT_EQ(d.property_code_1, 1);
  EXPECT_EQ(d.property_code_2, 1);
  EXPECT_TRUE(d.labels.empty());
  ASSERT_TRUE(d.affine_dimension.has_value());
  const AffineDimension caller = rich_affine(2, 1);
  EXPECT_EQ(*d.affine_dimension,
            (AffineDimensionRecord{caller.dimension, caller.status, caller.evidence,
                                   kCallerSupplied}));

  {
    // The inner scope ends the life of `r`, so the count after it shows that the copied
    // representation gave its share back and only the set's own is left.
    const Representation r = set.representation();
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(&std::get<VPolyhedron>(r).V.storage(), &V.storage());
    EXPECT_EQ(&std::get<VPolyhedron>(r).R.storage(), &R.storage());
    // The set and the copied representation each hold one more share, no coefficients.
    EXPECT_EQ(V.shared_storage().use_count(), before + 2);
  }
  EXPECT_EQ(V.shared_storage().use_count(), before + 1);
}

TEST(MakeVPolyhedron, NoRecordWhenNoneSupplied) {
  // The points 1 and 2 span a segment of dimension 1, but the constructor does not work that out:
  // no statement given means no record stored.
  const auto result = make_v_polyhedron(header(1), {matrix(2, 1), matrix(0, 1)}, std::nullopt);
  EXPECT_FALSE(value(result).description()->affine_dimension.has_value());
}

TEST(MakeSingleton, ChecksInOrder) {
  struct Row {
    const char* name;
    SetHeader header;
    std::size_t length;
    std::optional<Expected> expected;
  };
  // The length must equal n exactly, in both directions, and the empty point is accepted on R^0
  // only.
  const Row rows[] = {
      {"header before length", {"", 3, {}}, 1, kId},
      {"point one short", header(3), 2, kPointShape},
      {"point one long", header(3), 4, kPointShape},
      {"empty point on R^1", header(1), 0, kPointShape},
      {"point of length n", header(3, {"a", "b", "c"}), 3, std::nullopt},
      {"R^0 with the empty point", header(0), 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_outcome(make_singleton(row.header, vector(row.length)), row.expected);
  }
}

TEST(MakeSingleton, StoresDerivedRecordAndSharesPoint) {
  const Vector point = vector(3);
  const auto result = make_singleton(header(3), point);
  const Set& set = value(result);
  const SetDescription& d = *set.description();
  EXPECT_EQ(d.definition, "rym.singleton");
  EXPECT_EQ(d.property_code_1, 1);
  EXPECT_EQ(d.property_code_2, 1);
  EXPECT_EQ(d.boundedness, 1);
  // Dimension 0 with status 1 means a nonempty set that is a point; make_empty also stores
  // dimension 0, but with status 0.
  expect_derived(d, 0, 1, "aff({p}) has dimension zero");
  const Representation r = set.representation();
  ASSERT_EQ(r.index(), 4u);
  EXPECT_EQ(&std::get<Singleton>(r).point.storage(), &point.storage());
}

TEST(MakeUniversal, BoundednessAndDimensionFollowN) {
  struct Row {
    std::uint64_t n;
    std::int32_t boundedness;
  };
  // n = 0 is the one dimension where the whole space is bounded, being a single point; 1 and 2
  // stand on the other side of that boundary.
  const Row rows[] = {{0, 1}, {1, 2}, {2, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    const auto result = make_universal(header(row.n));
    const Set& set = value(result);
    const SetDescription& d = *set.description();
    EXPECT_EQ(d.definition, "rym.universal");
    EXPECT_EQ(d.ambient_dimension, row.n);
    EXPECT_EQ(d.property_code_1, 1);
    EXPECT_EQ(d.property_code_2, 1);
    EXPECT_EQ(d.boundedness, row.boundedness);
    expect_derived(d, row.n, 1, "aff(R^n) has dimension n");
    EXPECT_EQ(set.representation().index(), 3u);
  }
}

TEST(MakeEmpty, StoresEmptyAlternativeWithStatusZeroRecord) {
  const auto result = make_empty(header(2, {"x", "y"}));
  const Set& set = value(result);
  const SetDescription& d = *set.description();
  EXPECT_EQ(d.definition, "rym.empty");
  EXPECT_EQ(d.ambient_dimension, 2u);
  EXPECT_EQ(d.property_code_1, 1);
  EXPECT_EQ(d.property_code_2, 1);
  EXPECT_EQ(d.boundedness, 1);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"x", "y"}));
  // The dimension 0 here is no statement about a hull; status 0 is what marks the set as empty.
  expect_derived(d, 0, 0, "The empty set has no affine hull");
  EXPECT_EQ(set.representation().index(), 2u);
}

TEST(SetSharing, DescriptionAliasesTheRecordAndOutlivesTheHandle) {
  // Both pointers are declared outside the block so that they outlive the handles made in it. The
  // weak pointer observes the record without keeping it alive.
  std::shared_ptr<const SetDescription> description;
  std::weak_ptr<const detail::Storage> record;
  {
    auto result = make_universal(SetHeader{"kept alive", 1, {"x"}});
    // Moving the set out leaves `result` on the shared empty record, so it holds no share of this
    // one and does not add to the count checked below.
    const Set set = std::move(std::get<Set>(result));
    description = set.description();
    record = set.shared_storage();
    EXPECT_EQ(description.get(), &set.storage().description);
    // Same control block: the description is an aliasing pointer, not a copy.
    EXPECT_FALSE(description.owner_before(set.shared_storage()));
    // Both directions are needed: two pointers share ownership exactly when neither is ordered
    // before the other.
    EXPECT_FALSE(set.shared_storage().owner_before(description));

    const Set copy = set;
    EXPECT_EQ(&copy.storage(), &set.storage());
    // The three owners are `set`, `copy` and `description`; weak pointers are not counted.
    EXPECT_EQ(set.shared_storage().use_count(), 3);
  }
  // `set` and `copy` are gone, so `description` is now the sole owner, although it points at a
  // member and not at the record itself.
  EXPECT_FALSE(record.expired());
  EXPECT_EQ(description->id, "kept alive");
  EXPECT_EQ(description->labels, (std::vector<std::string>{"x"}));
  // Drops the last share, which destroys the whole record; a leaked share anywhere would keep the
  // weak pointer from expiring.
  description.reset();
  EXPECT_TRUE(record.expired());
}

TEST(SetSharing, RepresentationCopyKeepsMatricesAfterSetIsDropped) {
  std::optional<Representation> representation;
  {
    auto result = make_v_polyhedron(header(2), {matrix(2, 2), matrix(0, 2)}, std::nullopt);
    const Set& set = value(result);
    // Copies the variant into the outer variable, so its matrix handles hold their own shares once
    // `result` and its record are destroyed.
    representation = set.representation();
    EXPECT_EQ(&std::get<VPolyhedron>(*representation).V.storage(),
              &std::get<VPolyhedron>(set.storage().representation).V.storage());
  }
  const Matrix& kept = std::get<VPolyhedron>(*representation).V;
  EXPECT_EQ(kept.rows(), 2u);
  // The 2 x 2 matrix was filled row by row with 1, 2, 3, 4, and indices start at 0, so the last
  // entry is 4. Reading it shows that the coefficients, and not just the sizes, are still there.
  EXPECT_EQ(kept.at(1, 1), 4.0);
}

}  // namespace
}  // namespace rym::sets
