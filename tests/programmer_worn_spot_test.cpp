// One worn spot of an aged part, one whole run each: a block that fails to
// erase, a page that fails to program or a page that reads back
// uncorrectable, in a block of the partition-table partition, at the end of
// a range, in a block of the bad block table's copies or in the middle of an
// image. A worn spot the flow can go around costs nothing but its block:
// every partition whose range still has room is programmed and reported
// successful (only a one-block range may fail, and then says so). The flash,
// read back through the independent decoder, holds every body around its bad
// blocks and both records in the first good block of the partition-table
// partition, by every reader's idea of a good block. A second run over what
// a run left, on the same worn part, succeeds as well.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "image_header.h"
#include "nand_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

enum class Wear { EraseFails, PageFails, PageUncorrectable };

struct WornSpot {
    const char *name;
    uint32_t block;
    Wear wear;
    uint32_t page;         // the page that fails or reads uncorrectable
    int failingId;         // -1, or the one-block partition that the spot takes away
    const char *loudLine;  // what the run says about that partition's block
    bool secondRun;        // also run again over what the run left
};

// Names the spot in test listings.
void PrintTo(const WornSpot &spot, std::ostream *os) { *os << spot.name; }

struct Image {
    int id;
    const char *word;  // short name of the slot's begin word
    const char *name;
};

constexpr Image kImages[] = {
    {0, "bst", "Bootstrap"},   {2, "bld", "Bootloader"},      {4, "sys", "System Software"},
    {5, "dsp", "DSP uCode"},   {6, "rom", "System ROM Data"}, {7, "lnx", "Linux Kernel"},
    {8, "rfs", "Linux Root FS"},
};

constexpr int kKernel = 7;
constexpr int kHibernation = 9;
constexpr uint32_t kResultPointer = 0x00100040;

void applyWear(sim::NandChip &chip, const WornSpot &spot)
{
    switch (spot.wear) {
    case Wear::EraseFails:
        chip.faults().eraseFail.insert(spot.block);
        break;
    case Wear::PageFails:
        // As the runner's --fail-program: half the main area reaches the array.
        chip.faults().programFail[{spot.block, spot.page}] = sim::ProgramFailEffect::FirstHalf;
        break;
    case Wear::PageUncorrectable:
        // More bit errors in one sector than the ECC corrects, on every read.
        chip.faults().bitFlips.push_back({spot.block, spot.page, 0, 9});
        break;
    }
}

NandDump dumpOf(const sim::NandChip &chip)
{
    return NandDump([&chip](uint32_t block, uint32_t page) { return chip.peekPage(block, page); });
}

std::string reportLine(const std::string &name, bool ok)
{
    return "\r" + name + std::string(26 - name.size(), ' ') + ":\t" + (ok ? "success\n" : "FAILED!\n");
}

class WornSpotTest : public NandTest, public ::testing::WithParamInterface<WornSpot> {
protected:
    uint32_t beginOf(const Image &image) { return word(sym(std::string("begin_") + image.word + "_image")); }
    fwimage::ImageHeader header(const Image &image)
    {
        return fwimage::ImageHeader::decode(read(beginOf(image), fwimage::kHeaderSize));
    }
    uint32_t startBlk(int id) { return word(sym("JorvNAND_FwPartInfo") + 4 * id); }
    uint32_t numBlks(int id) { return word(sym("JorvNAND_FwPartInfo") + 40 + 4 * id); }

    // What one run left: its result record, console and flash.
    void expectOutcome(const sim::ResultRecord &record, const std::string &console,
                       const NandDump &flash, const std::string &run)
    {
        const WornSpot &spot = GetParam();
        ASSERT_TRUE(record.valid()) << run;
        for (const Image &image : kImages) {
            if (image.id == spot.failingId) {
                EXPECT_NE(record.code(image.id), 0u) << run << ": " << image.name;
                EXPECT_TRUE(consoleHasInOrder(console, {spot.loudLine, reportLine(image.name, false)}))
                    << run;
                continue;
            }
            EXPECT_EQ(record.code(image.id), 0u) << run << ": " << image.name << "\n" << console;
            expectBodyOnFlash(flash, image, run);
        }
        if (spot.failingId != kKernel) expectDeviceTreeOnFlash(flash, run);
        expectRecordsOnFlash(flash, record, run);
    }

    // The body page by page from the partition's first block on, passing
    // over the blocks that carry bad-block marks.
    void expectBodyOnFlash(const NandDump &flash, const Image &image, const std::string &run)
    {
        const auto h = header(image);
        const uint32_t pages = (h.imgLen + kMainSize - 1) / kMainSize;
        const auto body = read(beginOf(image) + fwimage::kHeaderSize, pages * kMainSize);
        const uint32_t end = startBlk(image.id) + numBlks(image.id) - (image.id == kKernel ? 1 : 0);
        uint32_t block = startBlk(image.id);
        for (uint32_t page = 0; page < pages; ++block) {
            ASSERT_LT(block, end) << run << ": " << image.name << " runs out of its range";
            if (flash.markState(block) != kGood) continue;
            for (uint32_t p = 0; p < kPagesPerBlock && page < pages; ++p, ++page) {
                const auto main = flash.main(block, p);
                ASSERT_TRUE(std::equal(main.begin(), main.end(), body.begin() + page * kMainSize))
                    << run << ": " << image.name << " page " << page << " in block " << block;
            }
        }
    }

    void expectDeviceTreeOnFlash(const NandDump &flash, const std::string &run)
    {
        const uint32_t begin = word(sym("begin_dtb_image"));
        const auto h = fwimage::ImageHeader::decode(read(begin, fwimage::kHeaderSize));
        const auto tree = read(begin + fwimage::kHeaderSize, h.imgLen);
        const auto onFlash = flash.main(startBlk(kKernel) + numBlks(kKernel) - 1, 0);
        EXPECT_TRUE(std::equal(tree.begin(), tree.end(), onFlash.begin())) << run << ": device tree";
    }

    // Both records in the first good block of the partition-table partition:
    // good by the spare marks, and good by each table copy found on flash.
    void expectRecordsOnFlash(const NandDump &flash, const sim::ResultRecord &record,
                              const std::string &run)
    {
        const uint32_t first = startBlk(1), end = first + numBlks(1);
        std::vector<std::pair<std::string, std::vector<BlockState>>> views;
        std::vector<BlockState> marks(kTotalBlocks, kGood);
        for (uint32_t b = first; b < end; ++b) marks[b] = flash.markState(b);
        views.emplace_back("the spare marks", marks);
        for (const auto &pattern : {kMainBbtPattern, kMirrorBbtPattern})
            for (uint32_t copy : findBbtCopies(flash, pattern))
                views.emplace_back("the table copy in block " + std::to_string(copy), decodeBbtCopy(flash, copy));

        for (const auto &[view, states] : views) {
            uint32_t block = first;
            while (block < end && states[block] != kGood) ++block;
            ASSERT_LT(block, end) << run << ": no good block by " << view;
            const std::string where = run + ", block " + std::to_string(block) + " (by " + view + ")";

            const PartTable table = readPartTable(flash, block);
            for (const Image &image : kImages) {
                const PartEntry &e = table.part[image.id];
                EXPECT_EQ(e.magic, kPartTableMagic) << where << ": entry of " << image.name;
                if (record.code(image.id) != 0) {
                    EXPECT_EQ(e.imgLen, 0u) << where << ": entry of " << image.name;
                    continue;
                }
                const auto h = header(image);
                EXPECT_EQ(e.crc32, h.crc32) << where << ": entry of " << image.name;
                EXPECT_EQ(e.verNum, h.verNum) << where << ": entry of " << image.name;
                EXPECT_EQ(e.imgLen, h.imgLen) << where << ": entry of " << image.name;
            }
            EXPECT_EQ(table.part[kHibernation].magic, kPartTableMagic) << where;
            EXPECT_EQ(table.part[kHibernation].imgLen, 0u) << where;

            const MetaRecord meta = readMeta(flash, block);
            EXPECT_EQ(meta.magic, kMetaMagic) << where;
            EXPECT_EQ(meta.crc32, meta.crc32Computed) << where << ": meta record CRC";
            EXPECT_EQ(meta.part[1].startBlk, first) << where;
            EXPECT_EQ(meta.part[kKernel].startBlk, startBlk(kKernel)) << where;
            EXPECT_EQ(meta.part[kKernel].numBlks, numBlks(kKernel)) << where;
        }
    }
};

TEST_P(WornSpotTest, EveryPartitionWithRoomIsProgrammedAndBothRecordsAreReadable)
{
    const WornSpot &spot = GetParam();
    load();
    applyWear(soc.nand(), spot);
    const sim::StopReason stop = runAll(60s);
    ASSERT_TRUE(stop.normalEnd()) << stop.describe();
    expectOutcome(sim::ResultRecord::decode(machine().readAsHost(word(kResultPointer), sim::ResultRecord::kSize)),
                  console(), dump(), "first run");
    if (!spot.secondRun) return;

    // The same worn part, with what the first run left on it.
    sim::Soc second;
    for (uint32_t block = 0; block < kTotalBlocks; ++block) {
        if (soc.nand().blockErased(block)) continue;
        for (uint32_t page = 0; page < kPagesPerBlock; ++page)
            second.nand().pokePage(block, page, soc.nand().peekPage(block, page));
    }
    applyWear(second.nand(), spot);
    second.machine().load(programImage("small"));
    const sim::StopReason again = second.machine().run(60s);
    ASSERT_TRUE(again.normalEnd()) << again.describe();
    EXPECT_EQ(second.uart().console().find("Scanning device"), std::string::npos)
        << "the second run loads the first run's table copies";
    const uint32_t result = second.machine().readWord(kResultPointer);
    expectOutcome(sim::ResultRecord::decode(second.machine().readAsHost(result, sim::ResultRecord::kSize)),
                  second.uart().console(), dumpOf(second.nand()), "second run");
    for (const sim::GuestError &e : second.guestErrors()) ADD_FAILURE() << "second run: " << e.what;
}

constexpr int kNone = -1;

// The partition-table partition is blocks 1-2; the device tree has the fixed
// block 652, so the kernel's range ends at 651; the bad block table's copies
// go to blocks 2047 and 2046. The spots run a second time are those that once
// failed every partition (the record blocks) or the partition whose range
// ends there (an erase failure behind a complete image).
INSTANTIATE_TEST_SUITE_P(
    Spots, WornSpotTest,
    ::testing::Values(
        // The record blocks.
        WornSpot{"RecordBlockFailsToErase", 1, Wear::EraseFails, 0, kNone, "", false},
        WornSpot{"RecordBlockTablePage0Fails", 1, Wear::PageFails, 0, kNone, "", false},
        WornSpot{"RecordBlockTablePage1Fails", 1, Wear::PageFails, 1, kNone, "", false},
        WornSpot{"RecordBlockTablePage0Uncorrectable", 1, Wear::PageUncorrectable, 0, kNone, "", false},
        WornSpot{"RecordBlockMetaPageFails", 1, Wear::PageFails, 2, kNone, "", true},
        WornSpot{"RecordBlockMetaPageUncorrectable", 1, Wear::PageUncorrectable, 2, kNone, "", true},
        WornSpot{"SecondRecordBlockFailsToErase", 2, Wear::EraseFails, 0, kNone, "", true},
        // The last block of each range.
        WornSpot{"BootstrapBlockFailsToErase", 0, Wear::EraseFails, 0, 0, "\r\nerase failed. <block 0>", false},
        WornSpot{"BootstrapPage0Fails", 0, Wear::PageFails, 0, 0, "\r\nprogram failed. <block 0, page 0>",
                 false},
        WornSpot{"BootloaderLastBlockFailsToErase", 4, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"SystemSoftwareLastBlockFailsToErase", 276, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"DspLastBlockFailsToErase", 332, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"RomDataLastBlockFailsToErase", 572, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"KernelLastBlockFailsToErase", 651, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"DeviceTreeBlockFailsToErase", 652, Wear::EraseFails, 0, kKernel,
                 "\r\nerase failed. <block 652>", false},
        WornSpot{"DeviceTreePage0Uncorrectable", 652, Wear::PageUncorrectable, 0, kKernel,
                 "\r\nread failed. <block 652, page 0>", false},
        WornSpot{"RootFsLastBlockFailsToErase", 1132, Wear::EraseFails, 0, kNone, "", true},
        WornSpot{"HibernationLastBlockFailsToErase", 1372, Wear::EraseFails, 0, kNone, "", false},
        // The blocks of the bad block table's copies.
        WornSpot{"MainCopyBlockFailsToErase", 2047, Wear::EraseFails, 0, kNone, "", false},
        WornSpot{"MainCopyPageFails", 2047, Wear::PageFails, 0, kNone, "", false},
        WornSpot{"MainCopyPageUncorrectable", 2047, Wear::PageUncorrectable, 0, kNone, "", false},
        WornSpot{"MirrorCopyPageFails", 2046, Wear::PageFails, 0, kNone, "", false},
        // The middle block of the ROM data's three.
        WornSpot{"MidImageBlockFailsToErase", 334, Wear::EraseFails, 0, kNone, "", false},
        WornSpot{"MidImagePage3Fails", 334, Wear::PageFails, 3, kNone, "", false},
        WornSpot{"MidImagePage2Uncorrectable", 334, Wear::PageUncorrectable, 2, kNone, "", false}),
    CaseName());

}  // namespace
}  // namespace fwtest
