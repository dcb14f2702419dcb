// NAND device configuration from the build-time description (control word,
// logical geometry, ECC strength, timing words from the core clock) and the
// partition extents and reserved blocks computed from it.
#include <array>

#include "nand_driver_fixture.h"

namespace fwtest {
namespace {

class NandConfigTest : public NandDriverTest {};

TEST_F(NandConfigTest, ThisBuildsDescriptionGivesTheDefaultControlWordAndTheLogicalGeometry)
{
    bringUp();
    configure(sym("JorvNAND_DevInfo"));

    EXPECT_EQ(word(dev), sym("JorvNAND_DevInfo")) << "pNandInfo";
    EXPECT_EQ(word(dev + kDevCtrl), 0x03E00350u) << "default control word";
    EXPECT_EQ(machine().readString(dev + kDevName, 128), "ATO_AFND1G08U3_256MB_PG2K");
    // The name takes 25 characters, and 25 + 103 fills the 128-byte field. Checking the tail
    // catches leftovers that a read stopping at the first zero would miss.
    EXPECT_EQ(read(dev + kDevName + 25, 103), std::vector<uint8_t>(103, 0))
        << "the name is padded with zero bytes to the end of the field";
    EXPECT_EQ(read(dev + kDevPresent, 1)[0], 1);

    const struct {
        const char *field;
        uint32_t offset;
        uint16_t value;
    } geometry[] = {
        {"Cap", 0, 0xFFFC},         {"PlaneMap", 2, 1},          {"Intlve", 4, 1},
        {"MainSize", 6, 2048},      {"SpareSize", 8, 64},        {"PageSize", 10, 2112},
        {"SectorSize", 12, 512},    {"PagesPerBlock", 14, 64},   {"SectorsPerPage", 16, 4},
        {"SectorsPerBlock", 18, 256}, {"BlocksPerPlane", 20, 1024}, {"TotalBlocks", 22, 2048},
        {"TotalPlanes", 24, 2},     {"TotalZones", 26, 2},
    };
    // The values depend on each other: 2112 - 64 = 2048 main bytes, 2048 / 512 = 4 sectors per
    // page, 4 * 64 = 256 sectors per block, and 1024 * 2 = 2048 blocks.
    for (const auto &g : geometry) EXPECT_EQ(logic(g.offset), g.value) << g.field;

    // 6-bit BCH with 16 spare bytes per sector, in both descriptor-mode words.
    EXPECT_EQ(word(kFioDsmCtrl), 0x80000094u);
    EXPECT_EQ(word(kFdmaDsmCtrl), 0x80000094u);
    EXPECT_EQ(word(kFioCtrl) & 0x74u, 0x54u) << "ECC, spare read and BCH on, 8-bit off";

    // Controller initialisation.
    EXPECT_EQ(word(dev + kDevFormat), 0xFFFFFFFFu);
    EXPECT_EQ(word(dev + kDevFormat + 4), 0xFFFFFFFFu);
    // The address counts main bytes only: 2046 blocks of 0x20000 bytes give 0x0FFC0000, and 16
    // pages of 0x800 bytes add 0x8000.
    EXPECT_EQ(word(dev + kDevDsmDWAddr64), 0x0FFC8000u) << "page 16 of block 2046";
    EXPECT_EQ(word(dev + kDevDsmDWAddr64 + 4), 0u);
    EXPECT_EQ(read(word(host + kHostDWriteMain), 2048), std::vector<uint8_t>(2048, 0xFF));
    EXPECT_EQ(read(word(host + kHostDWriteSpare), 128), std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(guestErrorText(), "");
}

TEST_F(NandConfigTest, TheHostAndTheDeviceShareOneAddressInTheControlRecord)
{
    bringUp();
    // Host and device fields are reached through two names for the same guest address, so a write
    // through one is visible through the other.
    EXPECT_EQ(dev, host);
    EXPECT_EQ(host, sym("g_JorvRTSL_FioCtrl") + 8);
}

TEST_F(NandConfigTest, AWeakEccStrengthIsRaisedToSixInTheDescriptionItself)
{
    bringUp();
    // Zero is left out because it switches ECC off instead of being raised; the next test covers
    // it.
    for (uint8_t bits : {1, 3, 5}) {
        const uint32_t info = copyDescription();
        machine().writeMemory(info + kInfoEccBits, std::vector<uint8_t>{bits});
        configure(info);
        EXPECT_EQ(read(info + kInfoEccBits, 1)[0], 6) << "EccBits " << int(bits);
        EXPECT_EQ(word(kFioDsmCtrl), 0x80000094u) << "EccBits " << int(bits);
    }
}

TEST_F(NandConfigTest, EccOffLeavesTheDummyWriteAddressAsItWas)
{
    bringUp();
    const uint32_t info = copyDescription();
    machine().writeMemory(info + kInfoEccBits, std::vector<uint8_t>{0});
    // A recognisable value is planted first, so that any write of the dummy address would show.
    // Clearing the trace afterwards limits the BCH check to what this configuration writes.
    machine().writeWord(dev + kDevDsmDWAddr64, 0x12345678);
    trace().clear();
    configure(info);
    EXPECT_EQ(read(info + kInfoEccBits, 1)[0], 0);
    EXPECT_EQ(word(dev + kDevDsmDWAddr64), 0x12345678u);
    EXPECT_TRUE(trace().writesTo(kFioDsmCtrl).empty()) << "the BCH engine is left alone";
}

TEST_F(NandConfigTest, EightBitEccWithA64ByteSpareStopsTheRun)
{
    bringUp();
    const uint32_t refused = copyDescription();
    machine().writeMemory(refused + kInfoEccBits, std::vector<uint8_t>{8});
    // The firmware refuses by never returning, so the call gets a short time limit and the hang is
    // the expected result. The 6-bit parity already fills bytes 6-15 of each 16-byte spare entry,
    // which leaves no room for a stronger code.
    const sim::CallResult r = call("JorvRTSL_NandSetDevInfo", {dev, refused}, 300ms);
    EXPECT_TRUE(r.hung()) << r.stop.describe();
}

TEST_F(NandConfigTest, EightBitEccWithA128ByteSpareSelectsTheEightBitEngine)
{
    bringUp();
    const uint32_t wide = copyDescription();
    machine().writeMemory(wide + kInfoEccBits, std::vector<uint8_t>{8});
    // Page and spare size have to change together so that the main area stays 2048 bytes: 2176 -
    // 128. The 128 spare bytes then give each of the four sectors 32. Both fields are written low
    // byte first.
    machine().writeMemory(wide + kInfoPageSize, std::vector<uint8_t>{0x80, 0x08});  // 2176
    machine().writeMemory(wide + kInfoSpareSize, std::vector<uint8_t>{128, 0});
    EXPECT_EQ(callOk("JorvRTSL_NandSetDevInfo", {dev, wide}), 0);
    EXPECT_EQ(word(kFioDsmCtrl), 0x80000095u) << "spare jump 32 bytes";
    EXPECT_EQ(word(kFdmaDsmCtrl), 0x80000095u);
    EXPECT_EQ(word(kFioCtrl) & 0x74u, 0x74u) << "8-bit BCH on";
    EXPECT_EQ(word(kNandExtCtrl) & 1u, 1u) << "spare doubling";
}

TEST_F(NandConfigTest, AMainAreaOtherThan2048BytesStopsTheRunBeforeTheRestOfTheGeometry)
{
    bringUp();
    const uint32_t info = copyDescription();
    // 4224 - 128 leaves a main area of 4096 bytes, or 8 sectors of 512, which is the sector count
    // expected below.
    machine().writeMemory(info + kInfoPageSize, std::vector<uint8_t>{0x80, 0x10});  // 4224
    machine().writeMemory(info + kInfoSpareSize, std::vector<uint8_t>{128, 0});
    trace().clear();
    const sim::CallResult r = call("JorvRTSL_NandSetDevInfo", {dev, info}, 300ms);
    EXPECT_TRUE(r.hung()) << r.stop.describe();
    // These checks pin how far the set-up gets before it stops. The zeros further down mean "not
    // stored" because this test runs no earlier successful configuration that could have filled
    // the fields.
    EXPECT_EQ(word(dev), info) << "pNandInfo stored";
    EXPECT_EQ(word(dev + kDevCtrl), 0x03E00350u);
    EXPECT_EQ(logic(16), 8) << "SectorsPerPage stored";
    EXPECT_EQ(logic(0), 0xFFFC) << "Cap stored";
    EXPECT_EQ(logic(6), 0) << "MainSize not stored";
    EXPECT_EQ(logic(22), 0) << "TotalBlocks not stored";
    EXPECT_TRUE(trace().writesTo(kNandTiming0).empty()) << "no timing written";
    EXPECT_TRUE(trace().writesTo(kFioDsmCtrl).empty()) << "no BCH set-up";
}

TEST_F(NandConfigTest, ConfiguringADeviceThatIsNotPresentStopsTheRun)
{
    bringUp();
    // The configuration step is called directly, without configure() before it, because a
    // configured device already has its present flag set.
    const sim::CallResult r = call("JorvRTSL_NandDBDevConfig", {dev, sym("JorvNAND_DevInfo")}, 300ms);
    EXPECT_TRUE(r.hung()) << r.stop.describe();
    EXPECT_EQ(word(dev), 0u) << "nothing stored";
}

TEST_F(NandConfigTest, TotalBlocksKeepsOnlyItsLow16Bits)
{
    bringUp();
    const uint32_t info = copyDescription();
    // 64 planes of 1024 blocks make 65536, or 0x10000, whose low 16 bits are zero. The plane count
    // is then derived from that zero and does not keep the 64 of the description.
    machine().writeMemory(info + kInfoTotalPlanes, std::vector<uint8_t>{64});  // 64 x 1024
    configure(info);
    EXPECT_EQ(logic(22), 0) << "65536 blocks wrap to 0";
    EXPECT_EQ(logic(24), 0) << "TotalPlanes follows the wrapped count";
}

// One clock setting with the six timing words it must give, in write order. corePll is twice the
// core clock: 432000000 stands for 216 MHz.
struct TimingCase {
    const char *what;
    uint32_t corePll;
    uint8_t tWB;  // 0: as described
    std::array<uint32_t, 6> words;
};

std::string TimingCaseName(const ::testing::TestParamInfo<TimingCase> &info)
{
    // Names are picked by position, so a new case needs its name at the same index here. The what
    // strings cannot serve, as test names may not contain spaces or commas.
    static const char *const names[] = {"At216MHz", "At198MHz", "At1200MHzCountsKeepEightBits"};
    return names[info.index];
}

class NandTimingTest : public NandDriverTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(NandTimingTest, TimingWordsComeFromTheCoreClockAndAreWrittenInOrder)
{
    const TimingCase &c = GetParam();
    bringUp();
    // The clock must be set before configure(), which computes the timing words from it.
    setCorePll(c.corePll);
    uint32_t info = sym("JorvNAND_DevInfo");
    if (c.tWB != 0) {
        info = copyDescription();
        machine().writeMemory(info + kInfoTWB, std::vector<uint8_t>{c.tWB});
    }
    trace().clear();
    configure(info);

    std::vector<uint32_t> written;
    // The range covers six 32-bit registers, and reads in it are skipped. The values stay in the
    // order they were written, so a changed register order fails too.
    for (const auto &a : trace().inRange(kNandTiming0, kNandTiming0 + 24))
        if (a.write) written.push_back(a.value);
    // Must be an ASSERT: with fewer writes the loop below would index past the end of the vector.
    ASSERT_EQ(written.size(), 6u) << c.what;
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(written[i], c.words[i]) << c.what << ": Timing" << i << " (in write order)";
        EXPECT_EQ(word(dev + kDevTiming + 4 * i), c.words[i]) << c.what << ": Tim" << i;
    }
}

// tWB is rounded up and tRHZ down: at 216 MHz, 100 ns is 21.6 cycles, giving 22 (0x16) in Timing2
// and 21 (0x15) in Timing5. The last case checks the truncation: 306 - 256 = 50, or 0x32.
INSTANTIATE_TEST_SUITE_P(
    CoreClocks, NandTimingTest,
    ::testing::Values(
        TimingCase{"216 MHz", 432000000, 0,
                   {0x03030503, 0x020D0202, 0x03031605, 0x04031610, 0x07030D00, 0x00161503}},
        // tWB 100 ns gives 20 cycles, tRHZ 100 ns 19 (rounded down).
        TimingCase{"198 MHz", 396000000, 0,
                   {0x03030403, 0x010C0101, 0x03021404, 0x0302140E, 0x05020C00, 0x00141302}},
        // 255 ns at 1200 MHz is 306 cycles: only the low 8 bits (0x32) stay.
        TimingCase{"1200 MHz, tWB 255 ns", 2400000000u, 255,
                   {0x0F0F180F, 0x06460606, 0x0F0C3218, 0x120C7854, 0x1E0C4800, 0x0078780C}}),
    TimingCaseName);

class NandExtentsTest : public NandDriverTest {
protected:
    struct Extent {
        uint32_t start;
        uint32_t blocks;
    };

    // Ids 0-9 and 10-14 live in two tables, each holding all starts and then all block counts. The
    // counts begin at byte 40 in the firmware table and at 20 in the media table, so id 12 has its
    // start at media + 8 and its count at media + 28.
    Extent extent(int id)
    {
        const uint32_t fw = sym("JorvNAND_FwPartInfo");
        const uint32_t media = sym("JorvNAND_NftlPartInfo");
        if (id < 10) return {word(fw + 4 * id), word(fw + 40 + 4 * id)};
        return {word(media + 4 * (id - 10)), word(media + 20 + 4 * (id - 10))};
    }

    void setSize(int id, uint32_t bytes)
    {
        // Sizes are in bytes and one table serves all ids. A change takes effect only when the
        // extents are computed again, so call this before the calculation.
        machine().writeWord(sym("JorvFW_PartitionSize") + 4 * id, bytes);
    }
};

TEST_F(NandExtentsTest, PartitionsLieBackToBackFromBlockZeroInIdOrder)
{
    bringUp();
    configure(sym("JorvNAND_DevInfo"));
    callOk("JorvRTSL_NandCalFWPartInfo", {dev});

    // Each non-empty start is the previous start plus its blocks, for example 1133 + 240 = 1373.
    // Ids 10 and 11 are empty here, so id 12 also starts at 1373. The whole bring-up later places
    // the media partitions elsewhere, stacked down from the device end.
    const Extent expected[15] = {
        {0, 1},     {1, 2},      {3, 2},     {5, 16},   {21, 256},
        {277, 56},  {333, 240},  {573, 80},  {653, 480}, {1133, 240},
        {0, 0},     {0, 0},      {1373, 96}, {1469, 8}, {1477, 8},
    };
    for (int id = 0; id < 15; ++id) {
        const Extent e = extent(id);
        EXPECT_EQ(e.start, expected[id].start) << "start of partition " << id;
        EXPECT_EQ(e.blocks, expected[id].blocks) << "blocks of partition " << id;
    }
}

TEST_F(NandExtentsTest, SizesAreRoundedUpToWholeBlocks)
{
    bringUp();
    configure(sym("JorvNAND_DevInfo"));
    const struct {
        uint32_t bytes;
        uint32_t blocks;
    } cases[] = {{131072, 1}, {131073, 2}, {1, 1}, {262144, 2}};
    // A block holds 64 * 2048 = 131072 main bytes, so one byte more needs a second block.
    // Partition 1 is checked as well because its start depends on the rounded count and not on the
    // byte size.
    for (const auto &c : cases) {
        setSize(0, c.bytes);
        callOk("JorvRTSL_NandCalFWPartInfo", {dev});
        EXPECT_EQ(extent(0).blocks, c.blocks) << c.bytes << " bytes";
        EXPECT_EQ(extent(1).start, c.blocks) << "the next partition follows, after " << c.bytes;
    }
}

TEST_F(NandExtentsTest, AnEmptyPartitionGetsStartZeroAndDoesNotMoveTheNextOne)
{
    bringUp();
    configure(sym("JorvNAND_DevInfo"));
    setSize(3, 0);
    callOk("JorvRTSL_NandCalFWPartInfo", {dev});
    EXPECT_EQ(extent(3).start, 0u);
    EXPECT_EQ(extent(3).blocks, 0u);
    EXPECT_EQ(extent(4).start, 5u) << "id 4 starts where id 2 ended";
}

TEST_F(NandExtentsTest, ReservedBlocksFollowTheZoneCountWithAFloor)
{
    bringUp();
    const uint32_t out = alloc(8);
    const struct {
        int blocks;
        int minRsv;
        int zones;
        int reserve;
    } cases[] = {
        {8, 5, 1, 5},      // computed 1
        {96, 24, 1, 24},   // computed 3
        {1000, 24, 1, 24},
        {1001, 5, 2, 12},  // two zones of 500
        {2000, 5, 2, 24},  // a multiple of the zone size: exactly 2 zones
        {2001, 5, 3, 17},  // one block more adds a zone (667 per zone)
        {2500, 24, 3, 24}, // computed 20
        {3001, 5, 4, 18},  // four zones of 750
    };
    for (const auto &c : cases) {
        // Zones are the blocks divided by 1000, rounded up. The reserve is 24 per 1000 of the
        // whole blocks in one zone, rounded up and then raised to the minimum. For 2001 blocks: 3
        // zones of 667, 667 * 24 / 1000 = 16.008, so 17. For 96 blocks the computed 3 gives way to
        // the minimum of 24.
        callOk("JorvRTSL_NandGetRsvBlks", {static_cast<uint32_t>(c.blocks), 1000, 24,
                                           static_cast<uint32_t>(c.minRsv), out, out + 4});
        EXPECT_EQ(static_cast<int32_t>(word(out)), c.zones) << c.blocks << " blocks";
        EXPECT_EQ(static_cast<int32_t>(word(out + 4)), c.reserve) << c.blocks << " blocks";
    }
}

}  // namespace
}  // namespace fwtest
