// The 256-byte image header in front of every embedded image, host side.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fwimage {

constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kHeaderMagic = 0xA324EB90;
constexpr uint32_t kPageSize = 2048;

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

// Header, body and zero fill up to the slot length (0: the header and the
// body rounded up to whole pages). Throws std::runtime_error naming the image
// when the body does not fit the slot.
std::vector<uint8_t> wrap(const std::string &name, const ImageHeader &fields,
                          std::span<const uint8_t> body, uint32_t slotLength);

// Checks an image as built: magic, ImgLen within the slot, CRC of the body.
// Returns an empty string when it is sound, else the reason naming the image.
std::string check(const std::string &name, std::span<const uint8_t> image);

// Deterministic body content for generated images.
std::vector<uint8_t> generateBody(const std::string &seedName, uint32_t length);

}  // namespace fwimage
