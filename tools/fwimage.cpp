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
// and an image set's outputs all or none. An output that is the same file as
// an input (through links of either kind) is refused. One imageset run at a
// time holds an output directory; a second is refused at once.
//
// Every signal that would end the tool and can be caught (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2) is held off from the start,
// so none cuts a write or a rename short: one that comes stops the tool at
// its next step with every output as it was (or, once the last rename is
// done, with the whole new set in place), never with a mix or a temporary
// file left. A signal the tool was started with ignored (nohup) stays
// ignored. SIGPIPE and SIGXFSZ are ignored: a closed standard output and a
// file size limit are failed writes (EPIPE, EFBIG), reported as such. A
// reader of the standard output or error that stops reading holds the tool
// only until a signal comes.
//
// Exit status: 0 success; 1 an image is refused; 64 bad usage or input (an
// unknown command or option, a bad number, a manifest error, a file that is
// missing, a directory or cannot be read, an output that is an input or
// cannot be written); 75 the output directory held by another run; 128 + the
// signal's number (129 SIGHUP, 130 SIGINT, 143 SIGTERM ...) stopped by a
// signal.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "directory_claim.h"
#include "ending_signals.h"
#include "host_file.h"
#include "image_header.h"
#include "output_set.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitBadInput = 64;
constexpr int kExitBusy = 75;         // the sysexits code for a resource in use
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

// A signal stopped the tool; what says what became of its outputs, and
// leftBehind names each file it could not remove.
struct Stopped {
    int signal;
    std::string what;
    std::vector<std::string> leftBehind;
};

// The ending signals blocked from construction, so no write or rename is
// cut short; one that comes meanwhile waits, pending, to be seen by
// received() instead of ending the process, and every one still pending is
// taken by the destructor before the mask is restored. One that the tool was
// started with ignored is left ignored: a blocked signal would be kept even
// so, and nohup or a shell's background job means it should not stop us.
class HeldSignals {
public:
    HeldSignals()
    {
        sigemptyset(&set_);
        for (const auto &[signal, name] : sim::kEndingSignals) {
            struct sigaction now {};
            if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, signal);
        }
        held_ = sigprocmask(SIG_BLOCK, &set_, &before_) == 0;
        if (held_) stopFd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~HeldSignals()
    {
        if (stopFd_ >= 0) ::close(stopFd_);
        if (!held_) return;
        const timespec none{0, 0};
        while (sigtimedwait(&set_, nullptr, &none) > 0 || errno == EINTR) {
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

    // The first signal that came, or 0.
    int received()
    {
        sigset_t pending;
        if (received_ == 0 && held_ && sigpending(&pending) == 0)
            for (const auto &[signal, name] : sim::kEndingSignals)
                if (sigismember(&set_, signal) == 1 && sigismember(&pending, signal) == 1) {
                    received_ = signal;
                    break;
                }
        return received_;
    }
    // The first signal, waiting up to limit for one.
    int waitFor(std::chrono::seconds limit)
    {
        if (received() == 0 && stopFd_ >= 0) {
            pollfd stop{stopFd_, POLLIN, 0};
            while (::poll(&stop, 1, static_cast<int>(limit.count() * 1000)) < 0 && errno == EINTR) {
            }
        }
        return received();
    }
    // A descriptor that polls readable once a signal has come (it stays
    // pending until the end), for a write to a stalled stream to give up;
    // -1 without one.
    int stopFd() const { return stopFd_; }

private:
    sigset_t set_{};
    sigset_t before_{};
    bool held_ = false;
    int received_ = 0;
    int stopFd_ = -1;
};

// Stops the tool, before it has written anything, when a signal came.
void stopIfSignalled(HeldSignals &signals, const char *what)
{
    if (const int signal = signals.received()) throw Stopped{signal, what, {}};
}

// The standard streams, written so that a reader that stops reading holds
// the tool only until a signal comes (see StandardStream); each line goes
// out whole as it is put.
sim::StandardStream &standardOutput()
{
    static sim::StandardStream stream(STDOUT_FILENO, "standard output");
    return stream;
}
sim::StandardStream &standardError()
{
    static sim::StandardStream stream(STDERR_FILENO, "standard error");
    return stream;
}

// Standard output, which a reader may have closed or stopped reading: a
// write that fails is an output that cannot be written, one given up for a
// signal a stop.
void printOut(HeldSignals &signals, const std::string &text)
{
    sim::StandardStream &out = standardOutput();
    out.put(text);
    out.flush();
    if (!out.failure()) return;
    if (const int signal = signals.received()) throw Stopped{signal, "nothing was written", {}};
    throw BadInput("standard output: cannot write: " + *out.failure());
}

// A line on standard error: a refusal, or a note beside the outcome (a
// leftover removed, a file left behind). When standard error itself cannot
// be written there is no one to tell: the status says how the run ended.
void note(const std::string &line)
{
    standardError().put("fwimage: " + line + "\n");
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
// place after the last rename. Throws Stopped either way. Returns the lines
// naming files of the commit that could not be removed after it.
std::vector<std::string> commitHeld(HeldSignals &signals, fwimage::OutputSet &outputs,
                                    const std::vector<std::span<const uint8_t>> &contents)
{
    const auto pause = testHookPause();
    std::vector<std::string> left;
    try {
        left = outputs.commit(contents, [&](fwimage::OutputSet::Step step, size_t output) {
            if (pause && pause->first == step && pause->second == output) {
                note(std::string("test hook: paused before ") +
                     (step == fwimage::OutputSet::Step::Write ? "write " : "rename ") + std::to_string(output + 1));
                signals.waitFor(kTestHookPause);
            }
            return signals.received() != 0;
        });
    } catch (const fwimage::OutputStopped &e) {
        throw Stopped{signals.received(), e.what(), e.leftBehind};
    }
    if (const int signal = signals.received())
        throw Stopped{signal, "every new output was already in place", left};
    return left;
}

// Refuses an output that is the same file as an input (by its device and
// inode, so through symbolic and hard links): it would be destroyed before
// or while it is read. inputs pairs each input with what it is.
void refuseInputAsOutput(const fs::path &output, const std::vector<std::pair<fs::path, std::string>> &inputs)
{
    struct stat out {};
    if (::stat(output.c_str(), &out) != 0) return;  // not there: no input's
    for (const auto &[input, what] : inputs) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw BadInput(output.string() + ": is the same file as " + what + " " + input.string() +
                           ": an output may not overwrite an input");
    }
}

// The names a dead run may have left its files under beside target, or
// (imageset) beside every output an image set can have; each is named.
void removeDeadRunLeftovers(const std::vector<fs::path> &targets,
                            const std::vector<std::pair<fs::path, std::string>> &inputs)
{
    std::vector<fs::path> inputPaths;
    for (const auto &[input, what] : inputs) inputPaths.push_back(input);
    for (const std::string &line : fwimage::removeDeadRunLeftovers(targets, inputPaths)) note(line);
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
            const bool made = fs::create_directory(*it, ec);
            if (ec) throw BadInput(it->string() + ": cannot create the directory: " + ec.message());
            // One another run made meanwhile is not ours to remove.
            if (made) created_.push_back(*it);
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

int wrapCommand(int argc, char **argv, HeldSignals &signals)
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
    const fs::path target = output.add(outPath);
    // A name this tool gives its own files: a later run would remove the
    // image as a dead run's leftover, or a running one write over it.
    if (fwimage::namesLeftover(target) ||
        target.filename() == fwimage::DirectoryClaim::lockFileOf(".").filename())
        throw BadInput(outPath.string() + ": the tool keeps files of its own under such a name (a temporary "
                                          "file, an old file kept, a directory's lock); choose another");
    const std::string what = "the body of image " + name;
    const uint64_t size = inputSize(bodyPath, what);
    const std::vector<std::pair<fs::path, std::string>> inputs = {{bodyPath, "the body"}};
    refuseInputAsOutput(outPath, inputs);
    const std::string sizes = fwimage::sizeProblem(name, size, slot, partition);
    if (!sizes.empty()) throw Refused(bodyPath.string() + ": " + sizes);
    stopIfSignalled(signals, "every output is as it was");
    const auto body = readFile(bodyPath, what, size);

    std::vector<uint8_t> image;
    try {
        image = fwimage::wrap(name, h, body, slot);
    } catch (const std::runtime_error &e) {
        throw Refused(e.what());
    }
    const std::string problem = fwimage::check(name, image, partition);
    if (!problem.empty()) throw Refused(problem);
    removeDeadRunLeftovers({target}, inputs);
    for (const std::string &line : commitHeld(signals, output, {image})) note(line);
    return 0;
}

int checkCommand(int argc, char **argv, HeldSignals &signals)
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
    char fields[192];
    std::snprintf(fields, sizeof fields,
                  ": Crc32 0x%08X VerNum 0x%08X VerDate 0x%08X ImgLen %u MemAddr 0x%08X Flag 0x%08X slot %zu\n",
                  h.crc32, h.verNum, h.verDate, h.imgLen, h.memAddr, h.flag, image.size());
    stopIfSignalled(signals, "nothing was written");
    printOut(signals, name + fields);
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

// One manifest line, read and checked: everything but the body.
struct PlannedImage {
    std::string at;    // "MANIFEST:LINE: ", for messages
    std::string name;  // short name, lower case
    bool fromDtb = false;
    uint64_t imgLen = 0;
    uint32_t slotLength = 0;  // 0: the header and the body rounded up to whole pages
    bool flagFromLength = false;
    fwimage::ImageHeader header;
};

struct SetImage {
    std::string name;  // short name, lower case
    std::vector<uint8_t> bytes;
};

// The bytes an image takes in the program's memory: its slot, from a page
// boundary (fwdata.S aligns every slot to 2048 bytes).
uint64_t memoryTaken(const PlannedImage &image)
{
    const uint64_t pages = (image.imgLen + fwimage::kPageSize - 1) / fwimage::kPageSize;
    const uint64_t slot = image.slotLength != 0 ? image.slotLength : fwimage::kHeaderSize + pages * fwimage::kPageSize;
    return (slot + fwimage::kPageSize - 1) / fwimage::kPageSize * fwimage::kPageSize;
}

// Reads and checks every line of a manifest: its fields, and each image's
// sizes against its partition and the program's memory. No body is read or
// built here.
std::vector<PlannedImage> planImageSet(const fs::path &manifestPath, const std::vector<uint8_t> &text,
                                       const Arguments &args)
{
    std::vector<PlannedImage> images;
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
        PlannedImage image;
        image.at = at;
        image.name = name;
        try {
            image.header.verNum = number(fields[4], "VerNum");
            image.header.verDate = number(fields[5], "VerDate");
            image.header.memAddr = number(fields[6], "MemAddr");
            image.flagFromLength = fields[7] == "imglen<<4";
            if (!image.flagFromLength) image.header.flag = number(fields[7], "Flag");
            image.slotLength = slot == "-" ? 0 : number(slot, "slot");
            if (source == "gen") {
                image.imgLen = number(len, "ImgLen");
            } else if (source == "dtb") {
                if (!args.has("dtb"))
                    throw BadInput("image " + NAME + " takes its body from --dtb FILE, not given");
                image.fromDtb = true;
                image.imgLen = inputSize(args["dtb"], "the body of image " + NAME);
                if (len != "-" && number(len, "ImgLen") != image.imgLen)
                    throw BadInput("image " + NAME + ": device tree " + args["dtb"] + " is " +
                                   std::to_string(image.imgLen) + " bytes, not " + len);
            } else {
                throw BadInput("image " + NAME + ": unknown body source '" + source +
                               "' (gen or dtb)");
            }
            const std::string problem =
                fwimage::sizeProblem(NAME, image.imgLen, image.slotLength, fwimage::partitionOf(name));
            if (!problem.empty()) throw Refused(problem);
        } catch (const BadInput &e) {
            throw BadInput(at + e.what());
        } catch (const Refused &e) {
            throw Refused(at + e.what());
        }
        images.push_back(std::move(image));
    }
    // The program carries every image at once, each alone fitting or not.
    uint64_t total = 0;
    for (const PlannedImage &image : images) total += memoryTaken(image);
    if (total > fwimage::kProgramMemory)
        throw Refused(manifestPath.string() + ": the image set's " + std::to_string(images.size()) +
                      " images take " + std::to_string(total) +
                      " bytes (each slot from a 2048-byte page), over the " +
                      std::to_string(fwimage::kProgramMemory) +
                      " bytes of the program's memory (0x00100000-0x04330000) that carries them");
    return images;
}

// Reads or generates an image's body and wraps it.
SetImage buildImage(const PlannedImage &plan, const Arguments &args)
{
    const std::string NAME = upper(plan.name);
    try {
        const std::vector<uint8_t> body =
            plan.fromDtb ? readFile(args["dtb"], "the body of image " + NAME, plan.imgLen)
                         : fwimage::generateBody(NAME, static_cast<uint32_t>(plan.imgLen));
        fwimage::ImageHeader h = plan.header;
        if (plan.flagFromLength) h.flag = static_cast<uint32_t>(body.size()) << 4;
        std::vector<uint8_t> image;
        try {
            image = fwimage::wrap(NAME, h, body, plan.slotLength);
        } catch (const std::runtime_error &e) {
            throw Refused(e.what());
        }
        const std::string problem = fwimage::check(NAME, image, fwimage::partitionOf(plan.name));
        if (!problem.empty()) throw Refused(problem);
        return {plan.name, std::move(image)};
    } catch (const BadInput &e) {
        throw BadInput(plan.at + e.what());
    } catch (const Refused &e) {
        throw Refused(plan.at + e.what());
    }
}

// The file that places the set in the image's .fwdata section. Every path
// in it is quoted for the assembler, so no name (of the manifest or of
// OUTDIR) can end a line or a string in it.
std::string fwdataSource(const fs::path &manifestPath, const fs::path &outDir, const std::vector<SetImage> &images)
{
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
    return fwdata.str();
}

// Adds the claim's own lock file, when it cannot be removed, to the files
// named as left behind.
void releaseClaim(fwimage::DirectoryClaim &claim, std::vector<std::string> &leftBehind)
{
    if (auto left = claim.release()) leftBehind.push_back(*left);
}

// One manifest line: name body imglen slot vernum verdate memaddr flag.
// name is an image's short name, once per manifest; body is "gen"
// (generated content) or "dtb" (the --dtb file); imglen "-" takes the body
// file's length; slot "-" rounds the body up to whole pages; flag "imglen<<4"
// puts the body length in bits 4-31. The whole manifest is checked, sizes
// included, before any body is read or built, and the whole set is built and
// checked before OUTDIR is written.
int imagesetCommand(int argc, char **argv, HeldSignals &signals)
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
    const std::vector<PlannedImage> plan =
        planImageSet(manifestPath, readFile(manifestPath, "a manifest", manifestSize), args);
    std::vector<std::pair<fs::path, std::string>> inputs = {{manifestPath, "the manifest"}};
    if (args.has("dtb")) inputs.emplace_back(args["dtb"], "the --dtb file");

    // OUTDIR is held from here to the end, so a second run cannot mix its
    // files into this one's (the created directories go last, after it).
    CreatedDirectories dirs(outDir);
    refuseInputAsOutput(fwimage::DirectoryClaim::lockFileOf(outDir), inputs);  // removed at the end
    fwimage::DirectoryClaim claim(outDir);
    // Every output is checked before any is written, and fwdata.S, which
    // names the others, takes its place last: a failure leaves the old set.
    fwimage::OutputSet outputs;
    std::vector<fs::path> given, targets;
    for (const PlannedImage &image : plan) given.push_back(outDir / (image.name + ".img"));
    given.push_back(outDir / "fwdata.S");
    for (const fs::path &path : given) {
        targets.push_back(outputs.add(path));
        refuseInputAsOutput(path, inputs);
    }

    std::vector<SetImage> images;
    for (const PlannedImage &image : plan) {
        stopIfSignalled(signals, "every output is as it was");
        images.push_back(buildImage(image, args));
    }
    const std::string source = fwdataSource(manifestPath, outDir, images);
    std::vector<std::span<const uint8_t>> contents;
    for (const SetImage &image : images) contents.emplace_back(image.bytes);
    contents.emplace_back(reinterpret_cast<const uint8_t *>(source.data()), source.size());

    // A dead run's files, beside any output a set can have, not only this
    // set's: an earlier manifest may have had more images.
    std::istringstream names(fwimage::imageNames());
    for (std::string name; names >> name;) targets.push_back(outDir / (name + ".img"));
    targets.push_back(outDir / "fwdata.S");
    removeDeadRunLeftovers(targets, inputs);

    std::vector<std::string> left;
    try {
        left = commitHeld(signals, outputs, contents);
    } catch (Stopped &e) {
        releaseClaim(claim, e.leftBehind);
        throw;
    } catch (fwimage::OutputError &e) {
        releaseClaim(claim, e.leftBehind);
        throw;
    }
    releaseClaim(claim, left);
    dirs.keep();
    for (const std::string &line : left) note(line);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // A reader that went away and a file size limit are write errors, not
    // deaths: the write that meets them fails with EPIPE or EFBIG.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    HeldSignals signals;
    standardOutput().setStop(signals.stopFd());
    standardError().setStop(signals.stopFd());
    try {
        if (argc < 2) {
            note("no command (wrap, check or imageset)");
            standardError().put(kUsage);
            return kExitBadInput;
        }
        const std::string command = argv[1];
        if (command == "--help") {
            printOut(signals, kUsage);
            return 0;
        }
        if (command == "wrap") return wrapCommand(argc, argv, signals);
        if (command == "check") return checkCommand(argc, argv, signals);
        if (command == "imageset") return imagesetCommand(argc, argv, signals);
        throw BadInput("unknown command '" + command + "' (wrap, check or imageset)");
    } catch (const Stopped &e) {
        const int status = kExitSignalBase + e.signal;
        note("stopped by " + std::string(sim::signalName(e.signal)) + ": " + e.what + " (exit status " +
             std::to_string(status) + ")");
        for (const std::string &line : e.leftBehind) note(line);
        return status;
    } catch (const BadInput &e) {
        note(e.what());
        return kExitBadInput;
    } catch (const fwimage::DirectoryBusy &e) {
        note(e.what());
        return kExitBusy;
    } catch (const fwimage::OutputError &e) {
        note(e.what());
        for (const std::string &line : e.leftBehind) note(line);
        return kExitBadInput;
    } catch (const fs::filesystem_error &e) {
        note(e.path1().string() + ": " + e.code().message());
        return kExitBadInput;
    } catch (const std::exception &e) {
        note(e.what());
        return kExitRefused;
    }
}
