// The program runner, the scratch folders and the file helpers of program.h.
#include "tests/support/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

extern char** environ;

namespace testing_support {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the stream iterator then starts at its end.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncation matters when the file already exists: without it a shorter write would leave the old
// tail in place.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A folder that cannot be opened gives an empty set; the set keeps the names sorted, so callers
// compare without sorting.
std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Sorted order comes from list_dir's set, so a test can compare the result to a literal vector.
std::vector<std::string> temporary_files(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : list_dir(dir)) {
        if (name.starts_with(".varno-")) found.push_back(name);
    }
    return found;
}

// Each byte is the low 8 bits of one 32-bit draw.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    return bytes;
}

std::string make_scratch_dir() {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer.
    std::string pattern = "/tmp/varno-test-XXXXXX";
    return mkdtemp(pattern.data());
}

// Each run gets its own scratch folder for the captured streams, so runs never share those files;
// the streams are read only after the child has been waited for, then the files and folder are
// removed.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& workdir) {
    const std::string scratch = make_scratch_dir();
    const std::string out_path = scratch + "/stdout";
    const std::string err_path = scratch + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The stream paths are absolute, so they land in the scratch folder whether or not the change
    // of folder comes first.
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    std::vector<char*> argv;
    // posix_spawn takes non-const char*, so the program name and arguments are copied into
    // writable strings that live until the spawn returns; argv[0] is the program path.
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // exit_status stays -1 when the spawn fails or the child ends by a signal.
    ProgramResult result{-1, "", ""};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // Waiting before reading the files ensures the child has finished writing its output.
        waitpid(pid, &status, 0);
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(scratch.c_str());
    return result;
}

void ScratchFolder::SetUp() { dir = make_scratch_dir(); }

// A fixture whose SetUp never made the folder removes nothing; the error_code keeps a failed
// removal from throwing during teardown.
void ScratchFolder::TearDown() {
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace testing_support
