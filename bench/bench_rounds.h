#pragma once
// Ratios of sides measured in rounds, for the benchmarks that compare our
// code with a reference. This machine's speed drifts by a fifth within
// minutes, so two figures compare only when taken close together: every
// round measures each side back to back with the others, in order and then
// back (A B B A), and a ratio is the median of the rounds' own ratios, never
// a ratio of two figures taken far apart.
// The standard library alone, so the codec's benchmark can use it too
// (bench_util.h includes it for the others).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace nb::bench {

// The median of v (the mean of the middle two for an even count); 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  if (v.size() % 2) return v[mid];
  return (v[mid] + *std::max_element(v.begin(), v.begin() + mid)) / 2;
}

// The figures to `digits` significant figures, as "0.523 0.548 0.61" (three).
inline std::string Text(const std::vector<double>& figures, int digits = 3) {
  std::string out;
  char one[32];
  for (double f : figures) {
    std::snprintf(one, sizeof one, "%s%.*g", out.empty() ? "" : " ", digits, f);
    out += one;
  }
  return out;
}

// NB_BENCH_ROUNDS when it is a positive number, else `fallback`.
inline int RoundsFromEnv(int fallback) {
  const char* n = std::getenv("NB_BENCH_ROUNDS");
  const int rounds = n ? std::atoi(n) : 0;
  return rounds > 0 ? rounds : fallback;
}

// The figures of some sides over the rounds: Of(s)[i] is side s's in round i.
class Rounds {
 public:
  explicit Rounds(int sides) : of_(static_cast<std::size_t>(sides)) {}
  int Sides() const { return static_cast<int>(of_.size()); }
  int Count() const { return of_.empty() ? 0 : static_cast<int>(of_[0].size()); }
  void Add(const std::vector<double>& figures) {
    for (std::size_t s = 0; s < of_.size(); ++s) of_[s].push_back(figures.at(s));
  }
  const std::vector<double>& Of(int side) const { return of_.at(static_cast<std::size_t>(side)); }
  double Median(int side) const { return nb::bench::Median(Of(side)); }
  // side a's figure over side b's, round by round
  std::vector<double> Ratios(int a, int b) const {
    std::vector<double> r;
    for (int i = 0; i < Count(); ++i) r.push_back(Of(a)[i] / Of(b)[i]);
    return r;
  }
  // the median of the rounds' ratios of a over b
  double Ratio(int a, int b) const { return nb::bench::Median(Ratios(a, b)); }
  // the rounds' ratios of a over b to `digits` significant figures
  std::string RatiosText(int a, int b, int digits = 3) const { return Text(Ratios(a, b), digits); }

 private:
  std::vector<std::vector<double>> of_;
};

// Measures `rounds` rounds of `sides` sides. A round runs every side twice,
// in order and then back (A B, B A): each side then follows itself once and
// another side once, so what a run leaves to the next (caches another side
// emptied, a log still to copy) weighs on every side alike, and every round
// is like the others (a round ends with the side the next begins with).
// measure(side, run) answers one run's figure, a time or a rate (one that is
// not positive is a failure, which measure names); run is 2 x round, plus 1
// on the way back. A side's figure in a round is the mean of its two runs.
// After each round same(round) answers whether its sides did the same work,
// naming the difference when not. Answers the figures, or nothing at the
// first failure.
template <class Measure, class Same>
std::optional<Rounds> Alternate(int sides, int rounds, Measure&& measure, Same&& same) {
  Rounds out(sides);
  std::vector<double> figures(static_cast<std::size_t>(sides));
  for (int i = 0; i < rounds; ++i) {
    std::fill(figures.begin(), figures.end(), 0.0);
    for (int k = 0; k < 2 * sides; ++k) {
      const int s = k < sides ? k : 2 * sides - 1 - k;
      const double figure = measure(s, 2 * i + (k < sides ? 0 : 1));
      if (!(figure > 0)) {
        std::fprintf(stderr, "round %d: side %d gave no figure; no ratio\n", i, s);
        return std::nullopt;
      }
      figures[static_cast<std::size_t>(s)] += figure / 2;
    }
    if (!same(i)) {
      std::fprintf(stderr, "round %d did different work; no ratio\n", i);
      return std::nullopt;
    }
    out.Add(figures);
  }
  return out;
}

}  // namespace nb::bench
