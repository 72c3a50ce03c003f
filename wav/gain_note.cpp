// The gain note's texts: why a gain text was not read whole (from where read_gain stopped), and the
// shortest decimal of the gain used.
#include "wav/gain_note.h"

#include <charconv>
#include <system_error>

namespace varno {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space of the "C" locale, which is what read_gain skips.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when text starts with word, in either case.
bool starts_with_word(const char* text, const char* word) {
    for (; *word != '\0'; ++text, ++word) {
        if (*text == '\0' || (*text | 0x20) != *word) return false;
    }
    return true;
}

}  // namespace

std::string gain_not_read_whole(const char* text, const GainReading& reading) {
    const char* rest = text + reading.length;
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
