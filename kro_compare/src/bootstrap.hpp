// Percentile-bootstrap confidence intervals for speed ratios: the geometric mean of per-phase
// median-time ratios over a corpus, and one phase's ratio of median times from its runs.
//
// Resampling draws from SplitMix64 with a fixed seed (never the standard library's
// distributions, whose output differs between library versions), so the same inputs give the same
// interval on every machine. Percentiles follow the report's rule: index
// clamp(⌈n·p⌉, 1, n) − 1 of the ascending list, computed in integers.
//
//   const RatioInterval corpus = geometric_mean_interval(ratios);
//   fmt::print("{:.3f} ({:.3f}..{:.3f})\n", corpus.estimate, corpus.low, corpus.high);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kro_compare {

inline constexpr std::size_t kCorpusResamples = 10000;
// Above this many runs on a side, a resample's median is drawn directly (below), so that the cost
// follows the resamples, not the runs.
inline constexpr std::size_t kDirectMedianRuns = 10000;
inline constexpr std::size_t kPhaseResamples = 2000;
inline constexpr std::uint64_t kBootstrapSeed = 1;

struct RatioInterval {
  double estimate = 1;
  double low = 1;   // 2.5th percentile of the resampled statistic
  double high = 1;  // 97.5th percentile
};

// The element at percentile `per_mille`/1000 of the ascending `sorted` (non-empty).
double percentile(std::span<const double> sorted, std::size_t per_mille);

// The report's median of run times: the element at index clamp(⌈n/2⌉, 1, n) − 1 of the ascending
// list (of two runs, the faster). `runs` is non-empty.
double median_run(std::span<const double> runs);

// Geometric mean of `ratios` (non-empty, all positive) with a 95% interval from resampling the
// ratios with replacement.
RatioInterval geometric_mean_interval(std::span<const double> ratios,
                                      std::size_t resamples = kCorpusResamples,
                                      std::uint64_t seed = kBootstrapSeed);

// median_run(fresh) / median_run(base) with a 95% interval from resampling each side's runs with
// replacement. Both are non-empty with a positive base median; a resample whose base median is 0
// is drawn again.
//
// A side of more than `direct_above` runs is not resampled run by run: the median of n draws
// with replacement from the sorted runs is the run at index floor(n·U), U the ⌈n/2⌉-th smallest
// of n uniform numbers, which follows Beta(k, n+1−k). U is drawn from the normal distribution of
// that mean and variance (the sum of twelve uniform draws less six, arithmetic only, so the
// interval is the same on every machine); at that many runs the two distributions differ by less
// than the resampling's own noise. Smaller sides are resampled exactly as always.
RatioInterval median_ratio_interval(std::span<const double> base, std::span<const double> fresh,
                                    std::size_t resamples = kPhaseResamples,
                                    std::uint64_t seed = kBootstrapSeed,
                                    std::size_t direct_above = kDirectMedianRuns);

}  // namespace kro_compare
