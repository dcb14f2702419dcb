// The NAND part file a run works on, checked before the run by every tool
// that emulates the part (the runner and the bench), so they take and refuse
// the same files in the same words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host_file.h"

namespace sim {

// The NAND file holds the user's part: a run may only replace a file this
// user may write, and only through a file beside it (see AtomicFile). A new
// part needs a directory to create its file in. Factory marks belong to a
// new part: given for an existing one they would be ignored, so they are
// refused (factoryMarks: the run was given some). The run claims the file
// before it looks at what it holds, and keeps the claim until the end, past
// the save: a run that began meanwhile would read what this one is about to
// replace. Returns the file to use, links followed; throws FileBusy when
// another process holds it and FileError naming the path (and the file a link
// leads to) and the reason for any other refusal. Whether the file holds a
// part of the right size is for the NAND chip to say as it loads it. An
// image that bears a name the run gives its own files beside the part (its
// lock file, its temporary files) is refused before the claim: the run would
// write over it or remove it.
std::filesystem::path checkNandFile(const std::string &given, bool factoryMarks,
                                    const std::filesystem::path &image, std::optional<FileClaim> &claim);

}  // namespace sim
