// The run's commentary on standard output: the title block, the start time, a progress mark per 24000
// frames (a block of the canonical layout), failure lines and the closing summary.
#pragma once

#include <cstdint>
#include <string>

#include "wav/layout.h"

namespace varno {

// Progress marks between two count lines.
inline constexpr std::int64_t MARKS_PER_COUNT = 60;

// Every text goes to standard output; when that is a terminal it is flushed at once, otherwise it is
// left to the stream's full buffering.
void print_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The summary's duration: the frames written / the frames per second, truncating. For whole blocks of
// the canonical layout that is blocks x 96000 bytes / 44100 / 4 bytes per frame, each division truncating.
constexpr std::int64_t audio_duration_seconds(std::int64_t frames, std::int64_t rate) { return frames / rate; }

// A file name (or any argument) as the commentary shows it: each byte that could drive the terminal or
// hide what the name is becomes \x and two lower-case hex digits. Those are the C0 controls (below 0x20)
// and DEL, the C1 controls (U+0080 to U+009F, raw or encoded in UTF-8), the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), and every byte that is not part of valid
// UTF-8. So a name can neither move the cursor, retitle or clear the terminal, start a line of its own,
// nor show its letters in another order. Other names come back unchanged.
std::string shown_name(const char* name);

// A name as a word a POSIX shell reads back as that name: '...', a quote inside as '\''. A name that
// shown_name would change is written $'...' instead, with the same \xNN escapes (bash, zsh, ksh and
// busybox sh read those), so the command is safe to show and to paste. A name starting with '-' gets
// "./" before it, so that no command takes it for an option.
std::string shell_quoted(const char* name);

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
// How many of the samples the limiter replaced, and the varno_headroom command (its input as shell_quoted
// gives it) that gives the attenuation that avoids it. Nothing when limited is 0.
void print_limiter_note(std::int64_t limited, std::int64_t samples, const char* input_path, float gain);

void print_banner();
std::int64_t print_start_time();  // returns the start time it printed
void print_progress_mark(std::int64_t block_count);
// The duration of the frames written at rate frames per second, and the time the run took.
void print_summary(std::int64_t frames, std::int64_t rate, std::int64_t start_time);

}  // namespace varno
