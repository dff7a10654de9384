// Summaries of what the benchmark measured, and the lines it prints.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace qvn::play {

// The nearest-rank percentile `p` (0 to 100) of `values`; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * values.size()));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// "p50 X / p95 Y / max Z ms (n N)"
inline std::string RoundTripText(const std::vector<double>& ms) {
  char text[96];
  std::snprintf(text, sizeof text, "p50 %6.1f / p95 %6.1f / max %6.1f ms (n %zu)",
                Percentile(ms, 50), Percentile(ms, 95), Percentile(ms, 100), ms.size());
  return text;
}

inline const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace qvn::play
