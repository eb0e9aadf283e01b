/*
 * Turns a stored set into a read-only list of its points. points() picks the coefficients and the
 * point count from the set's representation, or refuses; PointView then reads them through at(),
 * on which copy_point() and point() are both built.
 */
#include <rym/sets/points.hpp>

#include <rym/sets/detail/other_form.hpp>

#include <utility>

namespace rym::sets {

double PointView::at(std::size_t index, std::size_t coordinate) const noexcept {
  if (const auto* V = std::get_if<numeric::Matrix>(&source_)) {
    return V->at(index, coordinate);
  }
  // An empty set holds monostate and has no valid index, so under the precondition only a
  // singleton's vector gets here; index is then 0 and is not needed.
  return std::get<numeric::Vector>(source_).at(coordinate);
}

void PointView::copy_point(std::size_t index, std::span<double> out) const noexcept {
  for (std::size_t j = 0; j < out.size(); ++j) {
    out[j] = at(index, j);
  }
}

std::vector<double> PointView::point(std::size_t index) const {
  std::vector<double> out(dimension_);
  copy_point(index, out);
  return out;
}

Result<PointView> points(const Set& set) {
  const std::size_t n = set.storage().description.ambient_dimension;
  const Representation& representation = set.storage().representation;
  if (const auto* polyhedron = std::get_if<VPolyhedron>(&representation)) {
    // Rays are tested before V is looked at, so rays without any vertex are refused too instead of
    // being listed as no points.
    if (polyhedron->R.rows() > 0) {
      return refuse(DiagnosticKind::Unsupported, "sets.points.bounded",
                    "V rays make the set unbounded; its points cannot be listed.");
    }
    return PointView(polyhedron->V, polyhedron->V.rows(), n);
  }
  if (const auto* singleton = std::get_if<Singleton>(&representation)) {
    return PointView(singleton->point, 1, n);
  }
  if (std::holds_alternative<Empty>(representation)) {
    return PointView(std::monostate{}, 0, n);
  }
  const bool h = std::holds_alternative<HPolyhedron>(representation);
  return refuse(DiagnosticKind::Unsupported, "sets.points.representation",
                "Only V-polyhedra, singletons and empty sets list their points.",
                h ? "an H-polyhedron" + std::string(detail::kVertexFormAccepted) : "the universal set");
}

}  // namespace rym::sets
