#include "host_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path lookup
constexpr const char kTempSuffix[] = ".tmp";  // then the creating process's id
// A claim retried after the holder let go between the take and the look, or
// removed the lock file as it was opened; each retry means a holder changed.
constexpr int kClaimAttempts = 100;

}  // namespace

FileError::FileError(const fs::path &path, const std::string &reason)
    : std::runtime_error(path.string() + ": " + reason)
{
}

std::string systemReason()
{
    return std::strerror(errno);
}

fs::path directoryOf(const fs::path &file)
{
    return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

bool writeAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

fs::path followLinks(const fs::path &path)
{
    fs::path p = path;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) throw FileError(path, "cannot read the symbolic link: " + ec.message());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    throw FileError(path, "too many levels of symbolic links");
}

std::optional<std::string> whyNotWritable(const fs::path &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "cannot examine it: " + systemReason();
    if ((st.st_mode & 0222) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("is read-only (mode ") + mode + "): no one may write it";
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return "this user may not write it: " + systemReason();
    // The attributes of a regular file only: opening a device or a pipe to
    // ask could start or block it. A file system without them has none set.
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        int flags = 0;
        const bool known = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        if (known && (flags & FS_APPEND_FL) != 0)
            return std::string("is append-only (chattr +a): it may grow, but it cannot be replaced");
    }
    return std::nullopt;
}

// --- AtomicFile -------------------------------------------------------------

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    temp_ = target_;
    temp_ += kTempSuffix + std::to_string(::getpid());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EEXIST && ::unlink(temp_.c_str()) == 0)  // left by a killed run
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const std::string reason = systemReason();
        temp_.clear();
        throw FileError(target_, "cannot create a file in " + directoryOf(target_).string() + ": " + reason);
    }
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) {
        // The owner first: a change of owner may clear the set-id bits.
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0) {
            // Only root may give a file away; the mode is kept all the same.
        }
        if (::fchmod(fd_, st.st_mode & 07777) != 0) {
            const std::string reason = systemReason();
            discard();
            throw FileError(target_, "cannot keep its mode: " + reason);
        }
    }
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::discard()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void AtomicFile::write(std::span<const uint8_t> bytes)
{
    if (fd_ < 0) throw std::logic_error("atomic file: write after commit");
    if (!writeAll(fd_, bytes)) {
        const std::string reason = systemReason();
        discard();
        throw FileError(target_, "cannot write: " + reason);
    }
}

void AtomicFile::commit()
{
    if (fd_ < 0) throw std::logic_error("atomic file: commit twice");
    // On the disk before it takes the target's name, so a crash cannot
    // leave the name on a file whose blocks were never written.
    const bool synced = ::fsync(fd_) == 0;
    std::string reason = synced ? std::string() : systemReason();
    if (::close(fd_) != 0 && reason.empty()) reason = systemReason();
    fd_ = -1;
    if (!reason.empty()) {
        discard();
        throw FileError(target_, "cannot write: " + reason);
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        reason = systemReason();
        discard();
        throw FileError(target_, "cannot replace it: " + reason);
    }
    temp_.clear();
    // The rename itself reaches the disk with the directory.
    const int dir = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

std::vector<std::string> removeStaleTemporaries(const fs::path &target)
{
    std::vector<std::string> notes;
    const std::string prefix = target.filename().string() + kTempSuffix;
    std::error_code ec;
    for (fs::directory_iterator it(directoryOf(target), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string digits = name.substr(prefix.size());
        // A process id: 1 to 4194304 (the kernel's limit), written without a leading zero.
        if (digits.empty() || digits.size() > 7 || digits[0] == '0' ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        struct stat st {};
        if (pid == ::getpid() || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) {
            notes.push_back(entry.path().string() + ": left alone: process " + digits +
                            ", whose temporary file it is, still runs");
        } else if (::unlink(entry.path().c_str()) == 0) {
            notes.push_back(entry.path().string() + ": removed: a temporary file of process " + digits +
                            ", which ended before it could save");
        } else {
            notes.push_back(entry.path().string() + ": a temporary file of process " + digits +
                            ", which has ended, cannot be removed: " + systemReason());
        }
    }
    return notes;
}

// --- FileClaim --------------------------------------------------------------

FileBusy::FileBusy(const fs::path &path, pid_t holder)
    : FileError(path, holder > 0 ? "in use by another run (process " + std::to_string(holder) +
                                       " holds its lock); try again when that run ends"
                                 : std::string("in use by another process, which holds a lock on it; try "
                                               "again when it lets go")),
      holder_(holder)
{
}

namespace {

struct flock wholeFileLock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    return lock;
}

bool sameInode(int fd, const fs::path &path)
{
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// The lock by identity that begins at `start` and runs to the end of any
// file (l_pid 0, as an open-file-description lock asks).
struct flock identityLock(int64_t start)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 0;
    return lock;
}

// The process that holds a write lock on the file open at fd, if any.
std::optional<pid_t> lockHolder(int fd)
{
    struct flock probe = wholeFileLock();
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
    return probe.l_pid;
}

}  // namespace

FileClaim::FileClaim(const fs::path &target) : target_(target), lock_(target.string() + ".lock")
{
    for (int attempt = 0; attempt < kClaimAttempts && fd_ < 0; ++attempt) {
        fd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            const std::string reason = systemReason();
            struct stat st {};
            if (::stat(lock_.c_str(), &st) != 0)
                throw FileError(target, "cannot create a file in " + directoryOf(target).string() + ": " + reason);
            // A lock file this user may not write: who holds it, if anyone.
            const int look = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
            const std::optional<pid_t> holder = look >= 0 ? lockHolder(look) : std::nullopt;
            if (look >= 0) ::close(look);
            if (holder) throw FileBusy(target, *holder);
            throw FileError(target, "cannot take its lock file " + lock_.string() + ": " + reason);
        }
        struct flock want = wholeFileLock();
        if (::fcntl(fd_, F_SETLK, &want) == 0) {
            if (sameInode(fd_, lock_)) break;
            // The holder before removed the file as it was opened here: the
            // lock is on a file no one else will find. Take the one named now.
        } else if (errno == EACCES || errno == EAGAIN) {
            if (const auto holder = lockHolder(fd_)) {
                ::close(fd_);
                fd_ = -1;
                throw FileBusy(target, *holder);
            }
            // Let go between the two calls: try again.
        } else {
            const std::string reason = systemReason();
            ::close(fd_);
            fd_ = -1;
            throw FileError(target, "cannot lock " + lock_.string() + ": " + reason);
        }
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) throw FileError(target, "cannot lock " + lock_.string() + ": it keeps changing hands");
    try {
        lockFile();
    } catch (...) {
        releaseName();
        throw;
    }
}

FileClaim::~FileClaim()
{
    releaseName();
    if (fileFd_ >= 0) ::close(fileFd_);
}

void FileClaim::releaseName()
{
    if (fd_ < 0) return;
    // Removed while held, so a process that opened it meanwhile finds, once
    // it has the lock, that the name is gone and looks again.
    if (sameInode(fd_, lock_)) ::unlink(lock_.c_str());
    ::close(fd_);
    fd_ = -1;
}

void FileClaim::followReplacement()
{
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    try {
        lockFile();
    } catch (const FileBusy &) {
        // Another process holds the new file through another name: it waits
        // for this claim's name, or it does not need it.
    }
}

void FileClaim::lockFile()
{
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a name only
    bool mayLock = true;
    int fd = ::open(target_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        mayLock = false;
        fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return;  // what the run makes of the file says why
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return;
    }
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (mayLock) {
            struct flock mine = identityLock(FileClaim::kHolderBase + ::getpid());
            if (::fcntl(fd, F_OFD_SETLK, &mine) == 0) {
                fileFd_ = fd;
                return;
            }
            if (errno != EACCES && errno != EAGAIN) {
                // A file system without such locks: the lock file holds the name.
                ::close(fd);
                return;
            }
        }
        struct flock probe = identityLock(FileClaim::kHolderBase);
        if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
            ::close(fd);
            const pid_t holder = probe.l_start >= FileClaim::kHolderBase
                                     ? static_cast<pid_t>(probe.l_start - FileClaim::kHolderBase)
                                     : std::max<pid_t>(probe.l_pid, 0);
            throw FileBusy(target_, holder);
        }
        if (!mayLock) break;
        // Let go between the two calls: try again.
    }
    ::close(fd);
    if (mayLock) throw FileError(target_, "cannot lock it: it keeps changing hands");
}

// --- OutputFile -------------------------------------------------------------

OutputFile::OutputFile(fs::path path) : path_(std::move(path))
{
    struct stat st {};
    const bool existed = ::stat(path_.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) throw FileError(path_, "is a directory");
    if (existed)
        if (auto why = whyNotWritable(path_)) throw FileError(path_, *why);
    // Not waiting for a reader: a pipe nobody reads is refused, not a hang.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd_ < 0 && errno == ENXIO) throw FileError(path_, "is a pipe that no one reads");
    if (fd_ < 0) throw FileError(path_, "cannot write: " + systemReason());
    created_ = !existed;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !filled_) ::unlink(path_.c_str());
}

bool OutputFile::sameFileAs(const fs::path &other) const
{
    struct stat mine {}, theirs {};
    return ::fstat(fd_, &mine) == 0 && ::stat(other.c_str(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

void OutputFile::replace(std::span<const uint8_t> bytes)
{
    if (fd_ < 0) throw std::logic_error("output file: replaced twice");
    struct stat st {};
    bool ok = ::fstat(fd_, &st) == 0;
    // A device or a pipe (/dev/null, /dev/stdout) takes the bytes as they come.
    if (ok && S_ISREG(st.st_mode)) ok = ::ftruncate(fd_, 0) == 0;
    ok = ok && writeAll(fd_, bytes);
    std::string reason = ok ? std::string() : systemReason();
    if (::close(fd_) != 0 && reason.empty()) reason = systemReason();
    fd_ = -1;
    filled_ = reason.empty();  // a created file left unfilled is removed
    if (!filled_) throw FileError(path_, "cannot write: " + reason);
}

}  // namespace sim
