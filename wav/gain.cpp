// The gain argument: decimal text to a double, then narrowed to a float.
//
// The grammar is the plain decimal one: white space, sign, digits with an optional point, and an
// exponent that counts only when digits follow its 'e' and optional sign. The scan finds where that
// prefix ends and std::from_chars (locale-free, correctly rounded) converts exactly that prefix, so
// "0x10" reads as 0, "inf" and "nan" read as no number at all, and trailing junk is ignored.
#include "gain.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace varno {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space of the "C" locale, which is what the decimal conversion skips.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

GainReading read_gain(const char* text) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char* const number = p;

    // Decimal position of the leading nonzero digit, relative to the point, so an out-of-range result can
    // be told apart as overflow (the number is huge) or underflow (it is tiny).
    std::int64_t leading_exponent = 0;
    bool seen_nonzero = false;
    std::int64_t digits = 0;
    while (is_digit(*p)) {
        if (seen_nonzero || *p != '0') {
            seen_nonzero = true;
            ++leading_exponent;
        }
        ++digits;
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            if (!seen_nonzero) {
                if (*p != '0') seen_nonzero = true;
                else --leading_exponent;
            }
            ++digits;
            ++p;
        }
    }
    if (digits == 0) return {0.0f, true, text};  // no number in front

    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        bool exponent_negative = false;
        if (*q == '+' || *q == '-') {
            exponent_negative = *q == '-';
            ++q;
        }
        if (is_digit(*q)) {
            std::int64_t exponent = 0;
            while (is_digit(*q)) {
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (*q - '0');
                ++q;
            }
            leading_exponent += exponent_negative ? -exponent : exponent;
            p = q;
        }
    }

    double magnitude = 0.0;
    const auto [end, error] = std::from_chars(number, p, magnitude, std::chars_format::general);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        if (seen_nonzero && leading_exponent > 0) return {negative ? -HUGE_VALF : HUGE_VALF, false, p};
        magnitude = 0.0;  // underflow: the nearest double is zero
    } else if (error != std::errc{}) {
        return {0.0f, true, text};
    }
    const double value = negative ? -magnitude : magnitude;
    const auto gain = static_cast<float>(value);
    return {gain, std::isfinite(gain), p};
}

namespace {

// True when text starts with word, in either case.
bool starts_with_word(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (*text == '\0' || (*text | 0x20) != *word) return false;
    }
    return true;
}

}  // namespace

std::string gain_not_read_whole(const char* text, const GainReading& reading) {
    const char* rest = reading.unread != nullptr ? reading.unread : text;
    const char* end = rest;
    while (is_space(*end)) ++end;
    if (*end == '\0' && rest != text) return "";  // a number, and nothing but white space after it
    if (rest == text) {
        const char* p = text;
        while (is_space(*p)) ++p;
        if (*p == '\0') return "the text is empty";
        if (*p == '+' || *p == '-') ++p;
        if (starts_with_word(p, "inf") || starts_with_word(p, "nan")) {
            return "infinity and NaN are not read, only decimal numbers";
        }
        return "it has no number in front";
    }
    // Only a lone 0 in front ("0x10", "-0X1p3") is the start of a hexadecimal form.
    const bool lone_zero = rest[-1] == '0' && (rest - 1 == text || (!is_digit(rest[-2]) && rest[-2] != '.'));
    if ((*rest == 'x' || *rest == 'X') && lone_zero) return "hexadecimal is not read, only decimal numbers";
    if (*rest == ',' && is_digit(rest[1])) return "a comma ends the number (the decimal point is '.')";
    return std::string("the number ends before \"") + rest + "\"";
}

std::string gain_text_of(float gain) {
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, gain);
    return error == std::errc{} ? std::string(text, end) : std::string("0");
}

}  // namespace varno
