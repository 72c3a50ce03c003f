// The run's commentary: title block, start time, progress marks, failure lines and the closing summary.
//
// Everything goes to standard output but two notes, on standard error: how the gain text was read when
// not whole, and how much the limiter did. On a terminal each text is flushed as soon as it is printed, so a
// progress mark shows when its block has been written; redirected output keeps the stream's full
// buffering. Names from the command line are shown with their control characters escaped.
#include "console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gain.h"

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

std::string shown_name(const char* name) {
    static constexpr char HEX_DIGITS[] = "0123456789abcdef";
    std::string shown;
    for (const char* c = name; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += HEX_DIGITS[byte >> 4];
            shown += HEX_DIGITS[byte & 0xF];
        } else {
            shown += *c;
        }
    }
    return shown;
}

void print_failure(std::int64_t block_count, const char* what, const char* name, int error) {
    // The program never sets a locale, so the reason is the C library's English text.
    print_text("%s%s %s%s%s\n", after_marks(block_count), what, shown_name(name).c_str(), error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
}

void print_interrupted(std::int64_t block_count, const char* signal_name) {
    print_text("%sRun interrupted by %s\n", after_marks(block_count), signal_name);
}

std::string shell_quoted(const char* text) {
    std::string quoted = "'";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\'') quoted += "'\\''";
        else quoted += *c;
    }
    return quoted + "'";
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

void print_summary(std::int64_t block_count, std::int64_t start_time) {
    const std::int64_t seconds = audio_duration_seconds(block_count);
    print_text("\nFILE %lld:%02lld\n", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    const std::int64_t elapsed = static_cast<std::int64_t>(std::time(nullptr)) - start_time;
    print_text("\nTIME: %lld:%02lld", static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
}

}  // namespace varno
