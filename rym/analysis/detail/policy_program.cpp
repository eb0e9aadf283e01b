#include <rym/analysis/detail/policy_program.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

namespace rym::detail {
namespace {

// A gain larger than this many control widths per spread of its purified output has no use.
constexpr double kGainScale = 1e3;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

struct PolicyProgram::Layout {
  std::vector<double> lower, upper, objective;
  std::vector<std::size_t> gain_start, stage_first;
  std::vector<std::vector<std::size_t>> u_start;
  std::vector<std::vector<std::size_t>> epigraph_column;
  std::size_t epigraph_first = 0;
  // Per gain column: the spread s of its purified output coordinate (1 for a gain held
  // at 0). The column holds s K, so that its value and its coefficients H / s stay near
  // one whatever the spread.
  std::vector<double> gain_scale;
};

namespace {

void add_columns(PolicyProgram::Layout& layout, std::size_t count, double bound, bool nonnegative) {
  layout.lower.insert(layout.lower.end(), count, nonnegative ? 0.0 : -bound);
  layout.upper.insert(layout.upper.end(), count, bound);
}

// The columns of v and of the gains, with the gain bounds from the spread of each purified
// output coordinate over the uncertainty. A gain column holds the gain times that spread:
// a coordinate that barely moves would otherwise admit gains of 1e10 and more, at which the
// solver's answer is off by far more than its tolerance (its rows hold to 2^-19 or so at
// such magnitudes) and the program's point no longer matches the closed loop of its gains.
void gain_columns(const PolicyModel& model, const std::vector<ControlBox>& boxes,
                  PolicyProgram::Layout& layout) {
  const std::size_t m = model.m, N = model.N;
  for (std::size_t k = 0; k < model.T; ++k) {
    for (std::size_t l = 0; l < m; ++l) {
      const double lo = boxes[k].lower[l], hi = boxes[k].upper[l];
      layout.lower.push_back(lo - (hi - lo) - 1.0);
      layout.upper.push_back(hi + (hi - lo) + 1.0);
    }
  }
  std::vector<std::vector<double>> spread(model.samples.size());
  for (std::size_t i = 0; i < model.samples.size(); ++i) {
    spread[i].assign(model.samples[i].dimension, 0.0);
    for (std::size_t c = 0; c < spread[i].size(); ++c) {
      for (const UncertaintyBlock& block : model.blocks) {
        for (std::size_t d = 0; d < block.dimension; ++d) {
          spread[i][c] += std::fabs(model.H[i][c * N + block.offset + d]) * block.magnitude[d];
        }
      }
    }
  }
  for (std::size_t k = 0; k < model.T; ++k) {
    layout.stage_first.push_back(layout.gain_start.size());
    for (const std::size_t i : model.available[k]) {
      layout.gain_start.push_back(layout.lower.size());
      const std::size_t r = model.samples[i].dimension;
      for (std::size_t l = 0; l < m; ++l) {
        const double width = boxes[k].upper[l] - boxes[k].lower[l] + 1.0;
        for (std::size_t c = 0; c < r; ++c) {
          const double bound = spread[i][c] > 0.0 ? kGainScale * width / spread[i][c] : 0.0;
          const bool usable = std::isfinite(bound) && bound > 0.0;
          layout.lower.push_back(usable ? -kGainScale * width : 0.0);
          layout.upper.push_back(usable ? kGainScale * width : 0.0);
          layout.gain_scale.push_back(usable ? spread[i][c] : 1.0);
        }
      }
    }
  }
  layout.stage_first.push_back(layout.gain_start.size());
}

// The columns of U_(k,b) for every block reaching u_k, bounded by what the gains allow.
void closed_loop_columns(const PolicyModel& model, PolicyProgram::Layout& layout) {
  const std::size_t m = model.m, N = model.N;
  layout.u_start.assign(model.T, std::vector<std::size_t>(model.blocks.size(), kNone));
  for (std::size_t k = 0; k < model.T; ++k) {
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      const UncertaintyBlock& block = model.blocks[b];
      if (block.dimension == 0 || !block_reaches(model, b, true, k)) continue;
      layout.u_start[k][b] = layout.lower.size();
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t d = 0; d < block.dimension; ++d) {
          double bound = 0.0;
          for (std::size_t j = 0; j < model.available[k].size(); ++j) {
            const std::size_t i = model.available[k][j];
            const std::size_t r = model.samples[i].dimension;
            const std::size_t start = layout.gain_start[layout.stage_first[k] + j];
            for (std::size_t c = 0; c < r; ++c) {
              const std::size_t column = start + l * r + c;
              const double scale = layout.gain_scale[column - model.T * m];
              bound += layout.upper[column] * (std::fabs(model.H[i][c * N + block.offset + d]) / scale);
            }
          }
          bound *= 1.0 + 1e-6;
          // A coordinate every point of the block shares (a singleton's) multiplies nothing:
          // its column stays at 0, without the row that would tie it to the gains.
          if (block.magnitude[d] == 0.0) bound = 0.0;
          layout.lower.push_back(-bound);
          layout.upper.push_back(bound);
        }
      }
    }
  }
}

}  // namespace

PolicyProgram::PolicyProgram(const PolicyModel& model, const std::vector<ControlBox>& boxes,
                             Mode mode, double last_bound, std::vector<ProgramForm> forms,
                             std::span<const double> uppers)
    : PolicyProgram(model, mode,
                    [&] {
                      Layout layout;
                      gain_columns(model, boxes, layout);
                      closed_loop_columns(model, layout);
                      layout.epigraph_first = layout.lower.size();
                      for (const ProgramForm& form : forms) {
                        std::vector<std::size_t> columns(model.blocks.size(), kNone);
                        for (std::size_t b = 0; b < model.blocks.size(); ++b) {
                          if (model.blocks[b].dimension == 0 ||
                              !block_reaches(model, b, form.on_control, form.stage)) {
                            continue;
                          }
                          columns[b] = layout.lower.size();
                          add_columns(layout, 1, last_bound, false);
                        }
                        layout.epigraph_column.push_back(std::move(columns));
                      }
                      add_columns(layout, 1, last_bound, mode == Mode::Relaxation);
                      layout.objective.assign(layout.lower.size(), 0.0);
                      layout.objective.back() = 1.0;
                      return layout;
                    }(),
                    forms, uppers) {}

PolicyProgram::PolicyProgram(const PolicyModel& model, Mode mode, Layout layout,
                             std::vector<ProgramForm> forms, std::span<const double> uppers)
    : lp(layout.lower, layout.upper, layout.objective),
      model_(model),
      mode_(mode),
      gain_start_(std::move(layout.gain_start)),
      gain_scale_(std::move(layout.gain_scale)),
      stage_first_(std::move(layout.stage_first)),
      u_start_(std::move(layout.u_start)),
      epigraph_first_(layout.epigraph_first),
      last_(layout.lower.size() - 1),
      forms_(std::move(forms)),
      epigraph_column_(std::move(layout.epigraph_column)) {
  const std::size_t m = model.m, N = model.N;
  // U_(k,b) = sum_j K_(k,i_j) H_(i_j, b), one equality row per entry.
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  for (std::size_t k = 0; k < model.T; ++k) {
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      if (u_start_[k][b] == kNone) continue;
      const UncertaintyBlock& block = model.blocks[b];
      for (std::size_t l = 0; l < m; ++l) {
        for (std::size_t d = 0; d < block.dimension; ++d) {
          if (block.magnitude[d] == 0.0) continue;
          index.clear();
          value.clear();
          for (std::size_t j = 0; j < model.available[k].size(); ++j) {
            const std::size_t i = model.available[k][j];
            const std::size_t r = model.samples[i].dimension;
            const std::size_t start = gain_start_[stage_first_[k] + j];
            for (std::size_t c = 0; c < r; ++c) {
              const double h = model.H[i][c * N + block.offset + d];
              if (h == 0.0) continue;
              const std::size_t column = start + l * r + c;
              index.push_back(static_cast<std::uint32_t>(column));
              value.push_back(h / gain_scale_[column - model.T * m]);
            }
          }
          index.push_back(static_cast<std::uint32_t>(u_start_[k][b] + l * block.dimension + d));
          value.push_back(-1.0);
          lp.add_row(index, value, 0.0, 0.0);
        }
      }
    }
  }
  add_forms(uppers);
}

void PolicyProgram::add_forms(std::span<const double> uppers) {
  const std::size_t n = model_.n, m = model_.m, N = model_.N;
  // The nominal trajectory under v = 0.
  std::vector<std::vector<double>> nominal{model_.blocks[0].centre};
  for (std::size_t k = 0; k < model_.T; ++k) {
    const PolicyModel::Step& s = model_.steps[k];
    const std::vector<double>& w = model_.disturbance(k).centre;
    std::vector<double> next(n);
    for (std::size_t r = 0; r < n; ++r) {
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += s.A[r * n + j] * nominal[k][j];
      for (std::size_t j = 0; j < model_.p; ++j) sum += s.E[r * model_.p + j] * w[j];
      next[r] = sum + s.offset[r];
    }
    nominal.push_back(std::move(next));
  }
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  for (std::size_t id = 0; id < forms_.size(); ++id) {
    const ProgramForm& form = forms_[id];
    std::vector<double> beta, direct(N, 0.0);
    double constant = form.offset;
    if (form.on_control) {
      beta = form.direction;
    } else {
      const std::size_t t = form.stage;
      beta.assign(t * m, 0.0);
      for (std::size_t j = 0; j < n; ++j) constant += form.direction[j] * nominal[t][j];
      std::vector<double> lambda = form.direction, next(n);
      for (std::size_t k = t; k-- > 0;) {
        const PolicyModel::Step& s = model_.steps[k];
        for (std::size_t l = 0; l < m; ++l) {
          double sum = 0.0;
          for (std::size_t r = 0; r < n; ++r) sum += s.B[r * m + l] * lambda[r];
          beta[k * m + l] = sum;
        }
        const std::size_t offset = model_.disturbance(k).offset;
        for (std::size_t l = 0; l < model_.p; ++l) {
          double sum = 0.0;
          for (std::size_t r = 0; r < n; ++r) sum += s.E[r * model_.p + l] * lambda[r];
          direct[offset + l] = sum;
        }
        for (std::size_t j = 0; j < n; ++j) {
          double sum = 0.0;
          for (std::size_t r = 0; r < n; ++r) sum += s.A[r * n + j] * lambda[r];
          next[j] = sum;
        }
        std::swap(lambda, next);
      }
      std::copy(lambda.begin(), lambda.end(), direct.begin());
    }
    index.clear();
    value.clear();
    const std::size_t first_control = form.on_control ? form.stage : 0;
    for (std::size_t q = 0; q < beta.size(); ++q) {
      if (beta[q] == 0.0) continue;
      index.push_back(static_cast<std::uint32_t>(first_control * m + q));
      value.push_back(beta[q]);
    }
    for (const std::size_t column : epigraph_column_[id]) {
      if (column == kNone) continue;
      index.push_back(static_cast<std::uint32_t>(column));
      value.push_back(1.0);
    }
    if (form.objective || mode_ == Mode::Relaxation) {
      index.push_back(static_cast<std::uint32_t>(last_));
      value.push_back(-1.0);
    }
    upper_.push_back(form.objective ? 0.0 : uppers[id]);
    form_row_.push_back(kNoRow);
    row_index_.push_back(index);
    row_value_.push_back(value);
    constant_.push_back(constant);
    beta_.push_back(std::move(beta));
    direct_.push_back(std::move(direct));
    if (form.objective) (void)activate(id);
  }
}

bool PolicyProgram::activate(std::size_t id) {
  if (active(id)) return false;
  form_row_[id] = lp.add_row(row_index_[id], row_value_[id], -kInf, upper_[id] - constant_[id]);
  row_index_[id] = {};
  row_value_[id] = {};
  return true;
}

void PolicyProgram::set_upper(std::size_t id, double upper) {
  upper_[id] = upper;
  if (active(id)) lp.set_row_bounds(form_row_[id], -kInf, upper - constant_[id]);
}

bool PolicyProgram::has_epigraph(std::size_t id, std::size_t block) const {
  return epigraph_column_[id][block] != kNone;
}

double PolicyProgram::epigraph(std::span<const double> x, std::size_t id, std::size_t block) const {
  const std::size_t column = epigraph_column_[id][block];
  return column == kNone ? -kInf : x[column];
}

bool PolicyProgram::add_cut(std::size_t id, std::size_t block, std::size_t point) {
  if (!active(id) || !has_epigraph(id, block) || !cut_.insert({id, block, point}).second) {
    return false;
  }
  const ProgramForm& form = forms_[id];
  const UncertaintyBlock& b = model_.blocks[block];
  const std::size_t m = model_.m, d = b.dimension;
  const double* z = b.centred.data() + point * d;
  double direct = 0.0;
  for (std::size_t q = 0; q < d; ++q) direct += direct_[id][b.offset + q] * z[q];
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  const std::size_t first = form.on_control ? form.stage : 0;
  const std::size_t last = form.on_control ? form.stage + 1 : form.stage;
  for (std::size_t k = first; k < last; ++k) {
    const std::size_t start = u_start_[k][block];
    if (start == kNone) continue;
    for (std::size_t l = 0; l < m; ++l) {
      const double beta = beta_[id][(k - first) * m + l];
      for (std::size_t q = 0; q < d; ++q) {
        const double coefficient = beta * z[q];
        if (coefficient == 0.0) continue;
        index.push_back(static_cast<std::uint32_t>(start + l * d + q));
        value.push_back(coefficient);
      }
    }
  }
  index.push_back(static_cast<std::uint32_t>(epigraph_column_[id][block]));
  value.push_back(-1.0);
  lp.add_row(index, value, -kInf, -direct);
  ++cuts_;
  return true;
}

AffinePolicy PolicyProgram::policy_at(std::span<const double> x, const AffinePolicy& skeleton) const {
  const std::size_t m = model_.m;
  AffinePolicy policy = skeleton;
  policy.nominal.assign(model_.T, std::vector<double>(m, 0.0));
  policy.gains.assign(model_.T, {});
  const auto lower = lp.column_lower();
  const auto upper = lp.column_upper();
  const auto clipped = [&](std::size_t j) { return std::clamp(x[j], lower[j], upper[j]); };
  for (std::size_t k = 0; k < model_.T; ++k) {
    for (std::size_t l = 0; l < m; ++l) policy.nominal[k][l] = clipped(k * m + l);
    for (std::size_t j = 0; j < model_.available[k].size(); ++j) {
      const std::size_t i = model_.available[k][j];
      const std::size_t start = gain_start_[stage_first_[k] + j];
      SampleGain gain{i, std::vector<double>(m * model_.samples[i].dimension)};
      for (std::size_t e = 0; e < gain.matrix.size(); ++e) {
        gain.matrix[e] = clipped(start + e) / gain_scale_[start + e - model_.T * m];
      }
      policy.gains[k].push_back(std::move(gain));
    }
  }
  return policy;
}

}  // namespace rym::detail
