// The exact JSON text of strings and numbers, shared by the event writer and the JSON log form.
#pragma once

#include <string>
#include <string_view>

namespace kesti::base {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, other control characters as \u00xx,
// '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029 escaped, each byte that is not valid UTF-8
// as \ufffd, everything else as it is.
void AppendJsonString(std::string& out, std::string_view s);

// Appends the shortest decimal form that reads back to v: exponent form with a lower-case 'e',
// explicit sign and no leading zeros in the exponent below 1e-6 or from 1e21 on. Returns false,
// appending "NaN", "+Inf" or "-Inf", when v has no JSON form.
bool AppendJsonNumber(std::string& out, double v);
// The same for a single-precision value: the shortest form that reads back to the same float.
bool AppendJsonNumber(std::string& out, float v);

}  // namespace kesti::base
