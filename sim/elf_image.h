// A program image to load: the raw bytes the host loads at 0x100000, or an
// ELF file's loadable segments and its symbols.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Segment {
    uint32_t address;
    std::vector<uint8_t> bytes;  // file bytes; the rest up to memSize is zero
    uint32_t memSize;
};

class ProgramImage {
public:
    static constexpr uint32_t kLoadAddress = 0x00100000;

    // Reads a .elf (by its magic) or a raw .bin; throws FileError (a
    // std::runtime_error) with a one-line reason.
    static ProgramImage load(const std::filesystem::path &path);

    const std::vector<Segment> &segments() const { return segments_; }
    bool hasSymbols() const { return !symbols_.empty(); }
    std::optional<uint32_t> symbol(const std::string &name) const;
    // The name of the function or label at or below an address.
    std::string nameAt(uint32_t address) const;
    // Size of an ELF section (0 when absent or for a raw image).
    uint32_t sectionSize(const std::string &name) const;
    // Highest loaded address (exclusive).
    uint32_t loadedEnd() const;
    // Replaces a loaded word of the image (tests make variants of the
    // firmware this way); throws when no segment holds it.
    void patchWord(uint32_t address, uint32_t value);

private:
    std::vector<Segment> segments_;
    std::map<std::string, uint32_t> symbols_;
    std::map<uint32_t, std::string> byAddress_;
    std::map<std::string, uint32_t> sections_;
};

}  // namespace sim
