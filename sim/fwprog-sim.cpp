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
// Exit status: 0 normal end with every programmed partition successful,
// 1 normal end with failures (or no valid record), 2 abnormal stop,
// 3 normal end with guest errors (the models saw the program do what the
// chip would punish, whatever the record says), 64 bad usage, an input
// refused or an output that could not be written.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_file.h"
#include "result_record.h"
#include "soc.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitAbnormal = 2;
constexpr int kExitGuestErrors = 3;
constexpr int kExitUsage = 64;

// A watchdog shorter than a millisecond is none at all, and one beyond a day
// overflows the emulator's microsecond count long before it could matter.
constexpr double kMinTimeoutSeconds = 0.001;
constexpr double kMaxTimeoutSeconds = 86400;

const char kUsage[] =
    "usage: fwprog-sim [options] IMAGE\n"
    "  IMAGE              fwprog.bin (loaded at 0x100000) or fwprog.elf\n"
    "  --timeout SECONDS  stop a run that takes longer (default 600, 0.001 to 86400)\n"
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
            std::cout << kUsage;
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

// The NAND file holds the user's part: the run may only replace a file this
// user may write, and only through a file beside it (see AtomicFile). A new
// part needs a directory to create its file in. Factory marks belong to a
// new part: given for an existing one they would be ignored, so they are
// refused. Returns the file to use, links followed.
std::filesystem::path checkNandFile(const std::string &given, bool factoryMarks)
{
    const std::filesystem::path file = sim::followLinks(given);
    const std::filesystem::path shown =
        file == given ? file : std::filesystem::path(given + " (a link to " + file.string() + ")");
    std::error_code ec;
    const auto st = std::filesystem::status(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw sim::FileError(shown, "cannot examine it: " + ec.message());
    if (std::filesystem::exists(st)) {
        if (!std::filesystem::is_regular_file(st)) throw sim::FileError(shown, "is not a regular file");
        if (factoryMarks)
            throw sim::FileError(shown, "--bad-blocks: factory marks describe a new part, and this part "
                                        "exists (remove the file or drop the option)");
        if (auto why = sim::whyNotWritable(file)) throw sim::FileError(shown, *why);
    }
    sim::AtomicFile probe(file);  // the file the save will write can be created
    return file;
}

// The run's files, checked or opened before any emulation.
struct RunFiles {
    std::filesystem::path nand;
    std::optional<sim::OutputFile> result;
    std::optional<sim::OutputFile> trace;
};

// Opens an output, refusing one that is also an input of the run or the
// other output: writing it would destroy what the run reads.
void openOutput(std::optional<sim::OutputFile> &out, const std::optional<std::string> &path,
                const char *option, const std::vector<std::pair<std::filesystem::path, std::string>> &others)
{
    if (!path) return;
    out.emplace(*path);
    for (const auto &[other, what] : others)
        if (out->sameFileAs(other))
            throw sim::FileError(*path, std::string(option) + " would overwrite " + what);
}

void openRunFiles(RunFiles &files, const Options &opt, const char *argv0)
{
    files.nand = checkNandFile(opt.nandFile.value_or(defaultNandFile(argv0)), !opt.badBlocks.empty());
    std::vector<std::pair<std::filesystem::path, std::string>> inputs = {
        {opt.image, "the image"}, {files.nand, "the NAND file"}};
    openOutput(files.result, opt.resultFile, "--result", inputs);
    if (opt.resultFile) inputs.emplace_back(*opt.resultFile, "the --result file");
    openOutput(files.trace, opt.traceFile, "--trace", inputs);
}

void printNand(const sim::NandChip &nand)
{
    const sim::NandStats &s = nand.stats();
    std::printf("nand: %s\n", nand.file() ? nand.file()->c_str() : "(no file)");
    std::printf("nand: %llu resets, %llu id reads, %llu erases, %llu page programs, %llu page reads\n",
                static_cast<unsigned long long>(s.resets), static_cast<unsigned long long>(s.idReads),
                static_cast<unsigned long long>(s.erases), static_cast<unsigned long long>(s.pagePrograms),
                static_cast<unsigned long long>(s.pageReads));
    std::printf("nand device time (estimated): %.3f s (array %.3f s, bus %.3f s)\n", s.deviceNs() / 1e9,
                s.arrayNs / 1e9, s.busNs / 1e9);
}

// The part keeps what it holds whatever stopped the run, as a chip keeps its
// array through a hang or a power cut; the line says what became of the file.
void saveNand(sim::NandChip &nand, const sim::StopReason &stop, int &status)
{
    try {
        if (!nand.save())
            std::printf("nand file: unchanged (the run changed nothing on the part), not rewritten\n");
        else if (stop.normalEnd())
            std::printf("nand file: written\n");
        else
            std::printf("nand file: written with what the part held when the run stopped abnormally\n");
    } catch (const std::exception &e) {
        std::printf("nand file: NOT written\n");
        std::fprintf(stderr, "fwprog-sim: %s\n", e.what());
        status = kExitUsage;
    }
}

void writeOutput(std::optional<sim::OutputFile> &out, const std::string &bytes, int &status)
{
    try {
        out->replace({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fwprog-sim: %s\n", e.what());
        status = kExitUsage;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const Options opt = parse(argc, argv);

    sim::ProgramImage image;
    RunFiles files;
    sim::Soc soc;
    try {
        image = sim::ProgramImage::load(opt.image);
        checkImageFits(image, opt.image);
        openRunFiles(files, opt, argv[0]);
        soc.nand().attachFile(files.nand.string(), {opt.badBlocks.begin(), opt.badBlocks.end()});
    } catch (const std::exception &e) {
        std::cerr << "fwprog-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    soc.nand().faults() = opt.faults;
    soc.machine().bus().trace().setEnabled(files.trace.has_value());
    soc.uart().onByte = [](char c) {
        std::fputc(c, stdout);
        if (c == '\n') std::fflush(stdout);
    };
    soc.machine().load(image);

    const auto started = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(std::llround(opt.timeoutSeconds * 1000));
    const sim::StopReason stop = soc.machine().run(timeout);
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fflush(stdout);

    std::printf("\n\n==== fwprog-sim summary ====\n");
    std::printf("stop: %s\n", stop.describe().c_str());
    int status = kExitAbnormal;
    if (stop.normalEnd()) {
        // The host finds the record through the word at offset 0x40 of the image.
        const uint32_t recordAddress =
            soc.machine().readWord(sim::ProgramImage::kLoadAddress + 0x40);
        if (recordAddress > sim::Machine::kRamSize - sim::ResultRecord::kSize) {
            std::printf("result area: %s, outside RAM\nresult record: none\n", hex(recordAddress).c_str());
            status = kExitFailures;
        } else {
            const auto bytes = soc.machine().readMemory(recordAddress, sim::ResultRecord::kSize);
            const auto record = sim::ResultRecord::decode(bytes);
            std::printf("result area: 0x%08X\n%s", recordAddress, record.describe().c_str());
            status = record.allSucceeded() ? kExitOk : kExitFailures;
            if (files.result) writeOutput(files.result, std::string(bytes.begin(), bytes.end()), status);
        }
    }
    printNand(soc.nand());
    saveNand(soc.nand(), stop, status);
    if (files.trace) {
        const sim::BusTrace &trace = soc.machine().bus().trace();
        std::string text;
        for (const sim::BusAccess &a : trace.records()) text += trace.format(a) + "\n";
        if (trace.truncated()) text += trace.truncationNote() + "\n";
        writeOutput(files.trace, text, status);
    }
    // Each kind of guest error once, with its first value and how often it happened.
    for (const auto &[e, times] : soc.guestErrorKinds())
        std::printf("guest error: %s offset 0x%X value 0x%X: %s%s\n", e.block.c_str(), e.offset, e.value,
                    e.what.c_str(), times > 1 ? (" (" + std::to_string(times) + " times)").c_str() : "");
    if (const uint64_t unknown = soc.guestErrorsOfUnknownKind())
        std::printf("guest errors of kinds not kept: %llu (a block's log was full)\n",
                    static_cast<unsigned long long>(unknown));
    const uint64_t guestErrorCount = soc.guestErrorCount();
    std::printf("guest errors: %llu\n", static_cast<unsigned long long>(guestErrorCount));
    if (guestErrorCount != 0 && (status == kExitOk || status == kExitFailures)) status = kExitGuestErrors;
    std::printf("host time: %.2f s\n", hostSeconds);
    std::printf("exit status: %d\n", status);
    return status;
}
