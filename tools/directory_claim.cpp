/*
 * Takes the lock on a directory's own lock file and turns a failure to get it into an exception
 * that names the directory.
 */
#include "directory_claim.h"

#include "output_set.h"

namespace fwimage {

namespace fs = std::filesystem;

namespace {

constexpr char kLockName[] = "fwimage.lock";

}  // namespace

// Here holder is the parameter, so the message can use it before the member is set.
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
    // Not through a link: the lock file is the directory's own.
    const auto no = file_.take(lock_, false);
    // An empty result means the lock was taken.
    if (!no) return;
    using Why = sim::LockFile::NotTaken::Why;
    // main() exits with 75 for DirectoryBusy but 64 for OutputError, so Held stays apart.
    switch (no->why) {
    case Why::Held: throw DirectoryBusy(dir, no->holder);
    case Why::CannotOpen:
        throw OutputError(dir.string() + ": cannot make its lock file " + lock_.string() + ": " + no->reason);
    case Why::CannotLock:
    case Why::KeepsChangingHands:
        throw OutputError(dir.string() + ": cannot lock " + lock_.string() + ": " + no->reason);
    }
}

std::optional<std::string> DirectoryClaim::release()
{
    // Returned, not thrown: imageset adds it to its left-behind lines, and its exit status stays
    // the same.
    if (const auto reason = file_.release())
        return lock_.string() + ": left behind (the lock file, unlocked): cannot remove it: " + *reason;
    return std::nullopt;
}

}  // namespace fwimage
