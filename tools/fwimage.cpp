// fwimage: wraps a body into an embedded image, checks an image, and builds
// an image set for the programmer's .fwdata section.
//
//   fwimage wrap BODY OUT [--name NAME] [--id ID] [--slot LEN] [--version V]
//                [--date D] [--memaddr A] [--flag F]
//   fwimage check IMAGE [--name NAME] [--id ID]
//   fwimage imageset MANIFEST OUTDIR [--dtb FILE]
//   fwimage --help
//
// An image is refused where the programmer would refuse it or would read past
// its slot; NAME (a short name such as sys) or ID selects the partition whose
// size limits apply. Sizes are checked before a body is read or built. Every
// refusal is one line on stderr naming the path, option or image and the
// reason, and nothing is written: each output takes its name only when whole,
// and an image set's outputs all or none.
//
// SIGINT and SIGTERM are held off while the outputs are written and renamed:
// one that comes then stops the tool at the next step with every output as
// it was (or, once the last rename is done, with the whole new set in
// place), never with a mix or a temporary file left. Before that a signal
// ends the tool as it always does, with nothing written.
//
// Exit status: 0 success; 1 an image is refused; 64 bad usage or input (an
// unknown command or option, a bad number, a manifest error, a file that is
// missing, a directory or cannot be read, an output that cannot be written);
// 128 + the signal's number (130 SIGINT, 143 SIGTERM) stopped by a signal.
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_header.h"
#include "output_set.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitBadInput = 64;
constexpr int kExitSignalBase = 128;  // + the signal's number, as a shell reports it

// Bad usage or input: status 64.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An image the programmer would refuse: status 1.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char kUsage[] =
    "usage: fwimage wrap BODY OUT [--name NAME] [--id ID] [--slot LEN] [--version V] "
    "[--date D] [--memaddr A] [--flag F]\n"
    "       fwimage check IMAGE [--name NAME] [--id ID]\n"
    "       fwimage imageset MANIFEST OUTDIR [--dtb FILE]\n"
    "       fwimage --help\n";

// A manifest is a few lines; a larger file is not one.
constexpr uint64_t kManifestLimit = 1024 * 1024;

// The size of an input file, before it is read; refuses what cannot be read
// as one: a missing file, a directory, a device or a pipe.
uint64_t inputSize(const fs::path &path, const std::string &what)
{
    const std::string where = path.string() + ": ";
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool absent = status.type() == fs::file_type::not_found &&
                        (!ec || ec == std::errc::no_such_file_or_directory);
    if (absent) throw BadInput(where + "no such file (" + what + ")");
    if (ec) throw BadInput(where + "cannot read: " + ec.message() + " (" + what + ")");
    if (fs::is_directory(status)) throw BadInput(where + "is a directory, not " + what);
    // A device or a pipe may never end: only plain files are read.
    if (!fs::is_regular_file(status)) throw BadInput(where + "is not a plain file (" + what + ")");
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) throw BadInput(where + "cannot read: " + ec.message() + " (" + what + ")");
    return size;
}

// Reads an input whose size inputSize() gave and the caller checked; a file
// that changed its length meanwhile is refused.
std::vector<uint8_t> readFile(const fs::path &path, const std::string &what, uint64_t size)
{
    const std::string where = path.string() + ": ";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput(where + "cannot read: " + std::strerror(errno) + " (" + what + ")");
    std::vector<uint8_t> bytes(size);
    in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(size));
    if (in.bad()) throw BadInput(where + "cannot read (" + what + ")");
    if (uint64_t(in.gcount()) != size || in.peek() != std::char_traits<char>::eof())
        throw BadInput(where + "changed its length while it was read (" + what + ")");
    return bytes;
}

// Quoted for the assembler (GNU as string syntax): a backslash and a double
// quote are escaped, and every byte outside printable ASCII is written in
// octal, so a path can hold no line break (nor a directive behind one) in the
// generated file.
std::string assemblerString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            out += octal;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A signal stopped the tool while it wrote its outputs; what says what became
// of them.
struct Stopped {
    int signal;
    std::string what;
};

// SIGINT and SIGTERM blocked from construction, so no write or rename is cut
// short; one that comes meanwhile is taken by received() (and, unasked, by
// the destructor) instead of ending the process.
class HeldSignals {
public:
    HeldSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        held_ = sigprocmask(SIG_BLOCK, &set_, &before_) == 0;
    }
    ~HeldSignals()
    {
        if (!held_) return;
        received();
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    // The first signal that came, or 0.
    int received() { return waitFor(std::chrono::seconds(0)); }
    // The first signal, waiting up to limit for one.
    int waitFor(std::chrono::seconds limit)
    {
        if (received_ == 0 && held_) {
            const timespec wait{static_cast<time_t>(limit.count()), 0};
            int signal;
            do signal = sigtimedwait(&set_, nullptr, &wait);
            while (signal < 0 && errno == EINTR);
            if (signal > 0) received_ = signal;
        }
        return received_;
    }

private:
    sigset_t set_{};
    sigset_t before_{};
    bool held_ = false;
    int received_ = 0;
};

const char *signalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

// A test hook, for tests only: FWIMAGE_TEST_HOOK_PAUSE_BEFORE=write:N or
// rename:N (N counted from 1) makes a commit say so on stderr before that
// step and wait up to kTestHookPause for a signal, so a test can send one at
// a known step.
constexpr std::chrono::seconds kTestHookPause(30);

std::optional<std::pair<fwimage::OutputSet::Step, size_t>> testHookPause()
{
    const char *value = std::getenv("FWIMAGE_TEST_HOOK_PAUSE_BEFORE");
    if (value == nullptr) return std::nullopt;
    const std::string text = value;
    for (const auto &[prefix, step] : {std::pair{std::string("write:"), fwimage::OutputSet::Step::Write},
                                       std::pair{std::string("rename:"), fwimage::OutputSet::Step::Rename}}) {
        if (text.rfind(prefix, 0) != 0) continue;
        const std::string digits = text.substr(prefix.size());
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const size_t n = std::stoul(digits);
        if (n == 0) return std::nullopt;
        return std::pair{step, n - 1};
    }
    return std::nullopt;
}

// Commits the outputs with the signals held: one that came stops the commit
// before its next step, with every output as it was, or finds the set in
// place after the last rename. Throws Stopped either way.
void commitHeld(HeldSignals &signals, fwimage::OutputSet &outputs,
                const std::vector<std::span<const uint8_t>> &contents)
{
    const auto pause = testHookPause();
    try {
        outputs.commit(contents, [&](fwimage::OutputSet::Step step, size_t output) {
            if (pause && pause->first == step && pause->second == output) {
                std::fprintf(stderr, "fwimage: test hook: paused before %s %zu\n",
                             step == fwimage::OutputSet::Step::Write ? "write" : "rename", output + 1);
                signals.waitFor(kTestHookPause);
            }
            return signals.received() != 0;
        });
    } catch (const fwimage::OutputStopped &e) {
        throw Stopped{signals.received(), e.what()};
    }
    if (const int signal = signals.received()) throw Stopped{signal, "every new output was already in place"};
}

// The directories an image set's OUTDIR needs, created when missing and
// removed again unless the set is written.
class CreatedDirectories {
public:
    explicit CreatedDirectories(const fs::path &dir)
    {
        std::vector<fs::path> missing;
        std::error_code ec;
        for (fs::path p = dir; !p.empty() && fs::symlink_status(p, ec).type() == fs::file_type::not_found;
             p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (!fs::create_directory(*it, ec) && ec)
                throw BadInput(it->string() + ": cannot create the directory: " + ec.message());
            created_.push_back(*it);
        }
    }
    ~CreatedDirectories()
    {
        std::error_code ec;
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(*it, ec);
    }
    CreatedDirectories(const CreatedDirectories &) = delete;
    CreatedDirectories &operator=(const CreatedDirectories &) = delete;
    void keep() { created_.clear(); }

private:
    std::vector<fs::path> created_;
};

uint32_t number(const std::string &text, const std::string &what)
{
    try {
        if (text.empty() || text[0] == '-' || text[0] == '+') throw std::invalid_argument(text);
        size_t used = 0;
        const unsigned long long v = std::stoull(text, &used, 0);
        if (used != text.size() || v > 0xFFFFFFFFull) throw std::invalid_argument(text);
        return static_cast<uint32_t>(v);
    } catch (const std::logic_error &) {
        throw BadInput(what + ": not a 32-bit number: '" + text + "'");
    }
}

// The command's positional arguments, then its options (--key value, each
// known to the command and given once).
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    bool has(const std::string &key) const { return options.count(key) != 0; }
    const std::string &operator[](const std::string &key) const { return options.at(key); }
};

Arguments parse(int argc, char **argv, const std::string &command, size_t positionals,
                const std::string &positionalNames, const std::set<std::string> &known)
{
    Arguments args;
    int i = 2;
    for (; i < argc && args.positional.size() < positionals; ++i) {
        if (std::string(argv[i]).rfind("--", 0) == 0) break;
        args.positional.push_back(argv[i]);
    }
    if (args.positional.size() < positionals)
        throw BadInput(command + " needs " + positionalNames + " before its options");
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0)
            throw BadInput(command + ": unexpected argument '" + arg + "'");
        const std::string key = arg.substr(2);
        if (known.count(key) == 0) {
            std::string list;
            for (const auto &k : known) list += (list.empty() ? "--" : ", --") + k;
            throw BadInput(command + ": unknown option " + arg + " (it takes " + list + ")");
        }
        if (i + 1 >= argc) throw BadInput(command + ": option " + arg + " needs a value");
        if (args.has(key)) throw BadInput(command + ": option " + arg + " is given twice");
        args.options[key] = argv[++i];
    }
    return args;
}

// The partition whose limits apply: from --id, or from --name when it is an
// image's short name; both given, they must agree.
std::optional<int> partitionOption(const Arguments &args)
{
    std::optional<int> fromName;
    if (args.has("name")) fromName = fwimage::partitionOf(args["name"]);
    if (!args.has("id")) return fromName;
    const uint32_t id = number(args["id"], "--id");
    if (!fwimage::takesImage(int(id)))
        throw BadInput("--id " + args["id"] + ": partition " + std::to_string(id) +
                       " takes no image (ids 0 and 2-9 do)");
    if (fromName && *fromName != int(id))
        throw BadInput("--name " + args["name"] + " is partition " + std::to_string(*fromName) +
                       ", not --id " + args["id"]);
    return int(id);
}

int wrapCommand(int argc, char **argv)
{
    const Arguments args = parse(argc, argv, "wrap", 2, "BODY and OUT",
                                 {"name", "id", "slot", "version", "date", "memaddr", "flag"});
    const fs::path bodyPath = args.positional[0];
    const fs::path outPath = args.positional[1];
    const std::string name = args.has("name") ? args["name"] : bodyPath.stem().string();
    const std::optional<int> partition = partitionOption(args);
    fwimage::ImageHeader h;
    h.verNum = args.has("version") ? number(args["version"], "--version") : 0x01010000;
    h.verDate = args.has("date") ? number(args["date"], "--date") : 0x0039DBA7;
    h.memAddr = args.has("memaddr") ? number(args["memaddr"], "--memaddr") : 0;
    h.flag = args.has("flag") ? number(args["flag"], "--flag") : 0;
    const uint32_t slot = args.has("slot") ? number(args["slot"], "--slot") : 0;
    fwimage::OutputSet output;
    output.add(outPath);
    const std::string what = "the body of image " + name;
    const uint64_t size = inputSize(bodyPath, what);
    const std::string sizes = fwimage::sizeProblem(name, size, slot, partition);
    if (!sizes.empty()) throw Refused(bodyPath.string() + ": " + sizes);
    const auto body = readFile(bodyPath, what, size);

    std::vector<uint8_t> image;
    try {
        image = fwimage::wrap(name, h, body, slot);
    } catch (const std::runtime_error &e) {
        throw Refused(e.what());
    }
    const std::string problem = fwimage::check(name, image, partition);
    if (!problem.empty()) throw Refused(problem);
    HeldSignals signals;
    commitHeld(signals, output, {image});
    return 0;
}

int checkCommand(int argc, char **argv)
{
    const Arguments args = parse(argc, argv, "check", 1, "IMAGE", {"name", "id"});
    const fs::path path = args.positional[0];
    const std::string name = args.has("name") ? args["name"] : path.stem().string();
    const std::optional<int> partition = partitionOption(args);
    const uint64_t size = inputSize(path, "an image");
    if (size > fwimage::kProgramMemory)
        throw Refused(path.string() + ": image " + name + ": " + std::to_string(size) +
                      " bytes, over the " + std::to_string(fwimage::kProgramMemory) +
                      " bytes of the program's memory that carries it");
    const auto image = readFile(path, "an image", size);
    const std::string problem = fwimage::check(name, image, partition);
    if (!problem.empty()) throw Refused(path.string() + ": " + problem);
    const auto h = fwimage::ImageHeader::decode(image);
    std::printf("%s: Crc32 0x%08X VerNum 0x%08X VerDate 0x%08X ImgLen %u MemAddr 0x%08X "
                "Flag 0x%08X slot %zu\n",
                name.c_str(), h.crc32, h.verNum, h.verDate, h.imgLen, h.memAddr, h.flag,
                image.size());
    return 0;
}

std::string upper(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s)
{
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct SetImage {
    std::string name;  // short name, lower case
    std::vector<uint8_t> bytes;
};

// One manifest line: name body imglen slot vernum verdate memaddr flag.
// name is an image's short name, once per manifest; body is "gen"
// (generated content) or "dtb" (the --dtb file); imglen "-" takes the body
// file's length; slot "-" rounds the body up to whole pages; flag "imglen<<4"
// puts the body length in bits 4-31. The whole set is built and checked
// before OUTDIR is written.
int imagesetCommand(int argc, char **argv)
{
    const Arguments args = parse(argc, argv, "imageset", 2, "MANIFEST and OUTDIR", {"dtb"});
    const fs::path manifestPath = args.positional[0];
    const fs::path outDir = args.positional[1];
    std::error_code ec;
    if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec))
        throw BadInput(outDir.string() + ": exists and is not a directory");
    const uint64_t manifestSize = inputSize(manifestPath, "a manifest");
    if (manifestSize > kManifestLimit)
        throw BadInput(manifestPath.string() + ": " + std::to_string(manifestSize) +
                       " bytes, too long for a manifest (at most " + std::to_string(kManifestLimit) + ")");
    const auto text = readFile(manifestPath, "a manifest", manifestSize);

    std::vector<SetImage> images;
    std::map<std::string, int> firstLine;
    std::istringstream manifest(std::string(text.begin(), text.end()));
    std::string line;
    for (int lineNo = 1; std::getline(manifest, line); ++lineNo) {
        const std::string at = manifestPath.string() + ":" + std::to_string(lineNo) + ": ";
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        if (fields.empty() || fields[0][0] == '#') continue;
        if (fields.size() != 8)
            throw BadInput(at + "needs 8 fields (name body ImgLen slot VerNum VerDate MemAddr "
                                "Flag), has " + std::to_string(fields.size()));
        const std::string name = lower(fields[0]);
        const std::string &source = fields[1], &len = fields[2], &slot = fields[3];
        if (!fwimage::isImageName(name))
            throw BadInput(at + "unknown image name '" + fields[0] + "' (images: " +
                           fwimage::imageNames() + ")");
        if (firstLine.count(name))
            throw BadInput(at + "image '" + name + "' is listed twice (first on line " +
                           std::to_string(firstLine[name]) + ")");
        firstLine[name] = lineNo;
        const std::string NAME = upper(name);
        try {
            fwimage::ImageHeader h;
            h.verNum = number(fields[4], "VerNum");
            h.verDate = number(fields[5], "VerDate");
            h.memAddr = number(fields[6], "MemAddr");
            const bool flagFromLength = fields[7] == "imglen<<4";
            if (!flagFromLength) h.flag = number(fields[7], "Flag");
            const uint32_t slotLength = slot == "-" ? 0 : number(slot, "slot");
            // The sizes are checked before a body is built or read.
            const auto checkSizes = [&](uint64_t imgLen) {
                const std::string problem =
                    fwimage::sizeProblem(NAME, imgLen, slotLength, fwimage::partitionOf(name));
                if (!problem.empty()) throw Refused(problem);
            };
            std::vector<uint8_t> body;
            if (source == "gen") {
                const uint32_t imgLen = number(len, "ImgLen");
                checkSizes(imgLen);
                body = fwimage::generateBody(NAME, imgLen);
            } else if (source == "dtb") {
                if (!args.has("dtb"))
                    throw BadInput("image " + NAME + " takes its body from --dtb FILE, not given");
                const std::string what = "the body of image " + NAME;
                const uint64_t size = inputSize(args["dtb"], what);
                if (len != "-" && number(len, "ImgLen") != size)
                    throw BadInput("image " + NAME + ": device tree " + args["dtb"] + " is " +
                                   std::to_string(size) + " bytes, not " + len);
                checkSizes(size);
                body = readFile(args["dtb"], what, size);
            } else {
                throw BadInput("image " + NAME + ": unknown body source '" + source +
                               "' (gen or dtb)");
            }
            if (flagFromLength) h.flag = static_cast<uint32_t>(body.size()) << 4;
            std::vector<uint8_t> image;
            try {
                image = fwimage::wrap(NAME, h, body, slotLength);
            } catch (const std::runtime_error &e) {
                throw Refused(e.what());
            }
            const std::string problem = fwimage::check(NAME, image, fwimage::partitionOf(name));
            if (!problem.empty()) throw Refused(problem);
            images.push_back({name, std::move(image)});
        } catch (const BadInput &e) {
            throw BadInput(at + e.what());
        } catch (const Refused &e) {
            throw Refused(at + e.what());
        }
    }

    // Every path in the generated file is quoted for the assembler, so no
    // name (of the manifest or of OUTDIR) can end a line or a string in it.
    std::ostringstream fwdata;
    fwdata << "@ Generated by fwimage from " << assemblerString(manifestPath.filename().string())
           << ": the embedded image slots.\n"
           << "    .section .fwdata, \"a\", %progbits\n";
    for (const SetImage &image : images) {
        const std::string NAME = upper(image.name);
        const fs::path file = fs::absolute(outDir / (image.name + ".img"));
        fwdata << "\n    .balign 2048\n"
               << "    .global __BEGIN_" << NAME << "_IMAGE__\n"
               << "    .global __END_" << NAME << "_IMAGE__\n"
               << "__BEGIN_" << NAME << "_IMAGE__:\n"
               << "piggy_" << image.name << ":\n"
               << "    .incbin " << assemblerString(file.string()) << "\n"
               << "__END_" << NAME << "_IMAGE__:\n";
    }
    const std::string source = fwdata.str();

    // Every output is checked before any is written, and fwdata.S, which
    // names the others, takes its place last: a failure leaves the old set.
    // A signal from here on stops the tool as a failure does (the created
    // directories go last, after the signals are held no more).
    HeldSignals signals;
    CreatedDirectories dirs(outDir);
    fwimage::OutputSet outputs;
    std::vector<std::span<const uint8_t>> contents;
    for (const SetImage &image : images) {
        outputs.add(outDir / (image.name + ".img"));
        contents.emplace_back(image.bytes);
    }
    outputs.add(outDir / "fwdata.S");
    contents.emplace_back(reinterpret_cast<const uint8_t *>(source.data()), source.size());
    commitHeld(signals, outputs, contents);
    dirs.keep();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        if (argc < 2) {
            std::cerr << "fwimage: no command (wrap, check or imageset)\n" << kUsage;
            return kExitBadInput;
        }
        const std::string command = argv[1];
        if (command == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (command == "wrap") return wrapCommand(argc, argv);
        if (command == "check") return checkCommand(argc, argv);
        if (command == "imageset") return imagesetCommand(argc, argv);
        throw BadInput("unknown command '" + command + "' (wrap, check or imageset)");
    } catch (const Stopped &e) {
        const int status = kExitSignalBase + e.signal;
        std::cerr << "fwimage: stopped by " << signalName(e.signal) << ": " << e.what << " (exit status "
                  << status << ")\n";
        return status;
    } catch (const BadInput &e) {
        std::cerr << "fwimage: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const fwimage::OutputError &e) {
        std::cerr << "fwimage: " << e.what() << "\n";
        return kExitBadInput;
    } catch (const fs::filesystem_error &e) {
        std::cerr << "fwimage: " << e.path1().string() << ": " << e.code().message() << "\n";
        return kExitBadInput;
    } catch (const std::exception &e) {
        std::cerr << "fwimage: " << e.what() << "\n";
        return kExitRefused;
    }
}
