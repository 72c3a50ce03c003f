// What the tests share about a run's commentary: the fixed texts written out literally, clock masking,
// and capturing what a function prints.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testing_support {

inline const std::string FOOTER =
    "\n\nVARNO is a tool influencing the timbre of sound \n"
    "and subjective quality of the musical recording\n"
    "- performing reconstruction of acoustics in the ancient theatre\n"
    "  according to Quendaris' De Architectura\n\n";

// Masks the two clock values: the start time and the elapsed time.
std::string mask_clock(const std::string& transcript);

// Everything a run prints before it touches a file, with the start time masked.
std::string opening(const std::string& input, const std::string& output);

// Runs body with standard output sent to a temporary file and returns what it printed.
template <typename Body>
std::string capture_stdout(Body body) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int c = std::fgetc(sink); c != EOF; c = std::fgetc(sink)) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

}  // namespace testing_support
