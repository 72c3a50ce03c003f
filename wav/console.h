// The run's commentary on standard output: the title block, the start time, a progress mark per 24000
// frames (a block of the canonical layout), failure lines and the closing summary.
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

// The summary's duration: the frames written / the frames per second, truncating. For whole blocks of
// the canonical layout that is blocks x 96000 bytes / 44100 / 4 bytes per frame, each division truncating.
constexpr std::int64_t audio_duration_seconds(std::int64_t frames, std::int64_t rate) { return frames / rate; }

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

void print_banner();
std::int64_t print_start_time();  // returns the start time it printed
void print_progress_mark(std::int64_t block_count);
// The duration of the frames written at rate frames per second, and the time the run took.
void print_summary(std::int64_t frames, std::int64_t rate, std::int64_t start_time);

}  // namespace varno
