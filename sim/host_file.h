// Files the emulator reads and writes for the user: symbolic links followed
// to the file they name, who may write a file, a file replaced atomically,
// a file claimed by one process at a time, and an output checked before a
// run and filled at its end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A file that cannot be used; the message is "PATH: REASON".
class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path &path, const std::string &reason);
};

// The reason of the last failed system call (strerror of errno).
std::string systemReason();

// The directory a file is in: its parent, or "." for a bare file name.
std::filesystem::path directoryOf(const std::filesystem::path &file);

// Writes all bytes to a descriptor, resumed after a signal or a short write;
// false with errno set on failure (EIO when the descriptor takes nothing).
bool writeAll(int fd, std::span<const uint8_t> bytes);

// The file a path names once every symbolic link on its last component is
// followed; it need not exist. Throws FileError on a loop of links.
std::filesystem::path followLinks(const std::filesystem::path &path);

// Why this user may not write an existing file, or nullopt when it may. A
// file whose mode grants no one write permission is read-only for root too,
// who the system would let write it: its owner marked it so. A regular file
// with the append-only attribute (chattr +a) takes writes at its end only:
// it can be neither truncated nor replaced, by root either, so it is not
// writable as a whole.
std::optional<std::string> whyNotWritable(const std::filesystem::path &path);

// A file rewritten as a whole: the new contents go to a temporary file
// beside the target (same directory, so the rename cannot cross a file
// system), which takes the target's mode and, where allowed, its owner; a
// commit flushes it to the disk and renames it over the target. Until the
// commit, and after a crash or a kill at any point, the target holds its old
// contents; an uncommitted temporary file is removed on destruction.
class AtomicFile {
public:
    // Creates the temporary file; throws FileError naming the target.
    explicit AtomicFile(std::filesystem::path target);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    void write(std::span<const uint8_t> bytes);  // throws FileError
    void commit();                               // throws FileError

private:
    void discard();

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
};

// The process whose id follows prefix in a file name (PREFIX then 1 to 7
// digits, no leading zero, as a helper file beside a target is named), or 0
// for any other name.
pid_t processOfName(const std::string &name, const std::string &prefix);

// The temporary files beside a target (TARGET.tmpPID) that an AtomicFile of
// a process that has ended left behind, killed before it could remove them:
// each is removed. One of a process that still runs is left alone. Returns
// one line per such file, saying which it was.
std::vector<std::string> removeStaleTemporaries(const std::filesystem::path &target);

// A file another process holds: the message names the file and the holder
// (0 when the lock it holds does not show one: not a claim of this system).
class FileBusy : public FileError {
public:
    FileBusy(const std::filesystem::path &path, pid_t holder);
    pid_t holder() const { return holder_; }

private:
    pid_t holder_;
};

// A POSIX write lock on the whole of a lock file, taken at once or not at
// all; the file is created when missing. A holder that removed the file
// between this process's open and its lock is met by taking the file named
// now. release() removes the file while still holding it, so a process that
// opened it meanwhile finds, once it has the lock, that the name is gone and
// looks again; the kernel drops the lock of a killed process, and the lock
// file it left is taken over. F_GETLK names a holder.
class LockFile {
public:
    // Why a lock file was not taken: another process holds it, or the step
    // that failed, with the system's reason.
    struct NotTaken {
        enum class Why { Held, CannotOpen, CannotLock, KeepsChangingHands } why;
        pid_t holder = 0;
        std::string reason;
    };

    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Takes the lock file at path (a symbolic link there is followed only
    // when followLinks); nullopt when taken.
    std::optional<NotTaken> take(const std::filesystem::path &path, bool followLinks);
    // Removes the lock file and lets go of it: the reason when the file
    // cannot be removed (it is left, unlocked). Nothing when not held.
    std::optional<std::string> release();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// One process at a time uses a file that is replaced by renames, under
// whatever name it is reached. Two locks make the claim, both dropped by the
// kernel when the process ends, however it ends:
// - The name: a POSIX record lock on a lock file beside it (TARGET.lock),
//   not on the file itself. A rename puts a new inode under the name, and a
//   lock on the old one would keep no one out; the lock file also holds a
//   name whose file does not exist yet, and F_GETLK names its holder. The
//   lock file is removed on destruction; one a killed process left, which
//   no one holds, is taken over.
// - The file (its device and inode), for its other names: each hard link
//   has a lock file of its own. This is an open-file-description lock held
//   through the claim's own descriptor of the file (a POSIX lock there
//   would go as soon as this process closed any other descriptor of the
//   file, as a load of it does). It covers from kHolderBase plus the
//   holder's process id to the end of any file: two such ranges always
//   overlap, so one claim at a time, and the range another process holds
//   begins at its id, which names it (the kernel shows no holder of such a
//   lock; unlike a POSIX lock, it keeps out a second claim of this very
//   process on another name). A file this user may not open for writing is
//   only looked at: another claim on it is refused, none is taken (the run
//   will refuse the file itself). A name that is no regular file has no lock
//   by identity.
// Once a rename has put a new file under the name, followReplacement() moves
// the lock by identity to it: a link made to the new file meets the claim
// too.
class FileClaim {
public:
    // Where the lock by identity begins, beyond the end of any file.
    static constexpr int64_t kHolderBase = int64_t{1} << 62;

    // Throws FileBusy at once when another process holds the file under this
    // name or any other, and FileError when the lock file cannot be made.
    explicit FileClaim(const std::filesystem::path &target);
    ~FileClaim();
    FileClaim(const FileClaim &) = delete;
    FileClaim &operator=(const FileClaim &) = delete;

    // After a rename put a new file under the target's name: the lock by
    // identity leaves the old file and holds the new one. When another
    // process got to the new file first (through a link made to it in the
    // meantime), the claim keeps the name only.
    void followReplacement();

private:
    int lockFile();      // the lock by identity: its descriptor, or -1 for none; throws FileBusy

    std::filesystem::path target_;
    std::filesystem::path lock_;
    LockFile name_;
    int fileFd_ = -1;  // the target, open while its identity is locked
};

// Whether a path names one of the files the helpers here make for their own
// use beside a target (TARGET.lock of a FileClaim, TARGET.tmpN of an
// AtomicFile): the same directory (links followed) and such a name.
bool namesHelperFileOf(const std::filesystem::path &file, const std::filesystem::path &target);

// Writes all bytes to a stream a reader may stop reading (a pipe, a
// terminal), waiting for room only as long as stopFd (when >= 0) does not
// poll readable: once it does, a write that finds no room gives up. False
// with errno set on failure (ECANCELED when given up).
bool writeAllUnlessStopped(int fd, std::span<const uint8_t> bytes, int stopFd);

// An output of a run, checked before the run and filled at its end. A
// regular file, or a name where there is none yet, is written whole as the
// part is: through a temporary file beside it (TARGET.tmpPID, made at the
// check), flushed and renamed over it, so the name holds the old contents
// or the new, never a part of them, and nothing is left at the name by a
// refused or failed run. Anything else (a pipe, a terminal, a name for a
// descriptor such as /dev/stdout) is opened at the check without waiting
// for a reader and takes the bytes as they come: the process's own
// standard output or error where it has got to, another file at its end.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path);  // throws FileError
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    const std::filesystem::path &path() const { return path_; }
    // Written whole through a temporary file, not streamed.
    bool whole() const { return whole_.has_value(); }
    // The file the output replaces or streams to: the path, for a whole
    // output with its links followed.
    const std::filesystem::path &target() const { return target_; }
    // Same file as the one at this path (which need not exist).
    bool sameFileAs(const std::filesystem::path &other) const;
    // A whole output: removes the file its name holds now, for contents that
    // may come later or not at all. True when there was one. Throws
    // FileError when it cannot.
    bool removeOld();
    // Writes the whole contents. A stream whose reader takes nothing gives
    // up once stopFd (when >= 0) polls readable. Throws FileError.
    void replace(std::span<const uint8_t> bytes, int stopFd = -1);

private:
    std::filesystem::path path_;
    std::filesystem::path target_;
    std::optional<AtomicFile> whole_;
    int fd_ = -1;  // a streamed output
};

// One of the process's standard streams (stdout, stderr), written so that
// no reader can hold the process beyond a stop: a pipe or a terminal is
// written through a description of its own, opened non-blocking (the one
// the process was given, shared with its shell, is left as it was), and a
// write waits for room only until the stop descriptor polls readable. A
// failed write (the reader went away, a size limit, a full disk) or one
// given up ends the stream: what follows is dropped. Bytes are held until a
// newline, a flush or kHeld of them.
class StandardStream {
public:
    StandardStream(int fd, std::string name);
    ~StandardStream();
    StandardStream(const StandardStream &) = delete;
    StandardStream &operator=(const StandardStream &) = delete;

    void setStop(int stopFd) { stopFd_ = stopFd; }
    void put(std::string_view text);
    void flush();
    // Why the stream ended ("Broken pipe"), once it has.
    const std::optional<std::string> &failure() const { return failure_; }
    const std::string &name() const { return name_; }

private:
    static constexpr size_t kHeld = 4096;

    int fd_;
    bool own_ = false;  // fd_ is the description opened here
    std::string name_;
    std::string held_;
    int stopFd_ = -1;
    std::optional<std::string> failure_;
};

}  // namespace sim
