// The console reporter of the benchmarks, keeping each benchmark's CPU times per repetition so
// that a bench can print, after the usual table, its ratios of medians to a reference measured
// in the same run.
#ifndef KRVN_BENCH_RATIO_REPORTER_H_
#define KRVN_BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace krvn::bench {

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  // The median CPU time of a benchmark's repetitions, 0 when it did not run.
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> t = it->second;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  // Median(name) / Median(reference), 0 when either did not run.
  double Ratio(const std::string& name, const std::string& reference) const {
    const double a = Median(name), b = Median(reference);
    return a > 0 && b > 0 ? a / b : 0;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace krvn::bench

#endif  // KRVN_BENCH_RATIO_REPORTER_H_
