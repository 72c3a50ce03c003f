// process_file: one run of the program. It reads a canonical 16-bit stereo WAV, copies its 44-byte header,
// filters every whole 96000-byte block of audio through the two channels' reflection filters, writes the
// result, and keeps up the running commentary on standard output.
#pragma once

#include <cstdint>

namespace varno {

enum class RunOutcome {
    finished,
    failed,           // refused or failed: one line named the file
    interrupted,      // a stop signal ended it: one line said so
    stdout_is_input,  // standard output is the input file: nothing was printed on it, one line on stderr
};

// What a run tells its caller for the note after the commentary: the gain used and how many of the
// samples written the limiter replaced.
struct RunNotes {
    float gain = 0.0f;
    std::int64_t samples = 0;  // samples written, both channels
    std::int64_t limited = 0;  // of those, the ones the limiter replaced
};

// Runs the whole job for one input and output file and the gain text. A refusal or failure prints one
// line naming the file and ends the run without its summary. A regular output file is written under a
// temporary name in its own folder and takes the output's name only when the run has finished, so a
// run that fails or is stopped leaves an earlier output as it was. A gain text not read whole gets its
// note on standard error here; notes, when given, gets what the limiter did.
RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text,
                        RunNotes* notes = nullptr);

}  // namespace varno
