// The gain argument: its text read as a decimal number and narrowed to the filter's float.
#pragma once

#include <string>

namespace varno {

struct GainReading {
    float gain;
    bool in_range;  // false when the number is beyond the float range (its gain would be infinite)
    const char* unread = nullptr;  // where the reading stopped: the text's end (or trailing white space) when whole
};

// Reads the gain text as a decimal number: leading white space, an optional sign, digits with an optional
// '.', an optional exponent; the first character that does not fit ends it, and no number in front gives
// 0.0. No hexadecimal, infinity or NaN forms, and no dependence on the locale. The decimal is rounded to a
// double, and the double to a float.
GainReading read_gain(const char* text);

// Why text was not read whole, for a one-line note ("" when it was: a number and at most white space
// after it): an empty text, no number in front, an infinity or NaN, a hexadecimal form, a decimal comma,
// or the characters after the number.
std::string gain_not_read_whole(const char* text, const GainReading& reading);

// The shortest decimal text that reads back as gain (0.8 for the float nearest 0.8).
std::string gain_text_of(float gain);

}  // namespace varno
