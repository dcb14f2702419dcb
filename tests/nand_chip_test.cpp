// The NAND chip model on its own (array, status, faults, image file,
// accounting) and the BCH code its controller applies.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "byte_pattern.h"
#include "host_file.h"
#include "nand/bch.h"
#include "nand/nand_chip.h"

namespace {

namespace fs = std::filesystem;
using sim::NandChip;

using fwtest::pattern;

bool allFF(const std::vector<uint8_t> &v)
{
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}

// An earlier run's file is removed first, so a test that expects a missing file gets one. The file
// made by the test stays behind afterwards.
fs::path tmpFile(const std::string &name)
{
    const fs::path dir = fs::path(TEST_TMP_DIR) / "nand-chip";
    fs::create_directories(dir);
    fs::remove(dir / name);
    return dir / name;
}

class NandChipTest : public ::testing::Test {
protected:
    NandChip chip;
    // This is initialised from `chip` and so has to be declared after it, as members are set up in
    // the order of their declaration.
    const uint32_t pageSize = chip.geometry().pageSize();
};

// Programming can only turn 1 bits into 0: 0xF0 followed by 0x3C leaves 0xF0 & 0x3C = 0x30. Only
// an erase brings the ones back, and it must stop at the block's edge.
TEST_F(NandChipTest, ProgramAndsBitsIntoThePageAndEraseSetsTheBlockTo0xFF)
{
    std::vector<uint8_t> first(pageSize, 0xF0), second(pageSize, 0x3C);
    EXPECT_EQ(chip.programPage(7, 3, first), 0xE0);
    EXPECT_EQ(chip.programPage(7, 3, second), 0xE0);
    EXPECT_EQ(chip.readPage(7, 3), std::vector<uint8_t>(pageSize, 0x30)) << "second program over the first";
    chip.programPage(8, 0, first);

    EXPECT_EQ(chip.eraseBlock(7), 0xE0);
    for (uint32_t p = 0; p < 64; ++p) EXPECT_TRUE(allFF(chip.peekPage(7, p))) << "page " << p;
    EXPECT_EQ(chip.peekPage(8, 0), first) << "erasing block 7 touched block 8";
}

TEST_F(NandChipTest, AShortProgramLeavesTheRestOfThePageErased)
{
    const auto data = pattern(100, 1);
    chip.programPage(0, 0, data);
    const auto page = chip.readPage(0, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), page.begin()));
    // The bytes from 100 onwards, spare included, must not have been filled with anything but
    // 0xFF.
    EXPECT_TRUE(allFF({page.begin() + 100, page.end()}));
}

TEST_F(NandChipTest, ReadIdGivesTheDocumentedFiveBytes)
{
    EXPECT_EQ(chip.readId(5), (std::vector<uint8_t>{0x9B, 0xDA, 0x00, 0x15, 0x44}));
    EXPECT_EQ(chip.readId(4), (std::vector<uint8_t>{0x9B, 0xDA, 0x00, 0x15}));
}

TEST_F(NandChipTest, NewPartCarriesFactoryMarksInTheFirstPageSpareOnly)
{
    chip.newPart({5, 2047});
    // Block 2047 is the last one, so the loop also covers the upper end of the range.
    for (uint32_t block : {5u, 2047u}) {
        auto page0 = chip.peekPage(block, 0);
        EXPECT_EQ(page0[2048], 0x00) << "bad-block byte of block " << block;
        // The mark is taken out of the local copy, not the chip, so that one allFF call can check
        // the remaining bytes of the page.
        page0[2048] = 0xFF;
        EXPECT_TRUE(allFF(page0)) << "only the bad-block byte is marked in block " << block;
        EXPECT_TRUE(allFF(chip.peekPage(block, 1))) << "block " << block;
    }
    EXPECT_TRUE(chip.blockErased(6));
    chip.eraseBlock(5);
    EXPECT_TRUE(chip.blockErased(5)) << "an erase removes a factory mark, as on a real part";
}

TEST_F(NandChipTest, AFactoryMarkTakesItsValueAndPageAndOnlyAMarkAFactoryWritesIsAccepted)
{
    // The fields are block, value and page. Block 6 appears twice with different values, which
    // shows that the second mark does not replace the first.
    chip.newPart({{5, 0x7F, 1}, {6, 0xF0, 0}, {6, 0x0F, 1}});
    auto page = chip.peekPage(5, 1);
    EXPECT_EQ(page[2048], 0x7F) << "bad-block byte of block 5, page 1";
    page[2048] = 0xFF;
    EXPECT_TRUE(allFF(page)) << "only the bad-block byte is marked";
    EXPECT_TRUE(allFF(chip.peekPage(5, 0))) << "a page 1 mark leaves page 0 erased";
    EXPECT_EQ(chip.peekPage(6, 0)[2048], 0xF0);
    EXPECT_EQ(chip.peekPage(6, 1)[2048], 0x0F) << "a block may carry a mark in both pages";

    EXPECT_THROW(chip.newPart({{7, 0xFF, 0}}), std::invalid_argument) << "0xFF marks nothing";
    EXPECT_THROW(chip.newPart({{7, 0x00, 2}}), std::invalid_argument) << "factory marks lie in page 0 or 1";
    // Blocks run from 0 to 2047, so 2048 is the first one out of range. It gives a different
    // exception from a bad value or page.
    EXPECT_THROW(chip.newPart({sim::FactoryMark(2048)}), std::out_of_range);
    // The three refused calls must check their marks before they touch the array, or the part set
    // up above would already be gone.
    EXPECT_EQ(chip.peekPage(5, 1)[2048], 0x7F) << "a refused part leaves the array as it was";
}

TEST(NandChipFile, AMissingFileIsANewPartAndTheImageRoundTripsInDumpLayout)
{
    // A small part keeps the file short: 16 blocks of 4 pages with 2112 bytes each are 135168
    // bytes.
    const sim::NandGeometry small{16, 4, 2048, 64};
    const auto path = tmpFile("roundtrip.img");
    const auto data = pattern(small.pageSize(), 2);
    {
        NandChip chip(small);
        chip.attachFile(path.string(), {3});
        chip.programPage(9, 2, data);
    }  // written back on destruction
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), small.totalBytes());

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> raw(small.totalBytes());
    in.read(reinterpret_cast<char *>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // Pages follow one another in the file with main and spare together, so page 2 of block 9 is
    // page 38 and starts at byte 38 * 2112 = 80256.
    const size_t page92 = size_t{9 * 4 + 2} * small.pageSize();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + page92)) << "page 9/2 main then spare";
    // Block 3 begins at page 12, so its mark lies at 12 * 2112 + 2048 = 27392.
    EXPECT_EQ(raw[size_t{3 * 4} * small.pageSize() + 2048], 0x00) << "factory mark of block 3";

    NandChip again(small);
    // The list of marks counts only for a new part. Block 5 stays erased here, while block 3 keeps
    // the mark it was given before.
    again.attachFile(path.string(), {5});  // the file exists: no new marks
    EXPECT_EQ(again.peekPage(9, 2), data);
    EXPECT_EQ(again.peekPage(3, 0)[2048], 0x00);
    EXPECT_TRUE(again.blockErased(5));
}

TEST(NandChipFile, AFileOfTheWrongSizeIsRefused)
{
    const auto path = tmpFile("short.img");
    std::ofstream(path, std::ios::binary) << "not a nand image";
    NandChip chip(sim::NandGeometry{16, 4, 2048, 64});
    // The file holds 16 bytes where this geometry needs 135168. It must be refused, not filled up
    // or taken for a new part.
    EXPECT_THROW(chip.attachFile(path.string()), std::runtime_error);
}

TEST(NandChipFile, ASaveThatFailsMidwayLeavesTheOldFileWholeAndNoTemporaryFile)
{
    const sim::NandGeometry small{16, 4, 2048, 64};
    const auto path = tmpFile("torn.img");
    const auto data = pattern(small.pageSize(), 3);
    NandChip chip(small);
    chip.attachFile(path.string());
    chip.programPage(2, 1, data);
    // The first save provides a complete old file. Its bytes are read before the part changes
    // again, so they can be compared after the failed save.
    ASSERT_TRUE(chip.save());
    std::ifstream old(path, std::ios::binary);
    const std::vector<char> before{std::istreambuf_iterator<char>(old), {}};

    chip.programPage(3, 0, data);
    // The file system refuses the rewrite past its first blocks, as a full
    // disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // Half the image fits, so the failure comes in the middle of the write. Only the soft limit is
    // lowered, which lets the test raise it again afterwards.
    limit.rlim_cur = small.totalBytes() / 2;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
        chip.save();
        ADD_FAILURE() << "the save went through";
    } catch (const sim::FileError &e) {
        EXPECT_NE(std::string(e.what()).find(path.string() + ": cannot write: File too large"), std::string::npos)
            << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);

    std::ifstream after(path, std::ios::binary);
    EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(after), {}), before) << "the old file, whole";
    for (const auto &entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find("torn.img.tmp"), std::string::npos) << entry.path();
    // The failed save must not count as done. If the chip took its contents as stored, this call
    // would have nothing to write.
    EXPECT_TRUE(chip.save()) << "the part is still to be written";
}

TEST_F(NandChipTest, StatusReportsWriteProtectAndNotReadyAndNeitherChangesTheArray)
{
    chip.faults().writeProtect = true;
    // A status of 0xE0 is the good one. Write protection clears bit 7, which leaves 0x60.
    EXPECT_EQ(chip.status(), 0x60) << "write-protected";
    EXPECT_EQ(chip.programPage(1, 0, std::vector<uint8_t>(pageSize, 0)), 0x60);
    EXPECT_TRUE(chip.blockErased(1));
    // The fault is switched off again so that in the loop below only the input pin can cause the
    // protection.
    chip.faults().writeProtect = false;

    using Input = sim::NandChip::WriteProtectInput;
    // An input that nobody drives has to act like one driven to protected, so both values go
    // through the same checks.
    for (Input input : {Input::Protected, Input::Undriven}) {
        const char *what = input == Input::Protected ? "input driven protected" : "input undriven";
        chip.setWriteProtectInput(input);
        EXPECT_EQ(chip.status(), 0x60) << what;
        EXPECT_EQ(chip.eraseBlock(0) & 0x81, 0x00) << what << ": write-protected, no fail";
        EXPECT_EQ(chip.programPage(1, 0, std::vector<uint8_t>(pageSize, 0)), 0x60) << what;
        EXPECT_TRUE(chip.blockErased(1)) << what;
    }
    chip.setWriteProtectInput(Input::NotProtected);

    // The page is filled with zeros first, so that an erase which ran in spite of the chip not
    // being ready could be seen.
    chip.programPage(2, 0, std::vector<uint8_t>(pageSize, 0));
    chip.faults().notReady = true;
    // The mask 0x61 picks the two ready bits, 0x40 and 0x20, and the FAIL bit 0x01. Write
    // protection in bit 7 is left out.
    EXPECT_EQ(chip.eraseBlock(2) & 0x61, 0x00) << "ready bits clear, no fail";
    EXPECT_FALSE(chip.blockErased(2)) << "a chip that is not ready erases nothing";
}

TEST_F(NandChipTest, EraseFailureReportsFailAndLeavesTheBlockUntilTheNextOperation)
{
    chip.programPage(4, 0, std::vector<uint8_t>(pageSize, 0x55));
    chip.faults().eraseFail.insert(4);
    EXPECT_EQ(chip.eraseBlock(4), 0xE1);
    EXPECT_EQ(chip.peekPage(4, 0), std::vector<uint8_t>(pageSize, 0x55));
    // The good erase of block 5 must clear bit 0 again, taking the status from 0xE1 back to 0xE0.
    EXPECT_EQ(chip.eraseBlock(5), 0xE0) << "FAIL belongs to the last operation only";
    // This erase is aimed at the failing block, so that there is a FAIL bit for the reset to
    // clear.
    chip.eraseBlock(4);
    chip.reset();
    EXPECT_EQ(chip.status(), 0xE0) << "reset clears FAIL";
}

TEST_F(NandChipTest, ProgramFailureReportsFailAndStoresWhatTheEffectSays)
{
    // The data are all zero and an erased page is all 0xFF, so counting the zero bytes tells how
    // much of the program arrived.
    const auto data = std::vector<uint8_t>(pageSize, 0x00);
    struct Case {
        sim::ProgramFailEffect effect;
        uint32_t reaching;
    } cases[] = {{sim::ProgramFailEffect::Nothing, 0},
                 {sim::ProgramFailEffect::All, pageSize},
                 {sim::ProgramFailEffect::FirstHalf, 1024}};
    uint32_t page = 0;
    for (const auto &c : cases) {
        chip.faults().programFail[{10, page}] = c.effect;
        EXPECT_EQ(chip.programPage(10, page, data), 0xE1) << "page " << page;
        const auto stored = chip.peekPage(10, page);
        const auto zeros = std::count(stored.begin(), stored.end(), 0x00);
        EXPECT_EQ(static_cast<uint32_t>(zeros), c.reaching) << "page " << page;
        // The count alone would accept zeros anywhere. This check ties them to the start of the
        // page, so FirstHalf means the first 1024 bytes, half of main and not half of the 2112
        // bytes.
        EXPECT_TRUE(std::all_of(stored.begin(), stored.begin() + c.reaching, [](uint8_t b) { return b == 0; }));
        ++page;
    }
}

TEST_F(NandChipTest, BitFlipsShowInEveryReadOfTheirSectorButNotInTheArray)
{
    const auto data = pattern(pageSize, 3);
    chip.programPage(12, 7, data);
    // The entry names block, page, sector and number of bits. Sector 2 covers bytes 1024 to 1535.
    chip.faults().bitFlips.push_back({12, 7, 2, 5});
    for (int read = 0; read < 2; ++read) {
        const auto got = chip.readPage(12, 7);
        int flipped = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            // XOR leaves a 1 for each wrong bit, so the sum over the page is 5 only if five
            // different bits were flipped.
            const int bits = std::popcount(static_cast<uint8_t>(got[i] ^ data[i]));
            if (bits) {
                EXPECT_TRUE(i >= 1024 && i < 1536) << "flip outside sector 2 at byte " << i;
            }
            flipped += bits;
        }
        EXPECT_EQ(flipped, 5) << "read " << read;
    }
    // peekPage looks at the array itself, so the flips belong to the read path and the stored data
    // stay whole.
    EXPECT_EQ(chip.peekPage(12, 7), data);
}

TEST_F(NandChipTest, AccountsOperationsAndEstimatedDeviceTime)
{
    chip.reset();
    chip.readId(5);
    chip.eraseBlock(0);
    chip.programPage(0, 0, std::vector<uint8_t>(pageSize, 0));
    chip.programPage(0, 1, std::vector<uint8_t>(pageSize, 0));
    for (int i = 0; i < 3; ++i) chip.readPage(0, 0);
    chip.addBusTime(1234);
    const auto &s = chip.stats();
    EXPECT_EQ(s.resets, 1u);
    EXPECT_EQ(s.idReads, 1u);
    EXPECT_EQ(s.erases, 1u);
    EXPECT_EQ(s.pagePrograms, 2u);
    EXPECT_EQ(s.pageReads, 3u);
    // The sum is 2,000,000 + 400,000 + 75,000 = 2,475,000 ns. The reset and the ID read are
    // counted as operations but add no array time.
    EXPECT_EQ(s.arrayNs, 2'000'000u + 2 * 200'000u + 3 * 25'000u);
    // Bus time is kept apart from array time and joins it only in the total, here 2,476,234 ns.
    EXPECT_EQ(s.deviceNs(), s.arrayNs + 1234u);
}

TEST_F(NandChipTest, ASequenceNoPartAcceptsIsAModelBug)
{
    EXPECT_THROW(chip.command(0x30), std::logic_error) << "read confirm without an address";
    EXPECT_THROW(chip.command(0x42), std::logic_error) << "unknown command";
}

// --- the BCH code -----------------------------------------------------------

class BchTest : public ::testing::Test {
protected:
    const sim::Bch6 &bch = sim::Bch6::instance();
    std::array<uint8_t, sim::Bch6::kDataBytes> data{};
    sim::Bch6::Parity parity{};

    void encodeRandom(uint32_t seed)
    {
        const auto v = pattern(data.size(), seed);
        std::copy(v.begin(), v.end(), data.begin());
        parity = bch.encode(data);
    }
    // Flips bit `bit` of the 4222-bit word: message bits first, then parity.
    void flip(uint32_t bit)
    {
        // Bits count from the top of a byte, so bit 9 is mask 0x40 in byte 1.
        if (bit < data.size() * 8)
            data[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
        else {
            const uint32_t p = bit - static_cast<uint32_t>(data.size()) * 8;  // 0..77
            // The first parity bit, p = 0, becomes packed bit 2, mask 0x20 of byte 0. The last, p
            // = 77, becomes packed bit 79, mask 0x01 of byte 9.
            const uint32_t packed = p + 2;  // past the two spare bits at the top of byte 0
            parity[packed / 8] ^= static_cast<uint8_t>(0x80u >> (packed % 8));
        }
    }
};

TEST_F(BchTest, CorrectsUpToSixBitErrorsAnywhereAndRestoresTheSector)
{
    for (uint32_t errors = 0; errors <= 6; ++errors) {
        for (uint32_t seed = 0; seed < 20; ++seed) {
            encodeRandom(seed * 7 + errors);
            // decode repairs its arguments in place, so copies are taken before the flips and
            // compared with both parts afterwards.
            const auto origData = data;
            const auto origParity = parity;
            std::mt19937 rng(seed);
            // A set is used because flipping the same bit twice would undo it and leave fewer
            // errors than intended.
            std::set<uint32_t> bits;
            while (bits.size() < errors) bits.insert(rng() % (sim::Bch6::kDataBytes * 8 + 78));
            for (uint32_t b : bits) flip(b);
            const auto r = bch.decode(data, parity);
            // Zero errors must be reported as Clean, not as a correction of no bits.
            EXPECT_EQ(r.outcome, errors ? sim::Bch6::Outcome::Corrected : sim::Bch6::Outcome::Clean)
                << errors << " errors, seed " << seed;
            EXPECT_EQ(r.bitsCorrected, errors);
            EXPECT_EQ(data, origData) << errors << " errors, seed " << seed;
            EXPECT_EQ(parity, origParity) << errors << " errors, seed " << seed;
        }
    }
}

TEST_F(BchTest, SevenOrMoreErrorsFailAndLeaveTheSectorAsRead)
{
    for (uint32_t errors : {7u, 8u, 12u, 40u}) {
        for (uint32_t seed = 0; seed < 10; ++seed) {
            encodeRandom(seed + 100 * errors);
            // 523 is odd and so shares no factor with 4096, which keeps the positions distinct.
            // They stay in the data, and because they are fixed the outcome can be repeated: with
            // too many errors, a decoder may also land on another valid word.
            for (uint32_t k = 0; k < errors; ++k) flip((k * 523 + 7) % 4096);
            const auto asRead = data;
            EXPECT_EQ(bch.decode(data, parity).outcome, sim::Bch6::Outcome::Failed)
                << errors << " errors, seed " << seed;
            // A sector that cannot be corrected must not be changed halfway, since the caller
            // still gets its bytes.
            EXPECT_EQ(data, asRead);
        }
    }
}

// Parity has 78 bits in 80, and the two unused ones at the top of its first byte are 0, so that
// byte is at most 0x3F. Erased flash has 0xFF there and can therefore not pass as a correctly
// written sector.
TEST_F(BchTest, AnErasedSectorFailsAndParityByteSixIsNever0xFF)
{
    data.fill(0xFF);
    parity = bch.encode(data);
    EXPECT_LE(parity[0], 0x3F) << "parity of an all-0xFF sector";
    parity.fill(0xFF);
    EXPECT_EQ(bch.decode(data, parity).outcome, sim::Bch6::Outcome::Failed);
    for (uint32_t seed = 0; seed < 200; ++seed) {
        encodeRandom(seed);
        ASSERT_LE(parity[0], 0x3F) << "seed " << seed;
    }
}

}  // namespace
