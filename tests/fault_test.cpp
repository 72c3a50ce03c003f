// The varno program against the faults a user meets: the same file named twice, inputs that cannot be
// read, outputs that cannot be created or written (a full device, a full disk, a file-size limit), gains
// that are not numbers or are out of range, inputs shorter than a header or with a longer header, too
// few or too many arguments, standard output that is the output or the input, closed standard
// descriptors, links as outputs, folders that let no file be created, and names with control
// characters. Each case runs the built program in a scratch folder and checks the exit status, that
// nothing reaches standard error, the commentary around the failure line (with the system's reason), and
// what became of the files: an earlier output survives every failure, and no temporary file is left.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "riff/wav_header.h"
#include "tests/support/program.h"
#include "tests/support/transcript.h"
#include "tests/support/wav_bytes.h"

extern char** environ;

namespace {

using testing_support::BLOCK;
using testing_support::expect_oracle_output;
using testing_support::file_exists;
using testing_support::FOOTER;
using testing_support::HEADER;
using testing_support::identity_output;
using testing_support::list_dir;
using testing_support::mask_clock;
using testing_support::opening;
using testing_support::ProgramResult;
using testing_support::random_bytes;
using testing_support::read_file;
using testing_support::write_file;

// A failed or refused run: exit status 1, nothing on standard error, the usual opening, then what came
// before the failure, then exactly the one line (the file named, and the reason), then the footer, and
// no summary.
void expect_failure(const ProgramResult& r, const std::string& input, const std::string& output,
                    const std::string& before_line, const std::string& line) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mask_clock(r.out), opening(input, output) + before_line + line + "\n" + FOOTER);
}

// The text of a symbolic link.
std::string read_link(const std::string& path) {
    char text[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string("(no link)") : std::string(text, static_cast<std::size_t>(length));
}

class FaultRun : public testing_support::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        // The program's fresh heap memory then holds garbage instead of the zeros new pages bring, so a
        // header record that is not zero-filled by the program shows.
        setenv("MALLOC_PERTURB_", "165", 1);
    }

    ProgramResult varno(const std::vector<std::string>& args) { return run_here(VARNO_EXECUTABLE, args); }
    // A bash command line in the scratch folder, where "$VARNO" is the program.
    ProgramResult shell(const std::string& command) {
        setenv("VARNO", VARNO_EXECUTABLE, 1);
        return run_here("/bin/bash", {"-c", command});
    }

    // A canonical-looking input of two whole blocks and a part-block.
    std::string make_input(const std::string& name = "in.wav") {
        const std::string input = random_bytes(HEADER + 2 * BLOCK + 777, 42);
        write_file(path(name), input);
        return input;
    }
};

// Any second name of the input as output is refused before the input is touched.
TEST_F(FaultRun, SameFileAsInputAndOutputIsRefused) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"in.wav", "in.wav"},         {"in.wav", "./in.wav"},      {"./in.wav", "in.wav"},
        {"in.wav", "sub/../in.wav"},  {"in.wav", "link.wav"},      {"link.wav", "in.wav"},
        {"in.wav", "hard.wav"},       {"hard.wav", "link.wav"},    {"in.wav", "sub/uplink.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const std::string input = make_input();
        mkdir(path("sub").c_str(), 0755);
        unlink(path("link.wav").c_str());
        unlink(path("hard.wav").c_str());
        unlink(path("sub/uplink.wav").c_str());
        ASSERT_EQ(symlink("in.wav", path("link.wav").c_str()), 0);
        ASSERT_EQ(link(path("in.wav").c_str(), path("hard.wav").c_str()), 0);
        ASSERT_EQ(symlink("../in.wav", path("sub/uplink.wav").c_str()), 0);
        const auto result = varno({c.input, c.output, "0.5"});
        expect_failure(result, c.input, c.output, "", std::string("Output file is the input file: ") + c.output);
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
    // The absolute path too.
    const std::string input = make_input();
    const std::string absolute = path("in.wav");
    expect_failure(varno({"in.wav", absolute, "2"}), "in.wav", absolute, "",
                   "Output file is the input file: " + absolute);
    EXPECT_EQ(read_file(path("in.wav")), input);
}

// An input that cannot be opened or read is refused before the output is created or emptied.
TEST_F(FaultRun, UnreadableInputLeavesTheOutputAlone) {
    mkdir(path("adir").c_str(), 0755);
    struct Case {
        const char* input;
        const char* line;
    };
    const Case cases[] = {
        {"missing.wav", "Cannot open input file missing.wav: No such file or directory"},
        {"nodir/missing.wav", "Cannot open input file nodir/missing.wav: No such file or directory"},
        {"", "Cannot open input file : No such file or directory"},
        {"adir", "Cannot read input file adir: Is a directory"},
        {"adir/", "Cannot read input file adir/: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\"");
        write_file(path("out.wav"), "an earlier output worth keeping");
        expect_failure(varno({c.input, "out.wav", "1"}), c.input, "out.wav", "", c.line);
        EXPECT_EQ(read_file(path("out.wav")), "an earlier output worth keeping");

        unlink(path("out.wav").c_str());
        expect_failure(varno({c.input, "out.wav", "1"}), c.input, "out.wav", "", c.line);
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "adir"}));
    }
}

TEST_F(FaultRun, OutputThatCannotBeCreated) {
    mkdir(path("adir").c_str(), 0755);
    struct Case {
        const char* output;
        const char* line;
    };
    const Case cases[] = {
        {"nodir/out.wav", "Cannot create output file nodir/out.wav: No such file or directory"},
        {"adir", "Cannot create output file adir: Is a directory"},
        {"adir/", "Cannot create output file adir/: Is a directory"},
        {"new.wav/", "Cannot create output file new.wav/: Is a directory"},
        {"", "Cannot create output file : No such file or directory"},
        {"in.wav/out.wav", "Cannot create output file in.wav/out.wav: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("output \"") + c.output + "\"");
        const std::string input = make_input();
        expect_failure(varno({"in.wav", c.output, "1"}), "in.wav", c.output, "", c.line);
        EXPECT_EQ(read_file(path("in.wav")), input);
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "adir", "in.wav"}));
        EXPECT_EQ(list_dir(path("adir")), (std::set<std::string>{".", ".."}));
    }
}

// A device that takes no bytes: the header write fails, and that is never reported as success.
TEST_F(FaultRun, OutputOnAFullDevice) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const std::string input = make_input();
    expect_failure(varno({"in.wav", "/dev/full", "1"}), "in.wav", "/dev/full", "",
                   "Cannot write output file /dev/full: No space left on device");
    EXPECT_EQ(read_file(path("in.wav")), input);
}

// Output on a small file system of its own, full before the run or filling up during it.
class SmallDisk : public FaultRun {
protected:
    void mount_disk(const std::string& size) {
        disk = path("disk");
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            disk.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        }
    }
    void TearDown() override {
        if (!disk.empty()) umount(disk.c_str());
        FaultRun::TearDown();
    }
    // Writes a filler file until the disk takes no more.
    void fill_disk() {
        const int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    }
    std::string disk;
};

constexpr const char* DISK_FULL = "Cannot write output file disk/out.wav: No space left on device";

// A new output that cannot be written whole leaves nothing behind: no cut file under the output's name,
// no temporary file.
TEST_F(SmallDisk, NewOutputThatDoesNotFit) {
    struct Case {
        const char* size;
        bool fill;
        const char* before_line;
        std::size_t blocks;
    };
    const Case cases[] = {
        {"64k", true, "", 4},                                      // the header write fails
        {"64k", false, "Header copied successfully\n", 4},         // the header fits, the first block does not
        {"256k", false, "Header copied successfully\n**\n", 4},    // two blocks fit, the third does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + (c.fill ? " filled" : ""));
        mount_disk(c.size);
        if (disk.empty()) return;
        if (c.fill) fill_disk();
        const std::string input = random_bytes(HEADER + c.blocks * BLOCK, 7);
        write_file(path("in.wav"), input);
        expect_failure(varno({"in.wav", "disk/out.wav", "1"}), "in.wav", "disk/out.wav", c.before_line, DISK_FULL);
        EXPECT_EQ(list_dir(disk), c.fill ? (std::set<std::string>{".", "..", "filler"})
                                         : (std::set<std::string>{".", ".."}));
        EXPECT_EQ(read_file(path("in.wav")), input);
        umount(disk.c_str());
        rmdir(disk.c_str());
        disk.clear();
    }
}

// A run over a good output that fails for lack of room leaves the good output as it was, byte for byte.
TEST_F(SmallDisk, RerunOverAGoodOutput) {
    mount_disk("320k");  // the old output (one block) and two blocks of the new one fit, three do not
    if (disk.empty()) return;
    write_file(path("short.wav"), random_bytes(HEADER + BLOCK, 5));
    ASSERT_EQ(varno({"short.wav", "disk/out.wav", "0.5"}).exit_status, 0);
    const std::string good = read_file(path("disk/out.wav"));
    ASSERT_EQ(good.size(), HEADER + BLOCK);

    write_file(path("in.wav"), random_bytes(HEADER + 4 * BLOCK, 6));
    expect_failure(varno({"in.wav", "disk/out.wav", "0.5"}), "in.wav", "disk/out.wav",
                   "Header copied successfully\n**\n", DISK_FULL);
    EXPECT_EQ(read_file(path("disk/out.wav")), good);
    EXPECT_EQ(list_dir(disk), (std::set<std::string>{".", "..", "out.wav"}));
}

// Standard output that takes no text: the run's own files are right, but the exit status says that the
// commentary was lost, and no signal ends the process.
TEST_F(FaultRun, CommentaryThatCannotBeWritten) {
    const std::string input = make_input();
    struct Case {
        const char* name;
        bool closed_pipe;
    };
    for (const Case c : {Case{"/dev/full", false}, Case{"a pipe with no reader", true}}) {
        SCOPED_TRACE(c.name);
        if (!c.closed_pipe && !file_exists("/dev/full")) continue;
        unlink(path("out.wav").c_str());
        int target = -1;
        int pipe_fds[2] = {-1, -1};
        if (c.closed_pipe) {
            ASSERT_EQ(pipe(pipe_fds), 0);
            close(pipe_fds[0]);
            target = pipe_fds[1];
        } else {
            target = open("/dev/full", O_WRONLY);
        }
        ASSERT_GE(target, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, target, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, path("stderr").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::string program = VARNO_EXECUTABLE;
        std::string a1 = "in.wav", a2 = "out.wav", a3 = "0";
        char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(target);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(read_file(path("stderr")), "");
        EXPECT_EQ(read_file(path("out.wav")), identity_output(input));
    }
}

// An output that is not a regular file is written as it is, never truncated or refused: a device that
// takes everything, and a FIFO with a reader.
TEST_F(FaultRun, OutputThatIsNotARegularFile) {
    const std::string input = make_input();
    const auto to_null = varno({"in.wav", "/dev/null", "0"});
    EXPECT_EQ(to_null.exit_status, 0);
    EXPECT_EQ(to_null.err, "");
    EXPECT_EQ(mask_clock(to_null.out), opening("in.wav", "/dev/null") + "Header copied successfully\n**\nFILE 0:01\n" +
                                           "\nTIME: #" + FOOTER);

    ASSERT_EQ(mkfifo(path("out.fifo").c_str(), 0644), 0);
    const auto to_fifo =
        shell("cat out.fifo > copy.wav & \"$VARNO\" in.wav out.fifo 0 > transcript 2>&1; status=$?; wait; exit $status");
    EXPECT_EQ(to_fifo.exit_status, 0);
    EXPECT_EQ(read_file(path("copy.wav")), identity_output(input));
}

// Words that spell an infinity or a not-a-number are no decimal number: gain 0, the data comes back.
TEST_F(FaultRun, NonFiniteGainWordsReadAsZero) {
    const std::string input = make_input();
    for (const char* gain : {"inf", "nan", "-inf", "infinity", "+Infinity", "INF", "-NaN", "nan(1)", " inf"}) {
        SCOPED_TRACE(gain);
        const auto result = varno({"in.wav", "out.wav", gain});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, std::string("Gain 0 used for \"") + gain +
                                  "\": infinity and NaN are not read, only decimal numbers\n");
        EXPECT_EQ(read_file(path("out.wav")), identity_output(input));
        EXPECT_NE(result.out.find("**\nFILE 0:01\n"), std::string::npos);
    }
}

// A number beyond the float range is refused before any file is created or emptied.
TEST_F(FaultRun, GainBeyondTheFloatRangeIsRefused) {
    const std::string input = make_input();
    for (const char* gain : {"1e39", "-1e400", "3.5e38", "-340282357000000000000000000000000000000", "1e99999"}) {
        SCOPED_TRACE(gain);
        unlink(path("out.wav").c_str());
        expect_failure(varno({"in.wav", "out.wav", gain}), "in.wav", "out.wav", "",
                       std::string("Gain beyond the range of a 32-bit float: ") + gain);
        EXPECT_FALSE(file_exists(path("out.wav")));

        write_file(path("out.wav"), "kept");
        expect_failure(varno({"in.wav", "out.wav", gain}), "in.wav", "out.wav", "",
                       std::string("Gain beyond the range of a 32-bit float: ") + gain);
        EXPECT_EQ(read_file(path("out.wav")), "kept");
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
}

// Finite gains of any size run to the end; their output is the limited arithmetic, sample for sample.
TEST_F(FaultRun, HugeFiniteGainsRun) {
    const std::string input = random_bytes(HEADER + BLOCK + 100, 9);
    write_file(path("in.wav"), input);
    for (const char* gain : {"3e38", "-3.4028234e38", "1e30"}) {
        SCOPED_TRACE(gain);
        const auto result = varno({"in.wav", "out.wav", gain});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_NE(result.out.find("Header copied successfully\n*\nFILE 0:00\n"), std::string::npos);
        const std::string out = read_file(path("out.wav"));
        ASSERT_EQ(out.size(), input.size());
        EXPECT_EQ(out.substr(0, HEADER), input.substr(0, HEADER));
        std::size_t limited = 0;
        expect_oracle_output(input.substr(HEADER), out.substr(HEADER), static_cast<float>(std::stod(gain)), &limited);
        // The limiter's note gives the oracle's count over every whole frame, the last part-block's
        // included, and the gain used in its shortest form. -3.4028234e38 rounds to the largest float,
        // whose shortest form ends in 5.
        const std::string shortest = gain[0] == '3' ? "3e\\+38" : gain[0] == '1' ? "1e\\+30" : "-3\\.4028235e\\+38";
        const std::string samples = std::to_string((input.size() - HEADER) / 4 * 2);
        EXPECT_TRUE(std::regex_match(result.err, std::regex("The limiter replaced " + std::to_string(limited) + " of " +
                                                            samples + " samples \\([0-9]+\\.[0-9][0-9]%\\); the "
                                                            "attenuation that avoids it: varno_headroom 'in.wav' " +
                                                            shortest + "\n")))
            << result.err;
    }
}

// Inputs shorter than a header are refused, and leave an earlier output as it was; from 44 bytes on the
// run reports no block and gives the input back at gain 0, its part-block too.
TEST_F(FaultRun, InputsShorterThanABlock) {
    for (const std::size_t size : {0, 1, 43}) {
        SCOPED_TRACE(size);
        write_file(path("in.wav"), random_bytes(size, static_cast<std::uint32_t>(size) + 1));
        write_file(path("out.wav"), "kept");
        const auto result = varno({"in.wav", "out.wav", "1"});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "Input file in.wav is shorter than a WAV header (44 bytes); convert it to a PCM WAV "
                              "first: ffmpeg -i in.wav converted.wav\n");
        EXPECT_EQ(mask_clock(result.out), opening("in.wav", "out.wav") + FOOTER);
        EXPECT_EQ(read_file(path("out.wav")), "kept");
    }
    for (const std::size_t size : {44, 45, 4000}) {
        SCOPED_TRACE(size);
        const std::string input = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        write_file(path("in.wav"), input);
        const auto result = varno({"in.wav", "out.wav", "0"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(mask_clock(result.out),
                  opening("in.wav", "out.wav") + "Header copied successfully\n" + "\nFILE 0:00\n" + "\nTIME: #" + FOOTER);
        EXPECT_EQ(read_file(path("out.wav")), identity_output(input));
    }
}

// A header with a chunk between "fmt " and "data" is walked: the chunk and the data chunk's header are
// copied as they are, and only the audio after them is filtered.
TEST_F(FaultRun, HeaderWithExtraChunks) {
    const std::string list_payload("INFOISFT\x10\0\0\0varno fault test", 28);
    const std::uint32_t data_bytes = 2 * BLOCK;
    std::string input = testing_support::wav_header(
        data_bytes, "LIST" + testing_support::le32(static_cast<std::uint32_t>(list_payload.size())) + list_payload);
    input += random_bytes(data_bytes, 77);
    ASSERT_GT(input.find("data"), HEADER);
    write_file(path("in.wav"), input);

    // The header really is 80 bytes: two blocks of data begin 36 bytes after the 44th byte.
    constexpr std::size_t AUDIO = 80;
    ASSERT_EQ(input.size(), AUDIO + 2 * BLOCK);
    ASSERT_EQ(varno({"in.wav", "zero.wav", "0"}).exit_status, 0);
    EXPECT_EQ(read_file(path("zero.wav")), input);

    const auto result = varno({"in.wav", "out.wav", "0.7"});
    ASSERT_EQ(result.exit_status, 0);
    EXPECT_NE(result.out.find("Header copied successfully\n**\nFILE 0:01\n"), std::string::npos) << result.out;
    const std::string out = read_file(path("out.wav"));
    ASSERT_EQ(out.size(), input.size());
    EXPECT_EQ(out.substr(0, AUDIO), input.substr(0, AUDIO));
    expect_oracle_output(input.substr(AUDIO), out.substr(AUDIO), 0.7f);
    EXPECT_NE(out.substr(AUDIO), input.substr(AUDIO));
}

// Too few arguments: the message and the footer, exit status 2, and no file is made, opened for writing
// or changed, even when the files the arguments name exist.
TEST_F(FaultRun, TooFewArgumentsMakeNoFile) {
    const std::string input = make_input();
    write_file(path("out.wav"), "kept");
    const std::set<std::string> before = list_dir(dir);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"in.wav"}, {"in.wav", "out.wav"},
                                                 {"in.wav", "new.wav"}, {"0.5"}, {"in.wav", "0.5"}}) {
        SCOPED_TRACE(args.size());
        const auto result = varno(args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "You have given too few arguments\n" + FOOTER);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(list_dir(dir), before);
        EXPECT_EQ(read_file(path("out.wav")), "kept");
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
}

// Arguments after the third change nothing, not even when they name files or gains.
TEST_F(FaultRun, FurtherArgumentsAreIgnored) {
    const std::string input = make_input();
    write_file(path("other.wav"), "other");
    const auto plain_run = varno({"in.wav", "plain.wav", "0.5"});
    ASSERT_EQ(plain_run.exit_status, 0);
    ASSERT_EQ(plain_run.err.rfind("The limiter replaced ", 0), 0u) << plain_run.err;
    const std::string plain = read_file(path("plain.wav"));
    const std::vector<std::vector<std::string>> extras = {
        {"other.wav"}, {"in.wav"}, {"1e39"}, {"other.wav", "in.wav", "0"}, {""}};
    for (const std::vector<std::string>& extra : extras) {
        SCOPED_TRACE(extra.front());
        std::vector<std::string> args = {"in.wav", "out.wav", "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = varno(args);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, plain_run.err);  // the limiter's note, the same
        EXPECT_EQ(read_file(path("out.wav")), plain);
        EXPECT_EQ(read_file(path("other.wav")), "other");
        EXPECT_EQ(read_file(path("in.wav")), input);
        EXPECT_EQ(mask_clock(result.out), opening("in.wav", "out.wav") + "Header copied successfully\n**\nFILE 0:01\n" +
                                              "\nTIME: #" + FOOTER);
    }
}


// Standard output or standard error that is the output or the input file, by any name and any
// redirection: the audio and the commentary would be written into each other. The run is refused before
// the output is made, and nothing at all is written on a stream that is one of the files, so an earlier
// output (or the input) that the stream appends to or overwrites in place keeps every byte. The refusal
// goes to the other stream, or nowhere when both are one of the files.
TEST_F(FaultRun, StandardStreamsThatAreTheRunsFiles) {
    struct Case {
        const char* input;
        const char* output;
        const char* redirect;  // the command's standard output and error
        const char* err;       // what standard error shows
        const char* out_line;  // the failure line in the commentary; null: no commentary at all
    };
    const Case cases[] = {
        {"in.wav", "out.wav", "> out.wav", "Output file is standard output: out.wav\n", nullptr},
        {"in.wav", "/dev/stdout", "> out.wav", "Output file is standard output: /dev/stdout\n", nullptr},
        {"in.wav", "/dev/fd/1", "> out.wav", "Output file is standard output: /dev/fd/1\n", nullptr},
        {"in.wav", "link.wav", "> out.wav", "Output file is standard output: link.wav\n", nullptr},
        {"in.wav", "out.wav", ">> out.wav", "Output file is standard output: out.wav\n", nullptr},
        {"in.wav", "out.wav", "1<> out.wav", "Output file is standard output: out.wav\n", nullptr},
        {"in.wav", "/dev/stdout", ">> out.wav", "Output file is standard output: /dev/stdout\n", nullptr},
        {"in.wav", "/dev/stdout", "| cat > out.wav", "Output file is standard output: /dev/stdout\n", nullptr},
        {"in.wav", "out.wav", "2>> out.wav", "", "Output file is standard error: out.wav"},
        {"in.wav", "/dev/stderr", "2>> out.wav", "", "Output file is standard error: /dev/stderr"},
        {"in.wav", "out.wav", "2<> out.wav", "", "Output file is standard error: out.wav"},
        {"in.wav", "out.wav", ">> out.wav 2>&1", "", nullptr},
        {"in.wav", "out.wav", "1<> out.wav 2>> link.wav", "", nullptr},
        {"in.wav", "out.wav", ">> in.wav", "Standard output is the input file: in.wav\n", nullptr},
        {"in.wav", "out.wav", "1<> in.wav", "Standard output is the input file: in.wav\n", nullptr},
        {"inlink.wav", "out.wav", ">> in.wav", "Standard output is the input file: inlink.wav\n", nullptr},
        {"in.wav", "out.wav", ">> hard.wav", "Standard output is the input file: in.wav\n", nullptr},
        {"in.wav", "out.wav", "2>> in.wav", "", "Standard error is the input file: in.wav"},
        {"in.wav", "out.wav", ">> in.wav 2>&1", "", nullptr},
        {"in.wav", "out.wav", ">> in.wav 2>> out.wav", "", nullptr},
    };
    const std::string earlier = "an earlier output\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.output + " " + c.redirect);
        const std::string input = make_input();
        write_file(path("out.wav"), earlier);
        for (const char* name : {"link.wav", "inlink.wav", "hard.wav"}) unlink(path(name).c_str());
        ASSERT_EQ(symlink("out.wav", path("link.wav").c_str()), 0);
        ASSERT_EQ(symlink("in.wav", path("inlink.wav").c_str()), 0);
        ASSERT_EQ(link(path("in.wav").c_str(), path("hard.wav").c_str()), 0);

        const auto result = shell(std::string("\"$VARNO\" ") + c.input + " " + c.output + " 0.5 " + c.redirect +
                                  "; exit ${PIPESTATUS[0]}");
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(mask_clock(result.out),
                  c.out_line == nullptr ? "" : opening(c.input, c.output) + c.out_line + "\n" + FOOTER);
        // Not one byte on a stream that is one of the files: a redirection that empties it (">") leaves
        // it empty, any other leaves it as it was.
        const std::string redirect = c.redirect;
        const bool emptied = redirect.starts_with("> ") || redirect.starts_with("| cat >");
        EXPECT_EQ(read_file(path("in.wav")), input);
        EXPECT_EQ(read_file(path("out.wav")), emptied ? "" : earlier);
        EXPECT_EQ(list_dir(dir),
                  (std::set<std::string>{".", "..", "in.wav", "out.wav", "link.wav", "inlink.wav", "hard.wav"}));
    }
}

// Standard descriptors closed when the program starts: the run's own files must not take their places,
// or the commentary would land in the audio (or in the input). The run goes as usual; commentary with
// nowhere to go is dropped.
TEST_F(FaultRun, ClosedStandardDescriptors) {
    const std::string input = make_input();
    const std::string transcript =
        opening("in.wav", "out.wav") + "Header copied successfully\n**\nFILE 0:01\n" + "\nTIME: #" + FOOTER;
    struct Case {
        const char* closed;
        bool stdout_closed;
    };
    const Case cases[] = {
        {"<&-", false}, {">&-", true}, {"2>&-", false}, {"<&- >&-", true}, {"<&- >&- 2>&-", true}, {"<&- 2>&-", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed);
        unlink(path("out.wav").c_str());
        const auto result = shell(std::string("\"$VARNO\" in.wav out.wav 0 ") + c.closed);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(mask_clock(result.out), c.stdout_closed ? "" : transcript);
        EXPECT_EQ(read_file(path("out.wav")), identity_output(input));
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
}

// A file-size limit (ulimit -f) is a write error like a full disk: reported, exit status 1, and the
// earlier output kept, not a silent death by SIGXFSZ that leaves a cut file.
TEST_F(FaultRun, FileSizeLimit) {
    write_file(path("in.wav"), random_bytes(HEADER + 4 * BLOCK, 11));
    write_file(path("out.wav"), "kept");
    // 200 KiB: the header and two blocks fit.
    const auto result = shell("ulimit -f 200 && exec \"$VARNO\" in.wav out.wav 0");
    expect_failure(result, "in.wav", "out.wav", "Header copied successfully\n**\n",
                   "Cannot write output file out.wav: File too large");
    EXPECT_EQ(read_file(path("out.wav")), "kept");
    EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "in.wav", "out.wav"}));
}

// An output that is a link to a file that does not exist is refused: following it would create a file
// wherever the link points, which in a shared folder someone else chose.
TEST_F(FaultRun, LinkToAMissingFileIsRefused) {
    const std::string input = make_input();
    mkdir(path("elsewhere").c_str(), 0755);
    for (const std::string& target : {std::string("missing.wav"), std::string("elsewhere/new.wav"),
                                      path("elsewhere/new.wav"), std::string("nodir/new.wav")}) {
        SCOPED_TRACE(target);
        unlink(path("out.wav").c_str());
        ASSERT_EQ(symlink(target.c_str(), path("out.wav").c_str()), 0);
        expect_failure(varno({"in.wav", "out.wav", "0.5"}), "in.wav", "out.wav", "",
                       "Output file is a link to a missing file: out.wav");
        EXPECT_EQ(read_link(path("out.wav")), target);
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "elsewhere", "in.wav", "out.wav"}));
        EXPECT_EQ(list_dir(path("elsewhere")), (std::set<std::string>{".", ".."}));
    }
}

// Control characters in names (C0, DEL, C1 raw or in UTF-8, bidirectional controls) and bytes that are no
// valid UTF-8 are shown as \x and two hex digits in every line that prints a name, so a name can neither
// drive the terminal, fake a line of the commentary, nor show its letters in another order. The files
// themselves are found and made under their real names; other names print as they are.
TEST_F(FaultRun, ControlCharactersInNamesAreEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"new\nFILE 0:01\n.wav", "new\\x0aFILE 0:01\\x0a.wav"},
        {"\x1b]0;title\x07\x1b[2J.wav", "\\x1b]0;title\\x07\\x1b[2J.wav"},
        {"tab\tcr\r.wav", "tab\\x09cr\\x0d.wav"},
        {std::string("\x01\x1f\x7f", 3) + ".wav", "\\x01\\x1f\\x7f.wav"},
        {"plain \xc3\xbcml\xc3\xa4ut \\x41 ~.wav", "plain \xc3\xbcml\xc3\xa4ut \\x41 ~.wav"},
        // C1 controls, raw (an 8-bit terminal's CSI) and in UTF-8.
        {"raw \x9b" "2J \x85.wav", "raw \\x9b" "2J \\x85.wav"},
        {"utf8 \xc2\x9b" "2J \xc2\x80.wav", "utf8 \\xc2\\x9b" "2J \\xc2\\x80.wav"},
        // Bidirectional controls: an override that shows "evil.exe.wav" as something else, isolates, marks.
        {"evil\xe2\x80\xae" "vaw.exe", "evil\\xe2\\x80\\xae" "vaw.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9 \xe2\x80\x8e\xe2\x80\x8f\xd8\x9c.wav",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad \\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9 "
         "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c.wav"},
        // Bytes that are no valid UTF-8: stray, overlong, a surrogate, beyond U+10FFFF, cut short.
        {"bad \xff \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80.wav",
         "bad \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xe2\\x80.wav"},
        // Valid UTF-8 that is no control stays as it is.
        {"ok \xe2\x82\xac \xf0\x9f\x8e\xb5 \xe2\x80\x8b \xd7\x90.wav", "ok \xe2\x82\xac \xf0\x9f\x8e\xb5 \xe2\x80\x8b \xd7\x90.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string input = make_input(c.name);
        const auto result = varno({c.name, "out " + c.name, "0"});
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(mask_clock(result.out), opening(c.shown, "out " + c.shown) +
                                              "Header copied successfully\n**\nFILE 0:01\n" + "\nTIME: #" + FOOTER);
        EXPECT_EQ(read_file(path("out " + c.name)), identity_output(input));

        expect_failure(varno({"missing " + c.name, "out.wav", "0"}), "missing " + c.shown, "out.wav", "",
                       "Cannot open input file missing " + c.shown + ": No such file or directory");
        expect_failure(varno({c.name, "nodir/" + c.name, "0"}), c.shown, "nodir/" + c.shown, "",
                       "Cannot create output file nodir/" + c.shown + ": No such file or directory");
    }
    expect_failure(varno({"in.wav", "out.wav", "1e39\x1b[2J"}), "in.wav", "out.wav", "",
                   "Gain beyond the range of a 32-bit float: 1e39\\x1b[2J");
}

// varno_headroom on hostile names and outputs: the names it prints are escaped as varno's are, the sox
// command it suggests quotes the name so that pasting it runs sox on that file and nothing else, a report
// that cannot be written is status 1, and silence is said in words, never as nan or inf.
TEST_F(FaultRun, HeadroomReport) {
    struct Case {
        std::string name;
        std::string shown;    // in the report's input line
        std::string quoted;   // in the suggested command
    };
    const Case cases[] = {
        {"x $(touch PWNED) .wav", "x $(touch PWNED) .wav", "'x $(touch PWNED) .wav'"},
        {"it's `touch PWNED`.wav", "it's `touch PWNED`.wav", "'it'\\''s `touch PWNED`.wav'"},
        {"-loud.wav", "-loud.wav", "'./-loud.wav'"},
        {"it's \x1b[2J \\ \xe2\x80\xae.wav", "it's \\x1b[2J \\ \\xe2\\x80\\xae.wav",
         "$'it\\'s \\x1b[2J \\\\ \\xe2\\x80\\xae.wav'"},
    };
    setenv("HEADROOM", VARNO_HEADROOM_EXECUTABLE, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        make_input(c.name);
        const auto report = run_here(VARNO_HEADROOM_EXECUTABLE, {c.name, "0.8"});
        EXPECT_EQ(report.exit_status, 0);
        EXPECT_NE(report.out.find("input:        " + c.shown + ", "), std::string::npos) << report.out;
        EXPECT_NE(report.out.find(" sox " + c.quoted + " quieter.wav gain -"), std::string::npos) << report.out;
        // The command pasted into a shell, with a sox that shows its first argument.
        const auto pasted_run = run_here("/bin/bash", {"-c", "sox() { printf '%s' \"$1\"; }; eval \"$(\"$HEADROOM\" \"$0\" 0.8 | sed -n 's/.*idle: //p')\"", c.name});
        EXPECT_EQ(pasted_run.out, c.name[0] == '-' ? "./" + c.name : c.name);
        EXPECT_FALSE(file_exists(path("PWNED")));
        unlink(path(c.name).c_str());
    }
    write_file(path("silence.wav"), std::string(HEADER + 2 * BLOCK, '\0'));
    const auto silent = run_here(VARNO_HEADROOM_EXECUTABLE, {"silence.wav", "0.8"});
    EXPECT_EQ(silent.exit_status, 0);
    EXPECT_NE(silent.out.find("input peak:   silence\n"), std::string::npos) << silent.out;
    EXPECT_NE(silent.out.find("loudness:     the input and the output are silent\n"), std::string::npos) << silent.out;
    EXPECT_EQ(silent.out.find("nan"), std::string::npos) << silent.out;
    EXPECT_EQ(silent.out.find("inf"), std::string::npos) << silent.out;
    // A report with nowhere to go.
    struct Lost {
        const char* redirect;
        const char* err;
    };
    for (const Lost& lost : {Lost{"> /dev/full", "varno_headroom: the report could not be written\n"},
                             Lost{">&-", "varno_headroom: standard output is closed: the report cannot be written\n"}}) {
        SCOPED_TRACE(lost.redirect);
        const auto result = shell(std::string("\"$HEADROOM\" silence.wav 0.8 ") + lost.redirect);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, lost.err);
    }
    unsetenv("HEADROOM");
}

// The output replaces an earlier one with the earlier one's permission bits, and as root with its owner
// and group too; a new output gets the bits the umask leaves.
TEST_F(FaultRun, PermissionBitsAndOwnerAreKept) {
    const std::string input = make_input();
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    const mode_t modes[] = {0600, 0640, 0604, 0664, 0666, 0755, 0700, 0622};
    for (const mode_t mode : modes) {
        SCOPED_TRACE(mode);
        write_file(path("out.wav"), "old");
        ASSERT_EQ(chmod(path("out.wav").c_str(), mode), 0);
        ASSERT_EQ(varno({"in.wav", "out.wav", "0"}).exit_status, 0);
        ASSERT_EQ(stat(path("out.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(read_file(path("out.wav")), identity_output(input));
    }
    unlink(path("out.wav").c_str());
    ASSERT_EQ(varno({"in.wav", "out.wav", "0"}).exit_status, 0);
    ASSERT_EQ(stat(path("out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    if (geteuid() != 0) return;  // only root gives files away
    ASSERT_EQ(chown(path("out.wav").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path("out.wav").c_str(), 0640), 0);
    ASSERT_EQ(varno({"in.wav", "out.wav", "0.5"}).exit_status, 0);
    ASSERT_EQ(stat(path("out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// An output that is a link to a file replaces the file the link leads to, through any chain of links,
// relative or absolute, and the links stay as they were.
TEST_F(FaultRun, LinkedOutputReplacesTheFileItLeadsTo) {
    const std::string input = make_input();
    mkdir(path("sub").c_str(), 0755);
    ASSERT_EQ(symlink("sub/real.wav", path("hop.wav").c_str()), 0);
    struct Case {
        const char* output;
        std::string link_text;
        const char* target;
    };
    const Case cases[] = {
        {"out.wav", "real.wav", "real.wav"},           {"out.wav", "sub/real.wav", "sub/real.wav"},
        {"sub/out.wav", "../real.wav", "real.wav"},    {"out.wav", path("sub/real.wav"), "sub/real.wav"},
        {"out.wav", "hop.wav", "sub/real.wav"},        {"sub/out.wav", "../hop.wav", "sub/real.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " -> " + c.link_text);
        write_file(path("real.wav"), "old");
        write_file(path("sub/real.wav"), "old");
        unlink(path(c.output).c_str());
        ASSERT_EQ(symlink(c.link_text.c_str(), path(c.output).c_str()), 0);
        ASSERT_EQ(varno({"in.wav", c.output, "0"}).exit_status, 0);
        EXPECT_EQ(read_file(path(c.target)), identity_output(input));
        EXPECT_EQ(read_link(path(c.output)), c.link_text);
        EXPECT_EQ(read_link(path("hop.wav")), "sub/real.wav");
        unlink(path(c.output).c_str());
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "in.wav", "hop.wav", "real.wav", "sub"}));
        EXPECT_EQ(list_dir(path("sub")), (std::set<std::string>{".", "..", "real.wav"}));
    }
}

// A folder where no new file may be made, or where the output may not be replaced (a sticky folder and
// another user's file), while the output itself is writable: the output is written in place, as the
// only way left. A read-only output is never replaced. Folder permissions bind only a user without
// root's powers, so as root the program runs as nobody.
TEST_F(FaultRun, FolderThatLetsNoFileBeReplaced) {
    const bool root = geteuid() == 0;
    const std::string as_user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string input = make_input();
    const std::string transcript_head = opening("in.wav", "folder/out.wav");
    struct Case {
        mode_t folder;
        mode_t file;  // 0: no output yet
        const char* line;  // null: the run finishes, the output written in place, and standard error says why
        bool needs_root;
        const char* why;
    };
    const Case cases[] = {
        {0555, 0666, nullptr, false, "its folder lets no new file be made"},
        {01777, 0666, nullptr, true, "another user's file in a sticky folder"},
        {0555, 0, "Cannot create output file folder/out.wav: Permission denied", false, nullptr},
        {0555, 0444, "Cannot create output file folder/out.wav: Permission denied", false, nullptr},
        {0777, 0444, "Cannot create output file folder/out.wav: Permission denied", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.folder) + " " + std::to_string(c.file));
        if (c.needs_root && !root) continue;
        mkdir(path("folder").c_str(), 0755);
        if (c.file != 0) {
            write_file(path("folder/out.wav"), "an earlier output");
            ASSERT_EQ(chmod(path("folder/out.wav").c_str(), c.file), 0);
        }
        ASSERT_EQ(chmod(path("folder").c_str(), c.folder), 0);
        struct stat before {};
        stat(path("folder/out.wav").c_str(), &before);

        const auto result = shell(as_user + "\"$VARNO\" in.wav folder/out.wav 0");
        struct stat after {};
        const bool exists = stat(path("folder/out.wav").c_str(), &after) == 0;
        if (c.line == nullptr) {
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, std::string("Output file folder/out.wav is written in place (") + c.why +
                                      "): a run that fails or is stopped leaves it cut short\n");
            EXPECT_EQ(mask_clock(result.out),
                      transcript_head + "Header copied successfully\n**\nFILE 0:01\n" + "\nTIME: #" + FOOTER);
            EXPECT_EQ(read_file(path("folder/out.wav")), identity_output(input));
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, c.file);
        } else {
            expect_failure(result, "in.wav", "folder/out.wav", "", c.line);
            EXPECT_EQ(exists, c.file != 0);
            if (exists) {
                EXPECT_EQ(read_file(path("folder/out.wav")), "an earlier output");
            }
        }
        EXPECT_EQ(list_dir(path("folder")),
                  c.file != 0 ? (std::set<std::string>{".", "..", "out.wav"}) : (std::set<std::string>{".", ".."}));
        chmod(path("folder").c_str(), 0755);
        std::filesystem::remove_all(path("folder"));
    }
}
}  // namespace

namespace {

// Commentary lost to a failed write earlier in the process is not a clean finish, even when standard
// output takes text again by the end (a disk that filled up and was freed): the stream keeps its error.
class CommentaryLoss : public testing_support::ScratchFolder {};

TEST_F(CommentaryLoss, EarlierFailedWriteFailsTheRun) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    write_file(path("in.wav"), random_bytes(HEADER + BLOCK, 3));
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, STDOUT_FILENO);
    std::printf("lost\n");
    std::fflush(stdout);
    const int sink = open(path("transcript").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(sink, STDOUT_FILENO);
    std::string a0 = "varno", a1 = path("in.wav"), a2 = path("out.wav"), a3 = "0.5";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    const int status = varno::run_command_line(4, argv);
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(full);
    close(sink);
    EXPECT_EQ(status, varno::EXIT_FAILED);
    EXPECT_EQ(read_file(path("out.wav")).size(), HEADER + BLOCK);
}

}  // namespace

namespace {

// Faults no ordinary file shows on demand, made by a preloaded library: a read error part way through
// the input, and a failed close of the output (as a network file system reports a lost write).
class InjectedFault : public FaultRun {
protected:
    // Runs the program (or another, such as a shell that runs it) with the faults asked for.
    ProgramResult varno_with(const std::vector<std::pair<std::string, std::string>>& faults,
                             const std::vector<std::string>& args, const std::string& program = VARNO_EXECUTABLE) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string saved_asan = asan != nullptr ? asan : "";
        // A sanitized program insists on its runtime coming first; the preloaded library comes first.
        setenv("ASAN_OPTIONS", (saved_asan + (saved_asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", VARNO_FAULT_INJECT, 1);
        for (const auto& [name, value] : faults) setenv(name.c_str(), value.c_str(), 1);
        ProgramResult result = run_here(program, args);
        for (const auto& fault : faults) unsetenv(fault.first.c_str());
        unsetenv("LD_PRELOAD");
        if (asan != nullptr) setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        return result;
    }
};

TEST_F(InjectedFault, ReadErrors) {
    const std::string input = random_bytes(HEADER + 4 * BLOCK + 10, 21);
    struct Case {
        std::size_t fail_at;   // input offset whose read fails
        std::size_t blocks;    // blocks written before it
    };
    const Case cases[] = {{0, 0}, {10, 0}, {HEADER, 0}, {HEADER + 1, 0}, {HEADER + 2 * BLOCK, 2},
                          {HEADER + 2 * BLOCK + 500, 2}, {HEADER + 4 * BLOCK, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail_at);
        write_file(path("in.wav"), input);
        write_file(path("out.wav"), "kept");
        const auto result = varno_with({{"VARNO_FAIL_READ_PATH", path("in.wav")},
                                        {"VARNO_FAIL_READ_AT", std::to_string(c.fail_at)}},
                                       {"in.wav", "out.wav", "0"});
        const char* line = "Cannot read input file in.wav: Input/output error";
        if (c.fail_at < HEADER) {
            // The header record is not whole, so the output has not been touched.
            expect_failure(result, "in.wav", "out.wav", "", line);
        } else {
            const std::string marks(c.blocks, '*');
            expect_failure(result, "in.wav", "out.wav", "Header copied successfully\n" + marks + (c.blocks ? "\n" : ""),
                           line);
        }
        // The earlier output survives a failure at any point, and no temporary file is left.
        EXPECT_EQ(read_file(path("out.wav")), "kept");
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "in.wav", "out.wav"}));
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
    // The library itself changes nothing when no fault is asked for.
    const auto plain = varno_with({}, {"in.wav", "out.wav", "0"});
    EXPECT_EQ(plain.exit_status, 0);
    EXPECT_EQ(read_file(path("out.wav")), input);
}

// The last steps of a run fail: the close of the output (where a network file system reports a lost
// write), or the rename that puts the new output in the old one's place. The old output survives both.
// A run whose helper thread cannot be started (a process at its thread limit) filters every channel
// itself and writes the same file.
TEST_F(InjectedFault, NoHelperThreadGivesTheSameFile) {
    constexpr std::uint32_t AUDIO = 6 * 100000;  // 24-bit stereo, several pieces
    const auto header = varno::wav_header({1, 2, 48000, 24}, AUDIO);
    std::string input = random_bytes(HEADER + AUDIO, 22);
    input.replace(0, header.size(), std::string(header.begin(), header.end()));
    write_file(path("in.wav"), input);
    const auto shared = run_here(VARNO_EXECUTABLE, {"in.wav", "out.wav", "1.7"});
    ASSERT_EQ(shared.exit_status, 0) << shared.err;
    const std::string shared_file = read_file(path("out.wav"));
    const auto alone = varno_with({{"VARNO_FAIL_THREADS", "1"}}, {"in.wav", "out.wav", "1.7"});
    ASSERT_EQ(alone.exit_status, 0) << alone.err;
    EXPECT_EQ(mask_clock(alone.out), mask_clock(shared.out));
    EXPECT_EQ(alone.err, shared.err);
    EXPECT_EQ(read_file(path("out.wav")), shared_file);
    EXPECT_NE(shared_file, input) << "the gain changed nothing";
}

TEST_F(InjectedFault, FailedCloseOrRename) {
    struct Case {
        const char* variable;
        std::string value;
        const char* line;
    };
    const Case cases[] = {
        {"VARNO_FAIL_CLOSE_PATH", path("[#.]*"), "Cannot close output file out.wav: Input/output error"},
        {"VARNO_FAIL_RENAME", "1", "Cannot replace output file out.wav: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const std::string input = make_input();
        write_file(path("out.wav"), "kept");
        const auto result = varno_with({{c.variable, c.value}}, {"in.wav", "out.wav", "0.5"});
        expect_failure(result, "in.wav", "out.wav", "Header copied successfully\n**\n", c.line);
        EXPECT_EQ(read_file(path("out.wav")), "kept");
        EXPECT_EQ(list_dir(dir), (std::set<std::string>{".", "..", "in.wav", "out.wav"}));
        EXPECT_EQ(read_file(path("in.wav")), input);
    }
}

}  // namespace

namespace {

// The bytes of a file's extended attribute, or "(none)".
std::string attribute(const std::string& file, const char* name) {
    char value[4096];
    const ssize_t length = getxattr(file.c_str(), name, value, sizeof value);
    return length < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(length));
}

// A replaced output keeps what the old file had, as cp -a would: mode, owner and group, its ACL (copied
// itself: the mode's group bits are the ACL's mask, which can give the group more than its own entry),
// its extended attributes; a folder's default ACL is not given to a file that had none. Where the file
// system refuses any of these (made so by the preloaded library), one line on standard error names what
// was not kept, and the run's result stands. Each case runs on the build machine's file system and on a
// tmpfs; a case whose set-up the file system refuses (no ACLs, no user attributes) is skipped there.
TEST_F(InjectedFault, ReplacedOutputKeepsWhatItHad) {
    if (std::system("command -v setfacl >/dev/null && command -v setfattr >/dev/null") != 0) {
        GTEST_SKIP() << "setfacl or setfattr missing (Debian: acl, attr; tools/run_tests.sh installs them)";
    }
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        const char* setup;    // shell commands in the scratch folder that give f/out.wav what it has
        const char* as_user;  // the run's user and groups (setpriv); "": root
        const char* refused;  // the calls the file system refuses (VARNO_FAIL_METADATA)
        const char* err;      // what standard error says (after the output's name)
        mode_t mode;          // the new output's mode; 0: the old one's
    };
    const Case cases[] = {
        {"an ACL with a named user", "chmod 644 f/out.wav && setfacl -m u:nobody:rw f/out.wav", "", "", "", 0},
        {"an ACL whose mask gives the group more than its own entry",
         "chmod 640 f/out.wav && setfacl -m u:nobody:rw,g::r,m::rw f/out.wav", "", "", "", 0},
        {"extended attributes", "setfattr -n user.comment -v 'kept' f/out.wav && setfattr -n user.take -v 2 f/out.wav",
         "", "", "", 0},
        {"a group of the user's that is not their primary group", "chown 65534:100 f f/out.wav && chmod 664 f/out.wav",
         "--groups=100", "", "", 0},
        {"a group the user may not give a file", "chown 65534:100 f f/out.wav && chmod 664 f/out.wav",
         "--clear-groups", "", " replaced without its old group: Operation not permitted\n", 0},
        {"a folder's default ACL, on a file that had none", "chmod 640 f/out.wav && setfacl -d -m u:nobody:rwx f", "",
         "", "", 0},
        {"a file system that refuses owner, group and mode",
         "chown 1234:5678 f/out.wav && chmod 640 f/out.wav && setfattr -n user.comment -v 'kept' f/out.wav", "",
         "fchown,fchmod,fsetxattr",
         " replaced without its old owner, group, mode, extended attributes: Operation not permitted\n", 0600},
        {"a file system that refuses the ACL", "chmod 640 f/out.wav && setfacl -m u:nobody:rw,g::r,m::rw f/out.wav", "",
         "fsetxattr", " replaced without its old ACL: Operation not permitted\n", 0640},
    };
    std::string shm = "/dev/shm/varno-acl-XXXXXX";
    const bool have_shm = mkdtemp(shm.data()) != nullptr;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // nobody finds the folders
    if (have_shm) chmod(shm.c_str(), 0755);
    // nobody must reach the program, and a build folder under /root is out of its reach: the cases run as
    // nobody take a copy of the program from the test's own folder (they need no preloaded faults).
    const std::string own_copy = dir + "/varno";
    std::filesystem::copy_file(VARNO_EXECUTABLE, own_copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(own_copy.c_str(), 0755), 0);
    const auto run_copy = [&](const std::vector<std::string>& shell) {
        setenv("VARNO", own_copy.c_str(), 1);
        ProgramResult result = run_here("/bin/bash", shell);
        unsetenv("VARNO");
        return result;
    };
    for (const std::string& base : {dir, shm}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " in " + base);
            if (base == shm && !have_shm) continue;
            if (c.as_user[0] != '\0' && !root) continue;
            const std::string folder = base + "/f";
            std::filesystem::remove_all(folder);
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            const std::string input = make_input();
            const std::string output = folder + "/out.wav";
            write_file(output, "an earlier output");
            if (std::system(("cd '" + base + "' && " + c.setup + " 2>/dev/null").c_str()) != 0) {
                std::printf("skipped in %s: the file system refuses the set-up of %s\n", base.c_str(), c.what);
                continue;
            }
            struct stat before {};
            ASSERT_EQ(stat(output.c_str(), &before), 0);
            const std::string acl = attribute(output, "system.posix_acl_access");
            const std::string comment = attribute(output, "user.comment");
            const std::string take = attribute(output, "user.take");

            const std::string as_user =
                c.as_user[0] != '\0' ? std::string("setpriv --reuid=65534 --regid=65534 ") + c.as_user + " " : "";
            const std::vector<std::string> shell = {
                "-c", "cd '" + base + "' && " + as_user + "\"$VARNO\" \"$0\" f/out.wav 0", path("in.wav")};
            const auto result =
                as_user.empty()
                    ? varno_with({{"VARNO_FAIL_METADATA", c.refused}, {"VARNO", VARNO_EXECUTABLE}}, shell, "/bin/bash")
                    : run_copy(shell);
            EXPECT_EQ(result.exit_status, 0);
            EXPECT_EQ(result.err, c.err[0] == '\0' ? std::string() : "Output file f/out.wav" + std::string(c.err));
            EXPECT_EQ(read_file(output), identity_output(input));
            struct stat after {};
            ASSERT_EQ(stat(output.c_str(), &after), 0);
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode & 07777, c.mode != 0 ? c.mode : before.st_mode & 07777);
            if (c.err[0] == '\0') {
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_gid, before.st_gid);
                EXPECT_EQ(attribute(output, "system.posix_acl_access"), acl);
                EXPECT_EQ(attribute(output, "user.comment"), comment);
                EXPECT_EQ(attribute(output, "user.take"), take);
            }
            EXPECT_EQ(list_dir(folder), (std::set<std::string>{".", "..", "out.wav"}));
        }
    }
    if (have_shm) std::filesystem::remove_all(shm);
}

}  // namespace

namespace {

// A working folder, or an output's folder, whose path is longer than PATH_MAX changes nothing: the
// output is found by descriptor, a link in it is followed, and the file is replaced (a new inode, the
// link kept), never silently written in place.
TEST_F(FaultRun, PathsLongerThanPathMaxChangeNothing) {
    const std::string level(200, 'd');
    constexpr int LEVELS = 25;  // 25 x 201 bytes: beyond PATH_MAX (4096)
    std::string deep_path;
    int folder = open(dir.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int i = 0; i < LEVELS; ++i) {
        ASSERT_EQ(mkdirat(folder, level.c_str(), 0755), 0);
        const int next = openat(folder, level.c_str(), O_PATH | O_DIRECTORY);
        close(folder);
        folder = next;
        ASSERT_GE(folder, 0);
        deep_path += level + "/";
    }
    ASSERT_GT(deep_path.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string input = make_input();
    std::string cd_deep;
    for (int i = 0; i < LEVELS; ++i) cd_deep += "cd " + level + " && ";
    struct Case {
        const char* what;
        std::string command;  // in the scratch folder
        const char* replaced;  // the file in the deep folder that the run replaces
    };
    const Case cases[] = {
        {"a link as output, the working folder deep", cd_deep + "\"$VARNO\" \"$IN\" link.wav 0", "real.wav"},
        {"a plain output, the working folder deep", cd_deep + "\"$VARNO\" \"$IN\" real.wav 0", "real.wav"},
        {"an output whose own path is long", "\"$VARNO\" in.wav " + deep_path + "real.wav 0", "real.wav"},
        {"a link whose path is long", "\"$VARNO\" in.wav " + deep_path + "link.wav 0", "real.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlinkat(folder, "real.wav", 0);
        unlinkat(folder, "link.wav", 0);
        const int old = openat(folder, "real.wav", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(old, 0);
        ASSERT_EQ(write(old, "old", 3), 3);
        close(old);
        ASSERT_EQ(symlinkat("real.wav", folder, "link.wav"), 0);
        struct stat before {};
        ASSERT_EQ(fstatat(folder, c.replaced, &before, 0), 0);

        setenv("IN", path("in.wav").c_str(), 1);
        const auto result = shell(c.command);
        unsetenv("IN");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.err, "");
        struct stat after {};
        ASSERT_EQ(fstatat(folder, c.replaced, &after, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
        EXPECT_EQ(after.st_size, static_cast<off_t>(identity_output(input).size()));
        char text[16] = {};
        EXPECT_EQ(readlinkat(folder, "link.wav", text, sizeof text), 8);
        EXPECT_EQ(std::string(text), "real.wav");
    }
    close(folder);
}

}  // namespace
