#include "directory_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include "host_file.h"
#include "output_set.h"

namespace fwimage {

namespace fs = std::filesystem;

namespace {

constexpr char kLockName[] = "fwimage.lock";
// A claim retried after the holder let go between the take and the look, or
// removed the lock file as it was opened; each retry means a holder changed.
constexpr int kClaimAttempts = 100;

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

// The process that holds a write lock on the file open at fd, if any.
std::optional<pid_t> lockHolder(int fd)
{
    struct flock probe = wholeFileLock();
    if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
    return probe.l_pid;
}

}  // namespace

DirectoryBusy::DirectoryBusy(const fs::path &dir, pid_t holder)
    : std::runtime_error(dir.string() + ": in use by another run (process " + std::to_string(holder) +
                         " holds its lock); try again when that run ends"),
      holder(holder)
{
}

fs::path DirectoryClaim::lockFileOf(const fs::path &dir)
{
    return dir / kLockName;
}

DirectoryClaim::DirectoryClaim(const fs::path &dir) : lock_(lockFileOf(dir))
{
    const auto failed = [&](const std::string &what) {
        return OutputError(dir.string() + ": " + what + " " + lock_.string() + ": " + sim::systemReason());
    };
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        fd_ = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            // A lock file this user may not write: who holds it, if anyone.
            const auto error = failed("cannot make its lock file");
            const int look = ::open(lock_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            const std::optional<pid_t> holder = look >= 0 ? lockHolder(look) : std::nullopt;
            if (look >= 0) ::close(look);
            if (holder) throw DirectoryBusy(dir, *holder);
            throw error;
        }
        struct flock want = wholeFileLock();
        if (::fcntl(fd_, F_SETLK, &want) == 0) {
            if (sameInode(fd_, lock_)) return;
            // The holder before removed the file as it was opened here: the
            // lock is on a file no one else will find. Take the one named now.
        } else if (errno == EACCES || errno == EAGAIN) {
            if (const auto holder = lockHolder(fd_)) {
                ::close(fd_);
                fd_ = -1;
                throw DirectoryBusy(dir, *holder);
            }
            // Let go between the two calls: try again.
        } else {
            const auto error = failed("cannot lock");
            ::close(fd_);
            fd_ = -1;
            throw error;
        }
        ::close(fd_);
        fd_ = -1;
    }
    throw OutputError(dir.string() + ": cannot lock " + lock_.string() + ": it keeps changing hands");
}

DirectoryClaim::~DirectoryClaim()
{
    release();
}

std::optional<std::string> DirectoryClaim::release()
{
    if (fd_ < 0) return std::nullopt;
    std::optional<std::string> left;
    // Removed while held, so a run that opened it meanwhile finds, once it
    // has the lock, that the name is gone and looks again.
    if (sameInode(fd_, lock_) && ::unlink(lock_.c_str()) != 0)
        left = lock_.string() + ": left behind (the lock file, unlocked): cannot remove it: " + sim::systemReason();
    ::close(fd_);
    fd_ = -1;
    return left;
}

}  // namespace fwimage
