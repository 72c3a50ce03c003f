// The run's commentary: title block, start time, progress marks, failure lines and the closing summary.
//
// Everything goes to standard output but two notes, on standard error: how the gain text was read when
// not whole, and how much the limiter did. On a terminal each text is flushed as soon as it is printed, so a
// progress mark shows when its block has been written; redirected output keeps the stream's full
// buffering. Names from the command line are shown with their control characters escaped.
#include "wav/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "wav/gain_note.h"

#ifndef VARNO_VERSION
#error "VARNO_VERSION comes from the build: the version in project() of the top CMakeLists.txt"
#endif

namespace varno {
namespace {

bool stdout_is_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// A line after the progress marks starts on a line of its own.
const char* after_marks(std::int64_t block_count) { return block_count > 0 ? "\n" : ""; }

}  // namespace

void print_text(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    if (stdout_is_terminal()) std::fflush(stdout);
}

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_escaped(std::string& shown, unsigned char byte) {
    shown += "\\x";
    shown += HEX_DIGITS[byte >> 4];
    shown += HEX_DIGITS[byte & 0xF];
}

// The length of the valid UTF-8 sequence that starts at s (1 to 4), with its code point; 0 when the
// bytes there are no valid sequence (a stray continuation byte, an overlong form, a surrogate, a code
// beyond U+10FFFF, or one cut short: the terminating 0 is no continuation byte).
std::size_t utf8_sequence(const unsigned char* s, char32_t& code) {
    const auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (s[0] < 0x80) {
        code = s[0];
        return 1;
    }
    std::size_t length = 0;
    char32_t lowest = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        length = 2;
        code = s[0] & 0x1Fu;
        lowest = 0x80;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        length = 3;
        code = s[0] & 0x0Fu;
        lowest = 0x800;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        length = 4;
        code = s[0] & 0x07u;
        lowest = 0x10000;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(s[i])) return 0;
        code = code << 6 | (s[i] & 0x3Fu);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// C1 controls and the bidirectional controls, which reorder or hide what a name shows.
bool is_hidden_control(char32_t code) {
    return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string shown_name(const char* name) {
    std::string shown;
    const auto* s = reinterpret_cast<const unsigned char*>(name);
    while (*s != 0) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(s, code);
        if (length == 0) {
            append_escaped(shown, *s++);
        } else if (code < 0x20 || code == 0x7F || is_hidden_control(code)) {
            for (std::size_t i = 0; i < length; ++i) append_escaped(shown, *s++);
        } else {
            shown.append(reinterpret_cast<const char*>(s), length);
            s += length;
        }
    }
    return shown;
}

std::string shell_quoted(const char* name) {
    const std::string plain = name[0] == '-' ? std::string("./") + name : std::string(name);
    const std::string shown = shown_name(plain.c_str());
    std::string quoted;
    if (shown == plain) {
        quoted = "'";
        for (const char c : plain) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    // $'...': the escapes of shown_name stand, and a quote or a backslash of the name is escaped too.
    quoted = "$'";
    const auto* s = reinterpret_cast<const unsigned char*>(plain.c_str());
    while (*s != 0) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(s, code);
        if (length == 0 || code < 0x20 || code == 0x7F || is_hidden_control(code)) {
            const std::size_t escaped = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < escaped; ++i) append_escaped(quoted, *s++);
        } else {
            if (*s == '\'' || *s == '\\') quoted += '\\';
            quoted.append(reinterpret_cast<const char*>(s), length);
            s += length;
        }
    }
    return quoted + "'";
}

void print_failure(std::int64_t block_count, const char* what, const char* name, int error) {
    // The program never sets a locale, so the reason is the C library's English text.
    print_text("%s%s %s%s%s\n", after_marks(block_count), what, shown_name(name).c_str(), error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
}

void print_interrupted(std::int64_t block_count, const char* signal_name) {
    print_text("%sRun interrupted by %s\n", after_marks(block_count), signal_name);
}

void print_gain_note(const char* gain_text, float gain, const std::string& why) {
    const std::string line = "Gain " + gain_text_of(gain) + " used for \"" + gain_text + "\": " + why;
    std::fprintf(stderr, "%s\n", shown_name(line.c_str()).c_str());
}

void print_limiter_note(std::int64_t limited, std::int64_t samples, const char* input_path, float gain) {
    if (limited == 0 || samples == 0) return;
    const double percent = 100.0 * static_cast<double>(limited) / static_cast<double>(samples);
    char share[32];
    if (percent < 0.01) std::snprintf(share, sizeof share, "under 0.01%%");
    else std::snprintf(share, sizeof share, "%.2f%%", percent);
    char counts[96];
    std::snprintf(counts, sizeof counts, "The limiter replaced %lld of %lld samples (%s)", static_cast<long long>(limited),
                  static_cast<long long>(samples), share);
    const std::string line = std::string(counts) + "; the attenuation that avoids it: varno_headroom " +
                             shell_quoted(input_path) + " " + gain_text_of(gain);
    std::fprintf(stderr, "%s\n", shown_name(line.c_str()).c_str());
}

void print_banner() {
    print_text("\n\n\n%25sVARNO version " VARNO_VERSION " \n\n", "");
}

std::int64_t print_start_time() {
    const auto start = static_cast<std::int64_t>(std::time(nullptr));
    print_text("Time %lld\n", static_cast<long long>(start));
    return start;
}

void print_progress_mark(std::int64_t block_count) {
    if (block_count % MARKS_PER_COUNT == 0) {
        print_text("*\r%lld\t", static_cast<long long>(block_count / MARKS_PER_COUNT));
    } else {
        print_text("*");
    }
}

void print_summary(std::int64_t frames, std::int64_t rate, std::int64_t start_time) {
    const std::int64_t seconds = audio_duration_seconds(frames, rate);
    print_text("\nFILE %lld:%02lld\n", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    const std::int64_t elapsed = static_cast<std::int64_t>(std::time(nullptr)) - start_time;
    print_text("\nTIME: %lld:%02lld", static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
}

}  // namespace varno
