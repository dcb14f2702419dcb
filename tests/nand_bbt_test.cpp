// Bad block table: queries before and after establishment, loading from the
// main or the mirror copy, creation from the spare marks, the copies'
// placement and patterns, and a second bring-up over the first one's flash.
#include "nand_fixture.h"

#include <algorithm>
#include <optional>

namespace fwtest {
namespace {

// These tests drive the firmware's bad block table through its NAND calls and compare three views
// of it: the answer of the query, the table in RAM, and the copies decoded from a flash dump.
// Flash faults, marks or earlier copies are set up first, then the table is established, then the
// views are checked. Queries report 0 for good, 1 for factory bad and 2 for late-developed bad.
// Each block takes two bits, four blocks to a byte, and the codes on flash are the inverse of
// those in RAM.
class NandBbtTest : public NandTest {
protected:
    // A spare area with the bad-block byte of page `page` set to 0x00.
    void markRaw(uint32_t block, uint32_t page)
    {
        // Everything but the mark stays 0xFF, which programs no bits, so the page differs from an
        // erased one only in that byte.
        auto spare = bytes(kSpareSize, 0xFF);
        spare[0] = 0x00;
        programRaw(block, page, {}, spare);
    }

    // Writes a table copy through the firmware's own program (with ECC), as
    // an earlier run would have: `states` lists blocks that are not good.
    void writeCopy(uint32_t block, std::span<const uint8_t, 4> pattern,
                   std::initializer_list<std::pair<uint32_t, int>> states)
    {
        // All ones means every block is good, so only the listed ones need an entry. Block 5
        // factory bad clears bits 2-3 of byte 1, giving 0xF3; block 6 late bad puts 10 in bits
        // 4-5, giving 0xEF.
        auto main = bytes(kMainSize, 0xFF);
        for (auto [b, state] : states) {
            const uint8_t code = state == kFactoryBad ? 0x0 : 0x2;  // flash codes
            main[b / 4] = static_cast<uint8_t>((main[b / 4] & ~(3u << (2 * (b % 4)))) |
                                               (code << (2 * (b % 4))));
        }
        auto spare = bytes(kSpareSize, 0xFF);
        // The pattern starts at byte 1 because byte 0 is the bad-block byte; overwriting it would
        // mark the copy's own block bad.
        std::copy(pattern.begin(), pattern.end(), spare.begin() + 1);
        // The erase and program go through the firmware, so the device must be configured before
        // this helper runs. A failed ASSERT here leaves only the helper, and the calling test
        // carries on.
        ASSERT_EQ(nand("JorvNonOS_NandErase", {block}), 0);
        ASSERT_EQ(nand("JorvNonOS_NandProgram", {block, 0, 1, place(main), place(spare), kAreaMainSpareEcc}),
                  0)
            << console();
    }

    void establish()
    {
        // Drops the earlier console text so that the caller's next newConsole() holds only what
        // establishment printed. The init result is not checked here; callers judge by the
        // console, the table and the flash.
        newConsole();
        nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s);
    }

    int ramState(uint32_t block)
    {
        // Decodes the RAM table directly, without the firmware's query, which before establishment
        // answers from the spare marks instead. For block 7 with byte 1 at 0xC0, the shift by 6
        // leaves 3, which maps to 1, the same number the query gives for factory bad.
        const uint32_t code = (ramBbt()[block / 4] >> (2 * (block % 4))) & 3;
        return code == 0 ? 0 : code == 3 ? 1 : 2;
    }
};

TEST_F(NandBbtTest, BeforeEstablishmentQueriesReadTheSpareMarksAndUpdatesStayInRam)
{
    // Configures the device without establishing a table. A mark in page 0 or 1 then reads as
    // factory bad and one in page 3 as late bad, so the page number alone tells the two kinds
    // apart.
    configure();
    markRaw(7, 1);
    markRaw(8, 3);
    markRaw(9, 0);
    markRaw(9, 2);
    EXPECT_EQ(bbtState(7), 1) << "mark in page 1";
    EXPECT_EQ(bbtState(8), 2) << "mark in page 3";
    EXPECT_EQ(bbtState(9), 1) << "the first marked page decides";
    EXPECT_EQ(bbtState(10), 0);

    // The first argument names the block to mark bad and the last one the state to record.
    EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {10, 0, 2}), 0);
    EXPECT_EQ(bbtState(10), 0) << "the query still reads the marks";
    EXPECT_EQ(ramState(10), 2) << "the RAM table took the update";
    EXPECT_TRUE(dump().blockErased(2047)) << "no copy is written before establishment";
}

TEST_F(NandBbtTest, NewPartIsScannedAndBothCopiesGoToTheDeviceEnd)
{
    bringUp();
    EXPECT_TRUE(consoleHasInOrder(console(), {"\r\nScanning device to create bad blocks table.",
                                              "\r\nNo bad block found."}));
    const NandDump flash = dump();
    EXPECT_EQ(findBbtCopies(flash, kMainBbtPattern), (std::vector<uint32_t>{2047}));
    EXPECT_EQ(findBbtCopies(flash, kMirrorBbtPattern), (std::vector<uint32_t>{2046}));
    EXPECT_TRUE(std::ranges::all_of(flash.main(2047, 0), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(flash.spare(2047, 0)[0], 0xFF) << "the copy's own bad-block byte stays 0xFF";
    EXPECT_TRUE(flash.pageErased(2047, 1)) << "only page 0 holds the copy";
    // The first word of each descriptor holds the block its copy lives in.
    EXPECT_EQ(word(sym("g_MainBbtDesc")), 2047u);
    EXPECT_EQ(word(sym("g_MirrBbtDesc")), 2046u);
    EXPECT_EQ(word(sym("BBT_EXIST")), 1u);
}

TEST_F(NandBbtTest, FactoryBadBlocksAreScannedRecordedAndTheCopiesSkipABadTopBlock)
{
    // Block 2047 is where the main copy would go, so marking it moves both copies down by one, to
    // 2046 and 2045.
    factoryBad({7, 300, 2047});
    bringUp();
    EXPECT_TRUE(consoleHasInOrder(console(), {"\r\nScanning device to create bad blocks table.",
                                              "\r\nInitial bad block found at 7.",
                                              "\r\nInitial bad block found at 300.",
                                              "\r\nInitial bad block found at 2047."}));
    EXPECT_EQ(count(console(), "No bad block found"), 0u);
    EXPECT_EQ(ramBbt()[1], 0xC0) << "block 7 is code 11 in bits 6-7 of byte 1";

    const NandDump flash = dump();
    ASSERT_EQ(findBbtCopies(flash, kMainBbtPattern), (std::vector<uint32_t>{2046}));
    ASSERT_EQ(findBbtCopies(flash, kMirrorBbtPattern), (std::vector<uint32_t>{2045}));
    EXPECT_EQ(flash.main(2046, 0)[1], 0x3F) << "byte 1 of the copy: block 7 inverted";
    for (uint32_t copy : {2046u, 2045u}) {
        const auto states = decodeBbtCopy(flash, copy);
        // Checking every block, not just the three bad ones, catches an entry written to the wrong
        // bit pair or byte.
        for (uint32_t b = 0; b < kTotalBlocks; ++b) {
            const BlockState expected = (b == 7 || b == 300 || b == 2047) ? kFactoryBad : kGood;
            ASSERT_EQ(states[b], expected) << "copy in block " << copy << ", block " << b;
        }
    }
}

class NandBbtFactoryMarkTest : public NandBbtTest, public ::testing::WithParamInterface<FactoryMarkCase> {};

TEST_P(NandBbtFactoryMarkTest, TheScanRecordsAMarkOfAnyValueInPageZeroOrOneAsInitialBad)
{
    // The mark's value and page vary per case, while the expected result stays the same: any such
    // mark counts as factory bad.
    const auto [value, page] = GetParam();
    factoryMark(7, value, page);
    factoryMark(2047, value, page);  // the top block: the copies must go below it
    bringUp();
    EXPECT_TRUE(consoleHasInOrder(console(), {"\r\nScanning device to create bad blocks table.",
                                              "\r\nInitial bad block found at 7.",
                                              "\r\nInitial bad block found at 2047."}));
    EXPECT_EQ(count(console(), "Late developed"), 0u) << console();
    EXPECT_EQ(ramState(7), kFactoryBad);
    EXPECT_EQ(ramState(2047), kFactoryBad);

    const NandDump flash = dump();
    ASSERT_EQ(findBbtCopies(flash, kMainBbtPattern), (std::vector<uint32_t>{2046}));
    ASSERT_EQ(findBbtCopies(flash, kMirrorBbtPattern), (std::vector<uint32_t>{2045}));
    for (uint32_t copy : {2046u, 2045u}) {
        // The mark must reach flash as factory bad too, since a later start loads a copy instead
        // of scanning again.
        EXPECT_EQ(decodeBbtCopy(flash, copy)[7], kFactoryBad) << "copy in block " << copy;
        EXPECT_EQ(decodeBbtCopy(flash, copy)[2047], kFactoryBad) << "copy in block " << copy;
    }
    EXPECT_EQ(flash.spare(7, page)[0], value) << "the factory's mark stays as it was";
}

INSTANTIATE_TEST_SUITE_P(Marks, NandBbtFactoryMarkTest, ::testing::ValuesIn(kFactoryMarkCases),
                         [](const auto &info) { return factoryMarkName(info.param); });

// Which copies an earlier run left, which one the table loads from, which
// ones bring-up writes.
struct CopyCase {
    const char *name;
    std::optional<uint32_t> main;    // block of the main copy found
    std::optional<uint32_t> mirror;  // block of the mirror copy found
    int expectedBlock5;              // state of block 5 after loading
    int expectedBlock6;
    uint32_t mainAfter;
    uint32_t mirrorAfter;
};

class NandBbtCopyTest : public NandBbtTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(NandBbtCopyTest, LoadsFromTheCopyFoundAndWritesOnlyTheMissingOne)
{
    const CopyCase c = GetParam();
    // Needed before writeCopy, which uses the firmware's own erase and program.
    configure();
    // The main copy records block 5 factory bad; the mirror block 6 late bad,
    // so the RAM table shows which one was loaded.
    if (c.main) writeCopy(*c.main, kMainBbtPattern, {{5, kFactoryBad}});
    if (c.mirror) writeCopy(*c.mirror, kMirrorBbtPattern, {{6, kLateBad}});
    const NandDump before = dump();

    establish();

    const std::string text = newConsole();
    // One copy is enough to skip the scan; only with neither present is the device scanned.
    EXPECT_EQ(count(text, "Scanning device"), (c.main || c.mirror) ? 0u : 1u) << text;
    EXPECT_EQ(bbtState(5), c.expectedBlock5);
    EXPECT_EQ(bbtState(6), c.expectedBlock6);
    const NandDump after = dump();
    // Exactly one block may carry each pattern, so a second, stray copy fails the test as well as
    // a missing one.
    EXPECT_EQ(findBbtCopies(after, kMainBbtPattern), (std::vector<uint32_t>{c.mainAfter}));
    EXPECT_EQ(findBbtCopies(after, kMirrorBbtPattern), (std::vector<uint32_t>{c.mirrorAfter}));
    // A copy that was found stays on flash exactly as it was.
    if (c.main) {
        EXPECT_EQ(after.main(*c.main, 0), before.main(*c.main, 0));
    }
    if (c.mirror) {
        EXPECT_EQ(after.main(*c.mirror, 0), before.main(*c.mirror, 0))
            << "the mirror is neither rewritten nor compared";
    }
    // A copy that bring-up wrote records the loaded table.
    if (!c.main) {
        // With only the mirror found, block 6 must appear as late bad in the new main copy, which
        // shows it was built from the loaded table and not from an empty one.
        EXPECT_EQ(decodeBbtCopy(after, c.mainAfter)[6], c.expectedBlock6);
    }
    if (!c.mirror) {
        EXPECT_EQ(decodeBbtCopy(after, c.mirrorAfter)[5], c.expectedBlock5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, NandBbtCopyTest,
    ::testing::Values(CopyCase{"Both", 2047, 2046, 1, 0, 2047, 2046},
                      CopyCase{"MainOnly", 2047, std::nullopt, 1, 0, 2047, 2046},
                      CopyCase{"MirrorOnly", std::nullopt, 2046, 0, 2, 2047, 2046},
                      CopyCase{"MirrorOnlyAtTop", std::nullopt, 2047, 0, 2, 2046, 2047},
                      CopyCase{"Neither", std::nullopt, std::nullopt, 0, 0, 2047, 2046}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(NandBbtTest, UncorrectableMainCopyForcesARescanAndFreshCopies)
{
    configure();
    writeCopy(2047, kMainBbtPattern, {{5, kFactoryBad}});
    writeCopy(2046, kMirrorBbtPattern, {{6, kLateBad}});
    // The stored copy is damaged beyond what the ECC corrects.
    std::vector<uint8_t> page = soc.nand().peekPage(2047, 0);
    // The nine flips fall on bytes 0, 37, 74 and so on up to 296, one bit in each. The rest of the
    // page goes back unchanged, so the stored ECC still belongs to the undamaged data.
    for (uint32_t bit = 0; bit < 9; ++bit) page[bit * 37] ^= 0x01;
    soc.nand().pokePage(2047, 0, page);
    establish();
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\nJorvNonOS_NandRead ECC error",
                                                 "Read failed. <block 2047, page 0>.",
                                                 "\r\nScanning device to create bad blocks table."}));
    // Block 6 reading good shows that the intact mirror is not used as a fallback when the main
    // copy cannot be read.
    EXPECT_EQ(bbtState(5), 0) << "the table comes from the scan, not from a copy";
    EXPECT_EQ(bbtState(6), 0);
    const NandDump flash = dump();
    EXPECT_EQ(findBbtCopies(flash, kMainBbtPattern), (std::vector<uint32_t>{2047}));
    EXPECT_EQ(findBbtCopies(flash, kMirrorBbtPattern), (std::vector<uint32_t>{2046}));
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[6], kGood) << "the mirror was written anew";
}

TEST_F(NandBbtTest, NoSpaceForTheCopiesStillEstablishesTheScannedTable)
{
    std::vector<uint32_t> top;
    // Marks blocks 1984 to 2047 bad, which leaves the copies no place at the device end. Block
    // 2000 lies inside that range and 1983 is the first good block below it.
    for (uint32_t b = kTotalBlocks - 64; b < kTotalBlocks; ++b) top.push_back(b);
    for (uint32_t b : top) factoryBad({b});
    bringUp();
    EXPECT_EQ(count(console(), "No space left to write bad block table."), 4u)
        << "each copy, in the first attempt and in the retry";
    EXPECT_EQ(word(sym("BBT_EXIST")), 1u);
    EXPECT_EQ(bbtState(2000), 1);
    EXPECT_EQ(bbtState(1983), 0);
    // All ones in the descriptor means that the main copy has no block, even though the table
    // counts as established.
    EXPECT_EQ(word(sym("g_MainBbtDesc")), 0xFFFFFFFFu);
}

TEST_F(NandBbtTest, AnUpdateWritesEveryCopyItCanAndReturnsTheFailedOnesCode)
{
    bringUp();
    const struct {
        uint32_t worn, other, recorded;
        const char *what;
    } cases[] = {{2047, 2046, 600, "main copy's block worn"}, {2046, 2047, 601, "mirror copy's block worn"}};
    for (const auto &c : cases) {
        // Lifts the previous round's fault, so that exactly one copy fails in each round. The
        // rounds record different blocks, 600 and 601, so the second cannot pass on what the first
        // one wrote.
        clearFaults();
        failErase(c.worn);
        newConsole();
        EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {c.recorded, 0, 2}), -3) << c.what;
        // Comparing the whole text, not searching in it, also proves that the other copy was
        // written without a message.
        EXPECT_EQ(newConsole(), "Erase failed. <block " + std::to_string(c.worn) + ">.") << c.what;
        EXPECT_EQ(decodeBbtCopy(dump(), c.other)[c.recorded], kLateBad)
            << c.what << ": the other copy carries the update";
    }
}

TEST_F(NandBbtTest, ANewPartWithAWornTopBlockStillGetsItsMirrorCopy)
{
    // Set before bring-up, so the very first write of the main copy hits the worn block.
    failErase(2047);
    bringUp();
    EXPECT_EQ(count(console(), "Erase failed. <block 2047>."), 2u) << "the first attempt and the retry";
    const NandDump flash = dump();
    EXPECT_EQ(findBbtCopies(flash, kMirrorBbtPattern), (std::vector<uint32_t>{2046}))
        << "the mirror keeps off the block the main copy failed in";
    EXPECT_TRUE(findBbtCopies(flash, kMainBbtPattern).empty());
    EXPECT_EQ(word(sym("BBT_EXIST")), 1u);
}

TEST_F(NandBbtTest, LoadRestoresEveryEntryWhenTheBlockCountIsNotAMultipleOfFour)
{
    configure();
    // With 2046 blocks the table needs 511.5 bytes, rounded up to 512. Block 2044 sits in byte
    // 511, the half-used one, which a rounded-down length would drop; block 2040 in byte 510 is
    // the control.
    setDeviceBlocksPerPlane(1023);  // 2046 blocks
    writeCopy(2045, kMainBbtPattern, {{2040, kFactoryBad}, {2044, kLateBad}});
    // The mirror goes to 2043 because 2044 is recorded bad. It lists no bad blocks, so the states
    // checked below can only come from the main copy.
    writeCopy(2043, kMirrorBbtPattern, {});
    establish();
    EXPECT_EQ(count(newConsole(), "Scanning device"), 0u);
    EXPECT_EQ(bbtState(2040), 1);
    EXPECT_EQ(bbtState(2044), 2) << "the last table byte is loaded too";
}

TEST_F(NandBbtTest, UpdateNeverLowersAFactoryBadEntryAndBlockZeroCanBeMarked)
{
    factoryBad({5});
    bringUp();
    EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {5, 0, 2}), 0);
    EXPECT_EQ(bbtState(5), 1) << "factory bad stays factory bad";
    // The second argument names a block to set good, and this path does clear a factory-bad entry.
    // When both block arguments are 0, the last one decides whether block 0 is marked bad or set
    // good.
    EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {0, 5, 0}), 0);
    EXPECT_EQ(bbtState(5), 0) << "(0, 5, 0) sets block 5 good";
    EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {0, 0, 2}), 0);
    EXPECT_EQ(bbtState(0), 2) << "(0, 0, 2) names block 0 bad";
    EXPECT_EQ(nand("JorvNonOS_NandBbtUpdate", {0, 0, 0}), 0);
    EXPECT_EQ(bbtState(0), 0) << "(0, 0, 0) is the erase setting block 0 good";
    const NandDump flash = dump();
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[5], kGood);
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[5], kGood);
}

TEST_F(NandBbtTest, CopyWriteWhoseEraseSetsItsBlockGoodStartsNoNestedWrite)
{
    bringUp();
    // Block 2047 holds the main copy. Recording it late-developed bad makes
    // the copy write's own erase of it an erase of a bad block, which sets it
    // good from inside the copy write.
    const uint64_t programsBefore = pagePrograms();
    // The order is: build the main image with 2047 bad, erase 2047, which turns its RAM entry
    // good, program the image, then build and write the mirror from the changed table. The two
    // copies therefore disagree about block 2047 afterwards.
    ASSERT_EQ(nand("JorvNonOS_NandBbtUpdate", {2047, 0, 2}), 0) << console();
    EXPECT_EQ(pagePrograms() - programsBefore, 2u) << "one page program per copy, no nested write";
    EXPECT_EQ(bbtState(2047), 0) << "the erase set the block good";
    const NandDump flash = dump();
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[2047], kLateBad) << "the main image was built before its erase";
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[2047], kGood) << "the mirror written next carries the change";
}

TEST_F(NandBbtTest, SecondBringUpOverTheSameFlashFindsTheFirstRunsCopies)
{
    factoryBad({9});
    // Attached before bring-up so that everything the first run writes ends up in the file that
    // the second run reloads.
    useFlashFile("second-bring-up.nand");
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {120}), 0);
    // A failed program makes the firmware itself record block 120 as late bad, in contrast to
    // block 500 below, which is recorded by a direct update.
    failProgram(120, 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {120, 0, 1, place(pattern(kMainSize, 1)), 0, kAreaMainEcc}),
              -3);
    // Without this, the fault would stay armed during the table update and the second run.
    clearFaults();
    // Recorded in the table only, with no mark in the spare areas: only a
    // loaded copy can know it.
    ASSERT_EQ(nand("JorvNonOS_NandBbtUpdate", {500, 0, 2}), 0);
    ASSERT_EQ(dump().markState(500), kGood);

    // From here on, what the first run learned can only come from the flash contents: block 9
    // factory bad, 120 and 500 late bad.
    reloadFlashFromFile();
    newConsole();
    bringUp();
    const std::string second = newConsole();
    EXPECT_EQ(count(second, "Scanning device"), 0u) << second;
    EXPECT_EQ(bbtState(9), 1);
    EXPECT_EQ(bbtState(120), 2);
    EXPECT_EQ(bbtState(500), 2) << "the second run loaded the first run's copy";
    const NandDump flash = NandDump::fromFile(TEST_TMP_DIR "/second-bring-up.nand");
    EXPECT_EQ(findBbtCopies(flash, kMainBbtPattern), (std::vector<uint32_t>{2047}));
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[500], kLateBad) << "the file holds the copy";
}

}  // namespace
}  // namespace fwtest
