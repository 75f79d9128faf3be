// Number text forms, laid out in one place.
//
// Output: shortest decimal that reads back to the same value, always with a
// fraction or an exponent. f64 uses plain notation for decimal exponents in
// (-5, 16] ("0.00001", "1000000000000000.0") and exponent form outside
// ("1e-6", "1e16", "1.5e300"); f32 uses (-6, 13]. Non-finite values have no
// JSON form: writers put null instead (see Writer).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::common::json {

// Appends the JSON form of a finite value. Returns the number of bytes appended.
std::size_t append_f64(std::string& out, double v);
std::size_t append_f32(std::string& out, float v);
// Writes into buf (at least 32 bytes); returns the length.
std::size_t format_f64(char* buf, double v);
std::size_t format_f32(char* buf, float v);
// The same with the exponent's sign always written ("1e+16", "1e-6").
std::size_t format_f64_signed(char* buf, double v);
std::size_t format_f32_signed(char* buf, float v);

std::string f64_text(double v);
std::string f32_text(float v);

// How error messages show a float: all digits in plain notation (never an
// exponent), with ".0" added when no decimal point shows, e.g. "1.0",
// "100000000000000000000.0", "0.0000001", "-0.0"; "NaN", "inf", "-inf".
std::string display_float(double v);

// The shortest decimal that reads back as `v`, in plain notation without an
// exponent and without a fraction for whole numbers ("1", "0.25",
// "0.0000001"): how metadata texts show a number.
std::string plain_decimal(double v);

// How error messages show a string: between double quotes, with quotes,
// backslashes and control characters escaped.
std::string display_string(std::string_view s);

}  // namespace ostrel::common::json
