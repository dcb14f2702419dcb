// An independent reading of what the programmer leaves on flash: the bad
// block table copies with their patterns, the bad-block marks, the partition
// table and the meta record with its CRC. It works on raw NAND contents in
// the usual dump layout (pages in order, each main area then spare area), as
// the NAND image file holds them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fwtest {

struct NandGeometry {
    uint32_t blocks = 2048;
    uint32_t pagesPerBlock = 64;
    uint32_t mainSize = 2048;
    uint32_t spareSize = 64;

    uint32_t pageBytes() const { return mainSize + spareSize; }
    uint64_t totalBytes() const { return uint64_t{blocks} * pagesPerBlock * pageBytes(); }
};

// Block states as the programmer names them.
enum BlockState : int { kGood = 0, kFactoryBad = 1, kLateBad = 2 };

// Raw NAND contents, page by page: main area then spare area.
class NandDump {
public:
    using PageReader = std::function<std::vector<uint8_t>(uint32_t block, uint32_t page)>;

    NandDump(PageReader reader, NandGeometry geometry = {});
    // A NAND image file (read a page at a time, as needed).
    static NandDump fromFile(const std::filesystem::path &path, NandGeometry geometry = {});

    const NandGeometry &geometry() const { return geometry_; }
    std::vector<uint8_t> main(uint32_t block, uint32_t page) const;
    std::vector<uint8_t> spare(uint32_t block, uint32_t page) const;
    bool pageErased(uint32_t block, uint32_t page) const;
    bool blockErased(uint32_t block) const;

    // The state the spare marks give: a non-0xFF bad-block byte in page 0 or
    // 1 is factory bad, in page 2 or 3 late-developed bad.
    BlockState markState(uint32_t block) const;

private:
    std::vector<uint8_t> page(uint32_t block, uint32_t page) const;

    PageReader reader_;
    NandGeometry geometry_;
};

// --- bad block table copies -------------------------------------------------

inline constexpr std::array<uint8_t, 4> kMainBbtPattern{'B', 'b', 't', '2'};
inline constexpr std::array<uint8_t, 4> kMirrorBbtPattern{'3', 't', 'b', 'B'};

// Blocks (highest first, within the 64 at the device end) whose page 0
// carries the pattern in spare bytes 1-4.
std::vector<uint32_t> findBbtCopies(const NandDump &dump, std::span<const uint8_t, 4> pattern);
// The states a copy records, one per block: each 2-bit code in the main area
// is the inverted RAM code (11 good, 00 factory bad, 10 or 01 late bad).
std::vector<BlockState> decodeBbtCopy(const NandDump &dump, uint32_t block);

// --- partition table and meta record ---------------------------------------

inline constexpr uint32_t kPartTableMagic = 0x8732DFE6;
inline constexpr uint32_t kMetaMagic = 0x33219FBD;

struct PartEntry {
    uint32_t crc32, verNum, verDate, imgLen, memAddr, flag, magic;
};

struct PartTable {
    std::array<PartEntry, 15> part;
    std::vector<uint8_t> param;  // the 1108-byte device parameter record
    uint32_t paramMagic;
    std::vector<uint8_t> raw;    // all 4096 bytes
};

struct MetaPart {
    uint32_t startBlk, numBlks;
    std::string name;         // up to the first zero byte
    std::vector<uint8_t> rawName;  // all 32 bytes
};

struct MetaRecord {
    std::array<MetaPart, 15> part;
    uint32_t magic;
    std::array<uint32_t, 28> pload;  // the 112-byte load-region record, word by word
    uint32_t crc32;                  // as stored
    uint32_t crc32Computed;          // over bytes 0-947 with the CRC field taken as zero
    std::vector<uint8_t> raw;        // all 2048 bytes
};

uint32_t crc32(std::span<const uint8_t> bytes);

PartTable decodePartTable(std::span<const uint8_t> bytes);  // 4096 bytes
MetaRecord decodeMeta(std::span<const uint8_t> bytes);      // 2048 bytes
// The table from pages 0 and 1 and the meta record from page 2 of a block.
PartTable readPartTable(const NandDump &dump, uint32_t block);
MetaRecord readMeta(const NandDump &dump, uint32_t block);

}  // namespace fwtest
