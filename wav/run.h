// process_file: one run of the program. It reads a WAV file's header (or takes a file that is not RIFF
// as 16-bit stereo after 44 bytes), copies every byte outside the audio, filters every whole frame through
// each channel's reflection filter, writes the result, and keeps up the running commentary on standard
// output. A file it cannot read is refused with one line on standard error.
#pragma once

#include <cstdint>

namespace varno {

enum class RunOutcome {
    finished,
    failed,           // refused or failed: one line named the file
    interrupted,      // a stop signal ended it: one line said so
    standard_output_refused,  // standard output is the input or the output file: nothing was printed on
                              // it, one line on standard error (unless that is one of them too)
};

// What a run tells its caller for the note after the commentary: the gain used and how many of the
// samples written the limiter replaced.
struct RunNotes {
    float gain = 0.0f;
    std::int64_t samples = 0;  // samples written, every channel
    std::int64_t limited = 0;  // of those, the ones the limiter replaced
};

// Runs the whole job for one input and output file and the gain text. A refusal or failure prints one
// line naming the file and ends the run without its summary. A regular output file is written to an
// unnamed file in its own folder that takes the output's name only when the run has finished, so a run
// that fails or is stopped, however, leaves an earlier output as it was and nothing else. A gain text not
// read whole gets its note on standard error here; notes, when given, gets what the limiter did.
RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text,
                        RunNotes* notes = nullptr);

}  // namespace varno
