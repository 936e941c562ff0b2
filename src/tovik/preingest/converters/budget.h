#pragma once
// What converting one file may spend. A small file can hold a great deal
// (shared strings named by thousands of cells, archives in archives, a page of
// a billion pixels), so every file gets one budget that all its work shares:
// one deadline for its children and its in-process reading, a cap on the
// Markdown it yields (checked while it grows), and a cap on the bytes inflated
// from its archives at every level together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik::preingest::converters {

// One file could not be converted; the message says why in one line.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file went over its budget. Unlike other failures inside an archive or
// a mail, this ends the whole file: none of its parts may swallow it.
class BudgetExceeded : public ConversionError {
 public:
  using ConversionError::ConversionError;
};

inline constexpr std::size_t MAX_MARKDOWN_BYTES = 64u << 20;    // Markdown of one file, and a child's output
inline constexpr int MAX_NESTING = 3;                            // archive in archive in archive
inline constexpr std::size_t MAX_MEMBERS = 1000;                 // entries of one archive
inline constexpr std::size_t MAX_MEMBER_BYTES = 20u << 20;       // one archive member, uncompressed
inline constexpr std::size_t MAX_INFLATED_BYTES = 100u << 20;    // all archive levels of one file, uncompressed
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 100'000'000;   // one image (all pages of a TIFF)
inline constexpr std::size_t DEFAULT_CHILD_MEMORY_MB = 2048;

struct Limits {
  std::chrono::milliseconds time{120'000};  // the whole file
  std::size_t child_memory_bytes = DEFAULT_CHILD_MEMORY_MB << 20;
  std::size_t max_markdown_bytes = MAX_MARKDOWN_BYTES;
  std::size_t max_inflated_bytes = MAX_INFLATED_BYTES;
  std::size_t max_member_bytes = MAX_MEMBER_BYTES;
  std::uint64_t max_image_pixels = MAX_IMAGE_PIXELS;
};

// TOVIK_CONVERT_TIMEOUT (whole seconds > 0, default 120) and
// TOVIK_CONVERT_MEMORY_MB (> 0, default 2048) over the constants above.
Limits default_limits();

class FileBudget {
 public:
  // The clock starts now. `stop`, when given, ends the work as soon as it is set.
  explicit FileBudget(const Limits& limits, const std::atomic<bool>* stop = nullptr);

  const Limits& limits() const { return limits_; }
  // Time left, at least 1 ms; throws BudgetExceeded when the time is spent
  // or the run was stopped.
  std::chrono::milliseconds time_left() const;
  void check() const { time_left(); }
  bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
  // Counts `bytes` more inflated from an archive of this file; throws
  // BudgetExceeded past max_inflated_bytes.
  void count_inflated(std::size_t bytes);
  // The reason a child ended at its deadline, for the message.
  std::string time_spent_message(std::string_view what) const;

 private:
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* stop_;
  std::size_t inflated_ = 0;
};

// The Markdown of one file, held to max_markdown_bytes while it grows.
class Markdown {
 public:
  explicit Markdown(FileBudget& budget) : budget_(budget) {}

  // Throws BudgetExceeded when the text would pass the cap or the time is spent.
  void append(std::string_view text);
  void append(char c) { append(std::string_view(&c, 1)); }
  Markdown& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  Markdown& operator+=(char c) {
    append(c);
    return *this;
  }
  // Ends the text with a line feed unless it is empty or already does.
  void end_line();

  std::size_t size() const { return text_.size(); }
  // Drops what a part that failed had appended.
  void truncate(std::size_t size) { text_.resize(size); }
  std::string_view view() const { return text_; }
  std::string take() { return std::move(text_); }
  FileBudget& budget() { return budget_; }

 private:
  std::string text_;
  FileBudget& budget_;
};

}  // namespace tovik::preingest::converters
