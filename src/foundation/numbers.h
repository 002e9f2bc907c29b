#pragma once
// Python-compatible rounding and number text, so records and messages read the
// same as the stored files and peers expect.
#include <string>

namespace qv::foundation {

// round(x, n): rounds the exact binary value of x to n decimals, ties to even
// (so round(2.675, 2) is 2.67 and round(0.125, 2) is 0.12). n may be negative.
// NaN and infinities are returned unchanged.
double py_round(double x, int ndigits);

// Whole-number rounding, ties to even (std::nearbyint in the default mode).
double round_half_even(double x);

// The shortest text that reads back, as Python's repr(float): "2650.0", "0.1",
// "1e-05", "1e+16", "1.5e+300", "nan", "inf", "-inf".
std::string py_float_text(double x);

}  // namespace qv::foundation
