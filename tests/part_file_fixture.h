// Files of the tests that hand the runner and the bench a NAND part: a part
// that costs nothing to make and shows whether any tool touched it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fwtest {

// The size of a part of the emulated chip: 2048 blocks of 64 pages of 2112 bytes.
inline constexpr uint64_t kPartBytes = 2048ull * 64 * 2112;
inline const std::string kPartMark = "the user's part";

// A part of the right size: a mark, then sparse zeros, cheap to create. A
// write to it moves its times, a file renamed over it changes its inode
// (fingerprint below); the mark and the size show its bytes.
inline void writePart(const std::filesystem::path &path)
{
    { std::ofstream(path, std::ios::binary) << kPartMark; }
    std::filesystem::resize_file(path, kPartBytes);
}

// The part as writePart left it.
inline bool partIntact(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(kPartMark.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    return in && head == kPartMark && std::filesystem::file_size(path) == kPartBytes;
}

// What changes when anything writes a file, renames another over it or
// changes its mode: its inode, size, mode, modification and change times. Of
// the file a name leads to, or with ofLink of a symbolic link itself.
inline std::string fingerprint(const std::filesystem::path &path, bool ofLink = false)
{
    struct stat st {};
    if ((ofLink ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st)) != 0) return "missing";
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mode) +
           "/" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

}  // namespace fwtest
