// Files the emulator reads and writes for the user: symbolic links followed
// to the file they name, who may write a file, a file replaced atomically,
// and an output checked before a run and filled at its end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace sim {

// A file that cannot be used; the message is "PATH: REASON".
class FileError : public std::runtime_error {
public:
    FileError(const std::filesystem::path &path, const std::string &reason);
};

// The reason of the last failed system call (strerror of errno).
std::string systemReason();

// The file a path names once every symbolic link on its last component is
// followed; it need not exist. Throws FileError on a loop of links.
std::filesystem::path followLinks(const std::filesystem::path &path);

// Why this user may not write an existing file, or nullopt when it may. A
// file whose mode grants no one write permission is read-only for root too,
// who the system would let write it: its owner marked it so.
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

// An output of a run, checked before the run: opened for writing (created
// when missing) without touching what it holds. replace() writes the whole
// contents at the end; a file this object created and never filled is
// removed on destruction, so a refused or failed run leaves none behind.
class OutputFile {
public:
    explicit OutputFile(std::filesystem::path path);  // throws FileError
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Same file as the one at this path (which need not exist).
    bool sameFileAs(const std::filesystem::path &other) const;
    void replace(std::span<const uint8_t> bytes);  // throws FileError

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool created_ = false;
    bool filled_ = false;
};

}  // namespace sim
