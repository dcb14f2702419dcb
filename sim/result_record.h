// The 68-byte result record the programmer leaves for the host.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace sim {

struct ResultRecord {
    static constexpr uint32_t kMagic = 0xB0329AC3;
    static constexpr uint32_t kSize = 68;
    static constexpr int kPartitions = 15;

    uint32_t magic = 0;
    uint32_t badBlockInfo = 0;
    std::array<uint32_t, kPartitions> flag{};

    static ResultRecord decode(std::span<const uint8_t> bytes);
    bool valid() const { return magic == kMagic; }
    // Magnitude of the partition's return code (bits 24-31).
    uint32_t code(int id) const { return flag[id] >> 24; }
    // The slot length as the record holds it: its low 24 bits only.
    uint32_t slotLength(int id) const { return flag[id] & 0x00FFFFFFu; }
    bool programmed(int id) const { return flag[id] != 0; }
    bool allSucceeded() const;
    std::string describe() const;
};

// Display names of the partition ids.
const char *partitionName(int id);

}  // namespace sim
