// fwprog-sim: runs the programmer image on the emulated SoC, streaming the
// console, then prints why the run stopped and the result record it left.
//
// Exit status: 0 normal end with every programmed partition successful,
// 1 normal end with failures (or no valid record), 2 abnormal stop,
// 64 bad usage or unreadable input.
#include <chrono>
#include <cstdio>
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
    "  --help             this text\n";

struct Options {
    std::string image;
    double timeoutSeconds = 600;
    std::optional<std::string> traceFile;
    std::optional<std::string> resultFile;
};

[[noreturn]] void usageError(const std::string &message)
{
    std::cerr << "fwprog-sim: " << message << " (try --help)\n";
    std::exit(kExitUsage);
}

Options parse(int argc, char **argv)
{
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
    for (const auto &e : soc.guestErrors())
        std::printf("guest error: %s offset 0x%X value 0x%X: %s\n", e.block.c_str(), e.offset,
                    e.value, e.what.c_str());
    std::printf("host time: %.2f s\n", hostSeconds);
    std::printf("exit status: %d\n", status);
    return status;
}
