/*
 * Builds 256-byte image headers, wraps bodies into page-aligned slots and tests slots against the
 * programmer's rules. The functions share no mutable state, only constant tables, and nearly all
 * of them report a bad image as text, with an empty string meaning accepted. Sizes can be tested
 * first with sizeProblem, then wrap lays out header, body and fill, and check decodes a finished
 * slot and tests it again. All three rely on slotProblem for the slot's shape, so they agree on
 * what fits.
 */
#include "image_header.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

// The board's partition sizes and names, the same tables the programmer is
// built with.
#include "JorvBSP_PartitionSize.h"
#include "JorvNAND_PartitionTable.h"

namespace fwimage {

namespace {

struct KnownImage {
    const char *shortName;
    int partitionId;  // -1: no partition of its own
};

// In the order of the image slots.
constexpr KnownImage kImages[] = {
    {"bst", 0}, {"bld", 2}, {"pba", 3}, {"sys", 4}, {"dsp", 5},
    {"rom", 6}, {"lnx", 7}, {"dtb", -1}, {"rfs", 8},
};

// Ignores case. The pointer refers to the static table, so it stays valid after the call; null
// means an unknown name.
const KnownImage *findImage(const std::string &shortName)
{
    std::string lower = shortName;
    // tolower is undefined for negative values other than EOF, so a plain char must pass through
    // unsigned char first.
    for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const KnownImage &image : kImages)
        if (lower == image.shortName) return &image;
    return nullptr;
}

std::string hex(uint32_t v)
{
    // "0x", eight digits and the terminating zero make 11.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Rounds up: 0 stays 0, 1 gives 2048, 2049 gives 4096. The arithmetic is 64-bit so that a header's
// ImgLen near 4 GiB cannot wrap to a small number.
uint64_t wholePages(uint64_t bytes)
{
    return (bytes + kPageSize - 1) / kPageSize * kPageSize;
}

// Empty when a slot of slotLength bytes holds a body of imgLen bytes with its
// last page's fill behind a header.
std::string slotProblem(const std::string &name, uint64_t imgLen, uint64_t slotLength)
{
    if (slotLength > kProgramMemory)
        return "image " + name + ": slot of " + std::to_string(slotLength) + " bytes is over the " +
               std::to_string(kProgramMemory) + " bytes of the program's memory that carries it";
    // The size comparison must come first, since the unsigned subtraction would wrap for a slot
    // shorter than the header. A slot of exactly 256 bytes passes and holds only an empty body.
    if (slotLength < kHeaderSize || (slotLength - kHeaderSize) % kPageSize != 0)
        return "image " + name + ": slot of " + std::to_string(slotLength) +
               " bytes: the part behind the 256-byte header is not whole 2048-byte pages";
    // For example, ImgLen 2049 needs 256 + 4096 = 4352 bytes, so a slot of 2304 is refused.
    if (kHeaderSize + wholePages(imgLen) > slotLength)
        return "image " + name + ": ImgLen " + std::to_string(imgLen) +
               " with its last page's fill runs past its slot of " +
               std::to_string(slotLength) + " bytes";
    return {};
}

// Least significant byte first, whatever the host's byte order; get32 is the inverse.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::array<uint8_t, kHeaderSize> ImageHeader::encode() const
{
    std::array<uint8_t, kHeaderSize> out{};
    // This order is the stored layout, with magic at offset 24, and decode must read the same
    // offsets. Bytes 28 to 255 stay zero.
    const uint32_t words[7] = {crc32, verNum, verDate, imgLen, memAddr, flag, magic};
    for (int i = 0; i < 7; ++i) put32(&out[4 * i], words[i]);
    return out;
}

ImageHeader ImageHeader::decode(std::span<const uint8_t> b)
{
    // The whole header is required although only its first 28 bytes are read. The magic is not
    // tested here; check does that.
    if (b.size() < kHeaderSize) throw std::runtime_error("shorter than an image header");
    ImageHeader h;
    h.crc32 = get32(&b[0]);
    h.verNum = get32(&b[4]);
    h.verDate = get32(&b[8]);
    h.imgLen = get32(&b[12]);
    h.memAddr = get32(&b[16]);
    h.flag = get32(&b[20]);
    h.magic = get32(&b[24]);
    return h;
}

bool isImageName(const std::string &shortName)
{
    return findImage(shortName) != nullptr;
}

std::string imageNames()
{
    std::string out;
    for (const KnownImage &image : kImages)
        out += (out.empty() ? "" : " ") + std::string(image.shortName);
    return out;
}

std::optional<int> partitionOf(const std::string &shortName)
{
    const KnownImage *image = findImage(shortName);
    // An unknown name and the device tree both give none; isImageName tells them apart.
    if (image == nullptr || image->partitionId < 0) return std::nullopt;
    return image->partitionId;
}

bool takesImage(int partitionId)
{
    // Id 9 is accepted although no short name maps to it. partitionLimitProblem relies on this
    // test before it indexes the board's tables.
    return partitionId == 0 || (partitionId >= 2 && partitionId <= 9);
}

// The common reflected CRC-32, one bit at a time: the ASCII digits "123456789" give 0xCBF43926.
uint32_t crc32(std::span<const uint8_t> bytes)
{
    if (bytes.empty()) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

std::vector<uint8_t> wrap(const std::string &name, const ImageHeader &fields,
                          std::span<const uint8_t> body, uint32_t slotLength)
{
    // With slotLength 0, a body of 3000 bytes gets 256 + 4096 = 4352 bytes.
    const uint64_t slot = slotLength != 0 ? slotLength : kHeaderSize + wholePages(body.size());
    const std::string problem = slotProblem(name, body.size(), slot);
    if (!problem.empty()) throw std::runtime_error(problem);
    // The caller's imgLen and crc32 are overwritten, while the other fields go in unchanged.
    // verNum and verDate default to 0, which check refuses, so the caller has to set them.
    ImageHeader h = fields;
    // The cast loses nothing: slotProblem has already bounded the body by the program's memory.
    h.imgLen = static_cast<uint32_t>(body.size());
    h.crc32 = crc32(body);
    std::vector<uint8_t> out(slot, 0);
    const auto head = h.encode();
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
    return out;
}

std::string check(const std::string &name, std::span<const uint8_t> image,
                  std::optional<int> partitionId)
{
    if (image.size() < kHeaderSize)
        return "image " + name + ": " + std::to_string(image.size()) +
               " bytes, shorter than its 256-byte header";
    const ImageHeader h = ImageHeader::decode(image);
    // The programmer's own order: magic, version, date, CRC, size limits.
    if (h.magic != kHeaderMagic)
        return "image " + name + ": wrong header magic " + hex(h.magic) + " (not " +
               hex(kHeaderMagic) + ")";
    if (h.verNum == 0) return "image " + name + ": VerNum is 0, which the programmer refuses";
    if (h.verDate == 0) return "image " + name + ": VerDate is 0, which the programmer refuses";
    // The CRC covers ImgLen bytes of the slot and the programmer writes whole
    // pages of it: both must stay inside the slot.
    const std::string slot = slotProblem(name, h.imgLen, image.size());
    if (!slot.empty()) return slot;
    // subspan does not test its range, so this must follow slotProblem. The CRC covers neither the
    // header nor the fill.
    const uint32_t crc = crc32(image.subspan(kHeaderSize, h.imgLen));
    if (crc != h.crc32)
        return "image " + name + ": body CRC " + hex(crc) + " does not match its header's " +
               hex(h.crc32);
    if (partitionId) return partitionLimitProblem(name, h.imgLen, *partitionId);
    return {};
}

std::string partitionLimitProblem(const std::string &name, uint64_t imgLen, int partitionId)
{
    if (!takesImage(partitionId))
        return "image " + name + ": partition " + std::to_string(partitionId) +
               " takes no image (ids 0 and 2-9 do)";
    const std::string partition = JorvNAND_PartitionName[partitionId];
    // The bootstrap returns here, so its partition's size from the table is not consulted.
    if (partitionId == JORV_PARTITION_BOOTSTRAP) {
        if (imgLen > kBootstrapLimit)
            return "image " + name + ": ImgLen " + std::to_string(imgLen) +
                   " is over the bootstrap's limit of 2048 bytes";
        return {};
    }
    const uint32_t size = static_cast<uint32_t>(JorvFW_PartitionSize[partitionId]);
    if (imgLen > size)
        return "image " + name + ": ImgLen " + std::to_string(imgLen) + " is over the " +
               std::to_string(size) + " bytes of partition " + partition;
    if (partitionId == JORV_PARTITION_LINUX_KERNEL) {
        // The device tree takes the partition's last block: the kernel's body
        // must leave it free, counted in the partition's block share.
        const uint32_t blocks = (size + kNandBlockSize - 1) / kNandBlockSize;
        // A size that is not whole blocks is spread evenly over the rounded-up count. 300000 bytes
        // make 3 blocks with a share of 100000: a body of 200000 needs 2 and passes, one of 200001
        // needs 3 and is refused. The zero tests avoid dividing by zero for an empty partition.
        const uint32_t share = blocks != 0 ? size / blocks : 0;
        const uint64_t needed = share != 0 ? (uint64_t(imgLen) + share - 1) / share : 0;
        if (blocks == 0 || blocks < needed + 1)
            return "image " + name + ": ImgLen " + std::to_string(imgLen) + " needs " +
                   std::to_string(needed) + " of the " + std::to_string(blocks) +
                   " blocks of partition " + partition +
                   " and leaves none for the device tree";
    }
    return {};
}

std::string sizeProblem(const std::string &name, uint64_t imgLen, uint32_t slotLength,
                        std::optional<int> partitionId)
{
    if (partitionId) {
        const std::string problem = partitionLimitProblem(name, imgLen, *partitionId);
        if (!problem.empty()) return problem;
    }
    if (kHeaderSize + imgLen > kProgramMemory)
        return "image " + name + ": ImgLen " + std::to_string(imgLen) +
               " with its 256-byte header is over the " + std::to_string(kProgramMemory) +
               " bytes of the program's memory that carries it";
    // The default slot is computed as in wrap, so sizes accepted here are accepted there too.
    return slotProblem(name, imgLen, slotLength != 0 ? slotLength : kHeaderSize + wholePages(imgLen));
}

// The same name and length give the same bytes, and a shorter body is a prefix of a longer one.
// Case matters in the name, unlike in findImage.
std::vector<uint8_t> generateBody(const std::string &seedName, uint32_t length)
{
    uint32_t state = 2166136261u;  // FNV-1a of the name seeds an xorshift
    for (char c : seedName) state = (state ^ uint8_t(c)) * 16777619u;
    // Xorshift never leaves zero, which would make every byte 0.
    if (state == 0) state = 1;
    std::vector<uint8_t> out(length);
    for (uint32_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = uint8_t(state >> 24);
    }
    return out;
}

}  // namespace fwimage
