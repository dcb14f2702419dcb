#include "nand_flash_decoder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fwtest {

namespace {

uint32_t le32(std::span<const uint8_t> bytes, size_t offset)
{
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
           uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

}  // namespace

NandDump::NandDump(std::vector<uint8_t> bytes, NandGeometry geometry)
    : bytes_(std::move(bytes)), geometry_(geometry)
{
    if (bytes_.size() != geometry_.totalBytes())
        throw std::runtime_error("NAND dump of " + std::to_string(bytes_.size()) +
                                 " bytes, expected " + std::to_string(geometry_.totalBytes()));
}

NandDump NandDump::fromFile(const std::filesystem::path &path, NandGeometry geometry)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return NandDump(std::move(bytes), geometry);
}

std::span<const uint8_t> NandDump::main(uint32_t block, uint32_t page) const
{
    const uint64_t offset =
        (uint64_t{block} * geometry_.pagesPerBlock + page) * geometry_.pageBytes();
    return std::span<const uint8_t>(bytes_).subspan(offset, geometry_.mainSize);
}

std::span<const uint8_t> NandDump::spare(uint32_t block, uint32_t page) const
{
    const uint64_t offset =
        (uint64_t{block} * geometry_.pagesPerBlock + page) * geometry_.pageBytes() +
        geometry_.mainSize;
    return std::span<const uint8_t>(bytes_).subspan(offset, geometry_.spareSize);
}

bool NandDump::pageErased(uint32_t block, uint32_t page) const
{
    auto ff = [](uint8_t b) { return b == 0xFF; };
    return std::ranges::all_of(main(block, page), ff) && std::ranges::all_of(spare(block, page), ff);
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
    for (uint32_t page = 0; page < 4; ++page)
        if (spare(block, page)[markByte] != 0xFF) return page < 2 ? kFactoryBad : kLateBad;
    return kGood;
}

std::vector<uint32_t> findBbtCopies(const NandDump &dump, std::span<const uint8_t, 4> pattern)
{
    std::vector<uint32_t> found;
    const uint32_t blocks = dump.geometry().blocks;
    for (uint32_t n = 0; n < 64 && n < blocks; ++n) {
        const uint32_t block = blocks - 1 - n;
        auto spare = dump.spare(block, 0);
        if (std::equal(pattern.begin(), pattern.end(), spare.begin() + 1)) found.push_back(block);
    }
    return found;
}

std::vector<BlockState> decodeBbtCopy(const NandDump &dump, uint32_t block)
{
    auto page = dump.main(block, 0);
    std::vector<BlockState> states(dump.geometry().blocks);
    for (uint32_t b = 0; b < states.size(); ++b) {
        const uint32_t code = (page[b / 4] >> (2 * (b % 4))) & 3;
        states[b] = code == 3 ? kGood : code == 0 ? kFactoryBad : kLateBad;
    }
    return states;
}

uint32_t crc32(std::span<const uint8_t> bytes)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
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
    std::vector<uint8_t> covered(bytes.begin(), bytes.begin() + 948);
    std::fill(covered.begin() + 904, covered.begin() + 908, 0);
    meta.crc32Computed = crc32(covered);
    meta.raw.assign(bytes.begin(), bytes.end());
    return meta;
}

PartTable readPartTable(const NandDump &dump, uint32_t block)
{
    std::vector<uint8_t> bytes;
    for (uint32_t page = 0; bytes.size() < 4096; ++page) {
        auto main = dump.main(block, page);
        bytes.insert(bytes.end(), main.begin(), main.end());
    }
    bytes.resize(4096);
    return decodePartTable(bytes);
}

MetaRecord readMeta(const NandDump &dump, uint32_t block)
{
    const uint32_t mainSize = dump.geometry().mainSize;
    std::vector<uint8_t> bytes;
    for (uint32_t page = 4096 / mainSize; bytes.size() < 2048; ++page) {
        auto main = dump.main(block, page);
        bytes.insert(bytes.end(), main.begin(), main.end());
    }
    bytes.resize(2048);
    return decodeMeta(bytes);
}

}  // namespace fwtest
