// The bench and the part file it shares with the runner: what either tool
// refuses as its NAND file, a part held under another name of the same
// file, and what the bench leaves on disk however it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "firmware_fixture.h"
#include "part_file_fixture.h"
#include "host_file.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

// A new part the bench saved: of a part's size, the old mark gone (the
// first page holds what the programmer wrote there or the erased 0xFF).
bool newPartWhole(const fs::path &path)
{
    return fs::is_regular_file(path) && fs::file_size(path) == kPartBytes && !partIntact(path);
}

// Every name below a directory, so a lock file, a temporary file or a new
// part left anywhere shows.
std::set<std::string> entries(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        names.insert(entry.path().lexically_relative(dir).string());
    return names;
}

// A file attribute set for the test and cleared after it (an append-only or
// immutable file cannot be removed, even by root); not every file system
// or user may set one.
class FileAttribute {
public:
    FileAttribute(fs::path path, char attribute) : path_(std::move(path)), attribute_(attribute)
    {
        set_ = runCommand("chattr +" + std::string(1, attribute_) + " " + path_.string()).status == 0;
    }
    ~FileAttribute()
    {
        if (set_) runCommand("chattr -" + std::string(1, attribute_) + " " + path_.string());
    }
    FileAttribute(const FileAttribute &) = delete;
    FileAttribute &operator=(const FileAttribute &) = delete;
    bool set() const { return set_; }

private:
    fs::path path_;
    char attribute_;
    bool set_ = false;
};

void writeBreakpointImage(const fs::path &path)
{
    const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
}

// A guest that puts pin 40 on the UART's transmit function (group 1 low
// plane bit 8, taken at a control pulse), sends one newline to the console,
// then loops for ever: ldr r2, =0xE8016000; mov r3, #0x100;
// str r3, [r2, #12]; mov r3, #1; str r3, [r2, #0xF0]; mov r3, #0;
// str r3, [r2, #0xF0]; ldr r0, =0xE8005000; mov r1, #10; str r1, [r0]; b .
void writeLoopImage(const fs::path &path)
{
    const uint32_t words[13] = {0xE59F2024, 0xE3A03C01, 0xE582300C, 0xE3A03001, 0xE58230F0,
                                0xE3A03000, 0xE58230F0, 0xE59F000C, 0xE3A0100A, 0xE5801000,
                                0xEAFFFFFE, 0xE8016000, 0xE8005000};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
}

// The two tools that run on a NAND file, each given a part: the runner
// with a one-instruction image, the bench with the programmer without images.
enum class Tool { Runner, Bench };

std::string toolName(Tool tool)
{
    return tool == Tool::Runner ? "fwprog-sim" : "fwprog-bench";
}

std::string command(Tool tool, const fs::path &dir, const std::string &part)
{
    if (tool == Tool::Runner) return std::string(FWPROG_SIM) + " --nand " + part + " " + (dir / "bkpt.bin").string();
    return std::string(FWPROG_BENCH) + " " + imagePath("none") + " " + part;
}

class PartFileTest : public ScratchDirectoryTest {
protected:
    PartFileTest() : ScratchDirectoryTest("part-file") {}
};

// --- files neither tool takes as its part ---------------------------------------

struct RefusalCase {
    std::string name;
    // Makes what the part's name leads to in the test's directory; returns
    // the name to give, or an empty name when this machine cannot make it.
    std::function<std::string(const fs::path &dir, std::vector<std::unique_ptr<FileAttribute>> &attributes)> make;
    std::string says;  // the message after "TOOL: ", {d} the test's directory
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(Tool tool, std::ostream *os) { *os << toolName(tool); }

// A test's name from a table case and the tool it is tried with.
constexpr auto caseAndToolName = [](const auto &info) {
    std::string n = std::get<0>(info.param).name + " " + (std::get<1>(info.param) == Tool::Runner ? "runner" : "bench");
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
};

const RefusalCase kRefusals[] = {
    {"a text file",
     [](const fs::path &d, auto &) {
         std::ofstream(d / "notes.txt") << "not a part\n";
         return (d / "notes.txt").string();
     },
     "{d}/notes.txt: holds 11 bytes, not the 276824064 of this NAND part"},
    {"a read-only part",
     [](const fs::path &d, auto &) {
         writePart(d / "ro.img");
         fs::permissions(d / "ro.img", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return (d / "ro.img").string();
     },
     "{d}/ro.img: is read-only (mode 0444): no one may write it"},
    {"an append-only part",
     [](const fs::path &d, auto &attributes) {
         writePart(d / "append.img");
         attributes.push_back(std::make_unique<FileAttribute>(d / "append.img", 'a'));
         return attributes.back()->set() ? (d / "append.img").string() : std::string();
     },
     "{d}/append.img: is append-only (chattr +a): it may grow, but it cannot be replaced"},
    {"a FIFO",
     [](const fs::path &d, auto &) {
         return ::mkfifo((d / "fifo").c_str(), 0644) == 0 ? (d / "fifo").string() : std::string();
     },
     "{d}/fifo: is not a regular file"},
    {"an empty directory",
     [](const fs::path &d, auto &) {
         fs::create_directory(d / "empty");
         return (d / "empty").string();
     },
     "{d}/empty: is not a regular file"},
    {"a character device through a link",
     [](const fs::path &d, auto &) {
         const fs::path device = deviceNodeIn(d, "null");
         fs::create_symlink(device, d / "device.img");
         return device == "/dev/null" ? std::string() : (d / "device.img").string();
     },
     "{d}/device.img (a link to {d}/null-device): is not a regular file"},
    {"a loop of links",
     [](const fs::path &d, auto &) {
         fs::create_symlink("loop-b.img", d / "loop-a.img");
         fs::create_symlink("loop-a.img", d / "loop-b.img");
         return (d / "loop-a.img").string();
     },
     "{d}/loop-a.img: too many levels of symbolic links"},
    {"a link where the part's lock file goes, to a file that does not exist",
     [](const fs::path &d, auto &) {
         writePart(d / "part.img");
         fs::create_symlink("elsewhere", d / "part.img.lock");
         return (d / "part.img").string();
     },
     "{d}/part.img: cannot take its lock file {d}/part.img.lock: Too many levels of symbolic links"},
    {"a new part in a missing directory", [](const fs::path &d, auto &) { return (d / "none" / "new.img").string(); },
     "{d}/none/new.img: cannot create a file in {d}/none: No such file or directory"},
    {"a new part in a directory where no file can be created",
     [](const fs::path &d, auto &attributes) {
         fs::create_directory(d / "sealed");
         attributes.push_back(std::make_unique<FileAttribute>(d / "sealed", 'i'));
         return attributes.back()->set() ? (d / "sealed" / "new.img").string() : std::string();
     },
     "{d}/sealed/new.img: cannot create a file in {d}/sealed: Operation not permitted"},
};

class PartFileRefusalTest : public PartFileTest,
                            public ::testing::WithParamInterface<std::tuple<RefusalCase, Tool>> {};

// Refused before any emulation with one line naming the path and the
// reason, the same for both tools; nothing is created, removed or changed
// in the test's directory (no lock or temporary file is left either).
TEST_P(PartFileRefusalTest, ANandFileThatIsNoPartThisUserMayReplaceIsRefusedAndLeftAsItWas)
{
    const auto &[c, tool] = GetParam();
    writeBreakpointImage(dir / "bkpt.bin");
    std::vector<std::unique_ptr<FileAttribute>> attributes;
    const std::string part = c.make(dir, attributes);
    if (part.empty()) GTEST_SKIP() << "this machine cannot make " << c.name;
    std::string says = c.says;
    for (size_t at; (at = says.find("{d}")) != std::string::npos;) says.replace(at, 3, dir.string());
    const auto before = entries(dir);
    std::map<std::string, std::string> prints;
    for (const std::string &name : before) prints[name] = fingerprint(dir / name, true);

    const CommandRun run = runCommand(command(tool, dir, part));
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_EQ(run.output, toolName(tool) + ": " + says + "\n");
    EXPECT_EQ(entries(dir), before);
    for (const std::string &name : before) EXPECT_EQ(fingerprint(dir / name, true), prints[name]) << name << " touched";
}

INSTANTIATE_TEST_SUITE_P(Refusals, PartFileRefusalTest,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values(Tool::Runner, Tool::Bench)),
                         caseAndToolName);

// --- an image under a name the tool keeps for itself ------------------------------

// A process id no process has: a child's, once it has ended and been reaped.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

struct HelperNameCase {
    std::string name;
    std::string image;  // the image's name in the test's directory, {e} an ended process's id
    std::string link;   // when not empty: the name given, a link to the image
};
void PrintTo(const HelperNameCase &c, std::ostream *os) { *os << c.name; }

class ImageUnderAHelperNameTest : public PartFileTest,
                                  public ::testing::WithParamInterface<std::tuple<HelperNameCase, Tool>> {};

// An image whose name is the part's lock file or a temporary file of the
// part (one a dead run could have left) would be taken as the tool's own
// file and removed once loaded. It is refused before the part is claimed,
// with one line naming the image, and every file stays as it was.
TEST_P(ImageUnderAHelperNameTest, IsRefusedWithOneLineAndKept)
{
    const auto &[c, tool] = GetParam();
    std::string image = c.image;
    if (const size_t at = image.find("{e}"); at != std::string::npos)
        image.replace(at, 3, std::to_string(endedProcess()));
    if (tool == Tool::Runner)
        writeBreakpointImage(dir / image);
    else
        fs::copy_file(imagePath("none"), dir / image);
    if (!c.link.empty()) fs::create_symlink(image, dir / c.link);
    const fs::path given = dir / (c.link.empty() ? image : c.link);
    writePart(dir / "nand.img");
    const auto before = entries(dir);
    std::map<std::string, std::string> prints;
    for (const std::string &name : before) prints[name] = fingerprint(dir / name, true);

    const std::string part = (dir / "nand.img").string();
    const CommandRun run = runCommand(tool == Tool::Runner
                                          ? std::string(FWPROG_SIM) + " --nand " + part + " " + given.string()
                                          : std::string(FWPROG_BENCH) + " " + given.string() + " " + part);
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_EQ(run.output, toolName(tool) + ": " + given.string() +
                              ": the run keeps a file of its own under this name, beside the NAND file " + part +
                              "\n");
    EXPECT_EQ(entries(dir), before);
    for (const std::string &name : before) EXPECT_EQ(fingerprint(dir / name, true), prints[name]) << name << " touched";
}

const HelperNameCase kHelperNames[] = {
    {"the part's lock file", "nand.img.lock", ""},
    {"a temporary file of an ended run", "nand.img.tmp{e}", ""},
    {"the part's lock file through a link", "nand.img.lock", "image.elf"},
};

INSTANTIATE_TEST_SUITE_P(Names, ImageUnderAHelperNameTest,
                         ::testing::Combine(::testing::ValuesIn(kHelperNames),
                                            ::testing::Values(Tool::Runner, Tool::Bench)),
                         caseAndToolName);

// A standard stream sent into the part's lock file (> nand.img.lock) would
// go with the lock file at the end of the run: the run is refused before it
// claims the part, with one line, and the file keeps what it was sent.
class StreamIntoTheLockFileTest : public PartFileTest, public ::testing::WithParamInterface<std::tuple<int, Tool>> {};

TEST_P(StreamIntoTheLockFileTest, IsRefusedWithOneLineAndTheFileStays)
{
    const auto &[fd, tool] = GetParam();
    writeBreakpointImage(dir / "bkpt.bin");
    writePart(dir / "nand.img");
    const std::string before = fingerprint(dir / "nand.img", true);
    const fs::path lock = dir / "nand.img.lock";
    const CommandRun run =
        runCommand("( " + command(tool, dir, (dir / "nand.img").string()) + " " + std::to_string(fd) + "> " +
                   lock.string() + " )");
    EXPECT_EQ(run.status, 64) << run.output;
    const std::string line = toolName(tool) + ": " + (fd == 1 ? "standard output" : "standard error") + ": is " +
                             lock.string() + ", the lock file the run keeps beside the NAND file and removes at " +
                             "its end; send it elsewhere\n";
    std::ifstream in(lock);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fd == 1 ? run.output : held, line);
    EXPECT_TRUE(fs::exists(lock)) << "the stream's file went with the run";
    EXPECT_EQ(fingerprint(dir / "nand.img", true), before);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"bkpt.bin", "nand.img", "nand.img.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamIntoTheLockFileTest,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Values(Tool::Runner, Tool::Bench)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param) == 1 ? "StandardOutput" : "StandardError") +
                                    (std::get<1>(info.param) == Tool::Runner ? "OfTheRunner" : "OfTheBench");
                         });

// --- one file under two names -----------------------------------------------------

// A part one tool holds is refused to the other tool and to a second run of
// its own under another name of the same file (a hard link beside it or in
// another directory): at once, with one line naming the holder, status 75,
// the part and the directory as they were. The holder goes on until stopped
// and leaves no lock file.
class PartClaimByIdentityTest : public PartFileTest, public ::testing::WithParamInterface<Tool> {};

TEST_P(PartClaimByIdentityTest, ASecondRunOnAHardLinkOfAHeldPartIsRefusedAtOnceNamingTheHolder)
{
    const Tool holder = GetParam();
    const fs::path part = dir / "a.img";
    writeBreakpointImage(dir / "bkpt.bin");
    writeLoopImage(dir / "loop.bin");
    writePart(part);
    fs::create_directory(dir / "sub");
    fs::create_hard_link(part, dir / "b.img");
    fs::create_hard_link(part, dir / "sub" / "c.img");
    const std::string before = fingerprint(part, true);

    std::optional<BackgroundRun> first;
    if (holder == Tool::Runner) {
        first.emplace(FWPROG_SIM, std::vector<std::string>{"--timeout", "60", "--nand", part.string(),
                                                           (dir / "loop.bin").string()});
        ASSERT_TRUE(first->waitFor("\n")) << first->output();
    } else {
        first.emplace(FWPROG_BENCH, std::vector<std::string>{imagePath("none"), part.string()},
                      std::vector<std::string>{"FWPROG_BENCH_TEST_WAIT=run"});
        ASSERT_TRUE(first->waitFor("test hook: waiting for a signal (run)\n")) << first->output();
    }
    const auto held = entries(dir);

    for (const fs::path &name : {dir / "b.img", dir / "sub" / "c.img"}) {
        for (const Tool second : {Tool::Runner, Tool::Bench}) {
            SCOPED_TRACE(toolName(second) + " on " + name.string());
            const auto started = std::chrono::steady_clock::now();
            const CommandRun run = runCommand(command(second, dir, name.string()));
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "refused at once, not after a wait";
            EXPECT_EQ(run.status, 75) << run.output;
            EXPECT_EQ(run.output, toolName(second) + ": " + name.string() + ": in use by another run (process " +
                                      std::to_string(first->pid()) + " holds its lock); try again when that run ends\n");
            EXPECT_EQ(fingerprint(part, true), before) << "the held part";
            EXPECT_EQ(entries(dir), held) << "the second run created or removed a file";
        }
    }

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->finish(), 143) << "the holder went on until stopped: " << first->output();
    EXPECT_TRUE(partIntact(part)) << "neither the runner's untouched part nor the stopped bench's";
    EXPECT_EQ(entries(dir), (std::set<std::string>{"a.img", "b.img", "bkpt.bin", "loop.bin", "sub", "sub/c.img"}));
}

INSTANTIATE_TEST_SUITE_P(Holders, PartClaimByIdentityTest, ::testing::Values(Tool::Runner, Tool::Bench),
                         [](const auto &info) { return info.param == Tool::Runner ? "HeldByTheRunner" : "HeldByTheBench"; });

// Once a new file has been renamed in under the held name, a link made to it
// meets the claim, and the old file, which no name of the claim leads to any
// more, is free. One process holds both claims here: the lock by identity
// keeps out even a second claim of the same process.
TEST_F(PartFileTest, AClaimFollowsTheNewFileRenamedInUnderItsName)
{
    const fs::path part = dir / "a.img";
    std::ofstream(part) << "old";
    fs::create_hard_link(part, dir / "old-link.img");
    sim::FileClaim claim(part);
    EXPECT_THROW(sim::FileClaim{dir / "old-link.img"}, sim::FileBusy) << "before the rename";

    std::ofstream(dir / "new.tmp") << "new";
    fs::rename(dir / "new.tmp", part);
    fs::create_hard_link(part, dir / "new-link.img");
    claim.followReplacement();
    try {
        sim::FileClaim second(dir / "new-link.img");
        ADD_FAILURE() << "a link to the new file was let in";
    } catch (const sim::FileBusy &e) {
        EXPECT_EQ(e.holder(), ::getpid());
    }
    EXPECT_NO_THROW(sim::FileClaim{dir / "old-link.img"}) << "the old file is no longer the claim's";
}

// --- what the bench leaves ------------------------------------------------------------

class BenchTest : public ScratchDirectoryTest {
protected:
    BenchTest() : ScratchDirectoryTest("bench") {}
};

// A whole run replaces the part it was given (through a link: the link
// stays and its file is replaced) or makes the new one, keeps the old file's
// mode, prints its table and leaves nothing beside the part.
TEST_F(BenchTest, AWholeRunReplacesTheGivenPartWithANewOneAndLeavesNothingBesideIt)
{
    writePart(dir / "old.img");
    fs::permissions(dir / "old.img", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("old.img", dir / "link.img");
    const struct {
        const char *what;
        fs::path given;
        fs::path file;
    } cases[] = {
        {"an existing part through a link", dir / "link.img", dir / "old.img"},
        {"a name for a new part", dir / "new.img", dir / "new.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CommandRun run = runCommand(std::string(FWPROG_BENCH) + " " + imagePath("none") + " " + c.given.string());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("| host wall time of the run "), std::string::npos) << run.output;
        EXPECT_TRUE(newPartWhole(c.file));
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_EQ(fs::status(dir / "old.img").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(dir), (std::set<std::string>{"link.img", "new.img", "old.img"}));
}

struct BenchSignalCase {
    std::string name;
    int signal;
    bool afterTheRun;  // else while the guest runs
};
void PrintTo(const BenchSignalCase &c, std::ostream *os) { *os << c.name; }

class BenchSignalTest : public BenchTest, public ::testing::WithParamInterface<BenchSignalCase> {};

// The signal comes at the test hook's point: while the guest runs (at the
// whole-device erase), or once the run is over and before the save. The
// bench ends with one line and status 128 + N: during the run the old part
// is left as it was, after it the new part is saved whole; no lock or
// temporary file is left, and no figures are printed.
TEST_P(BenchSignalTest, ASignalEndsTheBenchWithOneLineTheOldPartOrTheNewOneWholeAndNothingBesideIt)
{
    const BenchSignalCase &c = GetParam();
    const fs::path part = dir / "nand.img";
    writePart(part);
    const std::string before = fingerprint(part, true);
    const std::string point = c.afterTheRun ? "save" : "run";
    BackgroundRun bench(FWPROG_BENCH, {imagePath("none"), part.string()}, {"FWPROG_BENCH_TEST_WAIT=" + point});
    const std::string waiting = "fwprog-bench: test hook: waiting for a signal (" + point + ")\n";
    ASSERT_TRUE(bench.waitFor(waiting)) << bench.output();
    ASSERT_EQ(::kill(bench.pid(), c.signal), 0);
    const int status = bench.finish();

    const int expected = 128 + c.signal;
    EXPECT_EQ(status, expected) << bench.output();
    const std::string name = sigabbrev_np(c.signal);
    const std::string line =
        c.afterTheRun ? "fwprog-bench: stopped by SIG" + name + " after the run: the new part is saved in " +
                            part.string() + ", no figures printed (exit status " + std::to_string(expected) + ")\n"
                      : "fwprog-bench: stopped by SIG" + name + " before the run ended: " + part.string() +
                            " left as it was (exit status " + std::to_string(expected) + ")\n";
    EXPECT_EQ(bench.output(), waiting + line);
    if (c.afterTheRun) {
        EXPECT_TRUE(newPartWhole(part));
    } else {
        EXPECT_EQ(fingerprint(part, true), before) << "the old part";
        EXPECT_TRUE(partIntact(part));
    }
    EXPECT_EQ(entries(dir), std::set<std::string>{"nand.img"});
}

std::vector<BenchSignalCase> benchSignalCases()
{
    std::vector<BenchSignalCase> cases;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2})
        for (const bool after : {false, true})
            cases.push_back({std::string(sigabbrev_np(signal)) + (after ? " after the run" : " during the run"),
                             signal, after});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, BenchSignalTest, ::testing::ValuesIn(benchSignalCases()), CaseName{});

// The programmer image with every name `symbol` in its string tables
// spoiled (its first letter changed), so the symbol is no longer there.
void writeImageWithoutSymbol(const fs::path &path, const std::string &symbol)
{
    std::ifstream in(imagePath("none"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = std::string(1, '\0') + symbol + '\0';
    for (size_t at = 0; (at = bytes.find(name, at)) != std::string::npos; at += name.size()) bytes[at + 1] = 'X';
    std::ofstream(path, std::ios::binary) << bytes;
}

// The figures are read through the image's symbols after the run: an image
// without one is refused before the part is touched, with one line naming
// it, never an abort after the run with the part's lock file left.
TEST_F(BenchTest, AnImageWithoutASymbolTheFiguresNeedIsRefusedBeforeThePartIsTouched)
{
    const fs::path part = dir / "nand.img";
    writePart(part);
    const std::string before = fingerprint(part, true);
    for (const std::string symbol : {"__svc_stack_start", "JorvNAND_FwPartInfo", "begin_dtb_image"}) {
        SCOPED_TRACE(symbol);
        const fs::path image = dir / ("without-" + symbol + ".elf");
        writeImageWithoutSymbol(image, symbol);
        const CommandRun run = runCommand(std::string(FWPROG_BENCH) + " " + image.string() + " " + part.string());
        EXPECT_EQ(run.status, 64) << run.output;
        EXPECT_EQ(run.output, "fwprog-bench: " + image.string() + ": no symbol " + symbol +
                                  ": not a programmer image the bench can measure\n");
        EXPECT_EQ(fingerprint(part, true), before);
        fs::remove(image);
        EXPECT_EQ(entries(dir), std::set<std::string>{"nand.img"});
    }
}

// With too little memory for the emulator (its code buffer, then the
// emulated RAM) the bench ends before it touches the part, with one line
// naming what did not fit and status 71.
TEST_F(BenchTest, TooLittleMemoryForTheEmulatorEndsWithOneLineAndItsOwnStatusLeavingThePartAsItWas)
{
    const fs::path part = dir / "nand.img";
    writePart(part);
    const std::string before = fingerprint(part, true);
    const struct {
        const char *what;
        int kilobytes;  // the limit on the process's address space
        std::string says;
    } cases[] = {
        {"below the CPU emulator's code buffer", 1000000, "too little memory for the CPU emulator"},
        {"below the emulated RAM", 100000, "too little memory for the emulated RAM"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CommandRun run = runCommand("ulimit -v " + std::to_string(c.kilobytes) + " && exec " + FWPROG_BENCH +
                                          " " + imagePath("none") + " " + part.string());
        EXPECT_EQ(run.status, 71) << run.output;
        EXPECT_EQ(run.output.rfind("fwprog-bench: emulator: " + c.says, 0), 0u) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_EQ(fingerprint(part, true), before);
        EXPECT_EQ(entries(dir), std::set<std::string>{"nand.img"});
    }
}

// --- a standard output that does not take the figures ----------------------------

struct BenchOutputCase {
    std::string name;
    enum class Kind { ReaderGone, FullDevice, StalledReader } kind;
    int status;
    std::string says;  // the line on the standard error, {p} the part
};
void PrintTo(const BenchOutputCase &c, std::ostream *os) { *os << c.name; }

class BenchOutputTest : public BenchTest, public ::testing::WithParamInterface<BenchOutputCase> {};

// The figures are the bench's last output, after the save. A standard
// output whose reader went away or that is a full device is an output that
// failed: one line, status 64. One whose reader stopped reading (its pipe
// full) holds the bench only until a signal, which comes once the new part
// is in place: then the bench ends at once with the line of a signal after
// the run. Either way the new part is whole and nothing is left beside it.
TEST_P(BenchOutputTest, AFailedOrStalledStandardOutputEndsTheBenchWithOneLineAndTheNewPartSaved)
{
    const BenchOutputCase &c = GetParam();
    const fs::path part = dir / "nand.img", errors = dir / "stderr.txt";
    writePart(part);
    int out = -1, reader = -1;
    if (c.kind == BenchOutputCase::Kind::FullDevice) {
        const fs::path device = deviceNodeIn(dir, "full");
        if (device == "/dev/full") GTEST_SKIP() << "this machine cannot make a device node of the test's own";
        out = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
    } else {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        reader = fds[0];
        out = fds[1];
        if (c.kind == BenchOutputCase::Kind::ReaderGone) {
            ::close(reader);
            reader = -1;
        } else {
            const std::string block(4096, 'x');
            while (::write(out, block.data(), block.size()) > 0) {}
            while (::write(out, "x", 1) > 0) {}
            ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
            ASSERT_EQ(::fcntl(out, F_SETFL, 0), 0);  // the bench is given a blocking pipe, as a shell gives one
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {FWPROG_BENCH, imagePath("none"), part.string()};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, FWPROG_BENCH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);

    int raw = 0;
    pid_t ended = 0;
    auto waitUntil = [&](std::chrono::steady_clock::time_point deadline, const std::function<bool()> &done) {
        while (!done() && (ended = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    if (c.kind == BenchOutputCase::Kind::StalledReader) {
        const auto waitsToWrite = [&] { return newPartWhole(part) && waitsToWriteItsStream(pid, 1); };
        waitUntil(std::chrono::steady_clock::now() + 30s, waitsToWrite);
        ASSERT_EQ(ended, 0) << "the bench ended before it could meet its stalled reader";
        ASSERT_TRUE(waitsToWrite()) << "the bench never came to wait for its reader";
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    waitUntil(std::chrono::steady_clock::now() + 10s, [] { return false; });
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
        FAIL() << "the bench still waits for its reader 10 s later";
    }
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    std::string says = c.says;
    says.replace(says.find("{p}"), 3, part.string());
    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "fwprog-bench: " + says + "\n");
    EXPECT_TRUE(newPartWhole(part));
    const std::set<std::string> left = entries(dir);
    EXPECT_EQ(left.count("nand.img.lock") + left.count("nand.img.tmp" + std::to_string(pid)), 0u);
}

const BenchOutputCase kBenchOutputCases[] = {
    {"a pipe whose reader went away", BenchOutputCase::Kind::ReaderGone, 64,
     "standard output: cannot write: Broken pipe; the figures are not shown ({p} holds the new part)"},
    {"a full device", BenchOutputCase::Kind::FullDevice, 64,
     "standard output: cannot write: No space left on device; the figures are not shown ({p} holds the new part)"},
    {"a pipe whose reader stopped reading, then SIGTERM", BenchOutputCase::Kind::StalledReader, 143,
     "stopped by SIGTERM after the run: the new part is saved in {p}, no figures printed (exit status 143)"},
};

INSTANTIATE_TEST_SUITE_P(StandardOutputs, BenchOutputTest, ::testing::ValuesIn(kBenchOutputCases), CaseName{});

}  // namespace
}  // namespace fwtest
