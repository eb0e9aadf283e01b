// The set constructors: headers with empty, missing, surplus and repeated labels,
// ambient dimensions near the limits, shapes one off, affine statements of every status
// and evidence alternative. The decision is predicted from the check order; a built set
// must store exactly what was given and share (not copy) its matrices and vectors.

#include "fuzz_support.hpp"

#include <rym/numeric/dense.hpp>
#include <rym/sets/set.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using rym::Diagnostic;
using rym::Result;
using namespace rym::sets;
using namespace rym::fuzz;

// The entry point casts a drawn integer from 0 to 4 to this type, so the enumerators must stay
// contiguous from zero, and a new one needs that range widened. The order is not that of the
// Representation alternatives: Empty is checked at index 2, Universal at 3 and Singleton at 4.
enum class Kind { H, V, Singleton, Universal, Empty };

// Draws an id, a label or an evidence text. "x" and "y" stand twice in the table, which makes
// repeated labels more frequent: selectors 1 and 6 both give "x", and 9 wraps to the empty string.
// Selectors from 200 up take up to six bytes straight from the input.
std::string take_text(FuzzedDataProvider& in) {
  static const char* const kTexts[] = {"", "x", "y", "z", "x0", "a b", "x", "\xc3\xa9", "y"};
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  if (selector < 200) {
    return kTexts[selector % std::size(kTexts)];
  }
  return in.ConsumeRandomLengthString(6);
}

// Selectors below 240 give a dimension from 0 to 4 (239 % 5 is 4), small enough for real matrices
// and matching label counts. The other 16 selectors hand over to take_count, so the callers have
// to cope with dimensions above 8.
std::uint64_t take_dimension(FuzzedDataProvider& in) {
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  if (selector < 240) {
    return selector % 5;
  }
  return take_count(in, 8);
}

AffineEvidence take_evidence(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return std::monostate{};
    case 1:
      // Braced initialisers are evaluated left to right, so the input is consumed in field order
      // whatever the compiler. Writing these draws as ordinary function arguments would lose that
      // guarantee, and one input could then build different values in different builds.
      return WordsEvidence{in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                           in.ConsumeIntegral<std::uint64_t>(), take_text(in)};
    case 2:
      return DefinitionEvidence{take_text(in), take_text(in)};
    case 3:
      return TextPairEvidence{take_text(in), take_text(in)};
    default: {
      TableEvidence table{take_text(in), take_text(in), {}, {}, {}, {}};
      // Each sequence gets its own length from 0 to 3, so empty sequences and sequences of unequal
      // length occur within one table.
      for (auto* sequence :
           {&table.sequence_1, &table.sequence_2, &table.sequence_3, &table.sequence_4}) {
        sequence->resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (auto& word : *sequence) {
          word = in.ConsumeIntegral<std::uint64_t>();
        }
      }
      return table;
    }
  }
}

// Gives no statement for half of the draws, otherwise a dimension placed around n. For n = 3 the
// first four choices are 3, 4, 2 and 0; of these only 4 breaks the bound, and only when the status
// is 1.
std::optional<AffineDimension> take_affine(FuzzedDataProvider& in, std::uint64_t n) {
  if (in.ConsumeBool()) {
    return std::nullopt;
  }
  AffineDimension affine;
  const auto dimension = in.ConsumeIntegralInRange(0, 4);
  // The test for n == 0 keeps the unsigned subtraction from wrapping to the largest value.
  affine.dimension = dimension == 0   ? n
                     : dimension == 1 ? n + 1
                     : dimension == 2 ? (n == 0 ? 0 : n - 1)
                     : dimension == 3 ? 0
                                      : take_count(in, 8);
  const auto status = in.ConsumeIntegral<std::uint8_t>();
  // Statuses 0, 1 and 2 come from the remainder, while bytes from 230 to 255 pass through
  // unchanged, so values outside those three also reach the constructors.
  affine.status = status < 230 ? static_cast<std::uint8_t>(status % 3) : status;
  affine.evidence = take_evidence(in);
  return affine;
}

// A length near `n`: usually n, sometimes one off.
std::size_t near(FuzzedDataProvider& in, std::uint64_t n) {
  const auto selector = in.ConsumeIntegral<std::uint8_t>();
  // Above 8 the exact length is returned, so no mismatch is drawn there. Otherwise selector 200
  // gives n + 1 and 201 gives n - 1; for n = 0 both give 1, which keeps the result off by one
  // without wrapping.
  if (selector < 200 || n > 8) {
    return static_cast<std::size_t>(n);
  }
  return selector % 2 == 0 ? static_cast<std::size_t>(n + 1)
                           : static_cast<std::size_t>(n == 0 ? 1 : n - 1);
}

// Predicts the header's refusal, or nullopt if it is acceptable. The order matters because the
// first failure decides the expected diagnostic: with n = 2, labels {"x"} fail on the count, while
// {"x", "x"} pass the count and fail on uniqueness. An empty label list is accepted for every
// dimension.
std::optional<Diagnostic> header_refusal(const SetHeader& header) {
  if (header.id.empty()) {
    return Diagnostic{kInvalid, "sets.id", "Set identity must be nonempty."};
  }
  if (!header.labels.empty() && header.labels.size() != header.ambient_dimension) {
    return Diagnostic{kInvalid, "sets.labels",
                      "Supply no labels or one label per ambient coordinate."};
  }
  std::unordered_set<std::string> seen;
  for (const std::string& label : header.labels) {
    // The empty test runs first, and insert reports false in second when an equal label is already
    // in the set, so one pass finds both faults.
    if (label.empty() || !seen.insert(label).second) {
      return Diagnostic{kInvalid, "sets.labels", "Coordinate labels must be nonempty and unique."};
    }
  }
  return std::nullopt;
}

// Only status 1 is held to the bound. With n = 3, dimension 4 is refused under status 1 but passes
// here under status 0 or 2.
std::optional<Diagnostic> bound_refusal(const std::optional<AffineDimension>& affine,
                                        std::uint64_t n) {
  if (affine && affine->status == 1 && affine->dimension > n) {
    return Diagnostic{kInvalid, "sets.affine_dimension",
                      "Affine dimension cannot exceed ambient dimension."};
  }
  return std::nullopt;
}

// A caller's statement must come back unchanged and marked as caller supplied, and a missing
// statement must stay missing instead of being filled in by the constructor.
void check_caller_record(const SetDescription& description,
                         const std::optional<AffineDimension>& affine) {
  RYM_FUZZ_CHECK(description.affine_dimension.has_value() == affine.has_value());
  if (affine) {
    const AffineDimensionRecord& record = *description.affine_dimension;
    RYM_FUZZ_CHECK(record.dimension == affine->dimension);
    RYM_FUZZ_CHECK(record.status == affine->status);
    RYM_FUZZ_CHECK(record.evidence == affine->evidence);
    RYM_FUZZ_CHECK(record.origin == kCallerSupplied);
  }
}

// Checks the record a constructor writes itself when the caller gives no statement. The evidence
// must be a DefinitionEvidence in every case; a null statement skips only the comparison of its
// two texts.
void check_derived_record(const SetDescription& description, std::uint64_t dimension,
                          std::uint8_t status, const char* statement) {
  RYM_FUZZ_CHECK(description.affine_dimension.has_value());
  const AffineDimensionRecord& record = *description.affine_dimension;
  RYM_FUZZ_CHECK(record.dimension == dimension);
  RYM_FUZZ_CHECK(record.status == status);
  RYM_FUZZ_CHECK(record.origin == kDerived);
  const auto* evidence = std::get_if<DefinitionEvidence>(&record.evidence);
  RYM_FUZZ_CHECK(evidence != nullptr);
  if (statement != nullptr) {
    RYM_FUZZ_CHECK(evidence->statement == statement);
    RYM_FUZZ_CHECK(evidence->basis == "Exact elementary set definition over real coordinates.");
  }
}

// Compares the descriptions first and then the contents of the representation. The indices must be
// equal before the switch, because std::get on the second value throws if it holds another
// alternative. Indices 2 and 3 fall to the default, where a matching index is enough.
bool same_set(const Set& a, const Set& b) {
  const SetDescription& left = *a.description();
  const SetDescription& right = *b.description();
  if (left.id != right.id || left.ambient_dimension != right.ambient_dimension ||
      left.definition != right.definition || left.boundedness != right.boundedness ||
      left.labels != right.labels || left.affine_dimension != right.affine_dimension ||
      left.property_code_1 != right.property_code_1 ||
      left.property_code_2 != right.property_code_2) {
    return false;
  }
  const Representation x = a.representation();
  const Representation y = b.representation();
  if (x.index() != y.index()) {
    return false;
  }
  switch (x.index()) {
    case 0: {
      const auto& p = std::get<0>(x);
      const auto& q = std::get<0>(y);
      return same_matrix(p.A, q.A) && same_vector(p.b, q.b) && same_matrix(p.Aeq, q.Aeq) &&
             same_vector(p.beq, q.beq);
    }
    case 1:
      return same_matrix(std::get<1>(x).V, std::get<1>(y).V) &&
             same_matrix(std::get<1>(x).R, std::get<1>(y).R);
    case 4:
      return same_vector(std::get<4>(x).point, std::get<4>(y).point);
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    const auto kind = static_cast<Kind>(in.ConsumeIntegralInRange(0, 4));
    SetHeader header;
    header.id = in.ConsumeIntegral<std::uint8_t>() < 16 ? "" : take_text(in);
    // Half of the empty ids become a single space, which is nonempty and therefore has to be
    // accepted as an identity.
    if (header.id.empty() && in.ConsumeBool()) {
      header.id = " ";
    }
    header.ambient_dimension = take_dimension(in);
    const std::uint64_t n = header.ambient_dimension;
    // Mode 0 gives no labels, mode 1 a count near n, and modes 2 and 3 a count from 0 to 5
    // independent of n. Mode 3 numbers its labels "c0", "c1" and so on, so they are unique and
    // only the count can be refused.
    const auto label_mode = in.ConsumeIntegralInRange(0, 3);
    const std::size_t label_count = label_mode == 0 ? 0
                                    : label_mode == 1
                                        ? near(in, n)
                                        : in.ConsumeIntegralInRange<std::size_t>(0, 5);
    // In mode 1 a large n comes back as the count itself. This test prevents a loop of that length
    // and leaves the labels empty, which is a valid header.
    if (label_count <= 8) {
      for (std::size_t i = 0; i < label_count; ++i) {
        header.labels.push_back(label_mode == 3 ? "c" + std::to_string(i) : take_text(in));
      }
    }
    // Matrices with n columns exist for any n only when they have no rows.
    const bool small = n <= 8;
    const std::size_t columns = small ? near(in, n) : static_cast<std::size_t>(n);

    // The header's refusal is predicted first, and each later prediction is guarded by !expected,
    // so an earlier fault keeps precedence over shape and affine faults. The constructors must
    // decide in the same order, since the diagnostics are compared later.
    std::optional<Diagnostic> expected = header_refusal(header);
    Result<Set> built = Diagnostic{};
    std::optional<AffineDimension> affine;
    switch (kind) {
      case Kind::H: {
        const std::size_t k = small ? in.ConsumeIntegralInRange<std::size_t>(0, 3) : 0;
        const std::size_t e = small ? in.ConsumeIntegralInRange<std::size_t>(0, 2) : 0;
        const std::size_t eq_columns = small ? near(in, n) : static_cast<std::size_t>(n);
        // Even with n above 8 and no rows, a shape refusal stays reachable, because near(in, 0)
        // can give b or beq one entry.
        HPolyhedron h{take_matrix(in, k, columns), take_vector(in, near(in, k)),
                      take_matrix(in, e, eq_columns), take_vector(in, near(in, e))};
        affine = take_affine(in, n);
        // Shape is judged before the affine bound. A 3 by 2 matrix A with n = 2 and a b of length
        // 2 gives the shape refusal even if the affine dimension is also too large.
        if (!expected && (h.A.columns() != n || h.Aeq.columns() != n || h.b.size() != h.A.rows() ||
                          h.beq.size() != h.Aeq.rows())) {
          expected =
              Diagnostic{kInvalid, "sets.h.shape",
                         "H matrices require ambient columns and one scalar per constraint row."};
        }
        if (!expected) {
          expected = bound_refusal(affine, n);
        }
        // This copy is taken before h is moved from, and it supplies the storage pointers that the
        // built set is compared with below.
        const HPolyhedron given = h;
        built = make_h_polyhedron(header, std::move(h), affine);
        if (built.index() == 0) {
          const auto& description = *std::get<0>(built).description();
          RYM_FUZZ_CHECK(description.definition == "rym.polyhedron.h");
          RYM_FUZZ_CHECK(description.boundedness == kBoundednessUndetermined);
          check_caller_record(description, affine);
          const Representation stored = std::get<0>(built).representation();
          RYM_FUZZ_CHECK(stored.index() == 0);
          const auto& p = std::get<0>(stored);
          RYM_FUZZ_CHECK(p.A.shared_storage() == given.A.shared_storage());
          RYM_FUZZ_CHECK(p.b.shared_storage() == given.b.shared_storage());
          RYM_FUZZ_CHECK(p.Aeq.shared_storage() == given.Aeq.shared_storage());
          RYM_FUZZ_CHECK(p.beq.shared_storage() == given.beq.shared_storage());
        }
        break;
      }
      case Kind::V: {
        const std::size_t vertices = small ? in.ConsumeIntegralInRange<std::size_t>(0, 4) : 0;
        const std::size_t rays = small ? in.ConsumeIntegralInRange<std::size_t>(0, 2) : 0;
        const std::size_t ray_columns = small ? near(in, n) : static_cast<std::size_t>(n);
        VPolyhedron v{take_matrix(in, vertices, columns), take_matrix(in, rays, ray_columns)};
        affine = take_affine(in, n);
        if (!expected && (v.V.columns() != n || v.R.columns() != n)) {
          expected =
              Diagnostic{kInvalid, "sets.v.shape", "V vertices and rays require ambient columns."};
        }
        if (!expected) {
          expected = bound_refusal(affine, n);
        }
        // Status 0 must go together with a V without rows. Status 0 with two vertices is refused
        // (true != false), and so is status 2 with no vertices (false != true). This comes after
        // the bound check, so a statement failing both gets the bound's message.
        if (!expected && affine && (affine->status == 0) != (v.V.rows() == 0)) {
          expected =
              Diagnostic{kInvalid, "sets.affine_dimension",
                         "Under conv(V)+cone(R), the set is empty exactly when V has no rows."};
        }
        const VPolyhedron given = v;
        built = make_v_polyhedron(header, std::move(v), affine);
        if (built.index() == 0) {
          const auto& description = *std::get<0>(built).description();
          RYM_FUZZ_CHECK(description.definition == "rym.polyhedron.v");
          // Without vertices the set is empty, and without rays it is the hull of finitely many
          // points, so both are bounded. With both present the answer stays undetermined; a ray
          // row of zeros, for instance, adds no direction.
          RYM_FUZZ_CHECK(
              description.boundedness ==
              (given.V.rows() == 0 || given.R.rows() == 0 ? kBounded : kBoundednessUndetermined));
          check_caller_record(description, affine);
          const Representation stored = std::get<0>(built).representation();
          RYM_FUZZ_CHECK(stored.index() == 1);
          RYM_FUZZ_CHECK(std::get<1>(stored).V.shared_storage() == given.V.shared_storage());
          RYM_FUZZ_CHECK(std::get<1>(stored).R.shared_storage() == given.R.shared_storage());
        }
        break;
      }
      case Kind::Singleton: {
        // For n above 8 the point has length 0, which cannot equal n, so a singleton of that size
        // is expected to be refused.
        const rym::numeric::Vector point = take_vector(in, small ? columns : 0);
        if (!expected && point.size() != n) {
          expected = Diagnostic{kInvalid, "sets.singleton.shape",
                                "Singleton point length must equal ambient dimension."};
        }
        built = make_singleton(header, point);
        if (built.index() == 0) {
          const auto& description = *std::get<0>(built).description();
          RYM_FUZZ_CHECK(description.definition == "rym.singleton");
          RYM_FUZZ_CHECK(description.boundedness == kBounded);
          check_derived_record(description, 0, 1, "aff({p}) has dimension zero");
          const Representation stored = std::get<0>(built).representation();
          RYM_FUZZ_CHECK(stored.index() == 4);
          RYM_FUZZ_CHECK(std::get<4>(stored).point.shared_storage() == point.shared_storage());
        }
        break;
      }
      case Kind::Universal: {
        built = make_universal(header);
        if (built.index() == 0) {
          const auto& description = *std::get<0>(built).description();
          RYM_FUZZ_CHECK(description.definition == "rym.universal");
          // R^0 consists of a single point, so the universal set is bounded when n is 0.
          RYM_FUZZ_CHECK(description.boundedness == (n > 0 ? kUnbounded : kBounded));
          check_derived_record(description, n, 1, "aff(R^n) has dimension n");
          RYM_FUZZ_CHECK(std::get<0>(built).representation().index() == 3);
        }
        break;
      }
      case Kind::Empty: {
        built = make_empty(header);
        if (built.index() == 0) {
          const auto& description = *std::get<0>(built).description();
          RYM_FUZZ_CHECK(description.boundedness == kBounded);
          check_derived_record(description, 0, 0, nullptr);
          RYM_FUZZ_CHECK(std::get<0>(built).representation().index() == 2);
        }
        break;
      }
    }
    // The message is noted instead of the code because codes are shared: "sets.labels" covers both
    // a wrong count and a bad label.
    note(built.index() == 0 ? "built" : std::get<1>(built).message);

    // The comparison works in both directions. A predicted refusal must occur with the same
    // diagnostic, and the run ends here because there is no set to inspect; without a prediction,
    // any refusal fails the next check.
    if (expected) {
      RYM_FUZZ_CHECK(built.index() == 1);
      RYM_FUZZ_CHECK(same_refusal(std::get<1>(built), *expected));
      RYM_FUZZ_CHECK(documented(std::get<1>(built), {"sets."}));
      return;
    }
    RYM_FUZZ_CHECK(built.index() == 0);
    Set set = std::get<0>(built);
    const auto description = set.description();
    // Compares addresses, not contents: the handle must point at the description inside the set's
    // own storage, so a separately allocated copy would fail.
    RYM_FUZZ_CHECK(description.get() == &set.storage().description);
    RYM_FUZZ_CHECK(description->id == header.id);
    RYM_FUZZ_CHECK(description->ambient_dimension == n);
    RYM_FUZZ_CHECK(description->labels == header.labels);
    RYM_FUZZ_CHECK(description->property_code_1 == 1 && description->property_code_2 == 1);

    // The same inputs again build an equal set; the description outlives every handle.
    Result<Set> again = Diagnostic{};
    const Representation stored = set.representation();
    switch (kind) {
      case Kind::H:
        again = make_h_polyhedron(header, std::get<0>(stored), affine);
        break;
      case Kind::V:
        again = make_v_polyhedron(header, std::get<1>(stored), affine);
        break;
      case Kind::Singleton:
        again = make_singleton(header, std::get<4>(stored).point);
        break;
      case Kind::Universal:
        again = make_universal(header);
        break;
      case Kind::Empty:
        again = make_empty(header);
        break;
    }
    // The index test has to come first, since std::get<0> throws when the second construction was
    // refused.
    RYM_FUZZ_CHECK(again.index() == 0 && same_set(set, std::get<0>(again)));
    // Both results are overwritten to release the Set handles they hold. The last one is then
    // moved into an inner scope and destroyed at its closing brace, so the final check reads the
    // description through shared pointers alone.
    built = Diagnostic{};
    again = Diagnostic{};
    const std::shared_ptr<const SetDescription> kept = set.description();
    { const Set dropped = std::move(set); }
    RYM_FUZZ_CHECK(kept->id == header.id && kept->labels == header.labels);
  });
}
