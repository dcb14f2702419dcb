/*
 * Turns the record's bytes into fields, and the fields into a verdict and a printable report.
 * Decoding reports no error of its own: too few bytes give an all-zero record, whose magic does
 * not match. That is why the verdict and the report both test valid() before they look at a flag.
 */
#include "result_record.h"

#include <cstdio>

namespace sim {

namespace {

// Indexed by partition id. The record has flags for ids 0 to 14 only, so "ALL" (15) never appears
// in a report.
constexpr const char *kNames[16] = {
    "Bootstrap",       "Partition Table",  "Bootloader",
    "SD Firmware Update Code", "System Software", "DSP uCode",
    "System ROM Data", "Linux Kernel",     "Linux Root FS",
    "Linux Hibernation Image", "Storage1", "Storage2",
    "Index for Video Recording", "User Settings", "Calibration Data",
    "ALL"};

// The caller keeps at + 3 inside the span. Bytes C3 9A 32 B0 give 0xB0329AC3.
uint32_t le32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

}  // namespace

const char *partitionName(int id)
{
    return id >= 0 && id < 16 ? kNames[id] : "?";
}

ResultRecord ResultRecord::decode(std::span<const uint8_t> bytes)
{
    ResultRecord r;
    if (bytes.size() < kSize) return r;
    r.magic = le32(bytes, 0);
    r.badBlockInfo = le32(bytes, 4);
    // The last flag (i = 14) takes bytes 64 to 67, the end of the record.
    for (int i = 0; i < kPartitions; ++i) r.flag[i] = le32(bytes, 8 + 4 * i);
    return r;
}

bool ResultRecord::allSucceeded() const
{
    if (!valid() || badBlockInfo != 0) return false;
    // A partition that was not programmed has code 0 and does not count as a failure.
    for (int i = 0; i < kPartitions; ++i)
        if (code(i) != 0) return false;
    return true;
}

std::string ResultRecord::describe() const
{
    char line[128];
    std::string out;
    if (!valid()) {
        std::snprintf(line, sizeof line,
                      "result record: none (magic 0x%08X, expected 0x%08X)\n", magic, kMagic);
        return line;
    }
    std::snprintf(line, sizeof line, "result record: magic 0x%08X, BadBlockInfo 0x%08X\n",
                  magic, badBlockInfo);
    out += line;
    for (int i = 0; i < kPartitions; ++i) {
        if (!programmed(i)) continue;
        // A flag of 0x01001000 prints code -1, slot 4096, FAILED.
        std::snprintf(line, sizeof line, "  %2d %-26s code %s%-3u slot (24-bit field) %8u  %s\n", i,
                      partitionName(i), code(i) ? "-" : " ", code(i), slotLength(i),
                      code(i) ? "FAILED" : "ok");
        out += line;
    }
    return out;
}

}  // namespace sim
