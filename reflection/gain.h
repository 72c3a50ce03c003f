// The gain argument: its text read as a decimal number and narrowed to the filter's float. Here beside
// the filter, so that the program and the web page read a gain text the same way.
#pragma once

#include <cstddef>

namespace varno {

struct GainReading {
    float gain;
    bool in_range;       // false when the number is beyond the float range (its gain would be infinite)
    std::size_t length;  // characters of the text the number took, leading white space included; 0 when
                         // no number is in front. The text was read whole when text[length] is its end.
};

// Reads the gain text as a decimal number: leading white space, an optional sign, digits with an optional
// '.', an optional exponent; the first character that does not fit ends it, and no number in front gives
// 0.0. No hexadecimal, infinity or NaN forms, and no dependence on the locale. The decimal is rounded to a
// double, and the double to a float.
GainReading read_gain(const char* text);

}  // namespace varno
