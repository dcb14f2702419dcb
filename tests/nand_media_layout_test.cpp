// NAND bring-up and media partition layout: the partitions stacked down from
// the table reserve, their reserves and bad-block allowances, and the
// messages when they do not fit.
#include <array>

#include "nand_fixture.h"

namespace fwtest {
namespace {

// One media partition as the firmware publishes it. The block count includes the reserve and any
// bad-block growth: 96 data blocks and 24 reserved ones make the 120 of id 12.
struct MediaExtent {
    uint32_t start, blocks, rsv, zones, trl;
    bool operator==(const MediaExtent &) const = default;
};

std::ostream &operator<<(std::ostream &os, const MediaExtent &e)
{
    return os << "{start " << e.start << ", blocks " << e.blocks << ", rsv " << e.rsv << ", zones "
              << e.zones << ", trl " << e.trl << "}";
}

class NandLayoutTest : public NandTest {
protected:
    // Entry of partition id `id` (10-14) of the media layout.
    MediaExtent media(uint32_t id)
    {
        // The table is five arrays of five words, one array per field and 20 bytes apart. Id 12 is
        // index 2, so its start is at byte 8, its blocks at 28 and its reserve at 48.
        const uint32_t base = sym("JorvNAND_NftlPartInfo");
        const uint32_t m = id - 10;
        return {word(base + 4 * m), word(base + 20 + 4 * m), word(base + 40 + 4 * m),
                word(base + 60 + 4 * m), word(base + 80 + 4 * m)};
    }

    void setPartitionSize(uint32_t id, uint32_t bytes)
    {
        machine().writeWord(sym("JorvFW_PartitionSize") + 4 * id, bytes);
    }

    // Brings the part up with some partition sizes changed; gives the
    // bring-up's result.
    int32_t bringUpWithSizes(std::initializer_list<std::pair<uint32_t, uint32_t>> sizes)
    {
        // Boot comes first so that the sizes are changed in the running guest, and before the init
        // that reads them. The extra newConsole() drops the boot text, leaving the init's messages
        // for the caller.
        bootFlash();
        for (auto [id, size] : sizes) setPartitionSize(id, size);
        newConsole();
        return nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s);
    }

    uint16_t totalBlocks()
    {
        // The firmware returns the guest address of its device record, and the 16-bit count is
        // read from there, low byte first.
        const uint32_t dev = static_cast<uint32_t>(nand("JorvRTSL_NandGetDev"));
        const auto bytes = read(dev + 168 + 22, 2);  // DevLogicInfo.TotalBlocks
        return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
};

TEST_F(NandLayoutTest, DocumentedLayoutOfThisBuildsDevice)
{
    bringUp();
    // The stack grows down from block 2046, below the two table blocks: 2046 - 13 = 2033, 2033 -
    // 13 = 2020, 2020 - 120 = 1900. Id 10 takes what is left above the firmware partitions, 1900 -
    // 1373 = 527.
    EXPECT_EQ(media(14), (MediaExtent{2033, 13, 5, 1, 0})) << "Calibration Data";
    EXPECT_EQ(media(13), (MediaExtent{2020, 13, 5, 1, 0})) << "User Settings";
    EXPECT_EQ(media(12), (MediaExtent{1900, 120, 24, 1, 16})) << "Index for Video Recording";
    EXPECT_EQ(media(11), (MediaExtent{1900, 0, 0, 0, 0})) << "Storage2";
    EXPECT_EQ(media(10), (MediaExtent{1373, 527, 24, 1, 16})) << "Storage1";
    const uint32_t fw = sym("JorvNAND_FwPartInfo");
    EXPECT_EQ(word(fw + 4 * 1), 1u) << "partition table starts at block 1";
    EXPECT_EQ(word(fw + 40 + 4 * 1), 2u) << "and has two blocks";
    EXPECT_EQ(count(console(), "Need "), 0u);
}

TEST_F(NandLayoutTest, FactoryBadBlockInsideAMediaPartitionGrowsIt)
{
    factoryBad({2040});
    bringUp();
    // Block 2040 lies inside id 14, which gets one block more to make up for it. The partitions
    // below move down by one, and the loss ends up in id 10, with 526 blocks instead of 527.
    EXPECT_EQ(media(14), (MediaExtent{2032, 14, 5, 1, 0}));
    EXPECT_EQ(media(13), (MediaExtent{2019, 13, 5, 1, 0}));
    EXPECT_EQ(media(12), (MediaExtent{1899, 120, 24, 1, 16}));
    EXPECT_EQ(media(11), (MediaExtent{1899, 0, 0, 0, 0}));
    EXPECT_EQ(media(10), (MediaExtent{1373, 526, 24, 1, 16}));
}

TEST_F(NandLayoutTest, LateBadTopBlockWidensTheTableReserveWithoutAllowance)
{
    // Only the device is configured at this point, so the mark is on the flash before the init
    // establishes the bad block table.
    configure();
    auto spare = bytes(kSpareSize, 0xFF);
    spare[0] = 0x00;
    // Page 2 makes this a late-developed mark; in page 0 or 1 it would count as factory bad. The
    // empty main span and the 0xFF spare bytes leave all other bits as they were.
    programRaw(2047, 2, {}, spare);  // a mark this system writes
    newConsole();
    ASSERT_EQ(nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), 0);
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\nLate developed bad block found at 2047."}));
    // The bad block pushes the reserve's lower edge from 2046 to 2045, so id 14 starts at 2045 -
    // 13 = 2032. Its size stays 13, unlike with a factory-bad block inside the partition.
    EXPECT_EQ(media(14), (MediaExtent{2032, 13, 5, 1, 0}));
    EXPECT_EQ(media(13), (MediaExtent{2019, 13, 5, 1, 0}));
    EXPECT_EQ(media(12), (MediaExtent{1899, 120, 24, 1, 16}));
    EXPECT_EQ(media(10), (MediaExtent{1373, 526, 24, 1, 16}));
}

// A media partition too large for the room left: its messages, then it is
// published empty where it would have ended, so no range reaches into the
// firmware partitions; the partitions placed before it keep theirs.
struct OversizedMedia {
    const char *name;
    uint32_t id;
    uint32_t bytes;
    const char *lines;
    std::array<MediaExtent, 5> extents;  // ids 10 to 14
};

void PrintTo(const OversizedMedia &c, std::ostream *os) { *os << c.name; }

class OversizedMediaTest : public NandLayoutTest,
                           public ::testing::WithParamInterface<OversizedMedia> {};

// The first case needs 800 data and 24 reserved blocks: 2020 - 824 = 1196, which is 177 below the
// firmware end at 1373. The second needs 700 + 17: 2046 - 717 = 1329, which is 44 below it.
// Partitions after the oversized one are not placed and stay all zero.
const OversizedMedia kOversizedMedia[] = {
    {"VideoIndex", 12, 100u << 20,
     "Need 177 blocks (23199744 bytes) for IDX partition."
     "Warning: This partition overlaps the next partition.",
     {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {2020, 0, 0, 0, 0}, {2020, 13, 5, 1, 0},
       {2033, 13, 5, 1, 0}}}},
    {"CalibrationDataFirstOfTheStack", 14, 700u << 17,  // 700 blocks
     "Need 44 blocks (5767168 bytes) for CAL partition."
     "Warning: This partition overlaps the next partition.",
     {{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {2046, 0, 0, 0, 0}}}},
};

TEST_P(OversizedMediaTest, IsPublishedWithoutBlocksAndFailsTheLayout)
{
    const OversizedMedia &c = GetParam();
    EXPECT_EQ(bringUpWithSizes({{c.id, c.bytes}}), -2);
    // Both messages are passed as one string, so they must follow each other directly in the
    // console text.
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {c.lines}));
    for (uint32_t id = 10; id <= 14; ++id) EXPECT_EQ(media(id), c.extents[id - 10]) << "id " << id;
}

INSTANTIATE_TEST_SUITE_P(Media, OversizedMediaTest, ::testing::ValuesIn(kOversizedMedia), CaseName{});

TEST_F(NandLayoutTest, FirmwareReachingTheTableReserveLeavesNoMediaPartitionAndFailsTheLayout)
{
    // Partition 9 grown so that the firmware partitions end at block 2045.
    EXPECT_EQ(bringUpWithSizes({{9, (240u + 673u) * kBlockBytes}}), -2);
    // Partition 9 starts at 1133, so 1133 + 913 = 2046 meets the reserve exactly. That is the
    // limit case: nothing overlaps, hence "0 blocks", yet no block remains for media.
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"Exceed 0 blocks. No space for media partition!"}));
    for (uint32_t id = 10; id <= 14; ++id) EXPECT_EQ(media(id), (MediaExtent{0, 0, 0, 0, 0})) << id;
    EXPECT_EQ(totalBlocks(), kTotalBlocks) << "the device stays in use";
}

// --- a bring-up that cannot go on ---------------------------------------------

struct BringUpStop {
    const char *name;
    uint16_t blocksPerPlane;     // of the description; 0 keeps this build's 1024
    uint32_t hibernationBlocks;  // size of partition 9 in blocks; 0 keeps its own
    const char *line;
};

void PrintTo(const BringUpStop &c, std::ostream *os) { *os << c.name; }

class BringUpStopTest : public NandLayoutTest, public ::testing::WithParamInterface<BringUpStop> {};

// Both cases lie just past a limit. 4097 blocks on each of two planes make 8194, while 2048 table
// bytes of four 2-bit codes cover 8192. Partition 9 with 916 blocks ends at 1133 + 916 = 2049, one
// more than the device has.
const BringUpStop kBringUpStops[] = {
    {"MoreBlocksThanTheBadBlockTableHolds", 4097, 0,
     "\r\nNAND of 8194 blocks exceeds the bad block table (8192 blocks)! NAND init stopped."},
    {"FirmwarePartitionsPastTheDeviceEnd", 0, 240 + 676,
     "\r\nFirmware partitions need 2049 blocks, NAND has 2048! NAND init stopped."},
};

TEST_P(BringUpStopTest, StopsWithItsMessageAndLeavesNoBlockToAnyService)
{
    const BringUpStop &stop = GetParam();
    bootFlash();
    // The changes must come after the boot and before the init. Zero means that the case leaves
    // the built-in value alone.
    if (stop.blocksPerPlane != 0) setDeviceBlocksPerPlane(stop.blocksPerPlane);
    if (stop.hibernationBlocks != 0) setPartitionSize(9, stop.hibernationBlocks * kBlockBytes);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), -1);
    // Matching the end of the text, not just any part of it, also shows that nothing was printed
    // after the stop.
    EXPECT_TRUE(newConsole().ends_with(stop.line)) << "the stop's line ends the bring-up";
    // This sets the -1 stop apart from the -2 layout failure, where the device keeps its 2048
    // blocks. With a count of zero, no block number is in range.
    EXPECT_EQ(totalBlocks(), 0u) << "no service erases or writes the part";
    const auto extents = read(sym("JorvNAND_FwPartInfo"), 80);
    // The 80 bytes are ten start words and ten count words, so all firmware extents must be
    // cleared.
    EXPECT_EQ(std::count(extents.begin(), extents.end(), 0), 80) << "no firmware partition range";
    for (uint32_t id = 10; id <= 14; ++id) EXPECT_EQ(media(id), (MediaExtent{0, 0, 0, 0, 0})) << id;
}

INSTANTIATE_TEST_SUITE_P(Stops, BringUpStopTest, ::testing::ValuesIn(kBringUpStops), CaseName{});

TEST_F(NandLayoutTest, EmptyMediaPartitionStartsAtTheCurrentEnd)
{
    bringUpWithSizes({{13, 0}});
    // An empty partition takes neither data blocks nor a reserve. Id 12 therefore ends where id 14
    // starts: 2033 - 120 = 1913.
    EXPECT_EQ(media(13), (MediaExtent{2033, 0, 0, 0, 0}));
    EXPECT_EQ(media(12), (MediaExtent{1913, 120, 24, 1, 16}));
}

TEST_F(NandLayoutTest, FiveByteIdIsReadAfterConfiguration)
{
    bringUp();
    EXPECT_EQ(idReads(), 2u) << "four-byte READ ID first, five-byte READ ID after configuration";
}

}  // namespace
}  // namespace fwtest
