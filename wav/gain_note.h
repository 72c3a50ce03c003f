// The note the program gives when a gain text is not read whole: why, and the gain it used instead. Here
// in the run's room, beside the console texts, while the reading itself stays with the filter.
#pragma once

#include <string>

#include "reflection/gain.h"

namespace varno {

// Why text was not read whole, for a one-line note ("" when it was: a number and at most white space
// after it): an empty text, no number in front, an infinity or NaN, a hexadecimal form, a decimal comma,
// or the characters after the number.
std::string gain_not_read_whole(const char* text, const GainReading& reading);

// The shortest decimal text that reads back as gain (0.8 for the float nearest 0.8).
std::string gain_text_of(float gain);

}  // namespace varno
