// make_vector: any doubles; a built vector is an exact copy, the first non-finite value
// is refused.

#include "fuzz_support.hpp"

#include <rym/numeric/dense.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace rym::fuzz;

// Draws up to 64 doubles, hands them to make_vector as a span and checks the variant that comes
// back: index 0 holds the built vector, index 1 the refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run_input([&] {
    FuzzedDataProvider in(data, size);
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const bool allow_nonfinite = in.ConsumeBool();
    const std::vector<double> values = take_values(in, count, allow_nonfinite);
    // The extra bool is drawn only for an empty list. It picks between a default span, whose data
    // pointer is null, and the span of the empty vector itself.
    const std::span<const double> view =
        values.empty() && in.ConsumeBool() ? std::span<const double>() : std::span(values);

    // The expected verdict comes from the values themselves, since the flag alone does not say
    // whether a non-finite one was drawn.
    bool finite = true;
    for (const double value : values) {
      finite = finite && std::isfinite(value);
    }
    const auto built = rym::numeric::make_vector(view);
    note(built.index() == 0 ? (values.empty() ? "empty" : "built") : "refused");
    if (!finite) {
      RYM_FUZZ_CHECK(built.index() == 1);
      RYM_FUZZ_CHECK(is(std::get<1>(built), kInvalid, "numeric.values",
                        "Vector values must be finite doubles."));
    } else {
      RYM_FUZZ_CHECK(built.index() == 0);
      const rym::numeric::Vector& vector = std::get<0>(built);
      RYM_FUZZ_CHECK(vector.size() == values.size());
      RYM_FUZZ_CHECK(vector.values().size() == values.size());
      // Different data pointers show that the vector owns a copy. Empty lists are left out because
      // both pointers may be null.
      RYM_FUZZ_CHECK(values.empty() || vector.values().data() != values.data());
      for (std::size_t i = 0; i < values.size(); ++i) {
        RYM_FUZZ_CHECK(same_bits(vector.at(i), values[i]));
        RYM_FUZZ_CHECK(same_bits(vector.values()[i], values[i]));
      }
    }
    RYM_FUZZ_CHECK(same_result(built, rym::numeric::make_vector(view), same_vector));
  });
}
