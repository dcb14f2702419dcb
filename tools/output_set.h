// The files a command writes, each taking its name only when whole, and all
// of them or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwimage {

// An output that cannot be written: the message names the path and why.
// leftBehind names each temporary or kept file the failed commit could not
// remove, one line per file saying why.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::vector<std::string> leftBehind;
};

// A commit told to stop before one of its steps: every target is as it was;
// leftBehind as for OutputError.
struct OutputStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
    std::vector<std::string> leftBehind;
};

// Outputs are added (and checked) first; commit() then writes each one to a
// temporary file beside its target, flushed to the disk, and only when every
// one is whole renames them into place in the order they were added. A
// failure at any point leaves every target as it was: the temporary files are
// removed, and a rename that fails after others succeeded puts the old files
// back (each is kept under a second name, a hard link, until the last rename).
// A symbolic link is followed to the file it names, which is replaced; the
// link stays a link.
class OutputSet {
public:
    // How a temporary file takes its target's name (::rename); a test may
    // make it fail.
    using Rename = std::function<int(const char *from, const char *to)>;

    OutputSet();
    explicit OutputSet(Rename rename);
    ~OutputSet();
    OutputSet(const OutputSet &) = delete;
    OutputSet &operator=(const OutputSet &) = delete;

    // Checks that path can be written (the file it names, after its links,
    // is a plain file this user may write, or absent in a directory where a
    // file can be created; no other output of the set names the same file)
    // and adds it to the set. Returns the file it names, after its links.
    // Throws OutputError naming the path.
    const std::filesystem::path &add(const std::filesystem::path &path);

    // The steps of a commit: the i-th output's temporary file written, the
    // i-th output renamed into place (both counted from 0).
    enum class Step { Write, Rename };
    // Asked before each step whether the commit should stop there.
    using StopBefore = std::function<bool(Step step, size_t output)>;

    // Writes contents[i] to the i-th output added and renames every output
    // as above; throws OutputError naming the output that failed, with every
    // target left as it was. When stopBefore answers true, the commit stops
    // there as after a failure and throws OutputStopped; once the last
    // rename is asked about and done, the set is in place. Returns a line
    // for each file of the commit's own (an old file kept until the set was
    // in place) that could not be removed after it: the set is in place all
    // the same.
    std::vector<std::string> commit(const std::vector<std::span<const uint8_t>> &contents,
                                    const StopBefore &stopBefore = {});

private:
    struct Output {
        std::filesystem::path given;   // as the user named it
        std::filesystem::path target;  // the file replaced, after links
        std::filesystem::path file;    // target, absolute, to tell two outputs apart
        bool existed = false;
        std::filesystem::path temp;    // the new bytes, until renamed
        std::filesystem::path backup;  // the old file, until the set is in place
    };

    std::string shown(const Output &out) const;
    void writeTemp(Output &out, std::span<const uint8_t> bytes);
    void keepOld(Output &out);
    std::string putBack(size_t renamed);
    std::vector<std::string> removeLeftovers();

    Rename rename_;
    std::vector<Output> outputs_;
};

// The files a run of this tool left beside an output when it was killed
// before it could remove them: TARGET.tmpPID (a new file not yet renamed
// into place) and TARGET.oldPID (the old file kept while a set was
// replaced), for each target given. One whose process (PID) has ended is
// removed; one whose process still runs, or that is the same file as one of
// inputs, is left alone. Returns one line per such file, saying which it was
// and what became of it.
// Whether a file bears the name of such a leftover (NAME.tmpPID, NAME.oldPID,
// PID as the tool writes one): a run of the tool would take it for its own.
bool namesLeftover(const std::filesystem::path &file);

std::vector<std::string> removeDeadRunLeftovers(const std::vector<std::filesystem::path> &targets,
                                                const std::vector<std::filesystem::path> &inputs);

}  // namespace fwimage
