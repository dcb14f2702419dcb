// An output directory held by one run of the tool at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "host_file.h"

namespace fwimage {

// A directory another run holds: the message names it and the holder.
struct DirectoryBusy : std::runtime_error {
    DirectoryBusy(const std::filesystem::path &dir, pid_t holder);
    pid_t holder;
};

// The claim of a directory whose files a run replaces. It is a POSIX record
// lock on a lock file inside it (DIR/fwimage.lock): every name of the
// directory (a symbolic link to it, a path through "..") leads to that one
// file, so a second run is kept out by the directory itself, not by the name
// it was given. The lock file is removed on destruction; the kernel drops
// the lock of a killed run, and the next run takes its lock file over.
class DirectoryClaim {
public:
    // Throws DirectoryBusy at once when another run holds dir, and
    // OutputError naming the lock file when it cannot be made.
    explicit DirectoryClaim(const std::filesystem::path &dir);
    DirectoryClaim(const DirectoryClaim &) = delete;
    DirectoryClaim &operator=(const DirectoryClaim &) = delete;

    // The lock file of a directory's claim.
    static std::filesystem::path lockFileOf(const std::filesystem::path &dir);

    // Lets go of the directory now, removing the lock file: a line naming it
    // and why when it cannot be removed (it is left behind, unlocked).
    std::optional<std::string> release();

private:
    std::filesystem::path lock_;
    sim::LockFile file_;
};

}  // namespace fwimage
