// Partition table and meta record: round trip through flash, magic repair,
// the meta record's fields, CRC and load regions, and the failure codes.
#include "nand_fixture.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace fwtest {
namespace {

// The tests call the firmware's table and meta functions on the simulated chip and judge them by
// return code, console text, the caller's buffer and a dump of the flash. A write puts the
// 4096-byte table into pages 0 and 1 of a block and the meta record into page 2, starting at block
// 1 with block 2 as the spare. Both records must end up in the same block, because the readers go
// to the first good one. Most failure tests therefore damage block 1 and check that the pair moves
// together, or that the right code comes back when it cannot.
constexpr uint32_t kTableBytes = 4096, kMetaBytes = 2048;

// Layout used throughout: 15 entries of 28 bytes fill bytes 0 to 419, each with its magic at
// offset 24. The parameter record takes 1104 bytes from 420, its magic sits at 1524, and the
// reserved bytes run from 1528 to the end.
class NandPartTableTest : public NandTest {
protected:
    // A table whose entries 0-9 and parameter record carry the magic.
    std::vector<uint8_t> validTable()
    {
        std::vector<uint8_t> table = bytes(kTableBytes, 0);
        for (uint32_t id = 0; id < 15; ++id) {
            // Each word gets its own value, so swapped entries or fields would show: word 1 of
            // entry 4 is 0x4001, which the repair test looks for.
            for (uint32_t w = 0; w < 6; ++w) put(table, 28 * id + 4 * w, 0x1000 * id + w);
            put(table, 28 * id + 24, kPartTableMagic);
        }
        std::memcpy(table.data() + 420, "SN-0042", 7);
        table[420 + 32] = 1;  // UsbDlMode
        put(table, 420 + 1104, kPartTableMagic);
        // The low byte of the offset, starting with 0xF8 at 1528, makes a cleared or shifted
        // reserved area visible.
        for (uint32_t i = 1528; i < kTableBytes; ++i) table[i] = static_cast<uint8_t>(i);
        return table;
    }

    static void put(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
    {
        // Stores the value least significant byte first, so 0x12345678 becomes 78 56 34 12. There
        // is no bounds check; four bytes must exist at the given offset.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
};

TEST_F(NandPartTableTest, TableAndMetaRoundTripThroughTheFirstBlockOfThePartition)
{
    bringUp();
    const auto table = validTable();
    const uint32_t buf = place(table);
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {buf}), 0) << console();
    EXPECT_EQ(read(buf, kTableBytes), table) << "a valid table is not changed";

    // A zeroed buffer, so that a match must come from flash.
    const uint32_t back = place(bytes(kTableBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {back}), 0);
    EXPECT_EQ(read(back, kTableBytes), table);

    const NandDump flash = dump();
    EXPECT_EQ(readPartTable(flash, 1).raw, table) << "table in pages 0 and 1 of block 1";
    // Starts at 3 because pages 0 to 2 hold the table and the meta record.
    for (uint32_t page = 3; page < kPagesPerBlock; ++page)
        EXPECT_TRUE(flash.pageErased(1, page)) << "page " << page;
    EXPECT_TRUE(flash.blockErased(2)) << "the partition's second block is only erased";

    const uint32_t meta = place(bytes(kMetaBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetMeta", {meta}), 0);
    EXPECT_EQ(read(meta, kMetaBytes), readMeta(flash, 1).raw);
}

TEST_F(NandPartTableTest, OutdatedMagicsAreRepairedInTheCallersCopyAndOnFlash)
{
    bringUp();
    auto table = validTable();
    // The four damages differ: entry 3 is erased as a whole, entry 12 is erased but is a media
    // entry, entry 9 has good fields under a wrong magic, and the parameter record loses only its
    // magic.
    std::fill(table.begin() + 28 * 3, table.begin() + 28 * 4, 0xFF);    // entry 3
    std::fill(table.begin() + 28 * 12, table.begin() + 28 * 13, 0xFF);  // entry 12, media
    put(table, 28 * 9 + 24, 0x12345678);                                 // entry 9
    put(table, 420 + 1104, 0);                                           // parameter record
    const uint32_t buf = place(table);
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {buf}), 0) << console();

    const auto fixed = read(buf, kTableBytes);
    const PartTable onFlash = readPartTable(dump(), 1);
    EXPECT_EQ(onFlash.raw, fixed) << "the caller's copy is what was written";
    for (uint32_t id : {3u, 9u}) {
        // The OR is zero only if all six fields are. Entry 9 had valid fields, so a wrong magic
        // costs the whole entry and not just the magic word.
        EXPECT_EQ((onFlash.part[id].crc32 | onFlash.part[id].verNum | onFlash.part[id].verDate |
                   onFlash.part[id].imgLen | onFlash.part[id].memAddr | onFlash.part[id].flag),
                  0u)
            << "entry " << id;
        EXPECT_EQ(onFlash.part[id].magic, kPartTableMagic) << "entry " << id;
    }
    EXPECT_EQ(onFlash.part[12].magic, 0xFFFFFFFFu) << "media entries are written as given";
    EXPECT_EQ(onFlash.part[4].verNum, 0x4001u) << "a valid entry is kept";
    // The serial text and UsbDlMode from validTable() are gone as well: the parameter record is
    // cleared as a unit before it gets its new magic.
    EXPECT_EQ(std::count(onFlash.param.begin(), onFlash.param.begin() + 1104, 0), 1104);
    EXPECT_EQ(onFlash.paramMagic, kPartTableMagic);
    EXPECT_TRUE(std::equal(table.begin() + 1528, table.end(), onFlash.raw.begin() + 1528))
        << "reserved bytes untouched";
}

TEST_F(NandPartTableTest, MetaRecordCarriesLayoutNamesRegionsAndItsCrc)
{
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), 0) << console();
    const MetaRecord meta = readMeta(dump(), 1);

    const char *names[15] = {"Bootstrap", "Partition Table", "Bootloader", "SD Firmware Update Code",
                             "System Software", "DSP uCode", "System ROM Data", "Linux Kernel",
                             "Linux Root FS", "Linux Hibernation Image", "Storage1", "Storage2",
                             "Index for Video Recording", "User Settings", "Calibration Data"};
    // Start block and length. The ranges follow each other without gaps, for example 21 + 256 =
    // 277, and id 11 is empty at 1900, where id 12 also starts. The last one ends at 2033 + 13 =
    // 2046.
    const uint32_t extents[15][2] = {{0, 1},     {1, 2},      {3, 2},      {5, 16},    {21, 256},
                                     {277, 56},  {333, 240},  {573, 80},   {653, 480}, {1133, 240},
                                     {1373, 527}, {1900, 0},  {1900, 120}, {2020, 13}, {2033, 13}};
    for (uint32_t id = 0; id < 15; ++id) {
        EXPECT_EQ(meta.part[id].name, names[id]) << "id " << id;
        // Names sit in 32-byte fields and the rest must be zero: "Bootstrap" has 9 characters, so
        // 23 zeros follow.
        EXPECT_EQ(std::count(meta.part[id].rawName.begin() + meta.part[id].name.size(),
                             meta.part[id].rawName.end(), 0),
                  static_cast<long>(32 - meta.part[id].name.size()))
            << "name of id " << id << " padded with zeros";
        EXPECT_EQ(meta.part[id].startBlk, extents[id][0]) << "id " << id;
        EXPECT_EQ(meta.part[id].numBlks, extents[id][1]) << "id " << id;
    }
    EXPECT_EQ(meta.magic, kMetaMagic);

    // Words not assigned below stay zero, and the comparison covers all 28, so the unused regions
    // must be zero in the record too.
    std::array<uint32_t, 28> pload{};
    pload[0] = 0xA0001000;   // RegionRoStart[0]
    pload[5] = 0xA04E0D80;   // RegionRoStart[5]
    pload[6] = 0xA0506000;   // RegionRwStart[0]
    pload[11] = 0xA05789A0;  // RegionRwStart[5]
    pload[12] = 0x004DFD74;  // RegionRoSize[0]
    pload[18] = 0x00072990;  // RegionRwSize[0]
    pload[24] = 0xA03DDF20;  // LinkerStubStart
    pload[25] = 0x78;
    pload[26] = 0xA04E1000;  // DspBufStart
    pload[27] = 0x00024A78;
    EXPECT_EQ(meta.pload, pload);

    EXPECT_EQ(meta.crc32, meta.crc32Computed) << "CRC over bytes 0-947 with its own field as zero";
    EXPECT_EQ(std::count(meta.raw.begin() + 604, meta.raw.begin() + 792, 0), 188)
        << "PartDev and ModelName are zero";
    EXPECT_EQ(std::count(meta.raw.begin() + 908, meta.raw.end(), 0), 2048 - 908)
        << "status words, their magic and the reserved bytes are zero";
}

TEST_F(NandPartTableTest, ErasedPartitionReadsBackAsAllOnesWithSuccess)
{
    bringUp();
    const uint32_t table = place(bytes(kTableBytes, 0));
    const uint32_t meta = place(bytes(kMetaBytes, 0));
    // Discards the text printed so far, so that the last check sees only what the two reads print.
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {table}), 0);
    EXPECT_EQ(nand("JorvNonOS_NandGetMeta", {meta}), 0);
    // The buffers began as zeros, so the 0xFF bytes were delivered by the call. An erased page has
    // no valid parity, yet the readers report neither an error code nor a console line for it.
    EXPECT_EQ(read(table, kTableBytes), bytes(kTableBytes, 0xFF));
    EXPECT_EQ(read(meta, kMetaBytes), bytes(kMetaBytes, 0xFF));
    EXPECT_EQ(newConsole(), "");
}

TEST_F(NandPartTableTest, NoGoodBlockInThePartitionFailsEveryOperation)
{
    // Factory-bad blocks are not erased and reused as a late-bad one is, so with both blocks
    // listed nothing in the partition is left to use.
    factoryBad({1, 2});
    bringUp();
    const uint32_t table = place(bytes(kTableBytes, 0));
    const uint32_t meta = place(bytes(kMetaBytes, 0));
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {table}), -2);
    EXPECT_EQ(newConsole(), "\r\nGet ptb failed");
    // Even a failed read fills the buffer with 0xFF, so the caller does not go on with its old
    // contents.
    EXPECT_EQ(read(table, kTableBytes), bytes(kTableBytes, 0xFF));
    EXPECT_EQ(nand("JorvNonOS_NandGetMeta", {meta}), -5);
    EXPECT_EQ(newConsole(), "\r\nGet meta failed");
    EXPECT_EQ(read(meta, kMetaBytes), bytes(kMetaBytes, 0xFF));
    EXPECT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), -3);
    EXPECT_TRUE(newConsole().ends_with("\r\nSet ptb failed"));
}

// How the meta page of the first block is worn.
enum class MetaWear { ReadBackDiffers, ProgramFails, Uncorrectable };

struct MetaWearCase {
    const char *name;
    MetaWear wear;
    const char *line;  // what the flash services say about it ("" for nothing)
};

// gtest finds this by argument lookup and prints the case name in place of the raw bytes of the
// struct.
void PrintTo(const MetaWearCase &c, std::ostream *os) { *os << c.name; }

class NandMetaWearTest : public NandPartTableTest, public ::testing::WithParamInterface<MetaWearCase> {};

TEST_P(NandMetaWearTest, AMetaRecordThatCannotBePlacedBesideTheTableTakesBothToTheNextBlock)
{
    const MetaWearCase &c = GetParam();
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), 0) << "an earlier write";
    // The wear is applied after the first write, so block 1 already holds a complete, older pair
    // when the second write meets the fault in page 2.
    switch (c.wear) {
    case MetaWear::ReadBackDiffers: failReadBack(1, 2); break;
    case MetaWear::ProgramFails:
        // The record reaches the array all the same: only the device status
        // tells that the page failed.
        soc.nand().faults().programFail[{1, 2}] = sim::ProgramFailEffect::All;
        break;
    // Nine flipped bits in sector 0, beyond the six that can be corrected.
    case MetaWear::Uncorrectable: bitErrors(1, 2, 0, 9); break;
    }
    auto table = validTable();
    // Word 1 of entry 5 changes from 0x5001 to 0xBEEF, so the table of the earlier write cannot be
    // taken for the new one.
    put(table, 28 * 5 + 4, 0xBEEF);  // the entry this write changes
    newConsole();

    EXPECT_EQ(nand("JorvNonOS_NandSetPartTable", {place(table)}), 0);

    const std::string text = newConsole();
    EXPECT_TRUE(consoleHasInOrder(text, {c.line, "\r\nlate developed bad block found. <block 1>"}));
    EXPECT_TRUE(text.ends_with("\r\nlate developed bad block found. <block 1>")) << text;
    EXPECT_EQ(count(text, "set meta failed"), 0u) << text;
    // In the block table 2 stands for a block that went bad in use and 0 for a good one.
    EXPECT_EQ(bbtState(1), 2) << "the worn block is marked";
    const NandDump flash = dump();
    EXPECT_EQ(readPartTable(flash, 2).raw, table) << "the whole table, from the caller's copy";
    const MetaRecord meta = readMeta(flash, 2);
    EXPECT_EQ(meta.magic, kMetaMagic);
    EXPECT_EQ(meta.crc32, meta.crc32Computed);
    // The readers take the first good block, which is now the one holding both.
    const uint32_t back = place(bytes(kTableBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {back}), 0);
    EXPECT_EQ(read(back, kTableBytes), table);
    const uint32_t metaBack = place(bytes(kMetaBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetMeta", {metaBack}), 0);
    EXPECT_EQ(read(metaBack, kMetaBytes), meta.raw);
}

INSTANTIATE_TEST_SUITE_P(
    Wear, NandMetaWearTest,
    ::testing::Values(MetaWearCase{"ReadBackDiffers", MetaWear::ReadBackDiffers, ""},
                      MetaWearCase{"ProgramFails", MetaWear::ProgramFails,
                                   "\r\nJorvNonOS_NandProgram failed (block 1)!"},
                      MetaWearCase{"Uncorrectable", MetaWear::Uncorrectable,
                                   "\r\nJorvNonOS_NandRead ECC error"}),
    CaseName());

TEST_F(NandPartTableTest, OnlyWhenNoBlockHoldsBothRecordsDoesTheWriteFail)
{
    bringUp();
    // Page 2 is the meta page in both blocks, so the table can be placed each time but never
    // together with its record.
    failReadBack(1, 2);
    failReadBack(2, 2);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), -4)
        << "the meta record fits in neither block";
    std::string text = newConsole();
    EXPECT_TRUE(text.ends_with("set meta failed")) << text;
    EXPECT_EQ(count(text, "set meta failed"), 1u) << "said once, for the whole write";

    // Now block 1 loses the meta record again and block 2 already fails on the first table page.
    // The code names the record that could not be placed last: -3 for the table, -4 for the meta
    // record. Both blocks may be tried again although the first write gave up on them, since
    // erasing a late-bad block makes it usable.
    failReadBack(1, 2);
    failProgram(2, 0);
    EXPECT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), -3)
        << "the table fits in no block behind the first";
    text = newConsole();
    EXPECT_TRUE(text.ends_with("\r\nSet ptb failed")) << text;
    EXPECT_EQ(count(text, "set meta failed"), 0u) << text;
}

TEST_F(NandPartTableTest, LateBadFirstBlockIsErasedReusedAndHoldsBothRecords)
{
    bringUp();
    // Marks an otherwise working block as bad. Reading skips it, but the next write erases it and
    // takes it back, so the pair returns to block 1.
    ASSERT_EQ(nand("NandMarkBlock", {1}), 0);
    const uint32_t table = place(bytes(kTableBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {table}), 0) << "block 2 is read instead";
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), 0) << console();
    EXPECT_EQ(bbtState(1), 0) << "its erase made it good";
    const NandDump flash = dump();
    EXPECT_EQ(readPartTable(flash, 1).raw, validTable());
    EXPECT_EQ(readMeta(flash, 1).magic, kMetaMagic);
}

TEST_F(NandPartTableTest, BlockThatCannotTakeItsMarksDoesNotSeparateMetaFromTable)
{
    bringUp();
    // Both faults are needed: the first drives the table out of block 1, the second keeps the bad
    // mark from reaching the flash. If the meta step then judged block 1 by its marks alone, it
    // would take it for good and part the record from its table.
    failProgram(1, 0);  // the table's first page fails ...
    failProgram(1, 3);  // ... and so do the marks of block 1
    newConsole();
    ASSERT_EQ(nand("JorvNonOS_NandSetPartTable", {place(validTable())}), 0) << console();
    EXPECT_EQ(bbtState(1), 2) << "block 1 counts as bad although its marks failed";
    const NandDump flash = dump();
    EXPECT_EQ(readPartTable(flash, 2).raw, validTable()) << "the table moved to block 2";
    EXPECT_EQ(readMeta(flash, 2).magic, kMetaMagic) << "the meta record is beside it";
    EXPECT_TRUE(std::ranges::all_of(flash.main(1, 2), [](uint8_t b) { return b == 0xFF; }))
        << "nothing landed in block 1's meta page";
    // The readers must skip block 1 as well, though its marks were never stored.
    const uint32_t back = place(bytes(kTableBytes, 0));
    EXPECT_EQ(nand("JorvNonOS_NandGetPartTable", {back}), 0);
    EXPECT_EQ(read(back, kTableBytes), validTable());
}

}  // namespace
}  // namespace fwtest
