// fwprog-sim: runs the programmer image on the emulated SoC, streaming the
// console, then prints why the run stopped, the result record it left and
// what the NAND chip did. The NAND contents persist in a raw image file
// (pages in order, each 2048 main then 64 spare bytes), created as a new
// part when missing and written back when the run ends, however it ends.
//
// Every input and output is checked before the emulation starts: the image
// must fit the program's memory, the NAND file must be one this user may
// replace, and the --result and --trace files must open for writing. A
// refusal is one line naming the path and the reason, and touches no file.
//
// A run holds its NAND file from the checks to the save: a second run on
// the same file is refused at once. A signal that would end the process
// (HUP, INT, QUIT, TERM, ALRM, USR1, USR2) stops the guest, and the run ends
// as after an abnormal stop: the part is saved as it stood, no result
// record is written. A --result or --trace that is a regular file is
// written whole through a temporary file beside it and renamed in; an old
// record goes before a changed part is saved, and the new one is the last
// file written, after the part: the record on the disk is absent or
// describes the part beside it. The time limit counts the time the guest
// ran, not time the process spent stopped.
//
// Exit status: 0 normal end with every programmed partition successful and
// the programmer's final console line saying so, 1 normal end with failures
// (in the record or on that line, or no valid record), 2 abnormal stop,
// 3 normal end with guest errors (the models saw the program do what the
// chip would punish, whatever the record says), 64 bad usage, an input
// refused or an output that could not be written, 71 too little memory
// for the emulator, 75 the NAND file in use by another run, 128 + the
// signal's number (130 SIGINT, 143 SIGTERM, ...) a run stopped by a signal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_file.h"
#include "part_file.h"
#include "result_record.h"
#include "run_signals.h"
#include "soc.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitAbnormal = 2;
constexpr int kExitGuestErrors = 3;
constexpr int kExitUsage = 64;
constexpr int kExitNoMemory = 71;       // the sysexits code for a system error: too little memory
constexpr int kExitBusy = 75;           // the sysexits code for a resource in use
constexpr int kExitSignalBase = 128;    // + the signal's number, as a shell reports it

// A watchdog shorter than a millisecond is none at all, and one beyond a day
// overflows the emulator's microsecond count long before it could matter.
constexpr double kMinTimeoutSeconds = 0.001;
constexpr double kMaxTimeoutSeconds = 86400;

const char kUsage[] =
    "usage: fwprog-sim [options] IMAGE\n"
    "  IMAGE              fwprog.bin (loaded at 0x100000) or fwprog.elf\n"
    "  --timeout SECONDS  stop a run that has run longer, counting the time it ran\n"
    "                     (default 600, 0.001 to 86400)\n"
    "  --trace FILE       write every peripheral register access to FILE (an access\n"
    "                     repeated in a row as one line ending xCOUNT)\n"
    "  --result FILE      write the 68 raw bytes of the result record to FILE\n"
    "  --nand FILE        NAND image file (default: nand.img next to fwprog-sim);\n"
    "                     created as a new, erased part when missing\n"
    "  --bad-blocks LIST  factory-bad blocks of a new part: BLOCK,BLOCK,... (refused\n"
    "                     when the NAND file exists)\n"
    "  --fail-erase LIST  erasing these blocks fails: BLOCK,BLOCK,...\n"
    "  --fail-program LIST  programming these pages fails (the first 1024 main\n"
    "                     bytes reach the array): BLOCK:PAGE,...\n"
    "  --bitflips LIST    every read of a page returns COUNT bit errors in one\n"
    "                     512-byte sector: BLOCK:PAGE:SECTOR:COUNT,...\n"
    "  --write-protect    the NAND part is write-protected\n"
    "  --help             this text\n";

struct Options {
    std::string image;
    double timeoutSeconds = 600;
    std::optional<std::string> traceFile;
    std::optional<std::string> resultFile;
    std::optional<std::string> nandFile;
    std::set<uint32_t> badBlocks;
    sim::NandFaults faults;
};

[[noreturn]] void usageError(const std::string &message)
{
    std::cerr << "fwprog-sim: " << message << " (try --help)\n";
    std::exit(kExitUsage);
}

// A comma-separated list of items, each `fields` unsigned decimal numbers
// joined by ':', each below its limit; nullopt when malformed.
std::optional<std::vector<std::vector<uint32_t>>> parseList(const std::string &text,
                                                            const std::vector<uint32_t> &limits)
{
    std::vector<std::vector<uint32_t>> items;
    std::stringstream list(text);
    std::string item;
    if (text.empty() || text.back() == ',') return std::nullopt;
    while (std::getline(list, item, ',')) {
        std::vector<uint32_t> fields;
        std::stringstream parts(item);
        std::string field;
        if (item.empty() || item.back() == ':') return std::nullopt;
        while (std::getline(parts, field, ':')) {
            if (field.empty() || field.size() > 9 || field.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            const uint32_t v = static_cast<uint32_t>(std::stoul(field));
            if (fields.size() >= limits.size() || v >= limits[fields.size()]) return std::nullopt;
            fields.push_back(v);
        }
        if (fields.size() != limits.size()) return std::nullopt;
        items.push_back(std::move(fields));
    }
    return items;
}

Options parse(int argc, char **argv)
{
    const sim::NandGeometry g;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char *opt) -> std::string {
            if (i + 1 >= argc) usageError(std::string(opt) + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // A reader that went away is a failed write, not a death.
            std::signal(SIGPIPE, SIG_IGN);
            if (!sim::writeAll(STDOUT_FILENO, {reinterpret_cast<const uint8_t *>(kUsage), sizeof kUsage - 1})) {
                std::cerr << "fwprog-sim: standard output: cannot write: " << sim::systemReason() << "\n";
                std::exit(kExitUsage);
            }
            std::exit(kExitOk);
        } else if (arg == "--timeout") {
            const std::string v = value("--timeout");
            char *end = nullptr;
            o.timeoutSeconds = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' ||
                !(o.timeoutSeconds >= kMinTimeoutSeconds && o.timeoutSeconds <= kMaxTimeoutSeconds))
                usageError("--timeout needs seconds from 0.001 to 86400, not '" + v + "'");
        } else if (arg == "--trace" || arg == "--result" || arg == "--nand") {
            const std::string v = value(arg.c_str());
            if (v.empty()) usageError(arg + " needs a file name");
            (arg == "--trace" ? o.traceFile : arg == "--result" ? o.resultFile : o.nandFile) = v;
        } else if (arg == "--bad-blocks" || arg == "--fail-erase") {
            const std::string v = value(arg.c_str());
            const auto items = parseList(v, {g.blocks});
            if (!items) usageError(arg + " needs BLOCK,BLOCK,... with blocks below " + std::to_string(g.blocks) + ", not '" + v + "'");
            for (const auto &i : *items) (arg == "--bad-blocks" ? o.badBlocks : o.faults.eraseFail).insert(i[0]);
        } else if (arg == "--fail-program") {
            const std::string v = value("--fail-program");
            const auto items = parseList(v, {g.blocks, g.pagesPerBlock});
            if (!items) usageError("--fail-program needs BLOCK:PAGE,... within the part, not '" + v + "'");
            for (const auto &i : *items) o.faults.programFail[{i[0], i[1]}] = sim::ProgramFailEffect::FirstHalf;
        } else if (arg == "--bitflips") {
            const std::string v = value("--bitflips");
            const auto items = parseList(v, {g.blocks, g.pagesPerBlock, g.mainSize / 512, 4097});
            if (!items || std::any_of(items->begin(), items->end(), [](const auto &i) { return i[3] == 0; }))
                usageError("--bitflips needs BLOCK:PAGE:SECTOR:COUNT,... within the part, COUNT 1-4096, not '" + v + "'");
            for (const auto &i : *items) o.faults.bitFlips.push_back({i[0], i[1], i[2], i[3]});
        } else if (arg == "--write-protect") {
            o.faults.writeProtect = true;
        } else if (!arg.empty() && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            usageError("more than one image given");
        }
    }
    if (o.image.empty()) usageError("no image given");
    return o;
}

// nand.img in the directory of the runner binary (the build tree), named
// relative to the working directory when it lies below it, as a user would
// type it (build/nand.img).
std::string defaultNandFile(const char *argv0)
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::absolute(argv0);
    const std::filesystem::path file = self.parent_path() / "nand.img";
    const std::filesystem::path below = std::filesystem::relative(file, ec);
    if (!ec && !below.empty() && *below.begin() != "..") return below.string();
    return file.string();
}

std::string hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

// The host loads the image into the program's memory: from the load address
// up to the result area, which with the command area above it belongs to the
// host. Loading past it would cover the areas the host reads, or leave RAM.
void checkImageFits(const sim::ProgramImage &image, const std::string &path)
{
    constexpr uint64_t begin = sim::ProgramImage::kLoadAddress;
    constexpr uint64_t end = sim::Machine::kResultArea;
    for (const sim::Segment &seg : image.segments()) {
        const uint64_t first = seg.address;
        const uint64_t last = first + seg.bytes.size();
        if (first < begin || last > end)
            throw sim::FileError(path, "loads " + hex(first) + "-" + hex(last) + ", outside the program's memory " +
                                           hex(begin) + "-" + hex(end) + " (below the result area)");
    }
}

// The run's files, checked or opened before any emulation.
struct RunFiles {
    std::optional<sim::FileClaim> nandClaim;  // first made, last released
    std::filesystem::path nand;
    std::optional<sim::OutputFile> result;
    std::optional<sim::OutputFile> trace;
};

// Opens an output, refusing one that is also an input of the run or the
// other output (writing it would destroy what the run reads), and one that
// bears a name the run gives its own files beside the part or an output (its
// lock, its temporary files): the run would remove it or write over it.
void openOutput(std::optional<sim::OutputFile> &out, const std::optional<std::string> &path, const char *option,
                const std::vector<std::pair<std::filesystem::path, std::string>> &others)
{
    if (!path) return;
    out.emplace(*path);
    for (const auto &[other, what] : others) {
        if (out->sameFileAs(other))
            throw sim::FileError(*path, std::string(option) + " would overwrite " + what);
        if (sim::namesHelperFileOf(out->target(), other) || sim::namesHelperFileOf(other, out->target()))
            throw sim::FileError(*path, std::string(option) + ": the run keeps a file of its own under this name, "
                                                              "beside " + what);
    }
}

void openRunFiles(RunFiles &files, const Options &opt, const char *argv0)
{
    files.nand =
        sim::checkNandFile(opt.nandFile.value_or(defaultNandFile(argv0)), !opt.badBlocks.empty(), opt.image,
                           files.nandClaim);
    std::vector<std::pair<std::filesystem::path, std::string>> inputs = {
        {opt.image, "the image"}, {files.nand, "the NAND file"}};
    openOutput(files.result, opt.resultFile, "--result", inputs);
    if (files.result) inputs.emplace_back(files.result->target(), "the --result file");
    openOutput(files.trace, opt.traceFile, "--trace", inputs);
}

// The runner's standard output and error, written as printf writes; a
// reader that stops reading holds the run only until a signal asks it to
// stop (see StandardStream). An error line goes after what came before it
// on the standard output.
class Report {
public:
    explicit Report(int stopFd)
    {
        out_.setStop(stopFd);
        err_.setStop(stopFd);
    }

    [[gnu::format(printf, 2, 3)]] void out(const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        out_.put(formatted(format, args));
        va_end(args);
    }
    void put(char c) { out_.put(std::string_view(&c, 1)); }
    void flush() { out_.flush(); }
    // One line on the standard error: "fwprog-sim: LINE".
    void error(const std::string &line)
    {
        out_.flush();
        err_.put("fwprog-sim: " + line + "\n");
    }
    // The standard output's failure, once it has failed.
    const std::optional<std::string> &outFailure() const { return out_.failure(); }
    // The standard error's failure, once it has failed.
    const std::optional<std::string> &errFailure() const { return err_.failure(); }

private:
    static std::string formatted(const char *format, va_list args)
    {
        va_list again;
        va_copy(again, args);
        const int size = std::vsnprintf(nullptr, 0, format, args);
        std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
        if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
        va_end(again);
        return text;
    }

    sim::StandardStream out_{STDOUT_FILENO, "standard output"};
    sim::StandardStream err_{STDERR_FILENO, "standard error"};
};

// For the tests: FWPROG_SIM_TEST_RAISE=POINT:SIGNAL makes the runner send
// itself the signal (by number) the first time it reaches the point, so a
// test can stop or kill it exactly there. The points: guest-start (the
// checks done, the guest about to start), console-line (the guest's first
// console line is out), part-saved (the part is in place, the record not
// yet written). The signal is sent to the process, as kill(1) sends it.
class TestRaise {
public:
    TestRaise()
    {
        const char *hook = std::getenv("FWPROG_SIM_TEST_RAISE");
        if (hook == nullptr) return;
        const std::string text = hook;
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return;
        point_ = text.substr(0, colon);
        signal_ = std::atoi(text.c_str() + colon + 1);
    }
    void at(std::string_view point)
    {
        if (signal_ <= 0 || point != point_) return;
        const int signal = signal_;
        signal_ = 0;
        ::kill(::getpid(), signal);
    }

private:
    std::string point_;
    int signal_ = 0;
};

// The programmer's own verdict, the last line it printed on the console
// that begins with "- Program Terminated: " (SUCCESS or FAIL).
class ConsoleVerdict {
public:
    void take(char c)
    {
        if (c == '\n') {
            const size_t at = line_.find(kMark);
            if (at != std::string::npos) {
                const std::string rest = line_.substr(at + kMark.size());
                word_ = rest.substr(0, rest.find_first_of(" -\r"));
            }
            line_.clear();
        } else if (line_.size() < kMaxLine) {
            line_.push_back(c);
        }
    }
    const std::optional<std::string> &word() const { return word_; }

private:
    static constexpr std::string_view kMark = "- Program Terminated: ";
    static constexpr size_t kMaxLine = 256;  // the verdict line is far shorter
    std::string line_;
    std::optional<std::string> word_;
};

// Which of the programmer's two reports, its final console line and the
// record, says the run failed; true when either does.
bool printVerdict(Report &report, const ConsoleVerdict &console, bool recordSucceeded)
{
    const bool consoleSaid = console.word().has_value();
    const bool consoleSucceeded = consoleSaid && *console.word() == "SUCCESS";
    const std::string line = consoleSaid ? "the console's final line (\"Program Terminated: " + *console.word() + "\")"
                                         : std::string();
    std::string verdict;
    if (!consoleSaid)
        verdict = std::string(recordSucceeded ? "SUCCESS" : "FAIL") +
                  ", told by the record; the console printed no final line";
    else if (consoleSucceeded == recordSucceeded)
        verdict = std::string(recordSucceeded ? "SUCCESS" : "FAIL") + ", told by " + line + " and the record";
    else if (!consoleSucceeded)
        verdict = "FAIL, told by " + line + "; the record shows every programmed partition successful";
    else
        verdict = "FAIL, told by the record; " + line + " says otherwise";
    report.out("verdict: %s\n", verdict.c_str());
    return !recordSucceeded || (consoleSaid && !consoleSucceeded);
}

void printNand(Report &report, const sim::NandChip &nand)
{
    const sim::NandStats &s = nand.stats();
    report.out("nand: %s\n", nand.file() ? nand.file()->c_str() : "(no file)");
    report.out("nand: %llu resets, %llu id reads, %llu erases, %llu page programs, %llu page reads\n",
               static_cast<unsigned long long>(s.resets), static_cast<unsigned long long>(s.idReads),
               static_cast<unsigned long long>(s.erases), static_cast<unsigned long long>(s.pagePrograms),
               static_cast<unsigned long long>(s.pageReads));
    report.out("nand device time (estimated): %.3f s (array %.3f s, bus %.3f s)\n", s.deviceNs() / 1e9,
               s.arrayNs / 1e9, s.busNs / 1e9);
}

// The part keeps what it holds whatever stopped the run, as a chip keeps its
// array through a hang or a power cut; the line says what became of the file.
// True when the file holds the part as the run left it.
bool saveNand(Report &report, sim::NandChip &nand, bool normalEnd, int &status)
{
    try {
        if (!nand.save())
            report.out("nand file: unchanged (the run changed nothing on the part), not rewritten\n");
        else if (normalEnd)
            report.out("nand file: written\n");
        else
            report.out("nand file: written with what the part held when the run stopped abnormally\n");
        return true;
    } catch (const std::exception &e) {
        report.out("nand file: NOT written\n");
        report.error(e.what());
        status = kExitUsage;
        return false;
    }
}

// A record describes the part beside it: one about to be outdated by the
// save goes first, so that at every moment the record on the disk is
// absent or describes the part. When it cannot be removed, the part is not
// saved either, and keeps what the old record describes. True when the save
// may go on.
bool removeOutdatedRecord(Report &report, std::optional<sim::OutputFile> &result, const sim::NandChip &nand,
                          int &status)
{
    if (!result || !result->whole() || !nand.unsaved()) return true;
    try {
        if (result->removeOld()) report.out("result file: the old record removed before the part is saved\n");
        return true;
    } catch (const std::exception &e) {
        report.out("nand file: NOT written (the old record beside it stays, and describes it)\n");
        report.error(e.what());
        status = kExitUsage;
        return false;
    }
}

void writeOutput(Report &report, std::optional<sim::OutputFile> &out, const std::string &bytes, int stopFd,
                 int &status)
{
    try {
        out->replace({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()}, stopFd);
    } catch (const std::exception &e) {
        report.error(e.what());
        status = kExitUsage;
    }
}

// A standard descriptor the runner was started without is opened on
// /dev/null: otherwise the first file the run opens would take its number,
// and the console would be written into it.
void holdStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) std::_Exit(kExitUsage);
}

int runMain(int argc, char **argv)
{
    holdStandardDescriptors();
    const Options opt = parse(argc, argv);
    sim::SignalWatch signals;
    Report report(signals.stopFd());

    // The SoC first, before any file is touched: a host with too little
    // memory for it refuses the run with nothing done.
    sim::ProgramImage image;
    RunFiles files;
    std::optional<sim::Soc> socHolder;  // released first, the claim in files last
    try {
        sim::Soc &soc = socHolder.emplace();
        image = sim::ProgramImage::load(opt.image);
        checkImageFits(image, opt.image);
        openRunFiles(files, opt, argv[0]);
        soc.nand().attachFile(files.nand.string(), {opt.badBlocks.begin(), opt.badBlocks.end()});
    } catch (const sim::FileBusy &e) {
        report.error(e.what());
        return kExitBusy;
    } catch (const sim::OutOfMemory &e) {
        report.error(e.what());
        return kExitNoMemory;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        report.error(e.what());
        return kExitUsage;
    }
    sim::Soc &soc = *socHolder;
    // The claim on the part shows no other run is saving it. An output's
    // temporary file is left alone while the run that made it still goes.
    for (const std::string &note : sim::removeStaleTemporaries(files.nand)) report.error(note);
    for (const auto *out : {&files.result, &files.trace})
        if (*out && (*out)->whole())
            for (const std::string &note : sim::removeStaleTemporaries((*out)->target())) report.error(note);
    soc.nand().faults() = opt.faults;
    soc.machine().bus().trace().setEnabled(files.trace.has_value());
    ConsoleVerdict console;
    TestRaise testRaise;
    soc.uart().onByte = [&report, &console, &testRaise](char c) {
        report.put(c);
        if (c == '\n') testRaise.at("console-line");
        console.take(c);
    };
    soc.machine().load(image);

    const auto started = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(std::llround(opt.timeoutSeconds * 1000));
    sim::StopReason stop;
    testRaise.at("guest-start");
    // The CPU is named to the watch first: a signal that comes after the
    // look below stops the run, and one that came before keeps it from
    // starting (none is left in between to be taken only after a whole run).
    signals.running(soc.machine().engine());
    const bool ran = signals.received() == 0;  // not when a signal came during the checks
    if (ran) stop = soc.machine().run(timeout);
    signals.running(nullptr);
    const int stoppedBy = signals.received();
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.flush();

    report.out("\n\n==== fwprog-sim summary ====\n");
    if (stoppedBy != 0)
        report.out("stop: interrupted by %s %s\n", sim::signalName(stoppedBy),
                   ran ? ("at pc " + hex(stop.pc)).c_str() : "before the guest started");
    else
        report.out("stop: %s\n", stop.describe().c_str());
    const bool normalEnd = stoppedBy == 0 && stop.normalEnd();
    int status = kExitAbnormal;
    std::optional<std::vector<uint8_t>> recordBytes;
    if (normalEnd) {
        // The host finds the record through the word at offset 0x40 of the image.
        const uint32_t recordAddress =
            soc.machine().readWord(sim::ProgramImage::kLoadAddress + 0x40);
        if (recordAddress > sim::Machine::kRamSize - sim::ResultRecord::kSize) {
            report.out("result area: %s, outside RAM\nresult record: none\n", hex(recordAddress).c_str());
            printVerdict(report, console, false);
            status = kExitFailures;
        } else {
            // As the host reads it: from memory, behind the caches.
            const auto bytes = soc.machine().readAsHost(recordAddress, sim::ResultRecord::kSize);
            const auto record = sim::ResultRecord::decode(bytes);
            report.out("result area: 0x%08X\n%s", recordAddress, record.describe().c_str());
            status = printVerdict(report, console, record.allSucceeded()) ? kExitFailures : kExitOk;
            recordBytes = bytes;
        }
    }
    printNand(report, soc.nand());
    const bool saved = removeOutdatedRecord(report, files.result, soc.nand(), status) &&
                       saveNand(report, soc.nand(), normalEnd, status);
    if (saved) files.nandClaim->followReplacement();  // the saved part is a new file
    report.flush();
    testRaise.at("part-saved");
    if (files.trace) {
        const sim::BusTrace &trace = soc.machine().bus().trace();
        std::string text;
        for (const sim::BusAccess &a : trace.records()) text += trace.format(a) + "\n";
        if (trace.truncated()) text += trace.truncationNote() + "\n";
        writeOutput(report, files.trace, text, signals.stopFd(), status);
    }
    // Each kind of guest error once, with its first value and how often it happened.
    for (const auto &[e, times] : soc.guestErrorKinds())
        report.out("guest error: %s offset 0x%X value 0x%X: %s%s\n", e.block.c_str(), e.offset, e.value,
                   e.what.c_str(), times > 1 ? (" (" + std::to_string(times) + " times)").c_str() : "");
    if (const uint64_t unknown = soc.guestErrorsOfUnknownKind())
        report.out("guest errors of kinds not kept: %llu (a block's log was full)\n",
                   static_cast<unsigned long long>(unknown));
    const uint64_t guestErrorCount = soc.guestErrorCount();
    report.out("guest errors: %llu\n", static_cast<unsigned long long>(guestErrorCount));
    if (guestErrorCount != 0 && (status == kExitOk || status == kExitFailures)) status = kExitGuestErrors;
    // The record last, once the part is saved and no signal asked the run
    // to stop: a record on the disk always comes with the part it describes.
    // (A signal after this point finds the run's files complete.)
    const int signal = signals.received();
    if (signal != 0) {
        report.out("signal: %s: the run ends as after an abnormal stop, the part saved as it stood and no "
                   "result record written\n",
                   sim::signalName(signal));
        status = kExitSignalBase + signal;
    } else if (recordBytes && saved && files.result) {
        writeOutput(report, files.result, std::string(recordBytes->begin(), recordBytes->end()), signals.stopFd(),
                    status);
    }
    // A standard output that could not take the console and the summary is
    // an output that could not be written; the run's files are complete.
    const bool outLost = report.outFailure().has_value(), errLost = report.errFailure().has_value();
    if ((outLost || errLost) && signal == 0) status = kExitUsage;
    if (errLost)
        report.out("fwprog-sim: standard error: cannot write: %s; its lines from there on are not shown\n",
                   report.errFailure()->c_str());
    report.out("host time: %.2f s\n", hostSeconds);
    report.out("exit status: %d\n", status);
    report.flush();
    if (outLost)
        report.error("standard output: cannot write: " + *report.outFailure() +
                     "; the console and summary from there on are not shown");
    if (signal != 0)
        report.error("stopped by " + std::string(sim::signalName(signal)) + " (exit status " +
                     std::to_string(status) + ")");
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // Memory that runs out after the checks ends the run where it stood:
    // the files are released as the stack unwinds, the part left as it was.
    try {
        return runMain(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fprintf(stderr, "fwprog-sim: too little memory for the run: the part is left as it was\n");
        return kExitNoMemory;
    }
}
