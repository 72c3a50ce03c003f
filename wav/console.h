// The run's commentary on standard output: the title block, the start time, a progress mark per block,
// failure lines and the closing summary.
#pragma once

#include <cstdint>
#include <string>

#include "layout.h"

namespace varno {

// Progress marks between two count lines.
inline constexpr std::int64_t MARKS_PER_COUNT = 60;

// Every text goes to standard output; when that is a terminal it is flushed at once, otherwise it is
// left to the stream's full buffering.
void print_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The summary's duration: whole blocks x 96000 bytes / 44100 frames per second / 4 bytes per frame,
// each division truncating.
constexpr std::int64_t audio_duration_seconds(std::int64_t block_count) {
    return block_count * static_cast<std::int64_t>(BLOCK_BYTES) / FRAMES_PER_SECOND /
           static_cast<std::int64_t>(BYTES_PER_FRAME);
}

// A file name (or any argument) as the commentary shows it: each control character (a byte below 0x20,
// or 0x7F) becomes \x and two lower-case hex digits, so that a name can neither move the cursor, retitle
// or clear the terminal, nor start a line of its own. Other names come back unchanged.
std::string shown_name(const char* name);

// A failure line: what happened, the name it concerns, and the system's reason (error, an errno value)
// when there is one. It ends the marks line first, if blocks were marked.
void print_failure(std::int64_t block_count, const char* what, const char* name, int error);

// The line that takes the summary's place when a stop signal (its name, e.g. "SIGINT") ended the run;
// it too ends the marks line first.
void print_interrupted(std::int64_t block_count, const char* signal_name);

// Notes on standard error, so that the commentary on standard output stays as it is; each is one line,
// escaped as names are, and printed only when there is something to say.
//
// The gain actually used, and why, when the gain text was not read whole ("0,8" gives 0, "80%" gives 80).
void print_gain_note(const char* gain_text, float gain, const std::string& why);
// How many of the samples the limiter replaced, and the varno_headroom command (its input quoted for the
// shell) that gives the attenuation that avoids it. Nothing when limited is 0.
void print_limiter_note(std::int64_t limited, std::int64_t samples, const char* input_path, float gain);

// text quoted for a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quoted(const char* text);

void print_banner();
std::int64_t print_start_time();  // returns the start time it printed
void print_progress_mark(std::int64_t block_count);
void print_summary(std::int64_t block_count, std::int64_t start_time);

}  // namespace varno
