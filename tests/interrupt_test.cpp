// The varno program stopped by a signal, and two runs writing one output at once. The input comes through
// a FIFO that the test feeds, and the test waits until the program has written a given number of bytes
// (its write count in /proc), so a signal lands exactly at a block boundary, in the middle of a block, or
// while the program waits for its first data, and two runs interleave exactly as planned.
//
// A stopped run leaves the earlier output as it was and no temporary file, prints one line saying it was
// interrupted instead of its summary, flushes its commentary, and ends by the signal it got, except for
// a signal that was ignored when it started, which stays ignored. Two runs on one output leave one whole
// run's output, never blocks of both.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "riff/wav_header.h"
#include "tests/support/program.h"
#include "tests/support/transcript.h"
#include "tests/support/wav_bytes.h"

namespace {

using testing_support::BLOCK;
using testing_support::FOOTER;
using testing_support::HEADER;
using testing_support::identity_output;
using testing_support::mask_clock;
using testing_support::opening;
using testing_support::random_bytes;
using testing_support::read_file;
using testing_support::write_file;

constexpr auto PATIENCE = std::chrono::seconds(30);

// Bytes the process has passed to write() so far, or -1 once it is gone. Its commentary goes to a file
// and stays in the stream's buffer until the end, so this counts the output's bytes alone.
long long bytes_written(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    return -1;
}

// What the process sleeps on, as the kernel names it ("wait_for_partner": opening a FIFO whose other
// end nobody has opened).
std::string sleeping_on(pid_t pid) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string name;
    wchan >> name;
    return name;
}

// One run of the program in the scratch folder, its standard output in a file.
struct Child {
    pid_t pid = -1;
    int feed = -1;  // the writing end of its input FIFO, when it has one
    std::string transcript;
};

class Interrupt : public testing_support::ScratchFolder {
protected:
    void SetUp() override {
        if (bytes_written(getpid()) < 0) GTEST_SKIP() << "no /proc/<pid>/io write counts here";
        ScratchFolder::SetUp();
        std::signal(SIGPIPE, SIG_IGN);  // a program that ended early must fail the test, not kill it
    }
    void TearDown() override {
        for (Child& child : children) {
            if (child.feed >= 0) close(child.feed);
            if (child.pid > 0) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, nullptr, 0);
            }
        }
        ScratchFolder::TearDown();
    }

    // Starts varno with these arguments; the dispositions of the stop signals are the defaults except
    // those in `ignored`. With an input FIFO, returns once the program has opened it.
    Child& start(const std::vector<std::string>& args, const std::vector<int>& ignored = {},
                 const std::string& fifo = "") {
        if (!fifo.empty()) {
            EXPECT_EQ(mkfifo(path(fifo).c_str(), 0644), 0);
        }
        children.emplace_back();
        Child& child = children.back();
        child.transcript = path("transcript" + std::to_string(children.size()));
        const std::string program = VARNO_EXECUTABLE;
        std::vector<std::string> copies = args;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        child.pid = fork();
        if (child.pid == 0) {
            const int out = open(child.transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_RDWR);
            if (out < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(null, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            // Whatever the test runner was started with, every signal starts at its default, and a signal
            // that dumps core leaves no core file in the folder.
            for (int signal = 1; signal < NSIG; ++signal) {
                if (signal != SIGKILL && signal != SIGSTOP) std::signal(signal, SIG_DFL);
            }
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (no_unnamed_files) {
                // A file system without O_TMPFILE: the run falls back to a named temporary file.
                setenv("LD_PRELOAD", VARNO_FAULT_INJECT, 1);
                setenv("VARNO_NO_TMPFILE", "1", 1);
                setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            }
            for (const int signal : ignored) std::signal(signal, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        EXPECT_GT(child.pid, 0);
        if (!fifo.empty()) child.feed = open(path(fifo).c_str(), O_WRONLY);
        return child;
    }

    static void feed(Child& child, const std::string& bytes, std::size_t from, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            const ssize_t put = write(child.feed, bytes.data() + from + done, count - done);
            ASSERT_GT(put, 0);
            done += static_cast<std::size_t>(put);
        }
    }

    // Waits until the run has written exactly this many bytes.
    static bool await_written(const Child& child, std::size_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            const long long written = bytes_written(child.pid);
            if (written == static_cast<long long>(bytes)) return true;
            if (written < 0 || written > static_cast<long long>(bytes)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Waits for the run to end: its exit status, or 128 + the signal that ended it; -1 when it has not
    // ended in time (it is then killed).
    static int finish(Child& child) {
        if (child.feed >= 0) close(child.feed);
        child.feed = -1;
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        int status = 0;
        while (waitpid(child.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &status, 0);
                child.pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        child.pid = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    std::deque<Child> children;  // a deque, so that a started Child stays where it is
    bool no_unnamed_files = false;  // the runs started from now on find no O_TMPFILE
};

std::string run_lines(std::size_t marks, bool header, const std::string& end_line) {
    return (header ? "Header copied successfully\n" : "") + std::string(marks, '*') + (marks > 0 ? "\n" : "") +
           end_line;
}

// The names in the folder that are neither the files a test made nor the run's transcripts: debris.
std::vector<std::string> debris(const std::string& dir, const std::set<std::string>& made) {
    std::vector<std::string> found;
    for (const std::string& name : testing_support::list_dir(dir)) {
        if (name != "." && name != ".." && !made.contains(name) && !name.starts_with("transcript")) found.push_back(name);
    }
    return found;
}

// A stop signal while the run waits for input: before its header, at a block boundary, or in the middle
// of a block. Every catchable signal whose default ends the process stops the run the same way, also
// where the file system has no unnamed files and the run writes a named temporary file.
TEST_F(Interrupt, StopSignalWhileWaitingForInput) {
    struct Case {
        int signal;
        std::string name;
        std::size_t blocks;  // whole blocks fed and written before the signal
        std::size_t extra;   // bytes of the next block fed as well
        bool header;         // the header fed, and written
        bool named;          // no O_TMPFILE: a named temporary file
    };
    const Case cases[] = {
        {SIGTERM, "SIGTERM", 0, 0, false, false},     {SIGINT, "SIGINT", 0, 0, true, false},
        {SIGHUP, "SIGHUP", 2, 0, true, false},        {SIGINT, "SIGINT", 2, BLOCK / 2, true, false},
        {SIGTERM, "SIGTERM", 1, 1, true, true},       {SIGHUP, "SIGHUP", 3, BLOCK - 1, true, true},
        {SIGQUIT, "SIGQUIT", 1, 0, true, false},      {SIGQUIT, "SIGQUIT", 1, BLOCK / 3, true, true},
        {SIGUSR1, "SIGUSR1", 2, 7, true, false},      {SIGUSR2, "SIGUSR2", 1, 0, true, true},
        {SIGALRM, "SIGALRM", 1, 0, true, false},      {SIGVTALRM, "SIGVTALRM", 0, 0, true, true},
        {SIGPROF, "SIGPROF", 1, 0, true, false},      {SIGXCPU, "SIGXCPU", 2, 0, true, true},
        {SIGIO, "SIGIO", 1, 0, true, false},          {SIGPWR, "SIGPWR", 1, 0, true, true},
        {SIGRTMIN + 1, "SIGRTMIN+1", 1, 0, true, false}, {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN), 1, 0, true, true},
    };
    const std::string input = random_bytes(HEADER + 5 * BLOCK, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " after " + std::to_string(c.blocks) + " blocks and " + std::to_string(c.extra) +
                     " bytes" + (c.named ? ", named temporary file" : ""));
        write_file(path("out.wav"), "an earlier output");
        unlink(path("in.fifo").c_str());
        no_unnamed_files = c.named;
        Child& run = start({"in.fifo", "out.wav", "0"}, {}, "in.fifo");
        ASSERT_GE(run.feed, 0);
        if (c.header) {
            feed(run, input, 0, HEADER + c.blocks * BLOCK + c.extra);
            ASSERT_TRUE(await_written(run, HEADER + c.blocks * BLOCK));
        } else {
            feed(run, input, 0, HEADER / 2);
        }
        if (c.named && c.header) {
            EXPECT_EQ(testing_support::temporary_files(dir).size(), 1u);  // the fallback was taken
        }
        kill(run.pid, c.signal);
        EXPECT_EQ(finish(run), 128 + c.signal);
        EXPECT_EQ(mask_clock(read_file(run.transcript)),
                  opening("in.fifo", "out.wav") + run_lines(c.blocks, c.header, "Run interrupted by " + c.name + "\n") +
                      FOOTER);
        EXPECT_EQ(read_file(path("out.wav")), "an earlier output");
        EXPECT_EQ(debris(dir, {"in.fifo", "out.wav"}), std::vector<std::string>{});
    }
}

// How many threads the process runs now; -1 when /proc does not say.
int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
}

// A 24-bit stereo run shares its channels with a helper thread when it may use two processors. A stop
// signal while it waits for the rest of its input reaches the run all the same (the helper has the stop
// signals blocked), the helper is ended and joined, and the earlier output stays as it was.
TEST_F(Interrupt, StopSignalWhileTheChannelHelperWaits) {
    constexpr std::uint32_t AUDIO = 600000;  // 100000 frames, more than one piece
    const auto header = varno::wav_header({1, 2, 48000, 24}, AUDIO);
    std::string input = random_bytes(HEADER + AUDIO, 21);
    input.replace(0, header.size(), std::string(header.begin(), header.end()));
    write_file(path("out.wav"), "an earlier output");
    Child& run = start({"in.fifo", "out.wav", "0.8"}, {}, "in.fifo");
    ASSERT_GE(run.feed, 0);
    feed(run, input, 0, HEADER + AUDIO / 2);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (bytes_written(run.pid) <= static_cast<long long>(HEADER) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(bytes_written(run.pid), static_cast<long long>(HEADER)) << "a first piece written";
    cpu_set_t processors;
    CPU_ZERO(&processors);
    if (sched_getaffinity(0, sizeof processors, &processors) == 0 && CPU_COUNT(&processors) >= 2) {
        EXPECT_EQ(thread_count(run.pid), 2) << "the run and its channel helper";
    }
    kill(run.pid, SIGINT);
    EXPECT_EQ(finish(run), 128 + SIGINT);
    const std::string transcript = mask_clock(read_file(run.transcript));
    const std::string begins = opening("in.fifo", "out.wav") +
                               "Header copied successfully\nAudio: 24-bit PCM, 2 channels, 48000 Hz\n";
    const std::string ends = "Run interrupted by SIGINT\n" + FOOTER;
    EXPECT_TRUE(transcript.starts_with(begins) && transcript.ends_with(ends)) << transcript;
    EXPECT_EQ(read_file(path("out.wav")), "an earlier output");
    EXPECT_EQ(debris(dir, {"in.fifo", "out.wav"}), std::vector<std::string>{});
}

// SIGKILL cannot be caught: the run's new output has no name until the run has finished, so a run
// killed mid-block leaves nothing in the output's folder, on the build machine's file system and on a
// tmpfs alike, over an earlier output and as a new one.
TEST_F(Interrupt, KilledRunLeavesNothingBehind) {
    const std::string input = random_bytes(HEADER + 4 * BLOCK, 12);
    std::string shm_dir = "/dev/shm/varno-kill-XXXXXX";
    const bool have_shm = mkdtemp(shm_dir.data()) != nullptr;
    for (const std::string& folder : {dir + "/sub", shm_dir}) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(folder + (earlier ? " over an earlier output" : " a new output"));
            if (folder == shm_dir && !have_shm) continue;
            mkdir(folder.c_str(), 0755);
            const std::string output = folder + "/out.wav";
            unlink(output.c_str());
            if (earlier) write_file(output, "an earlier output");
            unlink(path("in.fifo").c_str());
            Child& run = start({"in.fifo", output, "0"}, {}, "in.fifo");
            ASSERT_GE(run.feed, 0);
            feed(run, input, 0, HEADER + 2 * BLOCK + BLOCK / 2);
            ASSERT_TRUE(await_written(run, HEADER + 2 * BLOCK));
            kill(run.pid, SIGKILL);
            EXPECT_EQ(finish(run), 128 + SIGKILL);
            EXPECT_EQ(debris(folder, {"out.wav"}), std::vector<std::string>{});
            EXPECT_EQ(testing_support::file_exists(output), earlier);
            if (earlier) {
                EXPECT_EQ(read_file(output), "an earlier output");
            }
        }
    }
    if (have_shm) std::filesystem::remove_all(shm_dir);
}

// A signal while the run waits for a reader of its output (a FIFO that is not read): a block that
// cannot be written does not hold the run up.
TEST_F(Interrupt, StopSignalWhileWaitingForAReader) {
    write_file(path("in.wav"), random_bytes(HEADER + 3 * BLOCK, 4));
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
    Child& run = start({"in.wav", "out.fifo", "0"});
    const int reader = open(path("out.fifo").c_str(), O_RDONLY);  // opened, and never read
    ASSERT_GE(reader, 0);
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (bytes_written(run.pid) <= static_cast<long long>(HEADER) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(run.pid, SIGTERM);
    EXPECT_EQ(finish(run), 128 + SIGTERM);
    close(reader);
    EXPECT_EQ(mask_clock(read_file(run.transcript)),
              opening("in.wav", "out.fifo") + run_lines(0, true, "Run interrupted by SIGTERM\n") + FOOTER);
}

// A signal while the run waits to open a FIFO, input or output, that nobody has opened at the other end.
TEST_F(Interrupt, StopSignalWhileOpeningAFifo) {
    write_file(path("in.wav"), random_bytes(HEADER + 2 * BLOCK, 8));
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
    for (const auto& [input, output] : {std::pair{"in.fifo", "out.wav"}, std::pair{"in.wav", "out.fifo"}}) {
        SCOPED_TRACE(std::string(input) + " -> " + output);
        write_file(path("out.wav"), "an earlier output");
        Child& run = start({input, output, "0"});
        const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
        while (sleeping_on(run.pid) != "wait_for_partner" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(sleeping_on(run.pid), "wait_for_partner");
        kill(run.pid, SIGINT);
        EXPECT_EQ(finish(run), 128 + SIGINT);
        EXPECT_EQ(mask_clock(read_file(run.transcript)),
                  opening(input, output) + "Run interrupted by SIGINT\n" + FOOTER);
        EXPECT_EQ(read_file(path("out.wav")), "an earlier output");
        EXPECT_EQ(testing_support::temporary_files(dir), std::vector<std::string>{});
    }
}

// Signals that were ignored when the program started (nohup ignores SIGHUP, a script's background job
// SIGINT) stay ignored: the run goes on to the end.
TEST_F(Interrupt, SignalsIgnoredAtStartStayIgnored) {
    const std::string input = random_bytes(HEADER + 3 * BLOCK, 5);
    write_file(path("out.wav"), "an earlier output");
    Child& run = start({"in.fifo", "out.wav", "0"}, {SIGHUP, SIGINT}, "in.fifo");
    ASSERT_GE(run.feed, 0);
    feed(run, input, 0, HEADER + BLOCK);
    ASSERT_TRUE(await_written(run, HEADER + BLOCK));
    kill(run.pid, SIGHUP);
    kill(run.pid, SIGINT);
    feed(run, input, HEADER + BLOCK, 2 * BLOCK);
    EXPECT_EQ(finish(run), 0);
    EXPECT_EQ(mask_clock(read_file(run.transcript)),
              opening("in.fifo", "out.wav") + "Header copied successfully\n***\nFILE 0:01\n" + "\nTIME: #" + FOOTER);
    EXPECT_EQ(read_file(path("out.wav")), input);
}

// Two runs on one output at once, interleaved: the first writes a block, the second writes its whole
// (shorter) output and ends, then the first writes the rest. The output is one whole run's output, that
// of the run that finished last.
TEST_F(Interrupt, TwoRunsOnOneOutput) {
    const std::string long_input = random_bytes(HEADER + 3 * BLOCK + 10, 6);
    const std::string short_input = random_bytes(HEADER + BLOCK, 7);
    Child& first = start({"long.fifo", "out.wav", "0"}, {}, "long.fifo");
    ASSERT_GE(first.feed, 0);
    feed(first, long_input, 0, HEADER + BLOCK);
    ASSERT_TRUE(await_written(first, HEADER + BLOCK));

    Child& second = start({"short.fifo", "out.wav", "0"}, {}, "short.fifo");
    ASSERT_GE(second.feed, 0);
    feed(second, short_input, 0, short_input.size());
    ASSERT_TRUE(await_written(second, HEADER + BLOCK));
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(read_file(path("out.wav")), short_input);

    feed(first, long_input, HEADER + BLOCK, long_input.size() - HEADER - BLOCK);
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(read_file(path("out.wav")), identity_output(long_input));
    EXPECT_EQ(testing_support::temporary_files(dir), std::vector<std::string>{});
}

}  // namespace
