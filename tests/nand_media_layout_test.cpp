// NAND bring-up and media partition layout: the partitions stacked down from
// the table reserve, their reserves and bad-block allowances, and the
// messages when they do not fit.
#include "nand_fixture.h"

namespace fwtest {
namespace {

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
        const uint32_t base = sym("JorvNAND_NftlPartInfo");
        const uint32_t m = id - 10;
        return {word(base + 4 * m), word(base + 20 + 4 * m), word(base + 40 + 4 * m),
                word(base + 60 + 4 * m), word(base + 80 + 4 * m)};
    }

    void setPartitionSize(uint32_t id, uint32_t bytes)
    {
        machine().writeWord(sym("JorvFW_PartitionSize") + 4 * id, bytes);
    }

    void bringUpWithSizes(std::initializer_list<std::pair<uint32_t, uint32_t>> sizes)
    {
        bootFlash();
        for (auto [id, size] : sizes) setPartitionSize(id, size);
        newConsole();
        ASSERT_EQ(nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), 0);
    }
};

TEST_F(NandLayoutTest, DocumentedLayoutOfThisBuildsDevice)
{
    bringUp();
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
    EXPECT_EQ(media(14), (MediaExtent{2032, 14, 5, 1, 0}));
    EXPECT_EQ(media(13), (MediaExtent{2019, 13, 5, 1, 0}));
    EXPECT_EQ(media(12), (MediaExtent{1899, 120, 24, 1, 16}));
    EXPECT_EQ(media(11), (MediaExtent{1899, 0, 0, 0, 0}));
    EXPECT_EQ(media(10), (MediaExtent{1373, 526, 24, 1, 16}));
}

TEST_F(NandLayoutTest, LateBadTopBlockWidensTheTableReserveWithoutAllowance)
{
    configure();
    auto spare = bytes(kSpareSize, 0xFF);
    spare[0] = 0x00;
    programRaw(2047, 2, {}, spare);  // a mark this system writes
    newConsole();
    ASSERT_EQ(nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), 0);
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\nLate developed bad block found at 2047."}));
    EXPECT_EQ(media(14), (MediaExtent{2032, 13, 5, 1, 0}));
    EXPECT_EQ(media(13), (MediaExtent{2019, 13, 5, 1, 0}));
    EXPECT_EQ(media(12), (MediaExtent{1899, 120, 24, 1, 16}));
    EXPECT_EQ(media(10), (MediaExtent{1373, 526, 24, 1, 16}));
}

TEST_F(NandLayoutTest, OversizedVideoIndexWarnsOfTheOverlapAndLeavesTheRestEmpty)
{
    bringUpWithSizes({{12, 100u << 20}});
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"Need 177 blocks (23199744 bytes) for IDX partition."
                                                 "Warning: This partition overlaps the next partition."}));
    EXPECT_EQ(media(12), (MediaExtent{1196, 824, 24, 1, 16}));
    EXPECT_EQ(media(11), (MediaExtent{0, 0, 0, 0, 0}));
    EXPECT_EQ(media(10), (MediaExtent{0, 0, 0, 0, 0}));
    EXPECT_EQ(media(14), (MediaExtent{2033, 13, 5, 1, 0}));
}

TEST_F(NandLayoutTest, FirmwareReachingTheTableReserveLeavesNoMediaPartition)
{
    // Partition 9 grown so that the firmware partitions end at block 2045.
    bringUpWithSizes({{9, (240u + 673u) * kBlockBytes}});
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"Exceed 0 blocks. No space for media partition!"}));
    for (uint32_t id = 10; id <= 14; ++id) EXPECT_EQ(media(id), (MediaExtent{0, 0, 0, 0, 0})) << id;
}

TEST_F(NandLayoutTest, EmptyMediaPartitionStartsAtTheCurrentEnd)
{
    bringUpWithSizes({{13, 0}});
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
