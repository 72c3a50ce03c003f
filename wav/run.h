// process_file: one run of the program. It reads a WAV file's header (or takes a file that is not RIFF
// as 16-bit stereo after 44 bytes), copies every byte outside the audio, filters every whole frame through
// each channel's reflection filter, writes the result, and keeps up the running commentary on standard
// output. A file it cannot read is refused with one line on standard error.
#pragma once

namespace varno {

enum class RunOutcome {
    finished,
    failed,           // refused or failed: one line named the file
    interrupted,      // a stop signal ended it: one line said so
    stdout_is_input,  // standard output is the input file: nothing was printed on it, one line on stderr
};

// Runs the whole job for one input and output file and the gain text. A refusal or failure prints one
// line naming the file and ends the run without its summary. A regular output file is written under a
// temporary name in its own folder and takes the output's name only when the run has finished, so a
// run that fails or is stopped leaves an earlier output as it was.
RunOutcome process_file(const char* input_path, const char* output_path, const char* gain_text);

}  // namespace varno
