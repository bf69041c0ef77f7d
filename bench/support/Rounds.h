#pragma once
// Interleaved rounds of a measure and its reference: round i times ours, then the
// reference, so that both see the same machine state; the report gives the median and the
// range of each and of their ratio as benchmark counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ds::bench {

// At least this many rounds of each side.
constexpr int kRounds = 5;

inline double SecondsOf(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// Sets name_median, name_min and name_max.
inline void Report(benchmark::State& state, const std::string& name, const Spread& s) {
  state.counters[name + "_median"] = s.median;
  state.counters[name + "_min"] = s.low;
  state.counters[name + "_max"] = s.high;
}

// Runs ours and the reference (which may be empty) in kRounds interleaved rounds over
// `bytes` bytes each and reports their rates in MB/s and the ratio ours / reference
// (above 1, ours is faster).
inline void Interleaved(benchmark::State& state, double bytes, const std::function<void()>& ours,
                        const std::function<void()>& reference, const std::string& reference_name,
                        int rounds = kRounds) {
  std::vector<double> ours_rate, their_rate, ratio;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // Odd rounds run the reference first.
      double b = 0;
      if (reference && i % 2 == 1) b = SecondsOf(reference);
      const double a = SecondsOf(ours);
      if (reference && i % 2 == 0) b = SecondsOf(reference);
      ours_rate.push_back(bytes / a / 1e6);
      if (reference) {
        their_rate.push_back(bytes / b / 1e6);
        ratio.push_back(b / a);
      }
    }
  }
  Report(state, "MBps", SpreadOf(ours_rate));
  if (reference) {
    Report(state, reference_name + "_MBps", SpreadOf(their_rate));
    Report(state, "vs_" + reference_name, SpreadOf(ratio));
  }
}

// One side of a comparison: its name in the counters and one whole run, false on failure.
struct Side {
  std::string name;
  std::function<bool()> run;
};
// A side that times itself: a run gives the seconds of its measured part (its set-up and
// clean-up left out), or a negative value on failure.
struct TimedSide {
  std::string name;
  std::function<double()> run;
};

// Runs ours and every reference once per round (ours first in even rounds, last in odd
// ones), `rounds` rounds, each run over `amount` (bytes; or operations, with unit "Mops", or
// per_unit 1 and unit "per_s"), the rate being amount / seconds / per_unit. Reported, each as
// median, min and max: <unit> (ours), <name>_<unit> (each reference) and vs_<name> (reference time
// / our time: above 1, ours is faster). A failed run ends the benchmark with an error naming it;
// false then.
inline bool CompareTimed(benchmark::State& state, double amount,
                         const std::function<double()>& ours,
                         const std::vector<TimedSide>& references, const std::string& unit = "MBps",
                         int rounds = kRounds, double per_unit = 1e6) {
  std::vector<double> ours_rate;
  std::vector<std::vector<double>> their_rate(references.size()), ratio(references.size());
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      // Odd rounds run the references first: neither side always runs on the caches and the
      // CPU clock the other left behind.
      std::vector<double> theirs(references.size());
      const auto run_references = [&] {
        for (size_t r = 0; r < references.size(); ++r) {
          theirs[r] = references[r].run();
          if (theirs[r] < 0) {
            state.SkipWithError((references[r].name + " failed").c_str());
            return false;
          }
        }
        return true;
      };
      if (i % 2 == 1 && !run_references()) return false;
      const double a = ours();
      if (a < 0) {
        state.SkipWithError("our run failed");
        return false;
      }
      if (i % 2 == 0 && !run_references()) return false;
      ours_rate.push_back(amount / a / per_unit);
      for (size_t r = 0; r < references.size(); ++r) {
        their_rate[r].push_back(amount / theirs[r] / per_unit);
        ratio[r].push_back(theirs[r] / a);
      }
    }
  }
  Report(state, unit, SpreadOf(ours_rate));
  for (size_t r = 0; r < references.size(); ++r) {
    Report(state, references[r].name + "_" + unit, SpreadOf(their_rate[r]));
    Report(state, "vs_" + references[r].name, SpreadOf(ratio[r]));
  }
  return true;
}

// The whole run of a side timed.
inline std::function<double()> Timed(const std::function<bool()>& run) {
  return [run] {
    bool ok = true;
    const double seconds = SecondsOf([&] { ok = run(); });
    return ok ? seconds : -1.0;
  };
}

// CompareTimed of sides timed whole.
inline bool Compare(benchmark::State& state, double amount, const std::function<bool()>& ours,
                    const std::vector<Side>& references, const std::string& unit = "MBps",
                    int rounds = kRounds, double per_unit = 1e6) {
  std::vector<TimedSide> timed;
  timed.reserve(references.size());
  for (const Side& side : references) timed.push_back({side.name, Timed(side.run)});
  return CompareTimed(state, amount, Timed(ours), timed, unit, rounds, per_unit);
}

}  // namespace ds::bench
