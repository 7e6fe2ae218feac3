/*
 * Draws one terminal line over itself with a carriage return and erases it with blanks. The width
 * last shown links the two: it decides how many blanks are needed, and zero means nothing is there
 * to erase.
 */
#include "run/progress_line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "kro_runtime/log.hpp"

namespace exchange_schedule_bench {

bool ProgressLine::wanted() {
  return ::isatty(::fileno(stderr)) == 1 && !kro_runtime::log_filter_variable_present();
}

void ProgressLine::update(std::string_view stage, std::size_t k, std::optional<std::size_t> n,
                          Clock::time_point now) {
  if (!enabled_ || now - start_ < kQuietPeriod) return;
  // A width of 0 skips this check, so the first line, or the first after clear(), does not wait
  // for the interval.
  if (shown_width_ != 0 && now - last_update_ < kUpdateInterval) return;
  last_update_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::string of = n ? fmt::format(" of {}", *n) : std::string();
  const std::string text =
      fmt::format("phase {}: {} {}{}, {:.1f} s", phase_, stage, k, of, seconds);
  // Blanks cover what is left of a longer previous line.
  const std::size_t padding = shown_width_ > text.size() ? shown_width_ - text.size() : 0;
  // The text has no newline, so it is flushed explicitly to appear at once.
  fmt::print(out_, "\r{}{:{}}", text, "", padding);
  std::fflush(out_);
  shown_width_ = text.size();
}

void ProgressLine::clear() {
  if (shown_width_ == 0) return;
  fmt::print(out_, "\r{:{}}\r", "", shown_width_);
  std::fflush(out_);
  shown_width_ = 0;
}

}  // namespace exchange_schedule_bench
