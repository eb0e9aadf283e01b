/*
 * Turns raw trial lines into per-fixture timing figures and prints them as a table, with an SVG
 * chart on request. Data flows one way: run_report picks the input, read_records passes each line
 * to parse_record and stops at the first refusal, summarize groups the accepted records, and
 * format_table and render_svg draw from the same summaries. The lower functions hand failures back
 * as values, so run_report alone decides on output and exit status. The arithmetic leans on the
 * parser, because refusing a zero batch or elapsed time keeps both divisions in summarize defined.
 * A fixture with no measured round still travels through every stage, and each stage tests for
 * empty samples before using its figures.
 */
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

namespace rym::report {
namespace {

using nlohmann::json;

// Key-sorted, like the objects the driver writes.
constexpr std::array<std::string_view, 8> kMembers = {
    "batch", "checked_calls", "elapsed_ns", "fixture", "result", "round", "schema", "warmup"};

std::string in_quotes(std::string_view text) {
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string quoted_text;
  quoted_text.reserve(text.size() + 2);
  quoted_text.append(1, '"').append(text).append(1, '"');
  return quoted_text;
}

std::string missing(std::string_view member) { return "missing member " + in_quotes(member); }

// The precision comes from the argument, so 18.1818 with two decimals gives "18.18". snprintf cuts
// anything beyond 63 characters instead of overrunning the buffer.
std::string format_fixed(double value, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  return buffer.data();
}

// Axis labels: whole numbers from 10000 up get thousands separators instead of an
// exponent, which reads badly for nanoseconds.
std::string format_tick(double value) {
  std::array<char, 64> buffer{};
  // Small, very large and fractional values take the short form: 0.25 stays "0.25" and 1e15
  // becomes "1e+15". What is left is a whole number of 5 to 15 digits, which a double holds
  // exactly.
  if (std::fabs(value) < 1e4 || std::fabs(value) >= 1e15 || value != std::floor(value)) {
    std::snprintf(buffer.data(), buffer.size(), "%.6g", value);
    return buffer.data();
  }
  // The sign is dropped here and put back separately, so the grouping loop counts digits only.
  std::snprintf(buffer.data(), buffer.size(), "%.0f", std::fabs(value));
  const std::string digits = buffer.data();
  std::string grouped = value < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits still to come, this one included, are a multiple
    // of three. For 1234567 that holds at i = 1 (six left) and i = 4 (three left), giving
    // 1,234,567. The test on i prevents a leading comma for 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

// Needs at least one value, since an empty vector would reach the even branch and index before its
// start; summarize skips such fixtures. The parameter is a copy, so sorting does not disturb the
// caller. For 40, 10, 30, 20 the sorted middle pair is 20 and 30, giving 25.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) {
    return values[n / 2];
  }
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Each input character is replaced once in a single pass, so the ampersands of the inserted
// entities are not escaped again. Bytes of multi-byte UTF-8 characters match none of the cases and
// pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// A tick step of 1, 2 or 5 times a power of ten, giving about `target` intervals.
double nice_step(double range, double target) {
  // The range must be above zero, because the logarithm has no finite value otherwise; both
  // callers ensure this. A range of 30 with target 4 gives raw 7.5, magnitude 1 and fraction 7.5,
  // so the step becomes 10. A range of 20 gives raw 5 and keeps the step 5.
  const double raw = range / target;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / magnitude;
  if (fraction <= 1.0) return magnitude;
  if (fraction <= 2.0) return 2.0 * magnitude;
  if (fraction <= 5.0) return 5.0 * magnitude;
  return 10.0 * magnitude;
}

// Layout in SVG user units. The margins leave a plot area 592 wide (720 - 104 - 24) and 142 high
// (220 - 34 - 44) in each panel. The left margin holds the tick labels and the rotated axis title,
// the bottom one the round labels and their title.
constexpr double kWidth = 720.0;
constexpr double kPanelHeight = 220.0;
constexpr double kLeft = 104.0;
constexpr double kRight = 24.0;
constexpr double kTop = 34.0;
constexpr double kBottom = 44.0;

// Draws one panel whose upper edge is at `top` in document coordinates, so no transform is needed
// to stack panels. SVG paints in document order: the grid comes first, then the median line, then
// the samples on top of both.
void render_panel(std::ostream& svg, const FixtureSummary& summary, double top) {
  const double plot_left = kLeft;
  const double plot_right = kWidth - kRight;
  const double plot_top = top + kTop;
  const double plot_bottom = top + kPanelHeight - kBottom;

  svg << "<g>\n";
  std::string title = summary.fixture;
  if (!summary.samples.empty()) {
    // The escaped bytes are a dash in UTF-8, the encoding that render_svg declares in the document
    // header.
    title += " \xE2\x80\x94 median " + format_fixed(summary.median_ns, 1) + " ns/call, spread " +
             format_fixed(summary.spread_percent, 2) + "%";
  }
  svg << "<text x=\"" << plot_left << "\" y=\"" << top + 20.0
      << "\" font-size=\"14\" font-weight=\"bold\">" << xml_escape(title) << "</text>\n";
  if (!summary.samples.empty()) {
    svg << "<text x=\"" << plot_right << "\" y=\"" << top + 20.0
        << "\" text-anchor=\"end\" fill=\"#c33\">dashed: median</text>\n";
  }
  svg << "<rect x=\"" << plot_left << "\" y=\"" << plot_top << "\" width=\""
      << plot_right - plot_left << "\" height=\"" << plot_bottom - plot_top
      << "\" fill=\"none\" stroke=\"#444\"/>\n";

  // Without samples the figures are all 0 and there is no first or last round to scale by. This
  // branch therefore closes the group itself and returns before points.front() is reached.
  if (summary.samples.empty()) {
    svg << "<text x=\"" << (plot_left + plot_right) / 2.0 << "\" y=\""
        << (plot_top + plot_bottom) / 2.0
        << "\" text-anchor=\"middle\" fill=\"#666\">no measured rounds</text>\n</g>\n";
    return;
  }

  // The samples arrive in input order, which need not be round order. Sorting a copy makes the
  // line run from left to right and leaves the summary untouched.
  std::vector<RoundSample> points = summary.samples;
  std::stable_sort(points.begin(), points.end(),
                   [](const RoundSample& a, const RoundSample& b) { return a.round < b.round; });

  // Vertical range: nice ticks around [min, max]; a flat series gets a band around it.
  double low = summary.min_ns;
  double high = summary.max_ns;
  // Covers a single sample as well as equal ones. At 100 ns the band is 95 to 105 with step 5, so
  // ticks fall at 95, 100 and 105. The fallback pad of 1 keeps the band open when 5% of the value
  // would be zero; a closed band would make y_of divide by zero.
  if (!(high > low)) {
    const double pad = low > 0.0 ? low * 0.05 : 1.0;
    low -= pad;
    high += pad;
  }
  const double y_step = nice_step(high - low, 4.0);
  // Both ends move outwards to a multiple of the step, so no sample leaves the frame and the ticks
  // are round numbers. Samples from 12 to 38 get step 10 and an axis from 10 to 40.
  low = std::floor(low / y_step) * y_step;
  high = std::ceil(high / y_step) * y_step;
  // SVG y grows downwards, hence the subtraction: low maps to the bottom edge and high to the top.
  // On an axis from 10 to 40, the value 25 lies 71 units above the bottom.
  const auto y_of = [&](double value) {
    return plot_bottom - (value - low) / (high - low) * (plot_bottom - plot_top);
  };

  // Horizontal range: the measured rounds, with half a round of margin on each side.
  const double first = static_cast<double>(points.front().round);
  const double last = static_cast<double>(points.back().round);
  // With a single round, say 3, the axis runs from 2.5 to 3.5. The point then sits in the middle
  // and x_of divides by 1 instead of 0.
  const double x_low = first - 0.5;
  const double x_high = last + 0.5;
  const auto x_of = [&](double round) {
    return plot_left + (round - x_low) / (x_high - x_low) * (plot_right - plot_left);
  };

  // Repeated addition gathers rounding error, and the billionth of a step added to the limit keeps
  // the topmost gridline from being lost to it.
  for (double tick = low; tick <= high + y_step * 1e-9; tick += y_step) {
    const double y = y_of(tick);
    svg << "<line x1=\"" << plot_left << "\" y1=\"" << y << "\" x2=\"" << plot_right
        << "\" y2=\"" << y << "\" stroke=\"#ddd\"/>\n";
    svg << "<text x=\"" << plot_left - 6.0 << "\" y=\"" << y + 4.0
        << "\" text-anchor=\"end\">" << format_tick(tick) << "</text>\n";
  }
  // Ticks stay on whole rounds: for rounds 1 to 4 nice_step would give 0.5, which is raised to 1.
  // The inner maximum keeps the range above zero when there is only one round.
  const double x_step = std::max(1.0, nice_step(std::max(last - first, 1.0), 10.0));
  // Starts at the first multiple of the step inside the data. Rounds 3 to 47 have step 5, so the
  // labels run from 5 to 45.
  for (double tick = std::ceil(first / x_step) * x_step; tick <= last; tick += x_step) {
    const double x = x_of(tick);
    svg << "<line x1=\"" << x << "\" y1=\"" << plot_bottom << "\" x2=\"" << x << "\" y2=\""
        << plot_bottom + 4.0 << "\" stroke=\"#444\"/>\n";
    svg << "<text x=\"" << x << "\" y=\"" << plot_bottom + 17.0
        << "\" text-anchor=\"middle\">" << format_tick(tick) << "</text>\n";
  }
  svg << "<text x=\"" << (plot_left + plot_right) / 2.0 << "\" y=\"" << plot_bottom + 36.0
      << "\" text-anchor=\"middle\">round</text>\n";
  svg << "<text transform=\"translate(" << 16.0 << "," << (plot_top + plot_bottom) / 2.0
      << ") rotate(-90)\" text-anchor=\"middle\">ns per call</text>\n";

  const double median_y = y_of(summary.median_ns);
  svg << "<line x1=\"" << plot_left << "\" y1=\"" << median_y << "\" x2=\"" << plot_right
      << "\" y2=\"" << median_y << "\" stroke=\"#c33\" stroke-dasharray=\"6 4\"/>\n";

  svg << "<polyline fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.5\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    svg << (i == 0 ? "" : " ") << x_of(static_cast<double>(points[i].round)) << ","
        << y_of(points[i].ns_per_call);
  }
  svg << "\"/>\n";
  // A polyline with one point draws no segment, so these circles are what makes a lone sample
  // visible.
  for (const RoundSample& point : points) {
    svg << "<circle cx=\"" << x_of(static_cast<double>(point.round)) << "\" cy=\""
        << y_of(point.ns_per_call) << "\" r=\"2.5\" fill=\"#1f5fa8\"/>\n";
  }
  svg << "</g>\n";
}

// Goes by the stored JSON type, not the numeric value: 2.0 is held as floating point and refused
// like text or a boolean. Callers turn the empty result into a message naming their member.
std::optional<std::uint64_t> as_unsigned(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  // nlohmann stores a non-negative literal as unsigned; a signed one here is negative.
  return std::nullopt;
}

}  // namespace

std::string LineError::text() const { return "line " + std::to_string(line) + ": " + message; }

// The checks run in a fixed order and the first failure returns at once. The record is filled
// along the way but leaves the function only after the last check, so a caller never sees a partly
// filled one.
std::variant<TrialRecord, std::string> parse_record(std::string_view line) {
  json value;
  try {
    // The parser must consume the whole range, so text after a complete object is an error too.
    // The reported byte position counts from 1 and serves directly as the column.
    value = json::parse(line.begin(), line.end());
  } catch (const json::parse_error& error) {
    return "not valid JSON (column " + std::to_string(error.byte) + ")";
  }
  if (!value.is_object()) {
    return std::string("a trial record must be a JSON object");
  }

  // Tested before the other members, so a line of a different schema is reported as such and not
  // for an unfamiliar member. The type test has to come before get_ref, which throws when the
  // value is not a string.
  const auto schema = value.find("schema");
  if (schema == value.end()) {
    return missing("schema");
  }
  if (!schema->is_string() || schema->get_ref<const std::string&>() != kTrialSchema) {
    return in_quotes("schema") + " must be " + in_quotes(kTrialSchema);
  }
  // This loop refuses extra members and the next one absent ones, so together they fix the exact
  // set. The lookups with [] below depend on that, since on a mutable object they would insert a
  // null for an absent key.
  for (const auto& [key, member] : value.items()) {
    if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) {
      return "unexpected member " + in_quotes(key);
    }
  }
  for (const std::string_view key : kMembers) {
    if (!value.contains(key)) {
      return missing(key);
    }
  }

  TrialRecord record;
  const auto batch = as_unsigned(value["batch"]);
  // Zero is refused because summarize divides by the batch.
  if (!batch || *batch == 0) {
    return in_quotes("batch") + " must be a positive integer";
  }
  record.batch = *batch;

  const auto checked = as_unsigned(value["checked_calls"]);
  if (!checked) {
    return in_quotes("checked_calls") + " must be an unsigned integer";
  }
  if (*checked != record.batch) {
    return in_quotes("checked_calls") + " must equal " + in_quotes("batch");
  }

  const auto elapsed = as_unsigned(value["elapsed_ns"]);
  // The first test guards the dereferences after it. The upper bound makes the later cast to a
  // signed 64-bit integer lossless; 9223372036854775808 is the first value refused.
  if (!elapsed || *elapsed == 0 ||
      *elapsed > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return in_quotes("elapsed_ns") + " must be an integer from 1 to 9223372036854775807";
  }
  record.elapsed_ns = static_cast<std::int64_t>(*elapsed);

  const json& fixture = value["fixture"];
  if (!fixture.is_string() || fixture.get_ref<const std::string&>().empty()) {
    return in_quotes("fixture") + " must be a non-empty string";
  }
  record.fixture = fixture.get<std::string>();

  const auto round = as_unsigned(value["round"]);
  if (!round) {
    return in_quotes("round") + " must be an unsigned integer";
  }
  record.round = *round;

  const json& warmup = value["warmup"];
  if (!warmup.is_boolean()) {
    return in_quotes("warmup") + " must be a boolean";
  }
  record.warmup = warmup.get<bool>();
  // A measured record may also use round 0, but not next to a warm-up of the same fixture, because
  // read_records keys on fixture and round alone.
  if (record.warmup && record.round != 0) {
    return std::string("a warm-up record must be in round 0");
  }
  return record;
}

// The line number advances before any check, so errors count from 1. A final newline adds no empty
// line, and an empty stream gives an empty vector, which run_report refuses. A stream failure ends
// the loop just as the end of input does, so the caller has to test for it.
std::variant<std::vector<TrialRecord>, LineError> read_records(std::istream& in) {
  std::vector<TrialRecord> records;
  std::set<std::pair<std::string, std::uint64_t>> seen;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // The carriage return is in the set so that a blank line with a CRLF ending counts as empty.
    // On other lines it is JSON whitespace and the parser skips it.
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      return LineError{number, "empty line"};
    }
    auto parsed = parse_record(line);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      return LineError{number, std::move(*message)};
    }
    auto& record = std::get<TrialRecord>(parsed);
    // The set takes its own copy of the name, which is why the record can still be moved into the
    // result below. Joining two runs in one input is caught here, before their samples could mix.
    if (!seen.emplace(record.fixture, record.round).second) {
      return LineError{number, "second record of fixture " + in_quotes(record.fixture) +
                                   " in round " + std::to_string(record.round)};
    }
    records.push_back(std::move(record));
  }
  return records;
}

// A linear search over the summaries keeps them in order of first appearance without a separate
// index. The cost grows with records times fixtures.
std::vector<FixtureSummary> summarize(std::span<const TrialRecord> records) {
  std::vector<FixtureSummary> summaries;
  for (const TrialRecord& record : records) {
    auto found = std::find_if(summaries.begin(), summaries.end(),
                              [&](const FixtureSummary& s) { return s.fixture == record.fixture; });
    if (found == summaries.end()) {
      summaries.push_back(FixtureSummary{record.fixture, {}, 0.0, 0.0, 0.0, 0.0});
      // push_back may reallocate and invalidate iterators, so the position is taken afresh from
      // the grown vector.
      found = summaries.end() - 1;
    }
    // A warm-up record has already secured its fixture's place in the order and contributes
    // nothing else. A measured one with 1200 ns and batch 10 adds a sample of 120.0.
    if (!record.warmup) {
      found->samples.push_back(RoundSample{
          record.round, static_cast<double>(record.elapsed_ns) / static_cast<double>(record.batch)});
    }
  }
  for (FixtureSummary& summary : summaries) {
    if (summary.samples.empty()) {
      continue;
    }
    std::vector<double> values;
    values.reserve(summary.samples.size());
    for (const RoundSample& sample : summary.samples) {
      values.push_back(sample.ns_per_call);
    }
    // These are iterators into `values`, so both must be read before the vector is moved into
    // median_of.
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    summary.min_ns = *low;
    summary.max_ns = *high;
    summary.median_ns = median_of(std::move(values));
    // Parsed records have an elapsed time of at least 1, so the median is above zero. With samples
    // from 10 to 40 and median 25 the spread is 30 / 25 * 100 = 120.
    summary.spread_percent = (summary.max_ns - summary.min_ns) / summary.median_ns * 100.0;
  }
  return summaries;
}

std::string format_table(std::span<const FixtureSummary> summaries) {
  std::size_t name_width = std::string_view("fixture").size();
  for (const FixtureSummary& summary : summaries) {
    name_width = std::max(name_width, summary.fixture.size());
  }
  // Taking the larger of the two sizes stops resize from cutting a text that is longer than the
  // column.
  const auto pad_right = [](std::string text, std::size_t width) {
    text.resize(std::max(text.size(), width), ' ');
    return text;
  };
  const auto pad_left = [](const std::string& text, std::size_t width) {
    // The comparison prevents the unsigned subtraction from wrapping to a huge count when the text
    // is wider than its column; such a text is printed whole.
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
  };

  std::ostringstream table;
  table << pad_right("fixture", name_width) << pad_left("rounds", 8)
        << pad_left("median ns/call", 18) << pad_left("min ns/call", 16)
        << pad_left("max ns/call", 16) << pad_left("spread", 10) << '\n';
  for (const FixtureSummary& summary : summaries) {
    table << pad_right(summary.fixture, name_width)
          << pad_left(std::to_string(summary.samples.size()), 8);
    // Dashes set a fixture without measurements apart from one with figures near zero. The widths
    // must match those of the header line above.
    if (summary.samples.empty()) {
      table << pad_left("-", 18) << pad_left("-", 16) << pad_left("-", 16) << pad_left("-", 10);
    } else {
      table << pad_left(format_fixed(summary.median_ns, 1), 18)
            << pad_left(format_fixed(summary.min_ns, 1), 16)
            << pad_left(format_fixed(summary.max_ns, 1), 16)
            << pad_left(format_fixed(summary.spread_percent, 2) + "%", 10);
    }
    table << '\n';
  }
  return table.str();
}

std::string render_svg(std::span<const FixtureSummary> summaries) {
  std::ostringstream svg;
  // At least one panel height is reserved, so an empty list still gives a valid blank image. Two
  // fixtures give a height of 440, with panel i starting at 220 * i.
  const double height = kPanelHeight * static_cast<double>(std::max<std::size_t>(summaries.size(), 1));
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << kWidth << " " << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    render_panel(svg, summaries[i], kPanelHeight * static_cast<double>(i));
  }
  svg << "</svg>\n";
  return svg.str();
}

std::optional<std::string> write_file(const std::string& path, std::string_view content,
                                      bool force) {
  // "x" creates exclusively, so a file that appeared since any earlier check survives.
  std::FILE* file = std::fopen(path.c_str(), force ? "wb" : "wbx");
  if (file == nullptr) {
    // errno is read straight after fopen, before another library call can change it. This value
    // gets its own message because the user can resolve it with the option named there.
    if (errno == EEXIST) {
      return "refusing to overwrite existing file '" + path + "' (use --force)";
    }
    return "cannot write '" + path + "': " + std::strerror(errno);
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // The file is closed even after a short write. Buffered bytes may reach the disk only at this
  // point, so a failed close counts as a failed write.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return "cannot write '" + path + "'";
  }
  return std::nullopt;
}

// Arguments are settled first, then the chart target, then the input, and output starts only once
// all records are accepted. Arguments are handled left to right, so --help succeeds only if no
// faulty argument comes before it.
int run_report(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  constexpr std::string_view kUsage = "usage: trial-report [--force] [--svg FILE] [RECORDS]";
  std::optional<std::string> svg_path;
  std::optional<std::string> input_path;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out << kUsage << '\n';
      return 0;
    }
    if (arg == "--force") {
      force = true;
    } else if (arg == "--svg") {
      // The option takes the next argument as it stands, even one that begins with a dash. A
      // second --svg is refused and does not replace the first.
      if (i + 1 == args.size() || svg_path) {
        err << kUsage << '\n';
        return 1;
      }
      svg_path = std::string(args[++i]);
    } else if (arg.size() > 1 && arg.front() == '-') {
      err << kUsage << '\n';
      return 1;
    } else if (input_path) {
      err << kUsage << '\n';
      return 1;
    } else {
      input_path = std::string(arg);
    }
  }

  // This early test spares the reading and printing when the target is already there. It cannot
  // cover a file that appears later, so write_file gets `force` as well and enforces the rule when
  // it creates the file.
  if (svg_path && !force && std::filesystem::exists(*svg_path)) {
    err << "refusing to overwrite existing file '" << *svg_path << "' (use --force)\n";
    return 1;
  }

  // Declared outside the branch because `source` may point to it until reading is over.
  std::ifstream file;
  std::istream* source = &in;
  if (input_path && *input_path != "-") {
    file.open(*input_path);
    if (!file) {
      err << "cannot read '" << *input_path << "'\n";
      return 1;
    }
    source = &file;
  }

  auto read = read_records(*source);
  if (const auto* error = std::get_if<LineError>(&read)) {
    err << error->text() << '\n';
    return 1;
  }
  // Tells a read failure from a normal end of input, which otherwise look alike: in both cases the
  // records read so far come back without an error.
  if (source->bad()) {
    err << "cannot read '" << input_path.value_or("-") << "'\n";
    return 1;
  }
  const auto& records = std::get<std::vector<TrialRecord>>(read);
  if (records.empty()) {
    err << "no trial records\n";
    return 1;
  }

  const std::vector<FixtureSummary> summaries = summarize(records);
  // The table goes out before the chart is written, so a failed chart gives exit status 1 with the
  // table already printed.
  out << format_table(summaries);
  if (svg_path) {
    if (const auto failure = write_file(*svg_path, render_svg(summaries), force)) {
      err << *failure << '\n';
      return 1;
    }
  }
  return 0;
}

}  // namespace rym::report
