// The command-line runner: console streaming, summary, exit statuses, and
// the invocations it refuses before any emulation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "firmware_fixture.h"
#include "part_file_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

CommandRun runSim(const std::string &args)
{
    return runCommand(std::string(FWPROG_SIM) + " " + args);
}

class RunnerTest : public ScratchDirectoryTest {
protected:
    RunnerTest() : ScratchDirectoryTest("runner") {}
    // The part of this test, never the build tree's nand.img.
    std::string nand() const { return "--nand " + (dir / "nand.img").string() + " "; }
};

TEST_F(RunnerTest, TheDefaultImageBootsPrintsTheBannerAndEndsAtAddressZero)
{
    const fs::path record = dir / "result.bin";
    const CommandRun run =
        runSim(nand() + "--result " + record.string() + " " + imagePath("default", "fwprog.bin"));
    EXPECT_NE(run.output.find(" NAND Flash Programming Utility\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stop: normal end: branch to address 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("System ROM Data            code  0   slot (24-bit field) 10369280  ok"),
              std::string::npos)
        << "the slot column is the record's field, cut to 24 bits: " << run.output;
    EXPECT_NE(run.output.find("nand file: written\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("guest errors: 0\n"), std::string::npos) << "the whole run with every check on";
    EXPECT_NE(run.output.find("host time:"), std::string::npos);
    std::ifstream in(record, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), sim::ResultRecord::kSize);
    const auto decoded = sim::ResultRecord::decode(bytes);
    EXPECT_EQ(run.status, decoded.allSucceeded() ? 0 : 1) << "status follows the record";
}

TEST_F(RunnerTest, AnAbnormalStopGivesStatusTwoStillSavesThePartAndWritesNoResult)
{
    // A one-instruction image: a breakpoint at the reset entry.
    const fs::path image = dir / "bkpt.bin";
    const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
    const CommandRun run = runSim(nand() + "--result " + (dir / "result.bin").string() + " " + image.string());
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("exception: breakpoint"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nand file: written with what the part held when the run stopped abnormally"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(fs::exists(dir / "nand.img")) << "the new part is kept";
    EXPECT_FALSE(fs::exists(dir / "result.bin")) << "no record without a normal end";
}

// Without --nand the part is nand.img beside the runner, named as the user
// would type it from where the runner was started (a directory in its place
// makes the run refused at once, naming that path).
TEST_F(RunnerTest, TheDefaultPartIsNamedRelativeToTheWorkingDirectory)
{
    fs::create_directories(dir / "bin" / "nand.img");
    fs::copy_file(FWPROG_SIM, dir / "bin" / "fwprog-sim");
    fs::permissions(dir / "bin" / "fwprog-sim", fs::perms::owner_all);
    const CommandRun run =
        runCommand("cd " + dir.string() + " && bin/fwprog-sim " + imagePath("small", "fwprog.bin"));
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_EQ(run.output.rfind("fwprog-sim: bin/nand.img: is not a regular file", 0), 0u) << run.output;
}

TEST_F(RunnerTest, ANormalEndWhoseImagePublishesNoRecordInRamShowsNoRecord)
{
    // mov pc, #0: the normal end at once; the word at offset 0x40 lies in
    // memory the image never wrote, so it names no address in RAM.
    const fs::path image = dir / "end.bin";
    const uint8_t end[4] = {0x00, 0xF0, 0xA0, 0xE3};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(end), 4);
    const CommandRun run = runSim(nand() + image.string());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("result area: 0xCCCCCCCC, outside RAM\nresult record: none\n"), std::string::npos)
        << run.output;
}

TEST_F(RunnerTest, AGuestErrorIsCountedInTheSummaryAndANormalEndWithOneGivesStatusThree)
{
    // A write to the UART's read-only line status, then the normal end:
    // ldr r0, =0xE8005014; mov r1, #0; str r1, [r0]; mov pc, #0.
    const fs::path image = dir / "guest-error.bin";
    const uint32_t words[5] = {0xE59F0008, 0xE3A01000, 0xE5801000, 0xE3A0F000, 0xE8005014};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
    const CommandRun run = runSim(nand() + image.string());
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("stop: normal end"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("guest error: uart offset 0x14 value 0x0: write to the read-only line status\n"
                              "guest errors: 1\n"),
              std::string::npos)
        << run.output;
}

TEST_F(RunnerTest, AGuestPollingOneRegisterForEverStopsAsHungNamingItWithItsTraceAndErrorsBounded)
{
    // A byte read of the flash DMA's IrqStatus over and over, as a driver
    // waiting for a done bit that never comes (and a narrow read, which the
    // block does not take: a guest error each time):
    // ldr r1, =0xE00123F0; 1: ldrb r0, [r1]; b 1b.
    const fs::path image = dir / "poll.bin";
    const uint32_t words[4] = {0xE59F1004, 0xE5D10000, 0xEAFFFFFD, 0xE00123F0};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
    const fs::path trace = dir / "trace.txt";
    const auto started = std::chrono::steady_clock::now();
    const CommandRun run = runSim(nand() + "--timeout 100 --trace " + trace.string() + " " + image.string());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("stop: hung: 1000000 reads in a row of register 0xE00123F0 (fdma +0x3F0) gave "
                              "0x00000000 with no change, read at pc 0x00100004\n"),
              std::string::npos)
        << run.output;
    EXPECT_LT(took, std::chrono::seconds(30)) << "the poll count stops it, not the 100 s watchdog";
    EXPECT_NE(run.output.find("\nguest error: fdma offset 0x3F0 value 0x0: narrow read (1000000 times)\n"
                              "guest errors: 1000000\n"),
              std::string::npos)
        << "one line for the kind, with its count: " << run.output;

    std::ifstream in(trace);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text, "0 R8 0xE00123F0 0x00000000 x1000000 (seq 0-999999)\n")
        << "the whole poll is one line with its count";
}

// A host that gives the process too little address space, for the emulated
// RAM or for the CPU emulator's translated code, refuses the run with one
// line and a status of its own, before any file is made: no part, lock or
// output.
TEST_F(RunnerTest, TooLittleMemoryForTheEmulatorEndsWithOneLineAndItsOwnStatusLeavingNoFile)
{
    const struct {
        const char *what;
        int kilobytes;  // the limit on the process's address space
        std::string says;
    } cases[] = {
        {"below the CPU emulator's code buffer", 1000000, "too little memory for the CPU emulator"},
        {"below the emulated RAM", 100000, "too little memory for the emulated RAM"},
    };
    const fs::path image = dir / "bkpt.bin";
    const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CommandRun run = runCommand("ulimit -v " + std::to_string(c.kilobytes) + " && exec " + FWPROG_SIM +
                                          " " + nand() + "--result " + (dir / "result.bin").string() + " --trace " +
                                          (dir / "trace.txt").string() + " " + image.string());
        EXPECT_EQ(run.status, 71) << run.output;
        EXPECT_EQ(run.output.rfind("fwprog-sim: emulator: " + c.says, 0), 0u) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"bkpt.bin"});
    }
}

// --- hostile invocations ------------------------------------------------------

// A 32-bit ARM executable with one loadable segment of `size` bytes at
// `address`.
void writeElf(const fs::path &path, uint32_t address, uint32_t size)
{
    std::vector<uint8_t> f(52 + 32);
    auto put16 = [&](size_t at, uint16_t v) { f[at] = uint8_t(v), f[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), f.begin());
    put16(16, 2);       // executable
    put16(18, 40);      // ARM
    put32(20, 1);
    put32(24, address); // entry
    put32(28, 52);      // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1);       // PT_LOAD
    put32(56, 84);      // file offset of the bytes
    put32(60, address);
    put32(64, address);
    put32(68, size);
    put32(72, size);
    put32(76, 5);
    put32(80, 4);
    f.resize(84 + size, 0);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.data()),
                                               static_cast<std::streamsize>(f.size()));
}

struct HostileCase {
    std::string name;
    std::string args;  // {d} is the test's directory
    int status;
    std::string says;  // key words of the one-line message
    bool asAnotherUser = false;
};

// Every case is refused before any emulation, with one line that names the
// path (or the option) and the reason; no case touches a file that exists
// (the parts part.img, ro.img and short.img, an output, the image), and none
// creates a part (new.img) or leaves an output or a temporary file behind.
TEST(RunnerHostileInputTest, EveryHostileInvocationIsRefusedWithOneLineAndLeavesTheFilesAlone)
{
    const fs::path d = fs::path(TEST_TMP_DIR) / "runner-hostile";
    fs::remove_all(d);
    fs::create_directories(d);
    {
        const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
        std::ofstream(d / "bkpt.bin", std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
    }
    writePart(d / "part.img");
    writePart(d / "ro.img");
    fs::permissions(d / "ro.img", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(d / "short.img") << "short";
    std::ofstream(d / "ro-result.bin") << "kept";
    fs::permissions(d / "ro-result.bin", fs::perms::owner_read);
    fs::create_symlink("loop-b.img", d / "loop-a.img");
    fs::create_symlink("loop-a.img", d / "loop-b.img");
    fs::create_symlink("ro.img", d / "link-to-ro.img");
    fs::create_directory(d / "a-directory");
    ASSERT_EQ(::mkfifo((d / "unread-pipe").c_str(), 0644), 0);
    // One byte more than the program's memory holds: 0x100000 up to 0x04330000.
    std::ofstream(d / "too-big.bin") << "x";
    fs::resize_file(d / "too-big.bin", 0x04330000 - 0x00100000 + 1);
    writeElf(d / "in-result-area.elf", 0x04330000, 4);
    writeElf(d / "below-load.elf", 0x00000000, 4);
    writeElf(d / "past-4g.elf", 0xFFFFFFFE, 4);
    // Another user may replace files in the directory but not write part.img
    // or create files in a-directory.
    fs::permissions(d, fs::perms::all);

    const std::string bkpt = " {d}/bkpt.bin";
    const std::string part = "--nand {d}/part.img ";
    const std::string device = deviceNodeIn(d, "null").string();
    const HostileCase cases[] = {
        // usage
        {"unknown option", "--bogus" + bkpt, 64, "unknown option --bogus"},
        {"no image", "", 64, "no image given"},
        {"two images", bkpt + bkpt, 64, "more than one image given"},
        {"option without its value", "--timeout", 64, "--timeout needs a value"},
        {"empty file name", "--result ''" + bkpt, 64, "--result needs a file name"},
        {"timeout not a number", "--timeout abc" + bkpt, 64, "--timeout needs seconds from 0.001 to 86400"},
        {"timeout below a millisecond", "--timeout 0.0001" + bkpt, 64, "not '0.0001'"},
        {"timeout zero", "--timeout 0" + bkpt, 64, "not '0'"},
        {"timeout beyond a day", "--timeout 86401" + bkpt, 64, "not '86401'"},
        {"timeout huge", "--timeout 1e300" + bkpt, 64, "not '1e300'"},
        {"timeout infinite", "--timeout inf" + bkpt, 64, "not 'inf'"},
        {"timeout not a number at all", "--timeout nan" + bkpt, 64, "not 'nan'"},
        {"bad-blocks empty item", "--bad-blocks 1,,2" + bkpt, 64, "--bad-blocks needs BLOCK,BLOCK"},
        {"bad-blocks beyond the part", "--bad-blocks 2048" + bkpt, 64, "--bad-blocks needs"},
        {"fail-erase negative", "--fail-erase -1" + bkpt, 64, "--fail-erase needs"},
        {"fail-program without a page", "--fail-program 5" + bkpt, 64, "--fail-program needs"},
        {"fail-program page beyond the block", "--fail-program 5:64" + bkpt, 64, "--fail-program needs"},
        {"bitflips sector beyond the page", "--bitflips 1:2:4:1" + bkpt, 64, "--bitflips needs"},
        {"bitflips count zero", "--bitflips 1:2:3:0" + bkpt, 64, "--bitflips needs"},
        {"bitflips count not a number", "--bitflips 1:2:3:x" + bkpt, 64, "--bitflips needs"},
        {"bitflips without its value", bkpt + " --bitflips", 64, "needs a value"},
        // the image
        {"image missing", "{d}/no-such.bin", 64, "{d}/no-such.bin: cannot read: No such file"},
        {"image a directory", "{d}/a-directory", 64, "{d}/a-directory: is a directory"},
        {"image not a regular file", "/dev/zero", 64, "/dev/zero: is not a regular file"},
        {"raw image past the result area", "{d}/too-big.bin", 64,
         "{d}/too-big.bin: loads 0x00100000-0x04330001, outside the program's memory"},
        {"segment in the result area", "{d}/in-result-area.elf", 64,
         "{d}/in-result-area.elf: loads 0x04330000-0x04330004, outside the program's memory"},
        {"segment below the load address", "{d}/below-load.elf", 64,
         "{d}/below-load.elf: loads 0x00000000-0x00000004, outside"},
        {"segment past the address space", "{d}/past-4g.elf", 64, "beyond the 32-bit address space"},
        // the NAND file
        {"read-only part", "--nand {d}/ro.img" + bkpt, 64, "{d}/ro.img: is read-only (mode 0444)"},
        {"link to a read-only part", "--nand {d}/link-to-ro.img" + bkpt, 64,
         "{d}/link-to-ro.img (a link to {d}/ro.img): is read-only"},
        {"part another user may not write", part + bkpt, 64, "{d}/part.img: this user may not write it", true},
        {"new part in a directory another user may not write", "--nand {d}/a-directory/new.img" + bkpt, 64,
         "{d}/a-directory/new.img: cannot create a file in {d}/a-directory: Permission denied", true},
        {"part of the wrong size", "--nand {d}/short.img" + bkpt, 64, "{d}/short.img: holds 5 bytes, not the"},
        {"part a directory", "--nand {d}/a-directory" + bkpt, 64, "{d}/a-directory: is not a regular file"},
        {"part a device", "--nand " + device + bkpt, 64, device + ": is not a regular file"},
        {"part in a missing directory", "--nand {d}/none/new.img" + bkpt, 64,
         "{d}/none/new.img: cannot create a file in {d}/none: No such file"},
        {"part under a file", "--nand {d}/short.img/new.img" + bkpt, 64, "{d}/short.img/new.img: cannot examine it"},
        {"loop of links", "--nand {d}/loop-a.img" + bkpt, 64, "{d}/loop-a.img: too many levels of symbolic links"},
        {"factory marks for an existing part", part + "--bad-blocks 7" + bkpt, 64,
         "{d}/part.img: --bad-blocks: factory marks describe a new part, and this part exists (remove the "
         "file or drop the option)"},
        // the outputs
        {"result in a missing directory", part + "--result {d}/none/r.bin" + bkpt, 64,
         "{d}/none/r.bin: cannot create a file in {d}/none: No such file"},
        {"result in a directory another user may not write", "--result {d}/a-directory/r.bin" + bkpt, 64,
         "{d}/a-directory/r.bin: cannot create a file in {d}/a-directory: Permission denied", true},
        {"result read-only", part + "--result {d}/ro-result.bin" + bkpt, 64, "{d}/ro-result.bin: is read-only"},
        {"result a pipe no one reads", part + "--result {d}/unread-pipe" + bkpt, 64,
         "{d}/unread-pipe: is a pipe that no one reads"},
        {"result a directory", part + "--result {d}/a-directory" + bkpt, 64, "{d}/a-directory: is a directory"},
        {"trace in a missing directory", part + "--trace {d}/none/t.txt" + bkpt, 64,
         "{d}/none/t.txt: cannot create a file in {d}/none: No such file"},
        {"trace over the part", part + "--trace {d}/part.img" + bkpt, 64,
         "{d}/part.img: --trace would overwrite the NAND file"},
        {"result over the image", part + "--result {d}/bkpt.bin" + bkpt, 64,
         "{d}/bkpt.bin: --result would overwrite the image"},
        {"trace over the result", part + "--result {d}/out --trace {d}/out" + bkpt, 64,
         "{d}/out: --trace would overwrite the --result file"},
        // names the run gives its own files beside the part and the outputs
        {"result as the part's lock", part + "--result {d}/part.img.lock" + bkpt, 64,
         "{d}/part.img.lock: --result: the run keeps a file of its own under this name, beside the NAND file"},
        {"trace as a temporary file of the part", part + "--trace {d}/part.img.tmp123" + bkpt, 64,
         "{d}/part.img.tmp123: --trace: the run keeps a file of its own under this name, beside the NAND file"},
        {"trace as a temporary file of the result", part + "--result {d}/out --trace {d}/out.tmp7" + bkpt, 64,
         "{d}/out.tmp7: --trace: the run keeps a file of its own under this name, beside the --result file"},
        {"result beside the trace it names, through the directory's dot",
         part + "--result {d}/./t.txt.lock --trace {d}/t.txt" + bkpt, 64,
         "{d}/t.txt: --trace: the run keeps a file of its own under this name, beside the --result file"},
    };
    // As root every file is writable: such a case runs as nobody, who may
    // write the test's directory but neither part.img nor a-directory. Without root no file of another
    // user can be set up, nor where nobody cannot reach the runner, and the
    // case is left out.
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const bool canSwitchUser =
        ::geteuid() == 0 &&
        runCommand(asNobody + "test -x " + std::string(FWPROG_SIM) + " -a -w " + d.string()).status == 0;
    auto expand = [&](std::string text) {
        for (size_t at; (at = text.find("{d}")) != std::string::npos;) text.replace(at, 3, d.string());
        return text;
    };
    const char *kept[] = {"part.img", "ro.img", "short.img", "ro-result.bin", "bkpt.bin"};
    std::map<std::string, std::string> before;
    for (const char *name : kept) before[name] = fingerprint(d / name);
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asAnotherUser && !canSwitchUser) continue;
        std::string command = std::string(FWPROG_SIM) + " ";
        // The NAND file of a case that names none: a new part that no
        // refused run may create.
        if (c.args.find("--nand") == std::string::npos) command += "--nand " + (d / "new.img").string() + " ";
        command += expand(c.args);
        if (c.asAnotherUser) command = asNobody + command;
        const CommandRun run = runCommand(command);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(expand(c.says)), std::string::npos) << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
        EXPECT_EQ(run.output.find("summary"), std::string::npos) << "refused before the run: " << run.output;
        for (const char *name : kept) EXPECT_EQ(fingerprint(d / name), before[name]) << name << " touched";
        EXPECT_TRUE(partIntact(d / "part.img") && partIntact(d / "ro.img")) << "a part's bytes changed";
        for (const char *name : {"new.img", "out", "none"})
            EXPECT_FALSE(fs::exists(d / name)) << name << " created by a refused run";
        for (const auto &entry : fs::directory_iterator(d)) {
            EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path() << " left behind";
            EXPECT_EQ(entry.path().string().find(".lock"), std::string::npos) << entry.path() << " left behind";
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(d);
}

// --- runs that meet a signal, another run or what a dead run left ------------

using namespace std::chrono_literals;

// A guest that sends one newline to the console, then loops for ever:
// Pin 40 on the UART's transmit function (group 1 low plane bit 8, taken at
// a control pulse), a newline on the console, then a loop:
// ldr r2, =0xE8016000; mov r3, #0x100; str r3, [r2, #12];
// mov r3, #1; str r3, [r2, #0xF0]; mov r3, #0; str r3, [r2, #0xF0];
// ldr r0, =0xE8005000; mov r1, #10; str r1, [r0]; b .
void writeLoopImage(const fs::path &path)
{
    const uint32_t words[13] = {0xE59F2024, 0xE3A03C01, 0xE582300C, 0xE3A03001, 0xE58230F0,
                                0xE3A03000, 0xE58230F0, 0xE59F000C, 0xE3A0100A, 0xE5801000,
                                0xEAFFFFFE, 0xE8016000, 0xE8005000};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
}

void writeBreakpointImage(const fs::path &path)
{
    const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
}

// A process id no process has: a child's, once it has ended and been reaped.
pid_t endedProcess()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The names in a directory that a run may only leave there for a moment.
std::vector<std::string> leftovers(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.ends_with(".lock")) names.push_back(name);
    }
    return names;
}

struct SignalCase {
    std::string name;
    int signal;
    bool duringSave;  // else while the guest runs
    int status;
    std::string signalName;
};
void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class RunnerSignalTest : public RunnerTest, public ::testing::WithParamInterface<SignalCase> {};

// While the guest runs: the looping guest on an existing part it never
// touches, so the part stays as it was. During the save: the programmer's
// whole run on a new part, the signal sent once the part's temporary file
// appears. Either way the run ends as after an abnormal stop: the part old
// or whole and new, no temporary or lock file, no record (no --result file
// appears), the trace written, and the signal named.
TEST_P(RunnerSignalTest, ASignalStopsTheRunAsAnAbnormalStopWithItsStatusAndNoRecord)
{
    const SignalCase &c = GetParam();
    const fs::path part = dir / "nand.img", result = dir / "result.bin", trace = dir / "trace.txt";
    std::string image = imagePath("small", "fwprog.bin");
    if (!c.duringSave) {
        image = (dir / "loop.bin").string();
        writeLoopImage(image);
        writePart(part);
    }
    const std::string before = fingerprint(part);
    // The time limit ends a run that would never heed the signal.
    BackgroundRun run(FWPROG_SIM, {"--timeout", "60", "--nand", part.string(), "--result", result.string(), "--trace",
                       trace.string(), image});
    if (c.duringSave) {
        ASSERT_TRUE(run.waitFor("Re-enter USB Download Mode")) << run.output();
        const fs::path temp = part.string() + ".tmp" + std::to_string(run.pid());
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(temp) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(fs::exists(temp)) << "the save never began";
    } else {
        ASSERT_TRUE(run.waitFor("\n")) << "the guest's newline: " << run.output();
    }
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    const int status = run.finish();
    const std::string &out = run.output();

    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find("fwprog-sim: stopped by " + c.signalName + " (exit status " + std::to_string(c.status) + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("signal: " + c.signalName + ": the run ends as after an abnormal stop"), std::string::npos)
        << out;
    EXPECT_NE(out.find("exit status: " + std::to_string(c.status)), std::string::npos) << out;
    if (c.duringSave) {
        EXPECT_NE(out.find("stop: normal end"), std::string::npos) << "the guest had ended: " << out;
        EXPECT_NE(out.find("nand file: written\n"), std::string::npos) << "the save is finished: " << out;
        EXPECT_EQ(fs::file_size(part), kPartBytes) << "the new part, whole";
    } else {
        // The CPU emulator names the start of the block it was in: the
        // newline's store (0x100000) or the loop (0x10000C).
        EXPECT_NE(out.find("stop: interrupted by " + c.signalName + " at pc 0x001000"), std::string::npos) << out;
        EXPECT_NE(out.find("nand file: unchanged"), std::string::npos) << out;
        EXPECT_EQ(fingerprint(part), before) << "the old part";
        EXPECT_TRUE(partIntact(part));
    }
    EXPECT_FALSE(fs::exists(result)) << "a record without a saved run";
    ASSERT_TRUE(fs::exists(trace));
    EXPECT_GT(fs::file_size(trace), 0u) << "the accesses until the stop";
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, RunnerSignalTest,
    ::testing::Values(SignalCase{"InterruptWhileTheGuestRuns", SIGINT, false, 130, "SIGINT"},
                      SignalCase{"TerminateWhileTheGuestRuns", SIGTERM, false, 143, "SIGTERM"},
                      SignalCase{"HangUpWhileTheGuestRuns", SIGHUP, false, 129, "SIGHUP"},
                      SignalCase{"QuitWhileTheGuestRuns", SIGQUIT, false, 131, "SIGQUIT"},
                      SignalCase{"AlarmWhileTheGuestRuns", SIGALRM, false, 142, "SIGALRM"},
                      SignalCase{"FirstUserSignalWhileTheGuestRuns", SIGUSR1, false, 138, "SIGUSR1"},
                      SignalCase{"SecondUserSignalWhileTheGuestRuns", SIGUSR2, false, 140, "SIGUSR2"},
                      SignalCase{"InterruptDuringTheSave", SIGINT, true, 130, "SIGINT"},
                      SignalCase{"TerminateDuringTheSave", SIGTERM, true, 143, "SIGTERM"},
                      SignalCase{"HangUpDuringTheSave", SIGHUP, true, 129, "SIGHUP"},
                      SignalCase{"QuitDuringTheSave", SIGQUIT, true, 131, "SIGQUIT"}),
    [](const auto &info) { return info.param.name; });

// A guest that puts pin 40 on the UART's transmit function (as the loop
// image does), counts down from 2^25 (some tens of milliseconds of
// emulation), sends one newline to the console, counts down again and ends
// normally (it publishes no record): ldr r2, =0xE8016000; mov r3, #0x100;
// str r3, [r2, #12]; mov r3, #1; str r3, [r2, #0xF0]; mov r3, #0;
// str r3, [r2, #0xF0]; ldr r2, =1 << 25; 1: subs r2, r2, #1; bne 1b;
// ldr r0, =0xE8005000; mov r1, #10; str r1, [r0]; ldr r2, =1 << 25;
// 2: subs r2, r2, #1; bne 2b; mov pc, #0.
void writeShortWorkImage(const fs::path &path)
{
    const uint32_t words[20] = {0xE59F203C, 0xE3A03C01, 0xE582300C, 0xE3A03001, 0xE58230F0,
                                0xE3A03000, 0xE58230F0, 0xE59F2028, 0xE2522001, 0x1AFFFFFD,
                                0xE59F0018, 0xE3A0100A, 0xE5801000, 0xE59F2010, 0xE2522001,
                                0x1AFFFFFD, 0xE3A0F000, 0xE8016000, 0xE8005000, 1u << 25};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
}

// A signal that comes as the checks end and the guest is about to start
// (sent there by the runner's test hook) ends the run at once, whether it
// is seen before the guest starts or stops it in its first steps, never
// only after a whole run: the looping guest would run to its 60 s limit.
TEST_F(RunnerTest, ASignalAsTheGuestIsAboutToStartEndsTheRunAtOnce)
{
    const fs::path part = dir / "nand.img", result = dir / "result.bin";
    writeLoopImage(dir / "loop.bin");
    writePart(part);
    const std::string before = fingerprint(part);
    BackgroundRun run(FWPROG_SIM,
                      {"--timeout", "60", "--nand", part.string(), "--result", result.string(),
                       (dir / "loop.bin").string()},
                      {"FWPROG_SIM_TEST_RAISE=guest-start:" + std::to_string(SIGTERM)});
    EXPECT_EQ(run.finish(10s), 143) << run.output();
    EXPECT_NE(run.output().find("stop: interrupted by SIGTERM "), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("fwprog-sim: stopped by SIGTERM (exit status 143)"), std::string::npos)
        << run.output();
    EXPECT_EQ(fingerprint(part), before);
    EXPECT_FALSE(fs::exists(result));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// The time limit counts the time the run ran: a run stopped (as by Ctrl-Z)
// right after the guest's first line, for twice its limit, goes on when
// continued and ends normally, its short work done.
TEST_F(RunnerTest, TimeSpentStoppedDoesNotCountTowardTheTimeLimit)
{
    writeShortWorkImage(dir / "work.bin");
    BackgroundRun run(FWPROG_SIM, {"--timeout", "0.25", "--nand", (dir / "nand.img").string(),
                                   (dir / "work.bin").string()},
                      {"FWPROG_SIM_TEST_RAISE=console-line:" + std::to_string(SIGSTOP)});
    ASSERT_TRUE(run.waitUntilStopped()) << run.output();
    std::this_thread::sleep_for(500ms);  // stopped for longer than the limit
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    EXPECT_EQ(run.finish(), 1) << run.output();
    EXPECT_NE(run.output().find("stop: normal end: branch to address 0"), std::string::npos) << run.output();
}

// A second run on the part a first run holds is refused at once, with one
// line naming the first run's process, and touches neither the part nor
// anything beside it, whichever name leads it to the part; the first run is
// left to go on. The part exists, or is a new part the first run has not
// saved yet.
class RunnerSecondRunTest : public RunnerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RunnerSecondRunTest, ASecondRunOnAHeldPartIsRefusedAtOnceNamingTheHolder)
{
    const bool partExists = GetParam();
    const fs::path part = dir / "nand.img";
    writeLoopImage(dir / "loop.bin");
    writeBreakpointImage(dir / "bkpt.bin");
    if (partExists) writePart(part);
    fs::create_symlink("nand.img", dir / "link.img");
    fs::create_directory(dir / "sub");
    const std::string before = fingerprint(part);
    BackgroundRun first(FWPROG_SIM, {"--timeout", "60", "--nand", part.string(), (dir / "loop.bin").string()});
    ASSERT_TRUE(first.waitFor("\n")) << first.output();
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> held = entries();
    EXPECT_NE(std::find(held.begin(), held.end(), "nand.img.lock"), held.end()) << "the first run's claim";

    const struct {
        const char *how;
        std::string nand;
    } names[] = {
        {"the same path", part.string()},
        {"a link to it", (dir / "link.img").string()},
        {"a path through the directory's dot", (dir / "." / "nand.img").string()},
        {"a path through a subdirectory and back", (dir / "sub" / ".." / "nand.img").string()},
    };
    for (const auto &name : names) {
        SCOPED_TRACE(name.how);
        const auto started = std::chrono::steady_clock::now();
        const CommandRun second =
            runSim("--nand " + name.nand + " --result " + (dir / "second.bin").string() + " " + (dir / "bkpt.bin").string());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "refused at once, not after a wait";
        EXPECT_EQ(second.status, 75) << second.output;
        EXPECT_NE(second.output.find("in use by another run (process " + std::to_string(first.pid()) +
                                     " holds its lock)"),
                  std::string::npos)
            << second.output;
        EXPECT_EQ(std::count(second.output.begin(), second.output.end(), '\n'), 1) << second.output;
        EXPECT_EQ(fingerprint(part), before) << "the part the first run holds";
        EXPECT_EQ(entries(), held) << "the second run created or removed a file";
    }

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.finish(), 143) << "the first run went on until stopped: " << first.output();
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << "the lock file goes with its run";
}

INSTANTIATE_TEST_SUITE_P(SecondRun, RunnerSecondRunTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ExistingPart" : "NewPartNotYetSaved"; });

// The bench claims its part as the runner does: one on a part a run holds is
// refused at once, with one line naming the run's process, and touches
// neither the part nor anything beside it.
TEST_F(RunnerTest, ABenchOnAPartARunHoldsIsRefusedAtOnceNamingTheHolder)
{
    const fs::path part = dir / "nand.img";
    writeLoopImage(dir / "loop.bin");
    writePart(part);
    const std::string before = fingerprint(part);
    BackgroundRun run(FWPROG_SIM, {"--timeout", "60", "--nand", part.string(), (dir / "loop.bin").string()});
    ASSERT_TRUE(run.waitFor("\n")) << run.output();
    const auto held = leftovers(dir);

    const auto started = std::chrono::steady_clock::now();
    const CommandRun bench = runCommand(std::string(FWPROG_BENCH) + " " + imagePath("small") + " " + part.string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "refused at once, not after a wait";
    EXPECT_EQ(bench.status, 75) << bench.output;
    EXPECT_EQ(bench.output, "fwprog-bench: " + part.string() + ": in use by another run (process " +
                                std::to_string(run.pid()) + " holds its lock); try again when that run ends\n");
    EXPECT_EQ(fingerprint(part), before) << "the part the run holds";
    EXPECT_EQ(leftovers(dir), held);

    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.finish(), 143) << run.output();
}

// A run that was killed while saving left its temporary file beside the
// part; the next run on the part removes it and says so. A file of a
// process that still runs, of another part, or that only looks like one, is
// left alone. The killed run's lock file, which no one holds any more, is
// taken over and goes with the run. One run meets them all.
TEST_F(RunnerTest, ATemporaryFileADeadRunLeftBesideThePartIsRemovedByTheNextRun)
{
    const std::string ended = std::to_string(endedProcess()), self = std::to_string(::getpid());
    const struct {
        const char *what;
        std::string file;  // beside the part
        bool removed;
        std::string says;  // the run's line about it after "fwprog-sim: DIR/FILE: ", or empty for none
    } cases[] = {
        {"of an ended process", "nand.img.tmp" + ended, true,
         "removed: a temporary file of process " + ended + ", which ended before it could save"},
        {"of a process that runs", "nand.img.tmp" + self, false,
         "left alone: process " + self + ", whose temporary file it is, still runs"},
        {"of another part", "other.img.tmp" + ended, false, ""},
        {"with more after the id", "nand.img.tmp" + ended + ".x", false, ""},
        {"with a leading zero", "nand.img.tmp0" + ended, false, ""},
        {"without an id", "nand.img.tmp", false, ""},
        {"a directory", "nand.img.tmp" + std::to_string(endedProcess()), false, ""},
    };
    writePart(dir / "nand.img");
    for (const auto &c : cases) {
        if (std::string(c.what) == "a directory")
            fs::create_directory(dir / c.file);
        else
            std::ofstream(dir / c.file) << "part of a part";
    }
    std::ofstream(dir / "nand.img.lock") << "";
    writeBreakpointImage(dir / "bkpt.bin");
    const CommandRun run = runSim(nand() + (dir / "bkpt.bin").string());
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(partIntact(dir / "nand.img"));
    EXPECT_FALSE(fs::exists(dir / "nand.img.lock"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / c.file;
        EXPECT_EQ(fs::exists(file), !c.removed) << run.output;
        if (c.says.empty())
            EXPECT_EQ(run.output.find(file.string() + ":"), std::string::npos) << run.output;
        else
            EXPECT_NE(run.output.find("fwprog-sim: " + file.string() + ": " + c.says + "\n"), std::string::npos)
                << run.output;
    }
}

struct VerdictCase {
    std::string name;
    std::string args;
    int status;
    std::string says;
};
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

class RunnerVerdictTest : public RunnerTest, public ::testing::WithParamInterface<VerdictCase> {};

// The programmer reports twice, on the console's final line and in the
// record; the run fails when either says so, and the summary names which.
// Factory-bad blocks all over the media area leave the media partitions no
// room: the bring-up's layout fails, and every image is still programmed.
TEST_P(RunnerVerdictTest, TheStatusFailsWhenTheConsolesFinalLineOrTheRecordSaysFailAndTheSummaryNamesWhich)
{
    const VerdictCase &c = GetParam();
    const CommandRun run = runSim(nand() + c.args + " " + imagePath("small", "fwprog.bin"));
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find("\nverdict: " + c.says + "\n"), std::string::npos) << run.output;
}

std::string mediaAreaBad()
{
    std::string list;
    for (int block = 1400; block <= 2030; ++block) list += (list.empty() ? "" : ",") + std::to_string(block);
    return "--bad-blocks " + list;
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, RunnerVerdictTest,
    ::testing::Values(
        VerdictCase{"LayoutFailsWhileEveryImageIsProgrammed", mediaAreaBad(), 1,
                    "FAIL, told by the console's final line (\"Program Terminated: FAIL\"); the record shows every "
                    "programmed partition successful"},
        VerdictCase{"WriteProtectedPartFailsEveryImage", "--write-protect", 1,
                    "FAIL, told by the console's final line (\"Program Terminated: FAIL\") and the record"},
        VerdictCase{"CleanRun", "", 0,
                    "SUCCESS, told by the console's final line (\"Program Terminated: SUCCESS\") and the record"}),
    [](const auto &info) { return info.param.name; });

// --- the run's outputs and its standard streams ------------------------------

// A guest that reads two UART registers in turn 4096 times, then ends
// normally (publishing no record): a trace of 8192 lines, some 300 KB.
// ldr r0, =0xE8005000; ldr r2, =4096; 1: ldr r1, [r0, #0x0C];
// ldr r1, [r0, #0x10]; subs r2, r2, #1; bne 1b; mov pc, #0.
constexpr size_t kLongTraceLines = 8192;

void writeLongTraceImage(const fs::path &path)
{
    const uint32_t words[9] = {0xE59F0014, 0xE59F2014, 0xE590100C, 0xE5901010, 0xE2522001,
                               0x1AFFFFFB, 0xE3A0F000, 0xE8005000, 4096};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
}

// A guest that puts pin 40 on the UART's transmit function (as the loop
// image does), then sends 'x' to the console for ever, each once the
// transmitter is empty: ldr r2, =0xE8016000; mov r3, #0x100;
// str r3, [r2, #12]; mov r3, #1; str r3, [r2, #0xF0]; mov r3, #0;
// str r3, [r2, #0xF0]; ldr r0, =0xE8005000; mov r1, #'x';
// 1: ldr r2, [r0, #0x14]; tst r2, #0x40; beq 1b; str r1, [r0]; b 1b.
void writeConsoleFloodImage(const fs::path &path)
{
    const uint32_t words[16] = {0xE59F2030, 0xE3A03C01, 0xE582300C, 0xE3A03001, 0xE58230F0, 0xE3A03000,
                                0xE58230F0, 0xE59F0018, 0xE3A01078, 0xE5902014, 0xE3120040, 0x0AFFFFFC,
                                0xE5801000, 0xEAFFFFFA, 0xE8016000, 0xE8005000};
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(words), sizeof words);
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ino_t inode(const fs::path &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The record and the trace take their names only once whole: each is
// written beside its name and renamed over it (a new inode), so a record
// the user removed while the run went on is there at its end, and the old
// trace stays whole until the new one replaces it. The run is stopped
// right after the guest's first console line while the record is removed.
TEST_F(RunnerTest, TheOutputsAreRenamedIntoPlaceWholeAtTheEndEvenWhenTheRecordWasRemovedMeanwhile)
{
    const fs::path result = dir / "result.bin", trace = dir / "trace.txt";
    std::ofstream(result) << "an old record";
    std::ofstream(trace) << "an old trace\n";
    const ino_t oldTrace = inode(trace);
    BackgroundRun run(FWPROG_SIM,
                      {"--nand", (dir / "nand.img").string(), "--result", result.string(), "--trace", trace.string(),
                       imagePath("small", "fwprog.bin")},
                      {"FWPROG_SIM_TEST_RAISE=console-line:" + std::to_string(SIGSTOP)});
    ASSERT_TRUE(run.waitUntilStopped()) << run.output();
    EXPECT_EQ(readFile(trace), "an old trace\n") << "the old trace while the run goes on";
    fs::remove(result);
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(fs::file_size(result), sim::ResultRecord::kSize) << "the record of the run";
    EXPECT_NE(inode(trace), oldTrace) << "the trace renamed into place, not rewritten in it";
    EXPECT_EQ(readFile(trace).rfind("0 ", 0), 0u) << "the new trace";
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A kill right after the new part took its name, before the record was
// written: the old record is gone already, so no record describes a part
// it does not. The killed run's temporary outputs and lock are left; the
// next run removes the temporary files, saying so, and takes the lock.
TEST_F(RunnerTest, AKillRightAfterThePartIsSavedLeavesNoOldRecordBesideTheNewPartAndTheNextRunClearsItsLeftovers)
{
    const fs::path part = dir / "nand.img", result = dir / "result.bin", trace = dir / "trace.txt";
    std::ofstream(result) << "the record of an older part";
    std::vector<std::string> args = {"--nand", part.string(), "--result", result.string(), "--trace", trace.string()};
    args.push_back(imagePath("small", "fwprog.bin"));
    BackgroundRun killed(FWPROG_SIM, args, {"FWPROG_SIM_TEST_RAISE=part-saved:" + std::to_string(SIGKILL)});
    const std::string pid = std::to_string(killed.pid());
    EXPECT_EQ(killed.finish(), -1) << killed.output();
    ASSERT_EQ(killed.endedBySignal(), SIGKILL) << killed.output();
    EXPECT_NE(killed.output().find("result file: the old record removed before the part is saved\n"),
              std::string::npos)
        << killed.output();
    EXPECT_EQ(fs::file_size(part), kPartBytes) << "the new part, whole";
    EXPECT_FALSE(fs::exists(result)) << "a record beside a part it does not describe";
    std::vector<std::string> left = leftovers(dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"nand.img.lock", "result.bin.tmp" + pid, "trace.txt.tmp" + pid}));

    writeBreakpointImage(dir / "bkpt.bin");
    args.back() = (dir / "bkpt.bin").string();
    BackgroundRun next(FWPROG_SIM, args);
    EXPECT_EQ(next.finish(), 2) << next.output();
    for (const fs::path &file : {result, trace})
        EXPECT_NE(next.output().find("fwprog-sim: " + file.string() + ".tmp" + pid + ": removed: a temporary file of "
                                     "process " + pid + ", which ended before it could save\n"),
                  std::string::npos)
            << next.output();
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(part), kPartBytes);
}

// An output that cannot take the bytes, a file at the size limit (SIGXFSZ
// ignored, so the write fails with EFBIG) or a full device, is one line and
// status 64; a file keeps its old contents whole, and nothing is left
// beside it.
TEST_F(RunnerTest, AnOutputThatCannotBeWrittenIsOneLineAndStatus64AndAnOldFileStaysWhole)
{
    writePart(dir / "nand.img");
    writeLongTraceImage(dir / "trace.bin");
    const fs::path trace = dir / "trace.txt";
    const std::string full = deviceNodeIn(dir, "full").string();
    const struct {
        const char *what;
        std::string limit;  // the shell's limits on the run
        std::string traceFile;
        std::string says;
    } cases[] = {
        {"a file past the size limit", "ulimit -f 64 && ", trace.string(), trace.string() + ": cannot write: File too large"},
        {"a full device", "", full, full + ": cannot write: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(trace) << "an old trace\n";
        const CommandRun run = runCommand(c.limit + "exec " + FWPROG_SIM + " " + nand() + "--trace " + c.traceFile +
                                          " " + (dir / "trace.bin").string());
        EXPECT_EQ(run.status, 64) << run.output;
        EXPECT_NE(run.output.find("\nfwprog-sim: " + c.says + "\n"), std::string::npos) << run.output;
        size_t lines = 0;
        for (size_t at = 0; (at = run.output.find("fwprog-sim: ", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << "one line of the runner's own: " << run.output;
        EXPECT_NE(run.output.find("nand file: unchanged"), std::string::npos) << run.output;
        EXPECT_EQ(readFile(trace), "an old trace\n");
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        EXPECT_TRUE(partIntact(dir / "nand.img"));
    }
}

// A part that cannot be saved whole under a file size limit (SIGXFSZ
// ignored, so the write fails with EFBIG) is one line and status 64 and
// leaves no file: the new part was never there. The old record, which
// described a part about to change, went before the save.
TEST_F(RunnerTest, APartPastTheFileSizeLimitIsNotSavedAndTheOldRecordIsGone)
{
    writeBreakpointImage(dir / "bkpt.bin");
    const fs::path result = dir / "result.bin";
    std::ofstream(result) << "the record of an older part";
    const CommandRun run = runCommand("ulimit -f 64 && exec " + std::string(FWPROG_SIM) + " " + nand() + "--result " +
                                      result.string() + " " + (dir / "bkpt.bin").string());
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_NE(run.output.find("nand file: NOT written\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("fwprog-sim: " + (dir / "nand.img").string() + ": cannot write: File too large\n"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(dir / "nand.img"));
    EXPECT_FALSE(fs::exists(result));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// A --trace that is a pipe with a reader is streamed to it, as it comes,
// and stays the pipe it was.
TEST_F(RunnerTest, ATraceOnAPipeIsStreamedToItsReader)
{
    writePart(dir / "nand.img");
    writeLongTraceImage(dir / "trace.bin");
    const fs::path fifo = dir / "trace.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream in(fifo);
        received.assign(std::istreambuf_iterator<char>(in), {});
    });
    const CommandRun run = runSim(nand() + "--trace " + fifo.string() + " " + (dir / "trace.bin").string());
    reader.join();
    EXPECT_EQ(run.status, 1) << "a normal end without a record: " << run.output;
    EXPECT_EQ(static_cast<size_t>(std::count(received.begin(), received.end(), '\n')), kLongTraceLines);
    struct stat st {};
    EXPECT_TRUE(::stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "still the pipe";
}

// A --trace named /dev/stdout while the standard output is a log file is
// written into the log where the run has got to, between the summary's
// `nand file:` and `guest errors:` lines: the console before it stays.
TEST_F(RunnerTest, ATraceToTheStandardOutputGoesIntoItsLogFileInOrder)
{
    writeShortWorkImage(dir / "work.bin");
    const fs::path log = dir / "run.log";
    const CommandRun run = runCommand(std::string(FWPROG_SIM) + " " + nand() + "--trace /dev/stdout " +
                                      (dir / "work.bin").string() + " > " + log.string());
    EXPECT_EQ(run.status, 1) << "a normal end without a record: " << run.output;
    const std::string text = readFile(log);
    const size_t summary = text.find("==== fwprog-sim summary ===="), saved = text.find("\nnand file: "),
                 trace = text.find("\n0 W32 "), errors = text.find("\nguest errors: 0\n");
    EXPECT_EQ(text.rfind("\n", 0), 0u) << "the guest's newline first: " << text;
    ASSERT_NE(summary, std::string::npos) << text;
    ASSERT_NE(trace, std::string::npos) << text;
    EXPECT_TRUE(summary < saved && saved < trace && trace < errors) << text;
}

// The standard output's reader goes away in the middle of the run (as
// `fwprog-sim ... | head` does): the run goes on, saves the part and writes
// the record, says so in one line on the standard error, and ends with
// status 64, an output it could not write.
TEST_F(RunnerTest, AStandardOutputWhoseReaderWentAwayIsOneLineAndStatus64AndTheRunSavesItsWork)
{
    const fs::path part = dir / "nand.img", result = dir / "result.bin", errors = dir / "stderr.txt";
    BackgroundRun run(FWPROG_SIM, {"--nand", part.string(), "--result", result.string(), imagePath("small", "fwprog.bin")},
                      {"FWPROG_SIM_TEST_RAISE=console-line:" + std::to_string(SIGSTOP)}, errors);
    ASSERT_TRUE(run.waitUntilStopped()) << run.output();
    run.closeOutput();
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    EXPECT_EQ(run.finish(), 64);
    const std::string said = readFile(errors);
    EXPECT_EQ(said.rfind("fwprog-sim: standard output: cannot write: Broken pipe; ", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(fs::file_size(part), kPartBytes) << "the part saved";
    EXPECT_EQ(fs::file_size(result), sim::ResultRecord::kSize) << "the record written";
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// The standard error's reader went away before the run began: the run's
// first line there (about a dead run's temporary file) cannot be written.
// The run goes on and ends as it would, says so in one line on the
// standard output, and ends with status 64.
TEST_F(RunnerTest, AStandardErrorWhoseReaderWentAwayIsOneLineOnTheStandardOutputAndStatus64)
{
    writeBreakpointImage(dir / "bkpt.bin");
    writePart(dir / "nand.img");
    const std::string ended = std::to_string(endedProcess());
    std::ofstream(dir / ("nand.img.tmp" + ended)) << "part of a part";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // no reader
    const fs::path out = dir / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> args = {FWPROG_SIM, "--nand", (dir / "nand.img").string(), (dir / "bkpt.bin").string()};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, FWPROG_SIM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 64);
    const std::string said = readFile(out);
    EXPECT_NE(said.find("\nfwprog-sim: standard error: cannot write: Broken pipe; its lines from there on are not "
                        "shown\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("stop: exception: breakpoint"), std::string::npos) << "the run went on: " << said;
    EXPECT_FALSE(fs::exists(dir / ("nand.img.tmp" + ended))) << "the note was lost, not the work";
    EXPECT_TRUE(partIntact(dir / "nand.img"));
}

struct StalledCase {
    std::string name;
    bool trace;  // the stalled reader is the trace's, else the console's
    int signal;
};
void PrintTo(const StalledCase &c, std::ostream *os) { *os << c.name; }

class RunnerStalledReaderTest : public RunnerTest, public ::testing::WithParamInterface<StalledCase> {};

// A reader that stops reading, of the trace (a pipe, while the outputs are
// written) or of the console (while the guest runs), holds the run until a
// signal comes; then the run ends within a second, as any interrupted run
// does: the part as it was, no record, no lock or temporary file left,
// status 128 + N. The signal comes once the reader's pipe is full.
TEST_P(RunnerStalledReaderTest, ASignalEndsARunWhoseOutputsReaderStoppedReadingWithinASecond)
{
    const StalledCase &c = GetParam();
    const fs::path part = dir / "nand.img", result = dir / "result.bin", fifo = dir / "trace.fifo";
    writePart(part);
    const std::string before = fingerprint(part);
    std::vector<std::string> args = {"--nand", part.string(), "--result", result.string()};
    int fifoReader = -1;
    if (c.trace) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        fifoReader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifoReader, 0);
        writeLongTraceImage(dir / "guest.bin");
        args.insert(args.end(), {"--trace", fifo.string()});
    } else {
        writeConsoleFloodImage(dir / "guest.bin");
    }
    args.push_back((dir / "guest.bin").string());
    BackgroundRun run(FWPROG_SIM, args);
    auto full = [&] {
        if (!c.trace) return run.outputPipeFull();
        int unread = 0;
        return ::ioctl(fifoReader, FIONREAD, &unread) == 0 && unread >= ::fcntl(fifoReader, F_GETPIPE_SZ);
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!full() && std::chrono::steady_clock::now() < deadline) {
        if (c.trace)
            run.waitFor("\n\n==== never printed", 1ms);  // keeps the runner's own output flowing
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(full()) << "the reader's pipe never filled: " << run.output();

    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    EXPECT_TRUE(run.endsWithoutReading(1s)) << "the run still waits for its reader a second after the signal";
    EXPECT_EQ(run.finish(), 128 + c.signal) << run.output();
    if (c.trace) {
        EXPECT_NE(run.output().find("fwprog-sim: " + fifo.string() + ": not written whole: its reader stopped"),
                  std::string::npos)
            << run.output();
    }
    EXPECT_EQ(fingerprint(part), before) << "the part as it was";
    EXPECT_FALSE(fs::exists(result));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    if (fifoReader >= 0) ::close(fifoReader);
}

INSTANTIATE_TEST_SUITE_P(
    StalledReaders, RunnerStalledReaderTest,
    ::testing::Values(StalledCase{"TraceTerminated", true, SIGTERM}, StalledCase{"TraceHungUp", true, SIGHUP},
                      StalledCase{"ConsoleInterrupted", false, SIGINT}, StalledCase{"ConsoleQuit", false, SIGQUIT}),
    [](const auto &info) { return info.param.name; });

// --- help ---------------------------------------------------------------------

class RunnerHelpTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(RunnerHelpTest, HelpPrintsTheUsageAndSucceeds)
{
    const auto &[program, usage] = GetParam();
    const CommandRun run = runCommand(program + " --help");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind(usage, 0), 0u) << run.output;
}

// The usage, printed to a pipe whose reader has gone: the write fails, and
// the tool says so in one line on its standard error, status 64, not a death
// by the signal of a closed pipe.
TEST_P(RunnerHelpTest, HelpToAStandardOutputWhoseReaderWentAwayIsOneLineAndStatus64)
{
    const std::string &program = GetParam().first;
    const fs::path errors = fs::path(TEST_TMP_DIR) / ("help-" + fs::path(program).filename().string() + ".txt");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);  // no reader
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {program, "--help"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), 64);
    EXPECT_EQ(readFile(errors),
              fs::path(program).filename().string() + ": standard output: cannot write: Broken pipe\n");
    fs::remove(errors);
}

INSTANTIATE_TEST_SUITE_P(Programs, RunnerHelpTest,
                         ::testing::Values(std::pair{std::string(FWPROG_SIM), std::string("usage: fwprog-sim ")},
                                           std::pair{std::string(FWPROG_BENCH), std::string("usage: fwprog-bench ")}),
                         [](const auto &info) { return info.index == 0 ? "Runner" : "Bench"; });

}  // namespace
}  // namespace fwtest
