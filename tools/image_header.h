// The 256-byte image header in front of every embedded image, host side, and
// the checks the programmer applies to an image before it writes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fwimage {

constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kHeaderMagic = 0xA324EB90;
constexpr uint32_t kPageSize = 2048;
// The bootstrap's own limit, below its partition's size.
constexpr uint32_t kBootstrapLimit = 2048;
// A block of the board's NAND part (64 pages of 2048 main bytes): the unit of
// the partition extents.
constexpr uint32_t kNandBlockSize = 64 * kPageSize;

// The program's memory, from its load address 0x00100000 up to the host's
// result area at 0x04330000: the programmer carries its images in it, so no
// image (header, body and fill) is larger.
constexpr uint32_t kProgramMemory = 0x04330000 - 0x00100000;

struct ImageHeader {
    uint32_t crc32 = 0;
    uint32_t verNum = 0;
    uint32_t verDate = 0;
    uint32_t imgLen = 0;
    uint32_t memAddr = 0;
    uint32_t flag = 0;
    uint32_t magic = kHeaderMagic;

    std::array<uint8_t, kHeaderSize> encode() const;
    static ImageHeader decode(std::span<const uint8_t> bytes);
};

uint32_t crc32(std::span<const uint8_t> bytes);

// The images an image set may carry, by short name (any case): bst bld pba
// sys dsp rom lnx dtb rfs.
bool isImageName(const std::string &shortName);
// Every short name, separated by blanks, for messages.
std::string imageNames();
// The partition id that takes the image of this short name (any case); none
// for the device tree, which goes into the kernel partition's last block, and
// for a name that is not an image's.
std::optional<int> partitionOf(const std::string &shortName);
// A partition id the programmer takes an image for: 0 or 2-9.
bool takesImage(int partitionId);

// Header, body and zero fill up to the slot length (0: the header and the
// body rounded up to whole pages). The part of a slot behind the header must
// be whole pages holding the body with its last page's fill, since the
// programmer writes whole pages. Throws std::runtime_error naming the image
// when the slot is not of that shape.
std::vector<uint8_t> wrap(const std::string &name, const ImageHeader &fields,
                          std::span<const uint8_t> body, uint32_t slotLength);

// Checks an image (its slot, as built) as the programmer would before writing
// it: magic, VerNum, VerDate, the slot's shape, the body's CRC and, when the
// partition id is known, that partition's size limits. Returns an empty string
// when it is sound, else the reason naming the image.
std::string check(const std::string &name, std::span<const uint8_t> image,
                  std::optional<int> partitionId = std::nullopt);

// The programmer's size limits on a body of imgLen bytes for partition id
// partitionId (0 or 2-9): the bootstrap's 2048 bytes, the partition's size
// from the board's size table, and for the kernel one block of the partition
// left for the device tree. Empty when the body is within them.
std::string partitionLimitProblem(const std::string &name, uint64_t imgLen, int partitionId);

// The size checks an image passes before its body is read or built: a body
// of imgLen bytes in a slot of slotLength bytes (0: the header and the body
// rounded up to whole pages), the partition's limits when the partition id is
// known, and the program's memory. Empty when the sizes are sound, else the
// reason naming the image.
std::string sizeProblem(const std::string &name, uint64_t imgLen, uint32_t slotLength,
                        std::optional<int> partitionId);

// Deterministic body content for generated images.
std::vector<uint8_t> generateBody(const std::string &seedName, uint32_t length);

}  // namespace fwimage
