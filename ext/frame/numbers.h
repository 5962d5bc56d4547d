// Number helpers the modules share: clamps with the NaN behaviour their results fix, and the truncation of doubles
// to native integers with saturation.
#pragma once

#include <cmath>
#include <limits>

namespace korvane::frame {

// Clamps v to [lo, hi] testing lo first; NaN passes through unchanged.
constexpr double clamp(double v, double lo, double hi) { return lo > v ? lo : (v > hi ? hi : v); }

// Clamps v to [lo, hi] (lo < hi): a value not below hi gives hi, then a value not above lo gives lo, so NaN gives hi
// and -0.0 gives a lo of 0.0.
constexpr double clamp_nan_high(double v, double lo, double hi) {
  if (!(v < hi)) return hi;
  if (!(v > lo)) return lo;
  return v;
}

// v truncated toward zero into T's range: NaN gives 0, values at or beyond T's bounds give the bound.
template <class T>
T saturating_truncate(double v) {
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(hi)) return hi;
  if (v <= static_cast<double>(lo)) return lo;
  return static_cast<T>(v);
}

}  // namespace korvane::frame
