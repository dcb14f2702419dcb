#include "host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on a path lookup

std::string directoryOf(const fs::path &file)
{
    return file.has_parent_path() ? file.parent_path().string() : ".";
}

// Writes all bytes to a descriptor; false with errno set on failure.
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

}  // namespace

FileError::FileError(const fs::path &path, const std::string &reason)
    : std::runtime_error(path.string() + ": " + reason)
{
}

std::string systemReason()
{
    return std::strerror(errno);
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
    return std::nullopt;
}

// --- AtomicFile -------------------------------------------------------------

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target))
{
    temp_ = target_;
    temp_ += ".tmp" + std::to_string(::getpid());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == EEXIST && ::unlink(temp_.c_str()) == 0)  // left by a killed run
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const std::string reason = systemReason();
        temp_.clear();
        throw FileError(target_, "cannot create a file in " + directoryOf(target_) + ": " + reason);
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
