#pragma once

// trial-report: reads the driver's raw trial records (one compact JSON object per line)
// and summarises the measured rounds of each fixture as nanoseconds per call, as a text
// table and optionally as an SVG chart. Every refusal is a returned value with a fixed
// message; only run_report turns them into text on the error stream.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rym::report {

inline constexpr std::string_view kTrialSchema = "rym.ext01-raw-trial/1";

// The members of one record that the report uses ("result" is only required present).
struct TrialRecord {
  std::string fixture;
  std::uint64_t round = 0;
  bool warmup = false;
  std::uint64_t batch = 1;
  std::int64_t elapsed_ns = 1;
};

// A refused input line: `line` counts from 1. text() is "line N: message".
struct LineError {
  std::size_t line = 0;
  std::string message;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const LineError&, const LineError&) = default;
};

// Parses one line. Accepts exactly the eight members batch, checked_calls, elapsed_ns,
// fixture, result, round, schema, warmup. Checks, first failure wins: valid JSON; an
// object; "schema" present and equal to kTrialSchema; no other member; then batch
// (integer >= 1), checked_calls (unsigned, equal to batch), elapsed_ns (integer from 1 to
// 2^63 - 1), fixture (non-empty string), result (present), round (unsigned), warmup
// (boolean, and true only in round 0). Returns the message alone on refusal.
[[nodiscard]] std::variant<TrialRecord, std::string> parse_record(std::string_view line);

// Reads every line of `in`. Beyond parse_record's checks, an empty line and a second
// record of the same fixture and round are refused. Returns the first refusal.
[[nodiscard]] std::variant<std::vector<TrialRecord>, LineError> read_records(std::istream& in);

// One measured trial of a fixture.
struct RoundSample {
  std::uint64_t round = 0;
  double ns_per_call = 0.0;  // elapsed_ns / batch
};

// The measured (non-warm-up) trials of one fixture, in input order, and their figures.
// With no measured trial the four figures are 0.
struct FixtureSummary {
  std::string fixture;
  std::vector<RoundSample> samples;
  double median_ns = 0.0;  // mean of the two middle values for an even count
  double min_ns = 0.0;
  double max_ns = 0.0;
  double spread_percent = 0.0;  // (max - min) / median * 100
};

// Groups the records per fixture in the order of each fixture's first record, warm-up
// records included, so a measured run lists fixtures in table order.
[[nodiscard]] std::vector<FixtureSummary> summarize(std::span<const TrialRecord> records);

// The text table: a header line and one line per fixture.
[[nodiscard]] std::string format_table(std::span<const FixtureSummary> summaries);

// A self-contained SVG document: one panel per fixture with ns per call against round,
// the samples joined in round order, the median as a dashed line, and labelled axes.
[[nodiscard]] std::string render_svg(std::span<const FixtureSummary> summaries);

// Writes `content` to `path`. Without `force` an existing file is never replaced (the
// file is created exclusively). Returns the error text on failure.
[[nodiscard]] std::optional<std::string> write_file(const std::string& path,
                                                    std::string_view content, bool force);

// The program: `trial-report [--force] [--svg FILE] [RECORDS]`, reading standard input
// (`in`) when RECORDS is absent or "-". Refuses an existing SVG target without --force
// before reading anything, so nothing is printed then. Prints the table on `out`; every
// error is one line on `err` and exit status 1. Returns 0 on success.
[[nodiscard]] int run_report(std::span<const std::string_view> args, std::istream& in,
                             std::ostream& out, std::ostream& err);

}  // namespace rym::report
