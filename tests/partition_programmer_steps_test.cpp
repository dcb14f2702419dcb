// The partition programmer's own steps called directly: the partition erase
// over the range the meta record on flash gives, the entry it invalidates,
// the hibernation erase behind the kernel, and the sanitising of an outdated
// partition table.
#include <algorithm>
#include <cstring>

#include "nand_fixture.h"

namespace fwtest {
namespace {

// Calls the partition erase and the partition programmer directly, on a chip whose record block
// was prepared by hand. Each test writes a partition table and a meta record there, fills chosen
// blocks with data, sets faults and makes one call. It then compares the result, the console text,
// the filled blocks and, where the table survives, its entries with what is expected. The records
// have to be written after bringUp and before the faults are set, since writing them uses the
// driver's own erase and program calls.
constexpr uint32_t kTableBytes = 4096, kMetaBytes = 2048;
constexpr uint32_t kRecordBlock = 1;  // first block of the partition table partition

// Stores the value with its low byte first, so 0xC0A80102 becomes 02 01 A8 C0. The vector must
// already reach to at + 4, since nothing is resized here.
void put(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Entries are 28 bytes each, packed from the start of the table. Ids 0 to 14 therefore end at byte
// 420, where the parameter record begins.
std::vector<uint8_t> entryBytes(const PartTable &table, uint32_t id)
{
    return {table.raw.begin() + 28 * id, table.raw.begin() + 28 * (id + 1)};
}

// 24 zero bytes and the entry magic: an entry of ids 0-9 as the table writer
// leaves one that was not valid.
std::vector<uint8_t> repairedEntry()
{
    std::vector<uint8_t> e(28, 0);
    put(e, 24, kPartTableMagic);
    return e;
}

// Builds the two records and writes them to flash, and offers the fill and check helpers that show
// whether a block was erased.
class PartitionRecordsTest : public NandTest {
protected:
    // Every entry with content and the magic, a parameter record with the
    // magic, and a reserved area with a pattern.
    static std::vector<uint8_t> fullTable()
    {
        std::vector<uint8_t> table(kTableBytes, 0);
        for (uint32_t id = 0; id < 15; ++id) {
            // Each word differs from every other in the table, for example 0x9001 for the first
            // word of entry 9, so an entry that lands in the wrong place is noticed.
            for (uint32_t w = 0; w < 6; ++w) put(table, 28 * id + 4 * w, 0x1000 * id + w + 1);
            put(table, 28 * id + 24, kPartTableMagic);
        }
        std::memcpy(table.data() + 420, "CAM-0042", 8);                    // SN
        const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(table.data() + 420 + 1064, mac, sizeof mac);           // Wifi[0].Mac
        put(table, 420 + 1064 + 8, 0xC0A80102);                            // Wifi[0].IP
        // The parameter record's magic occupies bytes 1524 to 1527, so the reserved area's pattern
        // starts directly behind it at 1528.
        put(table, 420 + 1104, kPartTableMagic);
        for (uint32_t i = 1528; i < kTableBytes; ++i) table[i] = static_cast<uint8_t>(i * 7);
        return table;
    }

    // Writes both records into the record block as another run would have
    // left them: the table in pages 0 and 1, the meta record in page 2.
    void writeRecords(const std::vector<uint8_t> &table, const std::vector<uint8_t> &meta)
    {
        // Both records share this block, so the erase takes both away and both must be written
        // again. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(nand("JorvNonOS_NandErase", {kRecordBlock}), 0);
        ASSERT_EQ(nand("JorvNonOS_NandProgram", {kRecordBlock, 0, 2, place(table), 0, kAreaMainEcc}), 0);
        ASSERT_EQ(nand("JorvNonOS_NandProgram", {kRecordBlock, 2, 1, place(meta), 0, kAreaMainEcc}), 0);
    }

    // A meta record that gives one partition the range [start, start + count).
    static std::vector<uint8_t> metaWithRange(uint32_t id, uint32_t start, uint32_t count)
    {
        std::vector<uint8_t> meta(kMetaBytes, 0);
        // Meta entries are 40 bytes each, with the start block first and the count behind it.
        // Fifteen of them end at byte 600, where the magic sits, so the id must be below 15. All
        // other partitions get an empty range.
        put(meta, 40 * id, start);
        put(meta, 40 * id + 4, count);
        put(meta, 600, kMetaMagic);
        return meta;
    }

    // Data in page 0 of a block, so an erase of it shows.
    void fill(uint32_t block) { programRaw(block, 0, pattern(kMainSize, block), {}); }
    // The pattern is seeded with the block number, so data from another block does not pass as
    // this block's own.
    bool holdsFill(uint32_t block) { return dump().main(block, 0) == pattern(kMainSize, block); }
};

// --- the partition erase ----------------------------------------------------------

enum class Entry { Repaired, AllOnes, Kept, NotWritten };

// One partition erase with its faults and everything it should leave behind. A block whose erase
// fails is also listed under `kept`, because its old data must still be there. `console` is the
// complete text of the call, and `entry` says what becomes of the partition's own table entry.
struct EraseCase {
    const char *name;
    uint32_t id;
    uint32_t start, count;  // the range the meta record on flash gives
    std::vector<uint32_t> factoryBad;
    std::vector<uint32_t> failErase;
    int32_t result;
    std::string console;
    std::vector<uint32_t> erased;  // blocks filled before the call
    std::vector<uint32_t> kept;    // likewise
    Entry entry;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const EraseCase &c, std::ostream *os) { *os << c.name; }

// Uses WithParamInterface because the base is already a test fixture, and TestWithParam would
// bring in a second one.
class PartitionEraseTest : public PartitionRecordsTest,
                           public ::testing::WithParamInterface<EraseCase> {};

// Some blocks are chosen to catch a particular mistake. Block 1133 is where the hibernation
// partition starts in the kernel tests below, so it must survive when the meta record says 1200.
// In the wrapping case 0xFFFFFFF0 + 0x20 ends at 16, so blocks 0 and 15 would be lost if the
// wrapped end were used. Block 1203 must be erased although 1201 and 1202 failed before it.
const EraseCase kEraseCases[] = {
    {"RangeComesFromTheMetaRecordNotFromTheLayout", 9, 1200, 3, {}, {}, 0,
     "\r\nerase Linux Hibernation Image ...Done", {1200, 1201, 1202}, {1133, 1199, 1203},
     Entry::Repaired},
    {"MediaEntryIsWrittenAsAllOnes", 12, 1900, 2, {}, {}, 0,
     "\r\nerase Index for Video Recording ...Done", {1900, 1901}, {1902}, Entry::AllOnes},
    {"FactoryBadBlockIsPassedOver", 9, 1200, 3, {1201}, {}, 0,
     "\r\nerase Linux Hibernation Image ...\r\ninitial bad block found. <block 1201>Done",
     {1200, 1202}, {}, Entry::Repaired},
    {"FailedEraseGoesOnAndKeepsTheEntry", 9, 1200, 4, {}, {1201, 1202}, -3,
     "\r\nerase Linux Hibernation Image ... failed! <block 1201> failed! <block 1202>",
     {1200, 1203}, {1201, 1202}, Entry::Kept},
    {"RangePastTheDeviceEndStopsAtItsLastBlock", 12, 2040, 100, {}, {}, 0,
     "\r\nerase Index for Video Recording ...Done", {2040, 2045}, {2039}, Entry::AllOnes},
    {"RangeThatWrapsIsEmpty", 12, 0xFFFFFFF0u, 0x20, {}, {}, 0,
     "\r\nerase Index for Video Recording ...Done", {}, {0, 15}, Entry::AllOnes},
    {"PartitionTableItselfIsNotWrittenBack", 1, 1, 2, {}, {}, 0,
     "\r\nerase Partition Table ...Done", {2}, {0, 3}, Entry::NotWritten},
    {"WholeDeviceIgnoresTheMetaRecord", 15, 0, 0, {700}, {}, 0,
     "\r\nerase ALL ...\r\ninitial bad block found. <block 700>Done", {0, 699, 701, 2045}, {},
     Entry::NotWritten},
};

TEST_P(PartitionEraseTest, ErasesItsRangeAndInvalidatesItsEntry)
{
    const EraseCase &c = GetParam();
    for (uint32_t block : c.factoryBad) factoryBad({block});
    bringUp();
    const auto table = fullTable();
    // Id 15 stands for the whole device and has no meta entry: its place would be byte 600, where
    // the magic is. Entry 9 takes the empty range instead.
    writeRecords(table, metaWithRange(c.id == 15 ? 9 : c.id, c.start, c.count));
    for (uint32_t block : c.erased) fill(block);
    for (uint32_t block : c.kept) fill(block);
    // Set only after the fills, so the faults can affect nothing but the call under test.
    for (uint32_t block : c.failErase) failErase(block);
    newConsole();

    EXPECT_EQ(nand("JorvFWPROG_EraseNandPart", {c.id}, 30s), c.result);
    EXPECT_EQ(newConsole(), c.console);
    for (uint32_t block : c.erased) EXPECT_TRUE(dump().blockErased(block)) << "block " << block;
    for (uint32_t block : c.kept) EXPECT_TRUE(holdsFill(block)) << "block " << block;
    for (uint32_t block : c.factoryBad) {
        EXPECT_EQ(dump().markState(block), kFactoryBad) << "block " << block;
        // The mark on flash and the table in memory must both still say factory bad.
        EXPECT_EQ(bbtState(block), kFactoryBad) << "block " << block;
    }

    if (c.entry == Entry::NotWritten) {
        // Here the erased range includes the record block itself, so no table is left to compare
        // and the test ends early.
        EXPECT_TRUE(dump().blockErased(kRecordBlock)) << "the records are erased, not rewritten";
        return;
    }
    const PartTable onFlash = readPartTable(dump(), kRecordBlock);
    for (uint32_t id = 0; id < 15; ++id) {
        // Entries default to their old content. Only the erased partition's entry may differ, and
        // with Entry::Kept not even that one.
        std::vector<uint8_t> expected(table.begin() + 28 * id, table.begin() + 28 * (id + 1));
        if (id == c.id && c.entry == Entry::Repaired) expected = repairedEntry();
        if (id == c.id && c.entry == Entry::AllOnes) expected.assign(28, 0xFF);
        EXPECT_EQ(entryBytes(onFlash, id), expected) << "entry " << id;
    }
    EXPECT_TRUE(std::equal(table.begin() + 420, table.end(), onFlash.raw.begin() + 420))
        << "parameter record and reserved bytes kept";
}

INSTANTIATE_TEST_SUITE_P(Erase, PartitionEraseTest, ::testing::ValuesIn(kEraseCases), CaseName{});

TEST_F(PartitionRecordsTest, AnUnreadableMetaRecordEndsThePartitionEraseBeforeAnyBlock)
{
    bringUp();
    writeRecords(fullTable(), metaWithRange(9, 1200, 3));
    fill(1200);
    // Page 2 of the record block holds the meta record. The table in pages 0 and 1 is left
    // readable, so the failure comes from the meta record alone.
    bitErrors(kRecordBlock, 2, 0, 7);
    // Counted after the setup, because writeRecords erases a block itself.
    const uint64_t erases = soc.nand().stats().erases;
    newConsole();
    EXPECT_EQ(nand("JorvFWPROG_EraseNandPart", {9}), -5);
    EXPECT_TRUE(newConsole().ends_with("\r\nGet meta failed"));
    EXPECT_EQ(soc.nand().stats().erases, erases) << "nothing erased";
    EXPECT_TRUE(holdsFill(1200));
}

// --- steps of the partition programmer around the partition table -------------

class PartitionProgrammerTest : public PartitionRecordsTest {
protected:
    void bringUpWithImages()
    {
        bringUp("small");
        // Takes the address from the word stored at begin_dtb_image, the same way image() looks up
        // the other images.
        machine().writeWord(sym("DtbImageBegin"), word(sym("begin_dtb_image")));
    }
    // The symbol names a word that holds the image's address, not the image itself, hence the
    // extra read.
    uint32_t image(const std::string &shortName) { return word(sym("begin_" + shortName + "_image")); }
    // The entry a partition gets from its image: the header's first six words
    // and the magic.
    std::vector<uint8_t> entryOf(const std::string &shortName)
    {
        std::vector<uint8_t> e = read(image(shortName), 24);
        // Grows the 24 header bytes to a full entry, and the magic then fills the four added
        // bytes.
        e.resize(28);
        put(e, 24, kPartTableMagic);
        return e;
    }
    int32_t programPartition(uint32_t id, const std::string &shortName)
    {
        return nand("JorvFWPROG_NandPart", {id, image(shortName), 0}, 30s);
    }
};

struct HibernationCase {
    const char *name;
    bool kernelFails;  // every block of the kernel's range fails to erase
};

void PrintTo(const HibernationCase &c, std::ostream *os) { *os << c.name; }

class HibernationEraseTest : public PartitionProgrammerTest,
                             public ::testing::WithParamInterface<HibernationCase> {};

const HibernationCase kHibernationCases[] = {
    {"AfterTheKernelIsWritten", false},
    {"AfterTheKernelFailed", true},
};

TEST_P(HibernationEraseTest, ErasesTheHibernationPartitionAndInvalidatesItsEntry)
{
    bringUpWithImages();
    const auto table = fullTable();
    // The range is 1133 to 1372, as 1133 + 240 = 1373 is the first block behind it. The four
    // filled blocks lie on either side of each edge.
    writeRecords(table, metaWithRange(9, 1133, 240));
    for (uint32_t block : {1132u, 1133u, 1372u, 1373u}) fill(block);
    // Blocks 573 to 651 all fail, so the kernel has no next block to move to and the call returns
    // -1. The hibernation partition must be erased even then.
    if (GetParam().kernelFails)
        for (uint32_t block = 573; block < 652; ++block) failErase(block);
    newConsole();

    EXPECT_EQ(programPartition(7, "lnx"), GetParam().kernelFails ? -1 : 0);
    const std::string text = newConsole();
    EXPECT_TRUE(text.ends_with("\r\nerase Linux Hibernation Image ...Done")) << text;
    EXPECT_TRUE(dump().blockErased(1133));
    EXPECT_TRUE(dump().blockErased(1372));
    EXPECT_TRUE(holdsFill(1132)) << "the root file system's last block";
    EXPECT_TRUE(holdsFill(1373)) << "the first block after the partition";

    const PartTable onFlash = readPartTable(dump(), kRecordBlock);
    EXPECT_EQ(entryBytes(onFlash, 9), repairedEntry());
    // After a failed write the entry must still be the one from before the call, not one built
    // from the new image's header.
    const std::vector<uint8_t> earlierKernel(table.begin() + 28 * 7, table.begin() + 28 * 8);
    EXPECT_EQ(entryBytes(onFlash, 7), GetParam().kernelFails ? earlierKernel : entryOf("lnx"))
        << "the kernel's entry changes only when its image is in place";
}

INSTANTIATE_TEST_SUITE_P(Kernel, HibernationEraseTest, ::testing::ValuesIn(kHibernationCases),
                         CaseName{});

// A table found on flash and what the programmer should make of it. An entry counts as outdated
// when its magic is gone, and the parameter record is judged by its own magic.
struct SanitiseCase {
    const char *name;
    uint32_t outdatedEntry;  // id whose magic is cleared; 15: none
    bool paramValid;
    const char *lines;       // what the programmer prints about the table
    bool entriesCleared;     // entries other than the one programmed start from zero
};

void PrintTo(const SanitiseCase &c, std::ostream *os) { *os << c.name; }

class SanitiseTest : public PartitionProgrammerTest,
                     public ::testing::WithParamInterface<SanitiseCase> {};

const SanitiseCase kSanitiseCases[] = {
    {"OutdatedEntryKeepsTheNetDeviceInfo", 3, true,
     "\r\nPTB on flash is outdated, sanitizing ...\r\nKeep net device info ...", true},
    {"OutdatedEntryAndParameterRecordClearTheWholeTable", 0, false,
     "\r\nPTB on flash is outdated, sanitizing ...", true},
    {"CurrentTableIsLeftAsItIs", 15, true, "", false},
};

TEST_P(SanitiseTest, TheTableWrittenBackHoldsTheNewEntry)
{
    const SanitiseCase &c = GetParam();
    bringUpWithImages();
    auto table = fullTable();
    // The guard matters because 28 * 15 + 24 = 444 already lies inside the parameter record.
    if (c.outdatedEntry < 15) put(table, 28 * c.outdatedEntry + 24, 0);
    if (!c.paramValid) put(table, 420 + 1104, 0x12345678);
    writeRecords(table, metaWithRange(9, 1133, 240));
    newConsole();

    EXPECT_EQ(programPartition(2, "bld"), 0);
    const std::string text = newConsole();
    const std::string head = "\rprogress: 100";
    // Matching from the final progress output to the end also covers the current table: with empty
    // `lines`, nothing may be printed after the 100.
    ASSERT_TRUE(text.ends_with(head + c.lines)) << text;

    const PartTable onFlash = readPartTable(dump(), kRecordBlock);
    for (uint32_t id = 0; id < 15; ++id) {
        std::vector<uint8_t> expected(table.begin() + 28 * id, table.begin() + 28 * (id + 1));
        // Cleared entries differ by id: 0 to 9 are zero but carry the magic, 10 to 14 are zero
        // throughout. The programmed entry is set after this, since it must hold the new image's
        // header in every case.
        if (c.entriesCleared) expected = id < 10 ? repairedEntry() : std::vector<uint8_t>(28, 0);
        if (id == 2) expected = entryOf("bld");
        EXPECT_EQ(entryBytes(onFlash, id), expected) << "entry " << id;
    }
    std::vector<uint8_t> rest(table.begin() + 420, table.end());  // Param and Rsv
    if (!c.paramValid) {
        std::fill(rest.begin(), rest.end(), 0);
        // `rest` starts at table byte 420, so the magic is at 1104 here. With an invalid parameter
        // record the reserved bytes are cleared too, and with a valid one both survive even when
        // the entries are cleared.
        put(rest, 1104, kPartTableMagic);
    }
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), onFlash.raw.begin() + 420))
        << "parameter record and reserved bytes";
}

INSTANTIATE_TEST_SUITE_P(Table, SanitiseTest, ::testing::ValuesIn(kSanitiseCases), CaseName{});

}  // namespace
}  // namespace fwtest
