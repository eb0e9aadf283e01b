/*
 * Turns plan summaries and exceptions into bytes that MPI can carry, and keeps the ranks in step
 * while doing so. Summaries go through a writer and a reader that must visit the same fields in
 * the same order, since the bytes carry no field names. An exception is reduced to a fixed-size
 * record on the lowest failing rank and rebuilt from it on the others. The gathering step combines
 * both concerns: it agrees on failure after each allocation, so that a rank short of memory does
 * not leave the others waiting in the next collective call.
 */
#include <rym/mpi/detail/exchange.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace rym::mpi::detail {
namespace {

using rym::detail::PlanSummary;

// Appends fields as 8-byte words in the host's byte order, with text as a length word followed by
// its unpadded bytes. Writing and reading ranks must therefore share one representation.
class Writer {
 public:
  void word(std::uint64_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    data_.insert(data_.end(), bytes, bytes + sizeof value);
  }
  void real(double value) { word(std::bit_cast<std::uint64_t>(value)); }
  void text(const std::string& value) {
    word(value.size());
    data_.insert(data_.end(), value.begin(), value.end());
  }
  void failure(const Failure& failure) {
    // Widening through a signed type keeps a negative value intact: -1 becomes a word of all one
    // bits, whose low 32 bits the reader turns back into -1.
    word(static_cast<std::uint64_t>(static_cast<std::int64_t>(failure.reason)));
    text(failure.message);
    text(failure.detail);
  }
  // Moves the buffer out, so this is the last call on a writer.
  std::vector<char> take() { return std::move(data_); }

 private:
  std::vector<char> data_;
};

// Reads back what Writer wrote, without owning the bytes, which must outlive it. It never reads
// past the end: missing words come back as zero and text is cut short.
class Reader {
 public:
  Reader(const char* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  std::uint64_t word() {
    std::uint64_t value = 0;
    // With fewer than 8 bytes left, the position stays put and the result is 0.
    if (end_ - at_ >= static_cast<std::ptrdiff_t>(sizeof value)) {
      std::memcpy(&value, at_, sizeof value);
      at_ += sizeof value;
    }
    return value;
  }
  double real() { return std::bit_cast<double>(word()); }
  std::string text() {
    const std::uint64_t size = word();
    const std::size_t available = static_cast<std::size_t>(end_ - at_);
    // The length is compared as 64 bits before it is narrowed. A stated length of 10 with 4 bytes
    // left yields those 4.
    const std::size_t taken = size < available ? static_cast<std::size_t>(size) : available;
    std::string value(at_, taken);
    at_ += taken;
    return value;
  }
  Failure failure() {
    const auto reason = static_cast<FailureReason>(static_cast<std::int32_t>(word()));
    std::string message = text();
    std::string detail = text();
    return Failure{reason, std::move(message), std::move(detail)};
  }

 private:
  const char* at_;
  const char* end_;
};

}  // namespace

std::vector<char> encode_summary(const PlanSummary& summary) {
  Writer out;
  out.word(summary.feasible);
  out.word(summary.points);
  // An optional plan number takes two words whether present or not, a flag and then the value or
  // 0. The flag is what tells plan 0 from no plan.
  out.word(summary.best_plan.has_value() ? 1 : 0);
  out.word(summary.best_plan.value_or(0));
  out.real(summary.best);
  out.word(summary.near_best.size());
  for (const double score : summary.near_best) {
    out.real(score);
  }
  out.real(summary.dropped);
  out.word(summary.within);
  out.word(summary.error_plan.has_value() ? 1 : 0);
  out.word(summary.error_plan.value_or(0));
  if (const auto* list = std::get_if<DiagnosticList>(&summary.error)) {
    // Tag word for the variant: 0 announces a counted list of diagnostics, 1 a single failure.
    out.word(0);
    out.word(list->size());
    for (const Diagnostic& diagnostic : *list) {
      out.word(static_cast<std::uint64_t>(static_cast<std::int64_t>(diagnostic.kind)));
      out.text(diagnostic.code);
      out.text(diagnostic.message);
      out.text(diagnostic.detail);
    }
  } else {
    out.word(1);
    out.failure(std::get<Failure>(summary.error));
  }
  // Unlike the plan numbers, an absent interruption writes its flag alone, so the reader must test
  // the flag before reading on.
  out.word(summary.interruption.has_value() ? 1 : 0);
  if (summary.interruption.has_value()) {
    out.failure(*summary.interruption);
  }
  return out.take();
}

PlanSummary decode_summary(const char* bytes, std::size_t size) {
  Reader in(bytes, size);
  PlanSummary summary;
  summary.feasible = in.word();
  summary.points = in.word();
  const bool has_best = in.word() != 0;
  const std::uint64_t best_plan = in.word();
  if (has_best) {
    summary.best_plan = best_plan;
  }
  summary.best = in.real();
  const std::uint64_t near = in.word();
  // Each score occupies 8 bytes, so a genuine count is always below `size`; the second test only
  // bounds the loop when the count word does not match the bytes.
  for (std::uint64_t i = 0; i < near && i < size; ++i) {
    summary.near_best.push_back(in.real());
  }
  summary.dropped = in.real();
  summary.within = in.word();
  const bool has_error = in.word() != 0;
  const std::uint64_t error_plan = in.word();
  if (has_error) {
    summary.error_plan = error_plan;
  }
  if (in.word() == 0) {
    DiagnosticList list;
    const std::uint64_t count = in.word();
    for (std::uint64_t i = 0; i < count && i < size; ++i) {
      const auto kind = static_cast<DiagnosticKind>(static_cast<std::int32_t>(in.word()));
      std::string code = in.text();
      std::string message = in.text();
      std::string detail = in.text();
      list.push_back(Diagnostic{kind, std::move(code), std::move(message), std::move(detail)});
    }
    summary.error = std::move(list);
  } else {
    summary.error = in.failure();
  }
  if (in.word() != 0) {
    summary.interruption = in.failure();
  }
  return summary;
}

namespace {

// The kinds of exception that cross ranks, most derived first in `describe`.
enum class Kind : std::uint64_t {
  BadAlloc,
  SystemError,
  OverflowError,
  UnderflowError,
  RangeError,
  RuntimeError,
  LengthError,
  OutOfRange,
  InvalidArgument,
  DomainError,
  LogicError,
  Exception,
  Unknown,
};

// An exception as it travels: fixed size, so that passing it on allocates nothing.
struct Carried {
  std::uint64_t kind = 0;
  std::int64_t code = 0;          // std::system_error's value
  std::uint64_t system_category = 0;
  char what[256] = {};
};

// Copies at most 255 bytes. The last byte stays zero from the member's initializer, so the text is
// terminated even when cut.
void copy_what(Carried& carried, const std::exception& thrown) noexcept {
  std::strncpy(carried.what, thrown.what(), sizeof carried.what - 1);
}

Carried describe(const std::exception_ptr& error) noexcept {
  Carried carried;
  const auto as = [&carried](Kind kind, const std::exception& thrown) {
    carried.kind = static_cast<std::uint64_t>(kind);
    copy_what(carried, thrown);
  };
  // Handlers are tried in order, so each derived class must come before its base:
  // std::system_error and the overflow, underflow and range errors before std::runtime_error, and
  // std::logic_error after its own four. A new kind needs its place here and a case in
  // throw_carried.
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc& thrown) {
    as(Kind::BadAlloc, thrown);
  } catch (const std::system_error& thrown) {
    as(Kind::SystemError, thrown);
    carried.code = thrown.code().value();
    // Category objects are compared by address, which means nothing on another rank, so only this
    // flag travels; throw_carried takes 0 as the generic category.
    carried.system_category = thrown.code().category() == std::system_category() ? 1 : 0;
  } catch (const std::overflow_error& thrown) {
    as(Kind::OverflowError, thrown);
  } catch (const std::underflow_error& thrown) {
    as(Kind::UnderflowError, thrown);
  } catch (const std::range_error& thrown) {
    as(Kind::RangeError, thrown);
  } catch (const std::runtime_error& thrown) {
    as(Kind::RuntimeError, thrown);
  } catch (const std::length_error& thrown) {
    as(Kind::LengthError, thrown);
  } catch (const std::out_of_range& thrown) {
    as(Kind::OutOfRange, thrown);
  } catch (const std::invalid_argument& thrown) {
    as(Kind::InvalidArgument, thrown);
  } catch (const std::domain_error& thrown) {
    as(Kind::DomainError, thrown);
  } catch (const std::logic_error& thrown) {
    as(Kind::LogicError, thrown);
  } catch (const std::exception& thrown) {
    as(Kind::Exception, thrown);
  } catch (...) {
    carried.kind = static_cast<std::uint64_t>(Kind::Unknown);
  }
  return carried;
}

// Throws on a rank other than the one that failed an exception of the same kind.
[[noreturn]] void throw_carried(const Carried& carried, int rank) {
  const std::string what =
      "rank " + std::to_string(rank) + " of the plan search failed: " + carried.what;
  switch (static_cast<Kind>(carried.kind)) {
    case Kind::BadAlloc:
      // std::bad_alloc accepts no message, so the text built above is not passed on.
      throw std::bad_alloc();
    case Kind::SystemError:
      throw std::system_error(
          static_cast<int>(carried.code),
          carried.system_category != 0 ? std::system_category() : std::generic_category(), what);
    case Kind::OverflowError:
      throw std::overflow_error(what);
    case Kind::UnderflowError:
      throw std::underflow_error(what);
    case Kind::RangeError:
      throw std::range_error(what);
    case Kind::RuntimeError:
      throw std::runtime_error(what);
    case Kind::LengthError:
      throw std::length_error(what);
    case Kind::OutOfRange:
      throw std::out_of_range(what);
    case Kind::InvalidArgument:
      throw std::invalid_argument(what);
    case Kind::DomainError:
      throw std::domain_error(what);
    case Kind::LogicError:
      throw std::logic_error(what);
    // These two have no standard constructor taking a message, so they arrive as
    // std::runtime_error. For Unknown the quoted part is empty.
    case Kind::Exception:
    case Kind::Unknown:
      break;
  }
  throw std::runtime_error(what);
}

}  // namespace

void RankFailure::agree(MPI_Comm communicator) {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(communicator, &rank);
  MPI_Comm_size(communicator, &size);
  // `size` stands for "no failure", being above every valid rank. With 4 ranks of which 1 and 3
  // failed, the inputs are 4, 1, 4, 3 and the minimum is 1; with no failure it is 4.
  int lowest = error_ ? rank : size;
  MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, communicator);
  if (lowest == size) {
    return;
  }
  Carried carried;
  if (rank == lowest) {
    carried = describe(error_);
  }
  // The broadcast must precede the rethrow below, or the other ranks would wait for a root that
  // has already left.
  MPI_Bcast(&carried, static_cast<int>(sizeof carried), MPI_BYTE, lowest, communicator);
  if (rank == lowest) {
    std::rethrow_exception(error_);
  }
  // A higher rank that failed as well gives up its own exception here, so that all ranks report
  // the same one.
  error_ = nullptr;
  throw_carried(carried, lowest);
}

std::vector<std::vector<char>> all_gathered(MPI_Comm communicator, const std::vector<char>& local,
                                            std::size_t chunk) {
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(communicator, &rank);
  MPI_Comm_size(communicator, &size);
  // A chunk of 0 would never advance the broadcast loop, and one above kMaxChunk could overflow
  // its int count.
  chunk = std::clamp<std::size_t>(chunk, 1, kMaxChunk);
  RankFailure failure;
  std::vector<std::uint64_t> lengths;
  std::vector<std::vector<char>> all;
  failure.attempt([&] {
    lengths.resize(static_cast<std::size_t>(size));
    all.resize(static_cast<std::size_t>(size));
  });
  // The gather below writes into `lengths`, so no rank may enter it until all of them have that
  // buffer.
  failure.agree(communicator);
  std::uint64_t length = local.size();
  MPI_Allgather(&length, 1, MPI_UINT64_T, lengths.data(), 1, MPI_UINT64_T, communicator);
  failure.attempt([&] {
    for (std::size_t r = 0; r < all.size(); ++r) {
      all[r].resize(static_cast<std::size_t>(lengths[r]));
    }
  });
  failure.agree(communicator);
  // This rank's slot was sized from its own gathered length, so the copy fits exactly.
  std::copy(local.begin(), local.end(), all[static_cast<std::size_t>(rank)].begin());
  for (std::size_t r = 0; r < all.size(); ++r) {
    // All ranks hold the same lengths and must pass the same `chunk`, which makes their broadcasts
    // match in number and size. Ten bytes with a chunk of 4 go as 4, 4 and 2; an empty
    // contribution causes no broadcast.
    for (std::size_t at = 0; at < all[r].size(); at += chunk) {
      const int count = static_cast<int>(std::min(chunk, all[r].size() - at));
      MPI_Bcast(all[r].data() + at, count, MPI_BYTE, static_cast<int>(r), communicator);
    }
  }
  return all;
}

}  // namespace rym::mpi::detail
