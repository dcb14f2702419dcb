#include "image_header.h"

#include <stdexcept>

namespace fwimage {

namespace {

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
    const uint32_t words[7] = {crc32, verNum, verDate, imgLen, memAddr, flag, magic};
    for (int i = 0; i < 7; ++i) put32(&out[4 * i], words[i]);
    return out;
}

ImageHeader ImageHeader::decode(std::span<const uint8_t> b)
{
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
    const uint64_t pages = (uint64_t(body.size()) + kPageSize - 1) / kPageSize;
    const uint64_t minimum = kHeaderSize + pages * kPageSize;
    const uint64_t slot = slotLength != 0 ? slotLength : minimum;
    if (kHeaderSize + uint64_t(body.size()) > slot)
        throw std::runtime_error("image " + name + ": ImgLen " + std::to_string(body.size()) +
                                 " runs past its slot of " + std::to_string(slot) + " bytes");
    ImageHeader h = fields;
    h.imgLen = static_cast<uint32_t>(body.size());
    h.crc32 = crc32(body);
    std::vector<uint8_t> out(slot, 0);
    const auto head = h.encode();
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
    return out;
}

std::string check(const std::string &name, std::span<const uint8_t> image)
{
    if (image.size() < kHeaderSize) return "image " + name + ": shorter than its header";
    const ImageHeader h = ImageHeader::decode(image);
    if (h.magic != kHeaderMagic) return "image " + name + ": wrong header magic";
    if (uint64_t(h.imgLen) + kHeaderSize > image.size())
        return "image " + name + ": ImgLen " + std::to_string(h.imgLen) +
               " runs past its slot of " + std::to_string(image.size()) + " bytes";
    const uint32_t crc = crc32(image.subspan(kHeaderSize, h.imgLen));
    if (crc != h.crc32) return "image " + name + ": body CRC does not match its header";
    return {};
}

std::vector<uint8_t> generateBody(const std::string &seedName, uint32_t length)
{
    uint32_t state = 2166136261u;  // FNV-1a of the name seeds an xorshift
    for (char c : seedName) state = (state ^ uint8_t(c)) * 16777619u;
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
