/*
 * Turns a program file into segments of bytes with their load addresses, plus section sizes and
 * symbol tables for lookup. Loading reads the whole file into memory and branches on the ELF
 * magic: a file without it becomes one raw segment at the fixed load address, while an ELF file
 * goes through a reader that checks its headers before segments and then symbols are copied out.
 * Problems found in the file end the load with an exception, so no half-filled image is returned.
 * The lookups, the patching and the end address then work on the stored copies and never go back
 * to the file.
 */
#include "elf_image.h"

#include "host_file.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

// Kept in 64 bits because 2^32 does not fit in 32; subtracting an address from it gives the room
// left above that address without wrapping.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Reads exactly the size the file system reports, so a file that yields fewer bytes is an error
// and not a short image. An empty file gives an empty vector, which load() refuses itself.
std::vector<uint8_t> readFile(const std::filesystem::path &path)
{
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec) throw FileError(path, "cannot read: " + ec.message());
    if (std::filesystem::is_directory(st)) throw FileError(path, "is a directory, not an image");
    if (!std::filesystem::is_regular_file(st)) throw FileError(path, "is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError(path, "cannot read: " + systemReason());
    std::vector<uint8_t> bytes(std::filesystem::file_size(path));
    if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw FileError(path, "cannot read: " + systemReason());
    return bytes;
}

// The 32-bit little-endian ARM ELF file the programmer image is, read with
// every offset, size and count it states checked against the file before it
// is used. Any other file, or one whose tables do not lie within it, is
// refused with the first fault found.
class ElfReader {
public:
    // The fields of the ELF32 records this loader reads, at their offsets.
    static constexpr size_t kHeaderSize = 52;
    static constexpr size_t kProgramHeaderSize = 32;
    static constexpr size_t kSectionHeaderSize = 40;
    static constexpr size_t kSymbolSize = 16;
    static constexpr uint16_t kMachineArm = 40;
    static constexpr uint32_t kLoad = 1;         // PT_LOAD
    static constexpr uint32_t kSymbolTable = 2;  // SHT_SYMTAB
    static constexpr uint32_t kStringTable = 3;  // SHT_STRTAB
    static constexpr uint32_t kNoBits = 8;       // SHT_NOBITS: no bytes in the file

    struct Section {
        uint32_t name, type, offset, size, link, entrySize;
    };

    ElfReader(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) : path_(path), f_(bytes)
    {
        // Bytes 4, 5 and 18 to 19 are read before the full header size is checked, so 20 bytes is
        // the least needed here. This way a short file of the wrong class, byte order or machine
        // is refused for that reason first.
        if (f_.size() < 20) refuse("is too short for an ELF header (" + std::to_string(f_.size()) + " bytes)");
        if (f_[4] == 2) refuse("is a 64-bit ELF file; the programmer image is a 32-bit ARM one");
        if (f_[4] != 1) refuse("is not a valid ELF file (class " + std::to_string(f_[4]) + ")");
        if (f_[5] != 1) refuse("is a big-endian or unknown-order ELF file; the programmer image is little-endian");
        if (half(18) != kMachineArm)
            refuse("is not an ARM ELF file (machine " + std::to_string(half(18)) + ")");
        if (f_.size() < kHeaderSize)
            refuse("is too short for an ELF header (" + std::to_string(f_.size()) + " bytes)");
        // The last field read is the half-word at 50, which ends at byte 52, exactly the header
        // size checked above.
        phoff_ = word(28);
        shoff_ = word(32);
        phnum_ = half(44);
        shnum_ = half(48);
        shstrndx_ = half(50);
        if (phnum_ != 0) table("program header", phoff_, half(42), phnum_, kProgramHeaderSize);
        if (shnum_ != 0) table("section header", shoff_, half(46), shnum_, kSectionHeaderSize);
        if (shnum_ != 0 && shstrndx_ >= shnum_)
            refuse("names its section name table as section " + std::to_string(shstrndx_) + " of " +
                   std::to_string(shnum_));
        // A section without file bytes may state a size larger than the file, so only the others
        // are range-checked. Later reads of symbol and string tables rely on this pass.
        for (uint32_t i = 0; i < shnum_; ++i) {
            const Section s = section(i);
            if (s.type != kNoBits) within("section " + std::to_string(i), s.offset, s.size);
        }
    }

    uint16_t programHeaders() const { return phnum_; }
    uint16_t sections() const { return shnum_; }
    uint32_t segmentWord(uint32_t index, uint32_t field) const
    {
        return word(phoff_ + index * kProgramHeaderSize + field);
    }
    Section section(uint32_t i) const
    {
        const size_t at = shoff_ + size_t{i} * kSectionHeaderSize;
        // The section's flags, address, info and alignment words (at 8, 12, 28 and 32) are
        // skipped.
        return {word(at), word(at + 4), word(at + 16), word(at + 20), word(at + 24), word(at + 36)};
    }

    // A NUL-terminated name at `offset` in a string table section.
    std::string string(const Section &table, uint32_t offset, const std::string &what) const
    {
        // Only the offset is checked here, against the table's size; the table itself must already
        // be known to lie in the file. The search for the NUL stops at the table's end, so a name
        // cannot run into the bytes that follow.
        if (offset >= table.size) refuse(what + " lies past the end of its string table");
        const auto *begin = f_.data() + table.offset + offset;
        const auto *end = static_cast<const uint8_t *>(std::memchr(begin, 0, table.size - offset));
        if (end == nullptr) refuse(what + " runs past the end of its string table");
        return std::string(begin, end);
    }
    std::string sectionName(uint32_t i) const
    {
        // Index 0 is ELF's way of saying there is no section name table; the sections then go
        // unnamed.
        if (shstrndx_ == 0) return {};
        return string(section(shstrndx_), section(i).name, "the name of section " + std::to_string(i));
    }
    // Checks a symbol table and its string table; returns the number of entries.
    uint32_t symbolCount(uint32_t i, const Section &s) const
    {
        const std::string what = "the symbol table (section " + std::to_string(i) + ")";
        if (s.entrySize != kSymbolSize)
            refuse(what + " has entries of " + std::to_string(s.entrySize) + " bytes, not " +
                   std::to_string(kSymbolSize));
        if (s.size % kSymbolSize != 0)
            refuse(what + " holds " + std::to_string(s.size) + " bytes, not whole entries");
        // The index is tested before section() uses it. Requiring the string table type also means
        // its range was checked by the constructor, since that type has bytes in the file.
        if (s.link >= shnum_ || section(s.link).type != kStringTable)
            refuse(what + " names section " + std::to_string(s.link) + " as its string table, which is none");
        return s.size / kSymbolSize;
    }
    [[noreturn]] void refuse(const std::string &reason) const { throw FileError(path_, reason); }

    uint16_t half(size_t at) const { return static_cast<uint16_t>(f_[at] | f_[at + 1] << 8); }
    uint32_t word(size_t at) const
    {
        // Each byte is widened before its shift, as a byte promoted to int could overflow when
        // moved up by 24. Bytes 78 56 34 12 give 0x12345678. No bounds are checked here or in
        // half(); callers must have done so.
        return uint32_t{f_[at]} | uint32_t{f_[at + 1]} << 8 | uint32_t{f_[at + 2]} << 16 | uint32_t{f_[at + 3]} << 24;
    }

private:
    void table(const std::string &what, uint32_t offset, uint16_t entrySize, uint16_t count, size_t expected) const
    {
        if (entrySize != expected)
            refuse("has " + what + "s of " + std::to_string(entrySize) + " bytes, not " + std::to_string(expected));
        within("the " + what + " table", offset, uint64_t{count} * entrySize);
    }
    void within(const std::string &what, uint64_t offset, uint64_t size) const
    {
        if (offset > f_.size() || size > f_.size() - offset)
            refuse(what + " (" + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                   ") lies past the end of the file (" + std::to_string(f_.size()) + " bytes)");
    }

    // Both are references, so the path and the bytes must outlive the reader, and the bytes must
    // not be moved away while it is in use.
    const std::filesystem::path &path_;
    const std::vector<uint8_t> &f_;
    uint32_t phoff_ = 0, shoff_ = 0;
    uint16_t phnum_ = 0, shnum_ = 0, shstrndx_ = 0;
};

}  // namespace

ProgramImage ProgramImage::load(const std::filesystem::path &path)
{
    std::vector<uint8_t> bytes = readFile(path);
    ProgramImage image;
    // The literal is split because E is a hex digit and would otherwise be taken into the \x
    // escape.
    const bool isElf = bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0;
    if (!isElf) {
        if (bytes.empty()) throw FileError(path, "is empty");
        if (bytes.size() > kAddressSpace - kLoadAddress)
            throw FileError(path, "runs past the 32-bit address space");
        image.segments_.push_back({kLoadAddress, std::move(bytes), 0});
        // The size is taken from the stored segment because the move has already emptied the local
        // vector.
        image.segments_.back().memSize = static_cast<uint32_t>(image.segments_.back().bytes.size());
        return image;
    }

    const ElfReader elf(path, bytes);
    for (uint32_t i = 0; i < elf.programHeaders(); ++i) {
        const uint32_t type = elf.segmentWord(i, 0), offset = elf.segmentWord(i, 4);
        const uint32_t paddr = elf.segmentWord(i, 12), filesz = elf.segmentWord(i, 16);
        // A segment with no file bytes, such as one holding only zero-initialised data, is
        // skipped.
        if (type != ElfReader::kLoad || filesz == 0) continue;
        // Comparing with the remainder avoids a 32-bit sum that could wrap: in a 1000-byte file,
        // offset 0x200 plus size 0xFFFFFFF0 would wrap to 0x1F0 and seem to fit, but the size is
        // more than the 488 bytes left.
        if (offset > bytes.size() || filesz > bytes.size() - offset)
            throw FileError(path, "truncated segment: segment " + std::to_string(i) + " (" + std::to_string(filesz) +
                                      " bytes at offset " + std::to_string(offset) +
                                      ") lies past the end of the file (" + std::to_string(bytes.size()) + " bytes)");
        // A segment may end exactly at 2^32: at 0xFFFFF000, 0x1000 bytes pass and 0x1001 do not.
        if (uint64_t{filesz} > kAddressSpace - paddr)
            throw FileError(path, "a segment lies beyond the 32-bit address space");
        Segment seg;
        seg.address = paddr;
        // The size in memory is set to the size in the file, so a zero-filled tail is not counted
        // by loadedEnd().
        seg.memSize = filesz;
        seg.bytes.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
        image.segments_.push_back(std::move(seg));
    }

    for (uint32_t i = 0; i < elf.sections(); ++i) {
        const ElfReader::Section sh = elf.section(i);
        const std::string name = elf.sectionName(i);
        if (!name.empty()) image.sections_[name] = sh.size;
        if (sh.type != ElfReader::kSymbolTable) continue;
        const uint32_t count = elf.symbolCount(i, sh);
        const ElfReader::Section names = elf.section(sh.link);
        for (uint32_t k = 0; k < count; ++k) {
            const size_t at = sh.offset + size_t{k} * ElfReader::kSymbolSize;
            const uint32_t nameAt = elf.word(at), value = elf.word(at + 4);
            const int type = bytes[at + 12] & 0xF;
            if (nameAt == 0) continue;
            const std::string symbol = elf.string(names, nameAt, "the name of symbol " + std::to_string(k));
            // Names starting with $ include ARM's mapping symbols ($a, $t, $d), which mark code
            // and data runs and would hide the function names in nameAt().
            if (symbol.empty() || symbol[0] == '$') continue;
            constexpr int kNoType = 0, kFunc = 2, kSection = 3, kFile = 4;
            if (type == kSection || type == kFile) continue;
            image.symbols_.emplace(symbol, value);
            // Data objects can be found by name but are kept out of the address lookup, so
            // nameAt() answers with functions and untyped labels.
            if (type == kFunc || type == kNoType) image.byAddress_.emplace(value, symbol);
        }
    }
    if (image.segments_.empty()) throw FileError(path, "nothing to load");
    return image;
}

std::optional<uint32_t> ProgramImage::symbol(const std::string &name) const
{
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

std::string ProgramImage::nameAt(uint32_t address) const
{
    // upper_bound finds the first symbol above the address, so the one before it is the nearest at
    // or below. With symbols at 0x100 and 0x200, 0x1FC gives the first. The distance is not
    // limited, so an address far past the last symbol still gets its name; one below the first
    // gets an empty string.
    auto it = byAddress_.upper_bound(address);
    if (it == byAddress_.begin()) return {};
    --it;
    return it->second;
}

uint32_t ProgramImage::sectionSize(const std::string &name) const
{
    auto it = sections_.find(name);
    // An unknown name gives 0, the same as an empty section.
    return it == sections_.end() ? 0 : it->second;
}

void ProgramImage::patchWord(uint32_t address, uint32_t value)
{
    for (auto &s : segments_) {
        // All four bytes must lie in one segment: with 8 bytes at 0x100, a patch at 0x104 fits and
        // one at 0x105 does not.
        if (address < s.address || address - s.address + 4 > s.bytes.size()) continue;
        std::memcpy(s.bytes.data() + (address - s.address), &value, 4);
        return;
    }
    throw std::runtime_error("no loaded word at the address to patch");
}

uint32_t ProgramImage::loadedEnd() const
{
    uint32_t end = 0;
    // Takes the highest end and not the last one, since segments stay in the order of the program
    // headers, not sorted by address.
    for (const auto &s : segments_) end = std::max(end, s.address + s.memSize);
    return end;
}

}  // namespace sim
