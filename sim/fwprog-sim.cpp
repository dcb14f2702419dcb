// fwprog-sim: runs the programmer image on the emulated SoC, streaming the
// console, then prints why the run stopped, the result record it left and
// what the NAND chip did. The NAND contents persist in a raw image file
// (pages in order, each 2048 main then 64 spare bytes), created as a new
// part when missing and written back when the run ends.
//
// Exit status: 0 normal end with every programmed partition successful,
// 1 normal end with failures (or no valid record), 2 abnormal stop,
// 64 bad usage or unreadable input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "result_record.h"
#include "soc.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitAbnormal = 2;
constexpr int kExitUsage = 64;

const char kUsage[] =
    "usage: fwprog-sim [options] IMAGE\n"
    "  IMAGE              fwprog.bin (loaded at 0x100000) or fwprog.elf\n"
    "  --timeout SECONDS  stop a run that takes longer (default 600)\n"
    "  --trace FILE       write every peripheral register access to FILE\n"
    "  --result FILE      write the 68 raw bytes of the result record to FILE\n"
    "  --nand FILE        NAND image file (default: nand.img next to fwprog-sim);\n"
    "                     created as a new, erased part when missing\n"
    "  --bad-blocks LIST  factory-bad blocks of a new part: BLOCK,BLOCK,...\n"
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
            if (end == v.c_str() || *end != '\0' || !(o.timeoutSeconds > 0))
                usageError("--timeout needs a positive number of seconds, not '" + v + "'");
        } else if (arg == "--trace") {
            o.traceFile = value("--trace");
        } else if (arg == "--result") {
            o.resultFile = value("--result");
        } else if (arg == "--nand") {
            o.nandFile = value("--nand");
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

// nand.img in the directory of the runner binary (the build tree).
std::string defaultNandFile(const char *argv0)
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::absolute(argv0);
    return (self.parent_path() / "nand.img").string();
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

}  // namespace

int main(int argc, char **argv)
{
    const Options opt = parse(argc, argv);

    sim::ProgramImage image;
    try {
        image = sim::ProgramImage::load(opt.image);
    } catch (const std::exception &e) {
        std::cerr << "fwprog-sim: " << e.what() << "\n";
        return kExitUsage;
    }

    std::ofstream trace;
    if (opt.traceFile) {
        trace.open(*opt.traceFile);
        if (!trace) {
            std::cerr << "fwprog-sim: cannot write " << *opt.traceFile << "\n";
            return kExitUsage;
        }
    }

    sim::Soc soc;
    try {
        soc.nand().attachFile(opt.nandFile.value_or(defaultNandFile(argv[0])), opt.badBlocks);
    } catch (const std::exception &e) {
        std::cerr << "fwprog-sim: " << e.what() << "\n";
        return kExitUsage;
    }
    soc.nand().faults() = opt.faults;
    soc.machine().bus().trace().setEnabled(opt.traceFile.has_value());
    soc.uart().onByte = [](char c) {
        std::fputc(c, stdout);
        if (c == '\n') std::fflush(stdout);
    };
    soc.machine().load(image);

    const auto started = std::chrono::steady_clock::now();
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(opt.timeoutSeconds * 1000));
    const sim::StopReason stop = soc.machine().run(timeout);
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fflush(stdout);

    if (trace) {
        for (const auto &a : soc.machine().bus().trace().all())
            trace << soc.machine().bus().trace().format(a) << "\n";
    }

    std::printf("\n\n==== fwprog-sim summary ====\n");
    std::printf("stop: %s\n", stop.describe().c_str());
    int status = kExitAbnormal;
    if (stop.normalEnd()) {
        // The host finds the record through the word at offset 0x40 of the image.
        const uint32_t recordAddress =
            soc.machine().readWord(sim::ProgramImage::kLoadAddress + 0x40);
        const auto bytes = soc.machine().readMemory(recordAddress, sim::ResultRecord::kSize);
        const auto record = sim::ResultRecord::decode(bytes);
        std::printf("result area: 0x%08X\n%s", recordAddress, record.describe().c_str());
        status = record.allSucceeded() ? kExitOk : kExitFailures;
        if (opt.resultFile) {
            std::ofstream out(*opt.resultFile, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "fwprog-sim: cannot write %s\n", opt.resultFile->c_str());
                return kExitUsage;
            }
        }
    }
    printNand(soc.nand());
    try {
        soc.nand().save();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fwprog-sim: %s\n", e.what());
        return kExitUsage;
    }
    for (const auto &e : soc.guestErrors())
        std::printf("guest error: %s offset 0x%X value 0x%X: %s\n", e.block.c_str(), e.offset,
                    e.value, e.what.c_str());
    std::printf("host time: %.2f s\n", hostSeconds);
    std::printf("exit status: %d\n", status);
    return status;
}
