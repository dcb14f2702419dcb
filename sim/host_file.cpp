#include "host_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

pid_t processOfName(const std::string &name, const std::string &prefix)
{
    if (!name.starts_with(prefix)) return 0;
    const std::string digits = name.substr(prefix.size());
    // A process id: 1 to 4194304 (the kernel's limit), written without a leading zero.
    if (digits.empty() || digits.size() > 7 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<pid_t>(std::stol(digits));
}

std::vector<std::string> removeStaleTemporaries(const fs::path &target)
{
    std::vector<std::string> notes;
    const std::string prefix = target.filename().string() + kTempSuffix;
    std::error_code ec;
    for (fs::directory_iterator it(directoryOf(target), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry &entry = *it;
        const pid_t pid = processOfName(entry.path().filename().string(), prefix);
        if (pid == 0) continue;
        const std::string digits = std::to_string(pid);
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

std::optional<LockFile::NotTaken> LockFile::take(const fs::path &path, bool followLinks)
{
    release();
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        fd_ = ::open(path.c_str(), flags, 0666);
        if (fd_ < 0) {
            const std::string reason = systemReason();
            // A lock file this user may not write: who holds it, if anyone.
            const int look = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
            const std::optional<pid_t> holder = look >= 0 ? lockHolder(look) : std::nullopt;
            if (look >= 0) ::close(look);
            if (holder) return NotTaken{NotTaken::Why::Held, *holder, {}};
            return NotTaken{NotTaken::Why::CannotOpen, 0, reason};
        }
        struct flock want = wholeFileLock();
        if (::fcntl(fd_, F_SETLK, &want) == 0) {
            if (sameInode(fd_, path)) {
                path_ = path;
                return std::nullopt;
            }
            // The holder before removed the file as it was opened here: the
            // lock is on a file no one else will find. Take the one named now.
        } else if (errno == EACCES || errno == EAGAIN) {
            if (const auto holder = lockHolder(fd_)) {
                ::close(fd_);
                fd_ = -1;
                return NotTaken{NotTaken::Why::Held, *holder, {}};
            }
            // Let go between the two calls: try again.
        } else {
            const std::string reason = systemReason();
            ::close(fd_);
            fd_ = -1;
            return NotTaken{NotTaken::Why::CannotLock, 0, reason};
        }
        ::close(fd_);
        fd_ = -1;
    }
    return NotTaken{NotTaken::Why::KeepsChangingHands, 0, "it keeps changing hands"};
}

std::optional<std::string> LockFile::release()
{
    if (fd_ < 0) return std::nullopt;
    std::optional<std::string> left;
    if (sameInode(fd_, path_) && ::unlink(path_.c_str()) != 0) left = systemReason();
    ::close(fd_);
    fd_ = -1;
    return left;
}

LockFile::~LockFile()
{
    release();
}

FileClaim::FileClaim(const fs::path &target) : target_(target), lock_(target.string() + ".lock")
{
    // Not through a link: the lock file is the claim's own, and a link left
    // under its name would have the claim create or lock a file elsewhere.
    if (const auto no = name_.take(lock_, false)) {
        using Why = LockFile::NotTaken::Why;
        struct stat st {};
        switch (no->why) {
        case Why::Held: throw FileBusy(target, no->holder);
        case Why::CannotOpen:
            if (::lstat(lock_.c_str(), &st) != 0)
                throw FileError(target, "cannot create a file in " + directoryOf(target).string() + ": " + no->reason);
            throw FileError(target, "cannot take its lock file " + lock_.string() + ": " + no->reason);
        case Why::CannotLock:
        case Why::KeepsChangingHands: throw FileError(target, "cannot lock " + lock_.string() + ": " + no->reason);
        }
    }
    fileFd_ = lockFile();  // on a throw, name_ lets go of the lock file
}

FileClaim::~FileClaim()
{
    name_.release();
    if (fileFd_ >= 0) ::close(fileFd_);
}

void FileClaim::followReplacement()
{
    if (fileFd_ >= 0 && sameInode(fileFd_, target_)) return;  // not replaced: still held
    int now = -1;
    try {
        now = lockFile();  // the new file first, so the name's file is never free
    } catch (const FileError &) {
        // Another process holds the new file through another name (or keeps
        // taking and dropping it): the name stays this claim's all the same.
    }
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = now;
}

int FileClaim::lockFile()
{
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;  // a name only
    bool mayLock = true;
    int fd = ::open(target_.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        mayLock = false;
        fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return -1;  // what the run makes of the file says why
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return -1;
    }
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (mayLock) {
            struct flock mine = identityLock(FileClaim::kHolderBase + ::getpid());
            if (::fcntl(fd, F_OFD_SETLK, &mine) == 0) return fd;
            if (errno != EACCES && errno != EAGAIN) {
                // A file system without such locks: the lock file holds the name.
                ::close(fd);
                return -1;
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
    return -1;
}

// --- outputs ----------------------------------------------------------------

namespace {

// The path with every link and dot resolved as far as it exists, for
// telling two names of one file apart from two files.
fs::path resolved(const fs::path &path)
{
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p;
}

// A name for a descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N): a
// link on the way to the file lies in /proc. Such a name is not replaced,
// it is written: the file behind it is one the process holds open.
bool namesADescriptor(const fs::path &path)
{
    fs::path p = path;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        if (resolved(directoryOf(p)).string().starts_with("/proc/")) return true;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return false;
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) return false;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return false;
}

// A write to a descriptor that a pipe's or a terminal's reader can hold up
// takes at most this much at a time when the descriptor blocks: a pipe with
// room for any takes this much at once.
constexpr size_t kAtomicWrite = PIPE_BUF;

}  // namespace

bool namesHelperFileOf(const fs::path &file, const fs::path &target)
{
    const std::string name = file.filename().string(), base = target.filename().string();
    if (base.empty() || !name.starts_with(base)) return false;
    const std::string rest = name.substr(base.size());
    const bool helper = rest == ".lock" || (rest.size() > std::strlen(kTempSuffix) && rest.starts_with(kTempSuffix) &&
                                            rest.find_first_not_of("0123456789", std::strlen(kTempSuffix)) ==
                                                std::string::npos);
    return helper && resolved(directoryOf(file)) == resolved(directoryOf(target));
}

bool writeAllUnlessStopped(int fd, std::span<const uint8_t> bytes, int stopFd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    const bool blocks = flags < 0 || (flags & O_NONBLOCK) == 0;
    while (!bytes.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            errno = EBADF;
            return false;
        }
        // No room, and a stop asked for: the reader has had its chance.
        if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            errno = ECANCELED;
            return false;
        }
        const size_t size = blocks ? std::min(bytes.size(), kAtomicWrite) : bytes.size();
        const ssize_t n = ::write(fd, bytes.data(), size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

OutputFile::OutputFile(fs::path path) : path_(std::move(path)), target_(path_)
{
    struct stat st {};
    const bool existed = ::stat(path_.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) throw FileError(path_, "is a directory");
    if (existed)
        if (auto why = whyNotWritable(path_)) throw FileError(path_, *why);
    if ((!existed || S_ISREG(st.st_mode)) && !namesADescriptor(path_)) {
        target_ = followLinks(path_);
        whole_.emplace(target_);
        return;
    }
    // A regular file behind a descriptor's name: when it is the process's
    // standard output or error, the bytes go after what was written there
    // (the same descriptor, the same offset); any other takes them at its end.
    if (existed && S_ISREG(st.st_mode)) {
        for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat held {};
            if (::fstat(standard, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino) {
                fd_ = ::fcntl(standard, F_DUPFD_CLOEXEC, 0);
                if (fd_ >= 0) return;
            }
        }
    }
    // Not waiting for a reader: a pipe nobody reads is refused, not a hang.
    const int append = existed && S_ISREG(st.st_mode) ? O_APPEND : 0;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | append);
    if (fd_ < 0 && errno == ENXIO) throw FileError(path_, "is a pipe that no one reads");
    if (fd_ < 0) throw FileError(path_, "cannot write: " + systemReason());
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::sameFileAs(const fs::path &other) const
{
    struct stat mine {}, theirs {};
    const bool haveMine = whole_ ? ::stat(target_.c_str(), &mine) == 0 : ::fstat(fd_, &mine) == 0;
    const bool haveTheirs = ::stat(other.c_str(), &theirs) == 0;
    if (haveMine && haveTheirs) return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
    if (haveMine || haveTheirs) return false;
    // Neither is there yet: the same name.
    try {
        return resolved(target_) == resolved(followLinks(other));
    } catch (const FileError &) {
        return false;
    }
}

bool OutputFile::removeOld()
{
    if (!whole_) return false;
    struct stat st {};
    if (::lstat(target_.c_str(), &st) != 0) return false;
    if (::unlink(target_.c_str()) != 0) throw FileError(path_, "cannot remove the old file: " + systemReason());
    return true;
}

void OutputFile::replace(std::span<const uint8_t> bytes, int stopFd)
{
    if (whole_) {
        whole_->write(bytes);
        whole_->commit();
        return;
    }
    if (fd_ < 0) throw std::logic_error("output file: replaced twice");
    const bool written = writeAllUnlessStopped(fd_, bytes, stopFd);
    const int why = errno;
    ::close(fd_);
    fd_ = -1;
    if (written) return;
    if (why == ECANCELED)
        throw FileError(path_, "not written whole: its reader stopped taking the bytes, and the run was asked to stop");
    throw FileError(path_, std::string("cannot write: ") + std::strerror(why));
}

StandardStream::StandardStream(int fd, std::string name) : fd_(fd), name_(std::move(name))
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own >= 0) {
        fd_ = own;
        own_ = true;
    } else if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
        failure_ = std::strerror(EPIPE);  // a pipe whose reader has gone
    }
}

StandardStream::~StandardStream()
{
    flush();
    if (own_) ::close(fd_);
}

void StandardStream::put(std::string_view text)
{
    if (failure_) return;
    held_.append(text);
    if (held_.size() >= kHeld || text.find('\n') != std::string_view::npos) flush();
}

void StandardStream::flush()
{
    if (held_.empty() || failure_) {
        held_.clear();
        return;
    }
    if (!writeAllUnlessStopped(fd_, {reinterpret_cast<const uint8_t *>(held_.data()), held_.size()}, stopFd_))
        failure_ = errno == ECANCELED ? "its reader stopped taking the bytes, and the run was asked to stop"
                                      : systemReason();
    held_.clear();
}

}  // namespace sim
