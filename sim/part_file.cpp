/*
 * Settles which file a run may use as its part and hands the claim back through the caller's
 * optional, so the claim outlives the call even when a later check throws. Names, standard streams
 * and the file's type are checked first, as they need no claim. The file is then examined again
 * under the claim, since another run may have replaced it in between.
 */
#include "part_file.h"

#include <sys/stat.h>

#include <utility>

namespace sim {

namespace fs = std::filesystem;

fs::path checkNandFile(const std::string &given, bool factoryMarks, const fs::path &image,
                       std::optional<FileClaim> &claim)
{
    const fs::path file = followLinks(given);
    // When a link was followed, refusals show both names, as in "a.img (a link to b.img)".
    const fs::path shown = file == given ? file : fs::path(given + " (a link to " + file.string() + ")");
    if (namesHelperFileOf(followLinks(image), file))
        throw FileError(image, "the run keeps a file of its own under this name, beside the NAND file " +
                                   shown.string());
    // A standard stream sent into the lock file (> FILE.lock) would go with
    // it when the run ends.
    struct stat lock {};
    if (::lstat((file.string() + ".lock").c_str(), &lock) == 0)
        for (const auto &[fd, stream] : {std::pair{1, "standard output"}, std::pair{2, "standard error"}}) {
            // Device and inode together identify the file behind a descriptor, whatever path it
            // was opened by.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_dev == lock.st_dev && st.st_ino == lock.st_ino)
                throw FileError(stream, "is " + file.string() + ".lock, the lock file the run keeps beside the "
                                        "NAND file and removes at its end; send it elsewhere");
        }
    std::error_code ec;
    auto st = fs::status(file, ec);
    // A missing file passes here, as it stands for a new part.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw FileError(shown, "cannot examine it: " + ec.message());
    if (fs::exists(st) && !fs::is_regular_file(st)) throw FileError(shown, "is not a regular file");
    claim.emplace(file);
    st = fs::status(file, ec);  // as the claim found it
    if (fs::exists(st)) {
        if (!fs::is_regular_file(st)) throw FileError(shown, "is not a regular file");
        if (factoryMarks)
            throw FileError(shown, "--bad-blocks: factory marks describe a new part, and this part "
                                   "exists (remove the file or drop the option)");
        if (auto why = whyNotWritable(file)) throw FileError(shown, *why);
    }
    AtomicFile probe(file);  // the file the save will write can be created
    return file;
}

}  // namespace sim
