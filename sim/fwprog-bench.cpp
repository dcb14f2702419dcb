// fwprog-bench: one run of the programmer on the default image set, measured.
//
// Prints, in one table: host wall time, NAND operations by kind against the
// least the programming flow needs, estimated device time on the real part,
// the supervisor stack's peak use and the image's section sizes. It reports
// figures only; it never fails on speed.
//
// The run starts from a new part every time, so runs compare. The NAND file
// is taken and refused as the runner takes its --nand file (a regular file of
// a part's size this user may replace, or a name in a directory where one can
// be made), claimed as the runner claims it from the checks until the bench
// ends (a second bench or a run on the same file, under any name, is refused
// at once, status 75), and a temporary file a killed run left beside it is
// removed. Only a whole run replaces it, through a file beside it renamed
// into place when whole: a signal (HUP, INT, QUIT, TERM, ALRM, USR1, USR2)
// before the run ends leaves the file as it was; one after it, the new part
// saved. Either way the bench ends with one line and status 128 + the
// signal's number, printing no figures. The figures come last: a standard
// output that cannot take them (its reader gone, a full disk) is one line
// and status 64, and a reader that stopped reading holds the bench only
// until a signal.
//
// Test hook: FWPROG_BENCH_TEST_WAIT=run (at the entry of the whole-device
// erase) or =save (after the run, before the save) makes the bench say so on
// standard error and wait there for a signal, at most 30 s, so a test can
// send one at an exact point.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "host_file.h"
#include "part_file.h"
#include "result_record.h"
#include "run_signals.h"
#include "soc.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kHeaderSize = 256;
constexpr int kKernelId = 7;
constexpr int kTableId = 1;
constexpr int kHibernationId = 9;

constexpr int kExitUsage = 64;
constexpr int kExitNoMemory = 71;     // the sysexits code for a system error, as the runner
constexpr int kExitBusy = 75;         // the sysexits code for a resource in use, as the runner
constexpr int kExitSignalBase = 128;  // + the signal's number, as a shell reports it
constexpr auto kTestWaitLimit = std::chrono::seconds(30);

const char kUsage[] =
    "usage: fwprog-bench IMAGE.elf NAND-FILE\n"
    "  runs the programmer once on a new part and prints its figures; NAND-FILE\n"
    "  (a part, or a name for a new one) is replaced by the new part once the\n"
    "  run is whole\n"
    "  --help             this text\n";

// The NAND part's counts at one moment of the run.
struct Snapshot {
    sim::NandStats stats;
};

struct Minimum {
    uint64_t erases = 0;
    uint64_t programs = 0;
    uint64_t reads = 0;
};

uint32_t pages(uint32_t bytes, uint32_t pageSize)
{
    return (bytes + pageSize - 1) / pageSize;
}

// The least the programming of the images needs: per image its range erased, its pages
// programmed and read back once, the table read, then the table (two pages)
// and the meta record (one page, read back) written over the table
// partition; the device tree in the kernel's last block; after the system
// software and the kernel the hibernation partition erased and its table
// entry invalidated (meta read, table read, table and meta written).
Minimum documentedMinimum(sim::Soc &soc, const sim::ResultRecord &record)
{
    sim::Machine &m = soc.machine();
    const auto &geo = soc.nand().geometry();
    const uint32_t fwPart = m.symbol("JorvNAND_FwPartInfo");
    auto start = [&](int id) { return m.readWord(fwPart + 4 * id); };
    auto count = [&](int id) { return m.readWord(fwPart + 40 + 4 * id); };
    // The bench runs on a new part without factory-bad blocks: every block
    // of a range is erased.
    auto goodIn = [](uint32_t, uint32_t n) { return uint64_t{n}; };

    Minimum min;
    const Minimum tableWrite{goodIn(start(kTableId), count(kTableId)), 3, 3};
    auto add = [&](const Minimum &x) {
        min.erases += x.erases;
        min.programs += x.programs;
        min.reads += x.reads;
    };
    const char *names[10] = {"bst", nullptr, "bld", "pba", "sys", "dsp", "rom", "lnx", "rfs", nullptr};
    for (int id = 0; id < 10; ++id) {
        if (names[id] == nullptr || !record.programmed(id)) continue;
        const uint32_t begin = m.readWord(m.symbol(std::string("begin_") + names[id] + "_image"));
        if (begin == 0) continue;
        const uint32_t imgLen = m.readWord(begin + 12);
        const uint32_t imagePages = pages(imgLen, geo.mainSize);
        add({goodIn(start(id), count(id)), imagePages, imagePages + 2});
        add(tableWrite);
        if (id == kKernelId) {
            const uint32_t dtb = m.readWord(m.symbol("begin_dtb_image"));
            const uint32_t dtbPages = pages(m.readWord(dtb + 12), geo.mainSize);
            add({0, dtbPages, dtbPages});  // its block is inside the kernel's range
        }
        if (id == 4 || id == kKernelId) {
            add({goodIn(start(kHibernationId), count(kHibernationId)), 0, 1 + 2});
            add(tableWrite);
        }
    }
    return min;
}

// printf into text.
[[gnu::format(printf, 2, 3)]] void append(std::string &text, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    if (size > 0) {
        const size_t at = text.size();
        text.resize(at + static_cast<size_t>(size) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(size) + 1, format, again);
        text.resize(at + static_cast<size_t>(size));
    }
    va_end(again);
    va_end(args);
}

void row(std::string &table, const char *what, const std::string &measured, const std::string &target)
{
    append(table, "| %-37s | %22s | %-34s |\n", what, measured.c_str(), target.c_str());
}

std::string num(uint64_t v)
{
    return std::to_string(v);
}

// The bench's standard output and error: a reader that stops reading holds
// the bench only until a signal comes (see StandardStream).
struct Streams {
    explicit Streams(int stopFd)
    {
        out.setStop(stopFd);
        err.setStop(stopFd);
    }
    // One line on the standard error: "fwprog-bench: LINE".
    void error(const std::string &line) { err.put("fwprog-bench: " + line + "\n"); }

    sim::StandardStream out{STDOUT_FILENO, "standard output"};
    sim::StandardStream err{STDERR_FILENO, "standard error"};
};

// The symbols the figures are read through, checked before the part is
// touched: the name of the first one missing (or out of place), if any.
std::optional<std::string> missingFigureSymbol(const sim::ProgramImage &image)
{
    for (const char *name : {"JorvNAND_FwPartInfo", "__svc_stack_start", "__svc_stack_end", "begin_bst_image",
                             "begin_bld_image", "begin_pba_image", "begin_sys_image", "begin_dsp_image",
                             "begin_rom_image", "begin_lnx_image", "begin_rfs_image", "begin_dtb_image"})
        if (!image.symbol(name)) return std::string("no symbol ") + name;
    const uint32_t start = *image.symbol("__svc_stack_start"), end = *image.symbol("__svc_stack_end");
    if (start > end || end > sim::Machine::kRamSize) return std::string("its supervisor stack lies outside RAM");
    return std::nullopt;
}

// The test hook's point, when the environment names this one: says so and
// waits until a signal has come (or the limit has passed).
void waitForSignalAt(const char *point, const sim::SignalWatch &signals, Streams &streams)
{
    const char *wanted = std::getenv("FWPROG_BENCH_TEST_WAIT");
    if (wanted == nullptr || std::string(wanted) != point) return;
    streams.error(std::string("test hook: waiting for a signal (") + point + ")");
    const auto until = std::chrono::steady_clock::now() + kTestWaitLimit;
    while (signals.received() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int benchMain(int argc, char **argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        // A reader that went away is a failed write, not a death.
        std::signal(SIGPIPE, SIG_IGN);
        if (!sim::writeAll(STDOUT_FILENO, {reinterpret_cast<const uint8_t *>(kUsage), sizeof kUsage - 1})) {
            std::fprintf(stderr, "fwprog-bench: standard output: cannot write: %s\n", sim::systemReason().c_str());
            return kExitUsage;
        }
        return 0;
    }
    if (argc != 3) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // First, as in the runner: from here a signal is kept, not a death.
    sim::SignalWatch signals;
    Streams streams(signals.stopFd());
    sim::ProgramImage image;
    try {
        image = sim::ProgramImage::load(argv[1]);
    } catch (const std::exception &e) {
        streams.error(e.what());
        return kExitUsage;
    }
    if (!image.hasSymbols()) {
        streams.error(std::string(argv[1]) + " has no symbols: give the .elf");
        return kExitUsage;
    }
    if (const auto missing = missingFigureSymbol(image)) {
        streams.error(std::string(argv[1]) + ": " + *missing + ": not a programmer image the bench can measure");
        return kExitUsage;
    }

    std::optional<sim::FileClaim> claim;  // first made, last released
    // The SoC before the part is touched: a host with too little memory for
    // it refuses the bench with nothing done.
    std::optional<sim::Soc> socHolder;
    try {
        socHolder.emplace();
    } catch (const sim::OutOfMemory &e) {
        streams.error(e.what());
        return kExitNoMemory;
    }
    sim::Soc &soc = *socHolder;
    fs::path part;
    try {
        part = sim::checkNandFile(argv[2], false, argv[1], claim);
        // An existing part is read as the runner reads it (a file of another
        // size is refused), then set aside: the run starts from a new part.
        soc.nand().attachFile(part.string());
        soc.nand().newPart({});
    } catch (const sim::FileBusy &e) {
        streams.error(e.what());
        return kExitBusy;
    } catch (const std::exception &e) {
        streams.error(e.what());
        return kExitUsage;
    }
    // The claim shows no other run is saving the part.
    for (const std::string &note : sim::removeStaleTemporaries(part)) streams.error(note);
    soc.machine().bus().trace().setEnabled(false);

    // The phases: NAND bring-up from its entry to the entry of the
    // whole-device erase; the erase until it prints "Erase done!!"; then the
    // programming of the images.
    Snapshot beforeInit, afterInit, afterErase;
    auto watch = [&](const char *function, Snapshot &snap) {
        if (auto address = image.symbol(function))
            soc.machine().onReach(*address, [&soc, &snap] { snap.stats = soc.nand().stats(); });
    };
    watch("JorvNonOS_NandInit", beforeInit);
    watch("JorvNonOS_NandForceEraseAll", afterInit);
    if (auto address = image.symbol("JorvNonOS_NandForceEraseAll"))
        soc.machine().onReach(*address, [&signals, &streams] { waitForSignalAt("run", signals, streams); });
    std::string tail;
    soc.uart().onByte = [&](char c) {
        tail.push_back(c);
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        if (tail.ends_with("Erase done!!")) afterErase.stats = soc.nand().stats();
    };
    soc.machine().load(image);

    const auto started = std::chrono::steady_clock::now();
    sim::StopReason stop;
    // The CPU named to the watch before the look, as in the runner: no
    // signal is left to be taken only after a whole run.
    signals.running(soc.machine().engine());
    if (signals.received() == 0)  // not after a signal in the checks
        stop = soc.machine().run(std::chrono::minutes(10));
    signals.running(nullptr);
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (const int signal = signals.received()) {
        // Half a run is no bench's part: the file keeps what it held.
        soc.nand().detachFile();
        streams.error(std::string("stopped by ") + sim::signalName(signal) + " before the run ended: " +
                      part.string() + " left as it was (exit status " + std::to_string(kExitSignalBase + signal) +
                      ")");
        return kExitSignalBase + signal;
    }
    waitForSignalAt("save", signals, streams);
    // The save holds every signal off until the new part is whole in place.
    try {
        soc.nand().save();
        claim->followReplacement();
    } catch (const std::exception &e) {
        soc.nand().detachFile();  // tried once, as the runner tries it
        streams.error(e.what());
        return kExitUsage;
    }
    const auto stoppedAfterTheRun = [&](int signal) {
        streams.error(std::string("stopped by ") + sim::signalName(signal) +
                      " after the run: the new part is saved in " + part.string() +
                      ", no figures printed (exit status " + std::to_string(kExitSignalBase + signal) + ")");
        return kExitSignalBase + signal;
    };
    if (const int signal = signals.received()) return stoppedAfterTheRun(signal);

    // The host finds the record through the word at offset 0x40 of the image;
    // one published outside RAM is no record.
    const uint32_t recordAddress = soc.machine().readWord(0x00100040);
    const auto record = sim::ResultRecord::decode(
        recordAddress <= sim::Machine::kRamSize - sim::ResultRecord::kSize
            ? soc.machine().readAsHost(recordAddress, sim::ResultRecord::kSize)
            : std::vector<uint8_t>(sim::ResultRecord::kSize, 0));
    const sim::NandStats total = soc.nand().stats();

    // The supervisor stack was filled with the untouched pattern by the
    // loader; the deepest byte written is its peak.
    sim::Machine &m = soc.machine();
    const uint32_t svcStart = m.symbol("__svc_stack_start");
    const uint32_t svcEnd = m.symbol("__svc_stack_end");
    const auto stack = m.readMemory(svcStart, svcEnd - svcStart);
    uint32_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == sim::Machine::kUntouchedByte) ++untouched;
    const uint32_t peak = svcEnd - svcStart - untouched;

    std::string table;
    append(table, "fwprog-bench: %s\n", stop.describe().c_str());
    append(table, "record: %s, final line %s\n\n", record.valid() ? "valid" : "missing",
           record.allSucceeded() ? "SUCCESS" : "FAIL");
    row(table, "figure", "measured", "target");
    append(table, "|%s|%s|%s|\n", std::string(39, '-').c_str(), std::string(24, '-').c_str(),
           std::string(36, '-').c_str());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f s", hostSeconds);
    row(table, "host wall time of the run", buf, "<= 20 s (floor about 10 s)");
    row(table, "guest instructions", "not measured", "(a count hook would slow the run)");
    // The run is measured with the checks on, as every run has them.
    row(table, "checks: flash operation completion", num(soc.flashCompletion().delayPolls()) + " polls late",
        "not at once");
    row(table, "checks: UART transmitter after a byte", num(sim::UartModel::kDefaultBusyPolls) + " reads busy",
        "not at once");
    row(table, "guest errors", num(soc.guestErrorCount()), "0");

    const sim::NandStats &a = beforeInit.stats, &b = afterInit.stats, &c = afterErase.stats;
    row(table, "bring-up: resets / ID reads", num(b.resets - a.resets) + " / " + num(b.idReads - a.idReads),
        "-");
    row(table, "bring-up: erases / programs / reads",
        num(b.erases - a.erases) + " / " + num(b.pagePrograms - a.pagePrograms) + " / " +
            num(b.pageReads - a.pageReads),
        "-");
    row(table, "whole-device erase: erases", num(c.erases - b.erases),
        "minimum " + num(soc.nand().geometry().blocks));
    const Minimum min = record.valid() ? documentedMinimum(soc, record) : Minimum{};
    row(table, "programming: erases", num(total.erases - c.erases), "minimum " + num(min.erases));
    row(table, "programming: page programs", num(total.pagePrograms - c.pagePrograms),
        "minimum " + num(min.programs));
    row(table, "programming: page reads", num(total.pageReads - c.pageReads),
        "minimum " + num(min.reads));
    std::snprintf(buf, sizeof buf, "%.2f s", double(total.deviceNs()) / 1e9);
    row(table, "estimated device time on the part", buf, "-");
    std::snprintf(buf, sizeof buf, "%u bytes", peak);
    row(table, "supervisor stack peak", buf, "<= 16384 of 32768");
    for (const char *section : {".text", ".data", ".bss"}) {
        const uint32_t size = image.sectionSize(section);
        const char *target = std::string(section) == ".text" ? "<= 50552"
                             : std::string(section) == ".data" ? "<= 3516"
                                                               : "<= 59044";
        row(table, (std::string(section) + " size").c_str(), num(size) + " bytes", target);
    }
    // The figures reach a reader that stopped reading only until a signal
    // comes; a reader gone or a full disk is an output that failed.
    streams.out.put(table);
    streams.out.flush();
    if (const int signal = signals.received(); signal != 0 && streams.out.failure())
        return stoppedAfterTheRun(signal);
    if (streams.out.failure()) {
        streams.error("standard output: cannot write: " + *streams.out.failure() + "; the figures are not shown (" +
                      part.string() + " holds the new part)");
        return kExitUsage;
    }
    return stop.normalEnd() ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv)
{
    // Whatever fails past the checks (memory, a guest that left the figures'
    // words unreadable) ends the bench with one line, its files released as
    // the stack unwinds: the part is the old file or the whole new one.
    try {
        return benchMain(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "fwprog-bench: too little memory for the bench\n");
        return kExitNoMemory;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fwprog-bench: %s\n", e.what());
        return kExitUsage;
    }
}
