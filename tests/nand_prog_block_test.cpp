// Program-and-verify over a block range: factory-bad blocks skipped, a
// failed block marked and its share moved to the next block, the blocks
// after the image only erased, progress, and the result rule.
#include "nand_fixture.h"

#include <algorithm>

namespace fwtest {
namespace {

// Runs the block-range programmer and the block marker on an emulated chip, then judges them by
// what they leave behind: the flash dump, the bad block table, the console text and the progress
// values. A test sets factory-bad blocks before bringUp and other faults after it, places the
// image in memory with placeImage, and hands its address to progBlock. Calling newConsole just
// before the step under test drops earlier text, so the next call returns that step's messages
// alone. The image check compares page by page, and blank pages and blocks are checked separately.
class NandProgBlockTest : public NandTest {
protected:
    // Places an image followed by readable bytes up to the next page end.
    uint32_t placeImage(const std::vector<uint8_t> &image)
    {
        std::vector<uint8_t> padded = image;
        // Rounds up to whole pages, so that reading the last page in full stays inside placed
        // memory. For 5733792 bytes this gives 2800 pages, 5734400 bytes, of which the last 608
        // are 0xEE filler.
        padded.resize((image.size() + kMainSize - 1) / kMainSize * kMainSize, 0xEE);
        return place(padded);
    }

    int32_t progBlock(uint32_t image, uint32_t size, uint32_t start, uint32_t count,
                      uint32_t callback = 0, uint32_t arg = 0)
    {
        return nand("JorvNonOS_NandProgBlock", {image, size, start, count, callback, arg}, 60s);
    }

    // The image bytes that page `page` of `block` must hold, from `offset`.
    static bool holds(const NandDump &flash, uint32_t block, uint32_t firstPage,
                      const std::vector<uint8_t> &image, size_t offset, size_t pages)
    {
        for (size_t p = 0; p < pages; ++p) {
            const size_t from = offset + p * kMainSize;
            // The last page may be only partly image, so just the bytes that are left get compared
            // and the filler behind them is ignored. The caller must keep `from` within the image:
            // the subtraction is unsigned and would wrap to a huge value.
            const size_t n = std::min<size_t>(kMainSize, image.size() - from);
            auto main = flash.main(block, firstPage + static_cast<uint32_t>(p));
            if (!std::equal(image.begin() + from, image.begin() + from + n, main.begin())) return false;
        }
        return true;
    }
};

TEST_F(NandProgBlockTest, ShortImageSkipsFactoryBadBlockAndOnlyErasesTheRest)
{
    // Has to come before bringUp, so that the mark is already on the flash when the driver starts.
    factoryBad({11});
    bringUp();
    // Leave old data in the blocks behind the image.
    for (uint32_t block : {12u, 13u}) programRaw(block, 7, bytes(kMainSize, 0x00), {});
    const auto image = pattern(6144, 20);
    const uint32_t callback = progressCallback();
    newConsole();

    EXPECT_EQ(progBlock(placeImage(image), 6144, 10, 4, callback, 0x1234), 0);

    EXPECT_EQ(newConsole(), "\r\ninitial bad block found. <block 11>");
    // The image ends inside its first block, so no full-block percentage comes before the final
    // 100.
    EXPECT_EQ(progressValues(), (std::vector<int32_t>{100}));
    EXPECT_EQ(progressArg(), 0x1234u) << "the callback gets the caller's argument";
    const NandDump flash = dump();
    EXPECT_TRUE(holds(flash, 10, 0, image, 0, 3));
    // The image fills pages 0 to 2 only. Pages 3 to 63 must stay blank, which also shows that no
    // filler was programmed.
    for (uint32_t page = 3; page < kPagesPerBlock; ++page)
        EXPECT_TRUE(flash.pageErased(10, page)) << "block 10 page " << page;
    EXPECT_EQ(flash.markState(11), kFactoryBad) << "the factory-bad block is not touched";
    EXPECT_TRUE(flash.blockErased(12));
    EXPECT_TRUE(flash.blockErased(13));
}

TEST_F(NandProgBlockTest, ReadBackMismatchMarksTheBlockAndRestartsItsShareInTheNextBlock)
{
    bringUp();
    // One and a half blocks, 196608 bytes. Of the four blocks in the range one is lost to the
    // fault, two take the image, and the fourth is left to be erased only.
    const auto image = pattern(3 * kBlockBytes / 2, 21);
    // Page 5 of block 200 reads back differently from what was programmed.
    failReadBack(200, 5);
    newConsole();

    EXPECT_EQ(progBlock(placeImage(image), static_cast<uint32_t>(image.size()), 200, 4), 0);

    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\ncheck failed. <block 200, page 5>",
                                                 "\r\nlate developed bad block found. <block 200>"}));
    const NandDump flash = dump();
    // The bad mark is the first spare byte of pages 2 and 3. The table in memory must agree with
    // it, where state 2 means late-developed bad.
    EXPECT_EQ(flash.spare(200, 2)[0], 0x00);
    EXPECT_EQ(flash.spare(200, 3)[0], 0x00);
    EXPECT_EQ(bbtState(200), 2);
    EXPECT_TRUE(holds(flash, 201, 0, image, 0, kPagesPerBlock)) << "block 201 restarts at offset 0";
    // The second share starts at image offset 131072 and has 65536 bytes left, which is 32 pages.
    EXPECT_TRUE(holds(flash, 202, 0, image, kBlockBytes, kPagesPerBlock / 2));
    EXPECT_TRUE(flash.blockErased(203));
}

TEST_F(NandProgBlockTest, ImageEndingAtABlockEndReports100NotTheBlockPercentage)
{
    bringUp();
    const auto image = pattern(2 * kBlockBytes, 22);
    const uint32_t callback = progressCallback();
    EXPECT_EQ(progBlock(placeImage(image), 2 * kBlockBytes, 300, 3, callback), 0);
    // 131072 / 2621 = 50 after the first block, then 100 for the last page.
    EXPECT_EQ(progressValues(), (std::vector<int32_t>{50, 100}));
    const NandDump flash = dump();
    EXPECT_TRUE(holds(flash, 301, 0, image, kBlockBytes, kPagesPerBlock));
    EXPECT_TRUE(flash.blockErased(302));
}

TEST_F(NandProgBlockTest, SystemSoftwareSizedImageReportsProgressPerFullBlock)
{
    bringUp();
    const uint32_t size = 5733792;
    const auto image = pattern(size, 23);
    const uint32_t callback = progressCallback();
    EXPECT_EQ(progBlock(placeImage(image), size, 21, 256, callback), 0);

    std::vector<int32_t> expected;
    // The expected values divide by a hundredth of the size, rounded down: 5733792 / 100 = 57337.
    // The image has 43 full blocks, and the partial 44th adds the closing 100.
    for (uint32_t k = 1; k <= 43; ++k) expected.push_back(static_cast<int32_t>(131072ull * k / 57337));
    expected.push_back(100);
    EXPECT_EQ(progressValues(), expected);
    // Fixed numbers guard the formula above: 131072 / 57337 gives 2, and 43 blocks, 5636096 /
    // 57337, give 98.
    EXPECT_EQ(expected.front(), 2);
    EXPECT_EQ(expected[42], 98);
    // The range starts at block 21, so the 44th block of the image is block 64.
    const NandDump flash = dump();
    // 97696 bytes in the 44th block: 48 pages, the last one partly image.
    EXPECT_TRUE(holds(flash, 64, 0, image, 43 * size_t{kBlockBytes}, 48)) << "the image's tail";
    EXPECT_TRUE(flash.pageErased(64, 48));
    EXPECT_TRUE(flash.blockErased(65));
}

TEST_F(NandProgBlockTest, RangeTooShortOrEmptyFailsWithoutMessage)
{
    bringUp();
    // One page more than two blocks, so the image needs three blocks and a count of 2 falls short
    // by one.
    const auto image = pattern(2 * kBlockBytes + kMainSize, 24);
    const uint32_t at = placeImage(image);
    newConsole();
    EXPECT_EQ(progBlock(at, static_cast<uint32_t>(image.size()), 400, 2), -1);
    EXPECT_EQ(progBlock(at, static_cast<uint32_t>(image.size()), 400, 0), -1);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which puts the end of the range below its start.
    EXPECT_EQ(progBlock(at, static_cast<uint32_t>(image.size()), 0xFFFFFFF0u, 0x20), -1)
        << "a range that wraps";
    EXPECT_EQ(newConsole(), "");
}

TEST_F(NandProgBlockTest, EraseFailureBehindACompleteImageIsMarkedAndKeepsTheResult)
{
    bringUp();
    const auto image = pattern(3 * kMainSize, 25);
    const uint32_t at = placeImage(image);

    // The image fits in the first block of each range, so the worn block is one that is only
    // erased. The ranges 500 to 503 and 510 to 513 do not overlap, so the first case's fault
    // cannot reach the second.
    const struct {
        uint32_t start, worn;
        const char *where;
    } cases[] = {{500, 503, "the last block of the range"}, {510, 511, "a block before the last"}};
    for (const auto &c : cases) {
        failErase(c.worn);
        newConsole();
        EXPECT_EQ(progBlock(at, static_cast<uint32_t>(image.size()), c.start, 4), 0) << c.where;
        EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\nerase failed. <block " + std::to_string(c.worn) + ">",
                                                     "\r\nTry next block..."}))
            << c.where;
        EXPECT_EQ(bbtState(c.worn), 2) << c.where << " is marked";
        EXPECT_TRUE(holds(dump(), c.start, 0, image, 0, 3)) << c.where;
    }
}

TEST_F(NandProgBlockTest, ProgramFailureMovesTheShareToTheNextBlock)
{
    bringUp();
    const auto image = pattern(4 * kMainSize, 26);
    // Pages 0 and 1 are programmed before the fault strikes at page 2. Block 601 must still
    // receive all four pages, because a share restarts from its first page.
    failProgram(600, 2);
    newConsole();
    EXPECT_EQ(progBlock(placeImage(image), static_cast<uint32_t>(image.size()), 600, 3), 0);
    EXPECT_TRUE(consoleHasInOrder(newConsole(), {"\r\nJorvNonOS_NandProgram failed (block 600)!",
                                                 "\r\nprogram failed. <block 600, page 2>",
                                                 "\r\nlate developed bad block found. <block 600>"}));
    EXPECT_TRUE(holds(dump(), 601, 0, image, 0, 4));
}

TEST_F(NandProgBlockTest, LateBadBlockInTheRangeIsErasedAndReused)
{
    bringUp();
    failProgram(700, 0);
    // Gets block 700 marked by a real program failure. The marking must have worked, or the reuse
    // below would prove nothing, hence the ASSERTs.
    ASSERT_EQ(nand("JorvNonOS_NandErase", {700}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {700, 0, 1, place(pattern(kMainSize, 1)), 0, kAreaMainEcc}),
              -3);
    ASSERT_EQ(bbtState(700), 2);
    // With the fault gone the block works again and only its mark is left. Unlike a factory-bad
    // block it is not skipped: the erase returns its state to 0 and the image goes into it.
    clearFaults();

    const auto image = pattern(kMainSize, 27);
    EXPECT_EQ(progBlock(placeImage(image), kMainSize, 700, 2), 0) << console();
    EXPECT_EQ(bbtState(700), 0);
    EXPECT_TRUE(holds(dump(), 700, 0, image, 0, 1));
}

TEST_F(NandProgBlockTest, MarkingWithAnUnknownSpareSizeWritesNothing)
{
    bringUp();
    setDeviceSpareSize(32);
    newConsole();
    EXPECT_EQ(nand("NandMarkBlock", {800}), -1);
    EXPECT_EQ(newConsole(), "Unknown spare size, treat this block as bad block");
    EXPECT_TRUE(dump().blockErased(800));
    // Four blocks share one byte of the table, so byte 200 covers blocks 800 to 803. Zero means
    // that all four are still good.
    EXPECT_EQ(ramBbt()[800 / 4], 0x00) << "nothing recorded";
}

TEST_F(NandProgBlockTest, MarkingAMarkedBlockAgainSucceeds)
{
    bringUp();
    EXPECT_EQ(nand("NandMarkBlock", {810}), 0);
    EXPECT_EQ(nand("NandMarkBlock", {810}), 0);
    EXPECT_EQ(bbtState(810), 2);
    EXPECT_EQ(dump().markState(810), kLateBad);
}

TEST_F(NandProgBlockTest, MarkingBlockZeroRecordsIt)
{
    bringUp();
    EXPECT_EQ(nand("NandMarkBlock", {0}), 0) << console();
    EXPECT_EQ(bbtState(0), 2) << "block 0 is late-developed bad";
    // The mark must also reach the table copy stored in block 2047, not just the one in memory.
    EXPECT_EQ(decodeBbtCopy(dump(), 2047)[0], kLateBad);
    // The erase still sets block 0 good again.
    EXPECT_EQ(nand("JorvNonOS_NandErase", {0}), 0);
    EXPECT_EQ(bbtState(0), 0);
}

}  // namespace
}  // namespace fwtest
