#include "output_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "host_file.h"

namespace fwimage {

namespace fs = std::filesystem;

using sim::directoryOf;
using sim::systemReason;
using sim::writeAll;

namespace {

// A temporary file, and the second name of an old file kept while a set is
// replaced: TARGET then the suffix then the process id.
constexpr char kTempSuffix[] = ".tmp";
constexpr char kOldSuffix[] = ".old";

// The file a path names after its symbolic links (the last one may dangle).
// What a link named by a bare file name points to is shown as in the current
// directory: "out.img (a link to ./x.img)".
fs::path followLinks(const fs::path &given)
{
    fs::path p;
    try {
        p = sim::followLinks(given);
    } catch (const sim::FileError &e) {
        throw OutputError(e.what());
    }
    if (!given.has_parent_path() && p != given && p.is_relative()) p = fs::path(".") / p;
    return p;
}

// Creates path afresh: one left by a killed run of the same process id is
// replaced.
int createExclusive(const fs::path &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd;
}

}  // namespace

OutputSet::OutputSet() : OutputSet(::rename) {}

OutputSet::OutputSet(Rename rename) : rename_(std::move(rename)) {}

OutputSet::~OutputSet()
{
    removeLeftovers();
}

std::string OutputSet::shown(const Output &out) const
{
    if (out.target == out.given) return out.given.string();
    return out.given.string() + " (a link to " + out.target.string() + ")";
}

const fs::path &OutputSet::add(const fs::path &path)
{
    Output out;
    out.given = path;
    out.target = followLinks(path);
    const std::string where = shown(out) + ": ";

    struct stat st {};
    if (::stat(out.target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw OutputError(where + "is a directory, not a file");
        if (!S_ISREG(st.st_mode)) throw OutputError(where + "is not a plain file");
        // Read-only, another user's, or append-only: not one to replace.
        if (const auto why = sim::whyNotWritable(out.target)) throw OutputError(where + *why);
        out.existed = true;
    } else if (errno != ENOENT) {
        throw OutputError(where + "cannot write: " + systemReason());
    }

    const fs::path dir = directoryOf(out.target);
    struct stat dirStat {};
    if (::stat(dir.c_str(), &dirStat) != 0)
        throw OutputError(where + "cannot write: its directory " + dir.string() + ": " + systemReason());
    if (!S_ISDIR(dirStat.st_mode))
        throw OutputError(where + "cannot write: " + dir.string() + " is not a directory");
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw OutputError(where + "cannot write: no file can be created in " + dir.string() + ": " +
                          systemReason());

    std::error_code ec;
    out.file = fs::weakly_canonical(out.target, ec);
    if (ec) out.file = fs::absolute(out.target).lexically_normal();
    for (const Output &other : outputs_)
        if (other.file == out.file)
            throw OutputError(where + "is the same file as the output " + other.given.string());
    outputs_.push_back(std::move(out));
    return outputs_.back().target;
}

void OutputSet::writeTemp(Output &out, std::span<const uint8_t> bytes)
{
    const std::string where = shown(out) + ": ";
    fs::path temp = out.target;
    temp += kTempSuffix + std::to_string(::getpid());
    const int fd = createExclusive(temp);
    if (fd < 0)
        throw OutputError(where + "cannot create a file in " + directoryOf(out.target).string() + ": " +
                          systemReason());
    out.temp = temp;
    struct stat st {};
    if (out.existed && ::stat(out.target.c_str(), &st) == 0) {
        // The owner first: a change of owner may clear the set-id bits. Only
        // root may give a file away; the mode is kept all the same.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
        if (::fchmod(fd, st.st_mode & 07777) != 0) {
            const std::string why = systemReason();
            ::close(fd);
            throw OutputError(where + "cannot keep its mode: " + why);
        }
    }
    // On the disk before it takes the target's name, so a crash cannot leave
    // the name on a file whose blocks were never written.
    std::string why;
    if (!writeAll(fd, bytes) || ::fsync(fd) != 0) why = systemReason();
    if (::close(fd) != 0 && why.empty()) why = systemReason();
    if (!why.empty()) throw OutputError(where + "cannot write: " + why);
}

void OutputSet::keepOld(Output &out)
{
    fs::path backup = out.target;
    backup += kOldSuffix + std::to_string(::getpid());
    int done = ::link(out.target.c_str(), backup.c_str());
    if (done != 0 && errno == EEXIST && ::unlink(backup.c_str()) == 0)
        done = ::link(out.target.c_str(), backup.c_str());
    if (done != 0)
        throw OutputError(shown(out) + ": cannot keep the old file while the set is replaced: " + systemReason());
    out.backup = backup;
}

// Puts back the targets the first `renamed` renames replaced; what could not
// be put back, as words to add to a message.
std::string OutputSet::putBack(size_t renamed)
{
    std::string problems;
    for (size_t j = 0; j < renamed; ++j) {
        Output &done = outputs_[j];
        const bool back = done.existed ? ::rename(done.backup.c_str(), done.target.c_str()) == 0
                                       : ::unlink(done.target.c_str()) == 0;
        if (back) {
            done.backup.clear();
        } else {
            problems += "; " + done.target.string() + " could not be put back: " + systemReason();
            if (!done.backup.empty()) problems += " (the old file is " + done.backup.string() + ")";
            done.backup.clear();  // kept: it is the only copy of the old file
        }
    }
    return problems;
}

std::vector<std::string> OutputSet::commit(const std::vector<std::span<const uint8_t>> &contents,
                                           const StopBefore &stopBefore)
{
    if (contents.size() != outputs_.size()) throw std::logic_error("output set: one content per output");
    const auto stops = [&](Step step, size_t i) { return stopBefore && stopBefore(step, i); };
    try {
        for (size_t i = 0; i < outputs_.size(); ++i) {
            if (stops(Step::Write, i)) throw OutputStopped("every output is as it was");
            writeTemp(outputs_[i], contents[i]);
        }
        // The last rename needs no way back: nothing follows it.
        for (size_t i = 0; i + 1 < outputs_.size(); ++i)
            if (outputs_[i].existed) keepOld(outputs_[i]);
        for (size_t i = 0; i < outputs_.size(); ++i) {
            Output &out = outputs_[i];
            if (stops(Step::Rename, i)) {
                const std::string problems = putBack(i);
                throw OutputStopped(problems.empty() ? std::string("every output is as it was")
                                                     : "the outputs replaced were put back" + problems);
            }
            if (rename_(out.temp.c_str(), out.target.c_str()) == 0) {
                out.temp.clear();
                continue;
            }
            std::string message = shown(out) + ": cannot replace it: " + systemReason();
            message += putBack(i);
            throw OutputError(message);
        }
    } catch (OutputError &e) {
        e.leftBehind = removeLeftovers();
        outputs_.clear();
        throw;
    } catch (OutputStopped &e) {
        e.leftBehind = removeLeftovers();
        outputs_.clear();
        throw;
    } catch (...) {
        removeLeftovers();
        outputs_.clear();
        throw;
    }
    // The renames themselves reach the disk with their directories.
    std::set<fs::path> dirs;
    for (const Output &out : outputs_) dirs.insert(directoryOf(out.target));
    for (const fs::path &dir : dirs) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fsync(fd) != 0) {
            // The files are in place; a directory that cannot be flushed is no failure of theirs.
        }
        ::close(fd);
    }
    std::vector<std::string> left = removeLeftovers();
    outputs_.clear();
    return left;
}

std::vector<std::string> OutputSet::removeLeftovers()
{
    std::vector<std::string> left;
    const auto remove = [&](fs::path &file, const char *what) {
        if (file.empty()) return;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            left.push_back(file.string() + ": left behind (" + what + "): cannot remove it: " + systemReason());
        file.clear();
    };
    for (Output &out : outputs_) {
        remove(out.temp, "the new file, never renamed into place");
        remove(out.backup, "a second name of the old file");
    }
    return left;
}

namespace {

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool namesLeftover(const fs::path &file)
{
    const std::string name = file.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string prefix = name.substr(0, dot);
    return sim::processOfName(name, prefix + kTempSuffix) != 0 || sim::processOfName(name, prefix + kOldSuffix) != 0;
}

std::vector<std::string> removeDeadRunLeftovers(const std::vector<fs::path> &targets,
                                                const std::vector<fs::path> &inputs)
{
    std::vector<struct stat> kept;
    for (const fs::path &input : inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) == 0) kept.push_back(st);
    }
    // Each directory read once, for every target in it.
    std::map<fs::path, std::set<std::string>> names;
    for (const fs::path &target : targets) names[directoryOf(target)].insert(target.filename().string());

    std::vector<std::string> notes;
    for (const auto &[dir, files] : names) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::string name = path.filename().string();
            const size_t dot = name.rfind('.');
            if (dot == std::string::npos || files.count(name.substr(0, dot)) == 0) continue;
            const std::string prefix = name.substr(0, dot);
            const bool temp = sim::processOfName(name, prefix + kTempSuffix) != 0;
            const pid_t pid = temp ? sim::processOfName(name, prefix + kTempSuffix)
                                   : sim::processOfName(name, prefix + kOldSuffix);
            struct stat st {};
            if (pid == 0 || pid == ::getpid() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            const std::string what = temp ? "a new file of process " : "an old file kept by process ";
            const std::string shownPid = std::to_string(pid);
            bool input = false;
            for (const struct stat &k : kept) input = input || sameFile(k, st);
            if (input) {
                notes.push_back(path.string() + ": left alone: " + what + shownPid + ", and an input of this run");
            } else if (::kill(pid, 0) == 0 || errno != ESRCH) {
                notes.push_back(path.string() + ": left alone: " + what + shownPid + ", which still runs");
            } else if (::unlink(path.c_str()) == 0) {
                notes.push_back(path.string() + ": removed: " + what + shownPid +
                                ", which ended before its outputs were in place");
            } else {
                notes.push_back(path.string() + ": " + what + shownPid +
                                ", which has ended, cannot be removed: " + systemReason());
            }
        }
    }
    return notes;
}

}  // namespace fwimage
