// Running the built varno program as a user would, in a scratch folder of its own, with its standard
// output and error captured; and the files such a test reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
    int exit_status;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The names in a folder, "." and ".." included.
std::set<std::string> list_dir(const std::string& dir);
// The names of the run's temporary output files (".varno-" and six characters) in a folder.
std::vector<std::string> temporary_files(const std::string& dir);

// size bytes of a fixed-seed generator: the same seed gives the same bytes.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// A fresh scratch folder under the system's temporary folder.
std::string make_scratch_dir();

// Runs program with args (standard input /dev/null), in workdir when one is given, and waits for it.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir = "");

// A fixture that gives each test a fresh scratch folder and removes it, with all in it, afterwards.
class ScratchFolder : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Runs program with the scratch folder as its working folder.
    ProgramResult run_here(const std::string& program, const std::vector<std::string>& args) const {
        return run_program(program, args, dir);
    }

    std::string dir;  // empty until SetUp has made it
};

}  // namespace testing_support
