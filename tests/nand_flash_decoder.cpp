/*
 * Reads raw NAND pages and decodes the bad-block marks, bad block table copies, partition table
 * and meta record found in them. NandDump's page accesses go through one reader callback, and
 * page() checks the size it delivers before main(), spare() and the erase and mark checks slice or
 * scan the bytes. The free functions build on those accessors: the read functions gather whole
 * pages and hand a buffer of exact size to the decode functions. Wrong sizes throw, but magics and
 * CRCs are reported as found, so the caller has to compare them.
 */
#include "nand_flash_decoder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "image_header.h"

namespace fwtest {

namespace {

// Assembles a little-endian word byte by byte, so neither host byte order nor alignment matters.
// There is no bounds check here: offset + 3 must lie inside the span, which the size checks at the
// top of the decoders ensure.
uint32_t le32(std::span<const uint8_t> bytes, size_t offset)
{
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
           uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace

NandDump::NandDump(PageReader reader, NandGeometry geometry)
    : reader_(std::move(reader)), geometry_(geometry)
{
}

NandDump NandDump::fromFile(const std::filesystem::path &path, NandGeometry geometry)
{
    // The size must match exactly, because page offsets are computed from the geometry alone. The
    // default geometry gives 2048 * 64 * 2112 = 276824064 bytes.
    if (std::filesystem::file_size(path) != geometry.totalBytes())
        throw std::runtime_error(path.string() + ": not a NAND image of this geometry");
    // std::function needs a copyable callable and a stream cannot be copied, so the lambda holds
    // it through a shared pointer. Copies of the dump share one stream and its position, which is
    // why each read seeks first.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    return NandDump(
        [in, geometry](uint32_t block, uint32_t page) {
            std::vector<uint8_t> bytes(geometry.pageBytes());
            // The block is widened to 64 bits before multiplying, so large geometries do not
            // overflow. With the default geometry, block 1 page 2 starts at (64 + 2) * 2112 =
            // 139392.
            in->seekg(static_cast<std::streamoff>((uint64_t{block} * geometry.pagesPerBlock + page) *
                                                  geometry.pageBytes()));
            in->read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            return bytes;
        },
        geometry);
}

std::vector<uint8_t> NandDump::page(uint32_t block, uint32_t page) const
{
    std::vector<uint8_t> bytes = reader_(block, page);
    if (bytes.size() != geometry_.pageBytes()) throw std::runtime_error("short NAND page");
    return bytes;
}

std::vector<uint8_t> NandDump::main(uint32_t block, uint32_t page) const
{
    std::vector<uint8_t> bytes = this->page(block, page);
    bytes.resize(geometry_.mainSize);
    return bytes;
}

std::vector<uint8_t> NandDump::spare(uint32_t block, uint32_t page) const
{
    std::vector<uint8_t> bytes = this->page(block, page);
    return std::vector<uint8_t>(bytes.begin() + geometry_.mainSize, bytes.end());
}

bool NandDump::pageErased(uint32_t block, uint32_t page) const
{
    const std::vector<uint8_t> bytes = this->page(block, page);
    return std::ranges::all_of(bytes, [](uint8_t b) { return b == 0xFF; });
}

bool NandDump::blockErased(uint32_t block) const
{
    for (uint32_t page = 0; page < geometry_.pagesPerBlock; ++page)
        if (!pageErased(block, page)) return false;
    return true;
}

BlockState NandDump::markState(uint32_t block) const
{
    const uint32_t markByte = geometry_.spareSize == 16 ? 5 : 0;
    // The lowest marked page decides: a block marked in both page 0 and page 2 counts as factory
    // bad.
    for (uint32_t p = 0; p < 4; ++p)
        if (spare(block, p)[markByte] != 0xFF) return p < 2 ? kFactoryBad : kLateBad;
    return kGood;
}

std::vector<uint32_t> findBbtCopies(const NandDump &dump, std::span<const uint8_t, 4> pattern)
{
    std::vector<uint32_t> found;
    const uint32_t blocks = dump.geometry().blocks;
    // Testing n against blocks keeps blocks - 1 - n from wrapping on a part with fewer than 64
    // blocks. With 2048 blocks the search runs from 2047 down to 1984.
    for (uint32_t n = 0; n < 64 && n < blocks; ++n) {
        const uint32_t block = blocks - 1 - n;
        const std::vector<uint8_t> spare = dump.spare(block, 0);
        if (std::equal(pattern.begin(), pattern.end(), spare.begin() + 1)) found.push_back(block);
    }
    return found;
}

std::vector<BlockState> decodeBbtCopy(const NandDump &dump, uint32_t block)
{
    const std::vector<uint8_t> page = dump.main(block, 0);
    std::vector<BlockState> states(dump.geometry().blocks);
    for (uint32_t b = 0; b < states.size(); ++b) {
        // Four blocks share a byte, lowest block in the lowest bits. Block 5 is in byte 1, bits
        // 2-3: a byte of 0xF3 gives code 0, factory bad.
        const uint32_t code = (page[b / 4] >> (2 * (b % 4))) & 3;
        states[b] = code == 3 ? kGood : code == 0 ? kFactoryBad : kLateBad;
    }
    return states;
}

PartTable decodePartTable(std::span<const uint8_t> bytes)
{
    if (bytes.size() != 4096) throw std::runtime_error("partition table is 4096 bytes");
    PartTable table{};
    for (size_t i = 0; i < table.part.size(); ++i) {
        const size_t at = 28 * i;
        table.part[i] = {le32(bytes, at), le32(bytes, at + 4), le32(bytes, at + 8),
                         le32(bytes, at + 12), le32(bytes, at + 16), le32(bytes, at + 20),
                         le32(bytes, at + 24)};
    }
    // The 15 entries of 28 bytes end at 420, where the parameter record begins; its magic is the
    // record's last word, at 1524.
    table.param.assign(bytes.begin() + 420, bytes.begin() + 420 + 1108);
    table.paramMagic = le32(bytes, 420 + 1104);
    table.raw.assign(bytes.begin(), bytes.end());
    return table;
}

MetaRecord decodeMeta(std::span<const uint8_t> bytes)
{
    if (bytes.size() != 2048) throw std::runtime_error("meta record is 2048 bytes");
    MetaRecord meta{};
    for (size_t i = 0; i < meta.part.size(); ++i) {
        const size_t at = 40 * i;
        MetaPart &part = meta.part[i];
        part.startBlk = le32(bytes, at);
        part.numBlks = le32(bytes, at + 4);
        part.rawName.assign(bytes.begin() + at + 8, bytes.begin() + at + 40);
        auto end = std::find(part.rawName.begin(), part.rawName.end(), 0);
        part.name.assign(part.rawName.begin(), end);
    }
    meta.magic = le32(bytes, 600);
    for (size_t w = 0; w < meta.pload.size(); ++w) meta.pload[w] = le32(bytes, 792 + 4 * w);
    meta.crc32 = le32(bytes, 904);
    // The stored CRC lies inside the range it covers, so its four bytes are zeroed in a copy
    // before computing. The raw bytes keep the stored value.
    std::vector<uint8_t> covered(bytes.begin(), bytes.begin() + 948);
    std::fill(covered.begin() + 904, covered.begin() + 908, 0);
    meta.crc32Computed = fwimage::crc32(covered);
    meta.raw.assign(bytes.begin(), bytes.end());
    return meta;
}

PartTable readPartTable(const NandDump &dump, uint32_t block)
{
    std::vector<uint8_t> bytes;
    for (uint32_t page = 0; bytes.size() < 4096; ++page) {
        const std::vector<uint8_t> main = dump.main(block, page);
        bytes.insert(bytes.end(), main.begin(), main.end());
    }
    bytes.resize(4096);
    return decodePartTable(bytes);
}

MetaRecord readMeta(const NandDump &dump, uint32_t block)
{
    const uint32_t mainSize = dump.geometry().mainSize;
    std::vector<uint8_t> bytes;
    // The record follows the 4096-byte partition table, so the first page depends on the page
    // size: page 2 with 2048-byte pages, page 8 with 512-byte pages.
    for (uint32_t page = 4096 / mainSize; bytes.size() < 2048; ++page) {
        const std::vector<uint8_t> main = dump.main(block, page);
        bytes.insert(bytes.end(), main.begin(), main.end());
    }
    bytes.resize(2048);
    return decodeMeta(bytes);
}

}  // namespace fwtest
