// The commentary's fixed texts and clock masking of transcript.h.
#include "tests/support/transcript.h"

#include <regex>

namespace testing_support {

// The minus signs cover a negative elapsed time, such as "TIME: -1:-15", when the clock is set
// back during a run.
std::string mask_clock(const std::string& transcript) {
    std::string t = std::regex_replace(transcript, std::regex("Time -?[0-9]+\n"), "Time #\n");
    return std::regex_replace(t, std::regex("TIME: -?[0-9]+:-?[0-9]+"), "TIME: #");
}

// The Time line is already in masked form, so this compares directly with mask_clock applied to a
// real transcript.
std::string opening(const std::string& input, const std::string& output) {
    return "\n\n\n" + std::string(25, ' ') + "VARNO version 5.1 \n\n" + "process : WAV = " + input + "  -> " + output +
           "\n" + std::string(50, '-') + "\n\n" + "Time #\n" + "Start loading\n";
}

}  // namespace testing_support
