// The programmer end to end: one run of the image from reset to the jump to
// address 0, on the small image set unless a case needs the default one.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "image_header.h"
#include "nand_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

// The id selects a partition's words, its flag in the result record and its table entry; word only
// builds symbol names such as begin_bld_image. The name must match the console text exactly,
// because the expected output is built from it.
struct Image {
    int id;
    const char *word;  // short name of the slot's begin/end words
    const char *name;
};

// The order is that of programming and of the report, so cleanRunConsole walks it directly.
// Positions are not ids: kImages[2] is id 4, kImages[5] is the kernel with id 7 and kImages[6] is
// id 8. Tests that index the array by position depend on this order.
constexpr Image kImages[] = {
    {0, "bst", "Bootstrap"},        {2, "bld", "Bootloader"},   {4, "sys", "System Software"},
    {5, "dsp", "DSP uCode"},        {6, "rom", "System ROM Data"},
    {7, "lnx", "Linux Kernel"},     {8, "rfs", "Linux Root FS"},
};

// Partition id of the kernel, not its position in kImages, which is 5.
constexpr uint32_t kKernel = 7;

// Holds the steps the tests share. A typical test calls load(), patches the images in guest
// memory, calls run(), and then compares the console, the result record and a dump of the flash.
// Patches have to come after load() and before run(), since they change the loaded copy that the
// programmer reads.
class ProgrammerTest : public NandTest {
public:
    // The symbol names a word that holds the image's address, so the value is read from guest
    // memory instead of using the symbol's own address. The explicit this-> is needed because the
    // parameter hides the method word().
    uint32_t begin(const std::string &word) { return this->word(sym("begin_" + word + "_image")); }
    uint32_t end(const std::string &word) { return this->word(sym("end_" + word + "_image")); }
    // Decodes the header from guest memory on each call, so the result includes any words a test
    // has patched before.
    fwimage::ImageHeader header(const std::string &word)
    {
        return fwimage::ImageHeader::decode(read(begin(word), fwimage::kHeaderSize));
    }
    // Changes one header word and leaves the CRC word alone. The offsets used here are 0 for the
    // CRC, 4 version, 8 date, 12 body length, 16 memory address, 20 flag and 24 magic.
    void setHeaderWord(const std::string &word, uint32_t offset, uint32_t value)
    {
        machine().writeWord(begin(word) + offset, value);
    }
    // Gives an image a new length and a CRC that matches it, so the size
    // checks see it.
    void setLength(const std::string &word, uint32_t imgLen)
    {
        setHeaderWord(word, 12, imgLen);
        // The CRC covers the body alone, so rewriting the length word does not disturb it. A
        // length beyond the original body takes in whatever bytes follow in guest memory, and the
        // CRC is computed over those same bytes.
        const auto body = read(begin(word) + fwimage::kHeaderSize, imgLen);
        setHeaderWord(word, 0, fwimage::crc32(body));
    }
    // The start blocks lie at the front of the structure, one word per id, and the block counts
    // begin 40 bytes in. For the kernel, id 7, the start is at offset 28 and the count at offset
    // 68. The start words therefore cover ids 0 to 9.
    uint32_t startBlk(int id) { return this->word(sym("JorvNAND_FwPartInfo") + 4 * id); }
    uint32_t numBlks(int id) { return this->word(sym("JorvNAND_FwPartInfo") + 40 + 4 * id); }

    // Checks that the run ended normally, but with EXPECT, so a test goes on to its own checks and
    // their output helps to explain the failure. Tests on the larger default image set pass a
    // longer timeout.
    sim::StopReason run(std::chrono::milliseconds timeout = 60s)
    {
        const sim::StopReason stop = runAll(timeout);
        EXPECT_TRUE(stop.normalEnd()) << stop.describe();
        return stop;
    }
    // Follows the pointer word at 0x00100040 and reads the record as the host would, from memory
    // and not through the CPU's view. A record that was never cleaned out of the data cache would
    // therefore not be seen here as the CPU sees it.
    sim::ResultRecord record()
    {
        return sim::ResultRecord::decode(machine().readAsHost(word(0x00100040), sim::ResultRecord::kSize));
    }
    // Size of the whole slot, header and fill included, which is larger than imgLen. The flag
    // words carry this size.
    uint32_t slot(const Image &image) { return end(image.word) - begin(image.word); }
    // Builds the flag word expected in the record: outcome code in the top byte, slot size in the
    // low 24 bits. With a slot of 0x13100 bytes, code 0 gives 0x00013100 and code 3 gives
    // 0x03013100.
    uint32_t flagFor(const Image &image, uint32_t code)
    {
        return (code << 24) | (slot(image) & 0x00FFFFFFu);
    }
    // Pads the name to 26 columns before the colon, so Bootstrap with its 9 letters gets 17
    // spaces. The name must not be longer than 26 characters, because the subtraction is unsigned.
    std::string reportLine(const std::string &name, bool ok)
    {
        std::string line = "\r" + name + std::string(26 - name.size(), ' ') + ":\t";
        return line + (ok ? "success\n" : "FAILED!\n");
    }
    // The body of an image as it must lie on flash from a block on, page by
    // page (the last page carries the slot's fill).
    // Pages [first, first + count) of the body (count 0: to its end) from
    // a block on, in consecutive blocks.
    void expectBodyAt(const std::string &word, uint32_t block, const std::string &what,
                      uint32_t first = 0, uint32_t count = 0)
    {
        const auto h = header(word);
        // Rounds up to whole pages of 2048 bytes: a body of 2049 bytes takes two pages. The bytes
        // after imgLen in the last page are compared too, which is why the body is read from the
        // slot in full pages.
        const uint32_t pages = (h.imgLen + 2047) / 2048;
        const auto body = read(begin(word) + fwimage::kHeaderSize, pages * 2048);
        // A count that reaches past the body is cut to its end, so callers may ask for a full
        // block's 64 pages without knowing the length.
        const uint32_t last = count == 0 ? pages : std::min(pages, first + count);
        const NandDump flash = dump();
        for (uint32_t page = first; page < last; ++page) {
            // Pages are counted from first, so that the range starts at page 0 of the given block.
            // With first 64 and block 23, body page 64 is expected in block 23 page 0, and body
            // page 130 in block 24 page 2.
            const uint32_t b = block + (page - first) / 64;
            const auto main = flash.main(b, (page - first) % 64);
            // ASSERT leaves this helper at the first wrong page but not the calling test, which
            // carries on with its remaining checks.
            ASSERT_TRUE(std::equal(main.begin(), main.end(), body.begin() + page * 2048))
                << what << ": page " << page << " of the body at block " << b;
        }
    }
};

// The console of a clean run, byte for byte: bring-up, the whole-device
// erase, each image's announcement, header, programming and outcome, the
// report and the closing lines.
std::string cleanRunConsole(ProgrammerTest &t)
{
    const std::string dashes(64, '-');
    std::string text = "\x1b[4l\r\n\r\n" + dashes + "\r\n NAND Flash Programming Utility\r\n" +
                       " fwprog: open NAND firmware programmer project\r\n" + dashes + "\r\n" +
                       "\r\nScanning device to create bad blocks table.\r\nNo bad block found." +
                       "\r\nErase done!!";
    // Callers pass one to three values; snprintf ignores the arguments a format does not use. A
    // line must fit the 64-byte buffer with its terminator, or it would be cut short.
    auto line = [&text](const char *format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, a, b, c);
        text += buf;
    };
    for (const Image &image : kImages) {
        const auto h = t.header(image.word);
        // The first announcement begins on a new line of its own. The later ones need only a
        // carriage return, because the outcome line before them already ends in two newlines.
        text += std::string(image.id == 0 ? "\r\n " : "\r ") + image.name +
                " code found in firmware!\n";
        line("\r\tCrc32  :\t0x%x\n", h.crc32);
        // The version word is split into 8, 8 and 16 bits: 0x01020003 prints as 1.2.3.
        line("\r\tVersion:\t%u.%u.%u\n", h.verNum >> 24, (h.verNum >> 16) & 0xFF, h.verNum & 0xFFFF);
        // The date word is split into 16, 8 and 8 bits: 0x07DA0C1F prints as 2010/12/31.
        line("\r\tVerDate:\t%u/%u/%u\n", h.verDate >> 16, (h.verDate >> 8) & 0xFF, h.verDate & 0xFF);
        line("\r\tImgLen :\t%u\n", h.imgLen);
        line("\r\tMemAddr:\t0x%x\n", h.memAddr);
        line("\r\tFlag   :\t0x%x\n", h.flag & 0xF);
        line("\r\tMagic  :\t0x%x\n", h.magic);
        text += std::string("\r\nProgram ") + image.name + " to NAND flash ...";
        text += "\r\nverifying image crc ... Done\n";
        // The device tree is written before the kernel body, so its own progress line reaches 100
        // before the kernel's count starts.
        if (image.id == static_cast<int>(kKernel))
            text += "\r\nDTB found in firmware!\r\nProgram DTB to the last block of Linux partition!"
                    "\r\n\rprogress: 100";
        // One line per completed block, with the share written so far.
        for (uint32_t done = 131072; done < h.imgLen; done += 131072)
            line("\rprogress: %u", done / (h.imgLen / 100));
        // The loop above stops short of imgLen, so the final share appears once, as this 100. With
        // an imgLen of 300000 the divisor is 3000 and the lines read 43, 87 and 100. Images under
        // 100 bytes never reach the division, as the loop body is skipped for anything up to one
        // block.
        text += "\rprogress: 100";
        if (image.id == 0) text += "\r\nPTB on flash is outdated, sanitizing ...";
        // Programming the system software or the kernel also erases the hibernation image; the
        // other images print no such line.
        if (image.id == 4 || image.id == static_cast<int>(kKernel))
            text += "\r\nerase Linux Hibernation Image ...Done";
        text += "\r\nprogram ok\n\n";
    }
    text += "\r\n------ Report ------\r\n";
    for (const Image &image : kImages) text += t.reportLine(image.name, true);
    return text + "\r\n\t- Program Terminated: SUCCESS -\r\n"
                  "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n";
}

// Compares one full run in three places: the console byte for byte, the record's flag words, and
// the flash contents with partition table and meta record. The delays come from a fixed seed, so a
// failure can be repeated.
TEST_F(ProgrammerTest, ACleanRunProgramsEveryImageAndReportsSuccessWhateverTheCompletionTimes)
{
    // Every flash operation takes its own number of polls, drawn from a
    // seeded generator, so each wait of the run meets another delay.
    soc.flashCompletion().setRandomDelay(20261219, 12);
    load();
    // Header words the body's CRC does not cover: the console shows the
    // flag's bits 0-3 only, the table entry keeps the whole word.
    setHeaderWord("bld", 16, 0x12345678);
    // The low four bits are 9, so the console must print 0x9 while the table entry must hold
    // 0xFFFFFFF9.
    setHeaderWord("bld", 20, 0xFFFFFFF9);
    run();
    // The expected text is built after the run, from headers that already carry the two patched
    // words.
    EXPECT_EQ(console(), cleanRunConsole(*this));

    const auto result = record();
    EXPECT_EQ(result.magic, sim::ResultRecord::kMagic);
    EXPECT_EQ(result.badBlockInfo, 0u);
    std::map<int, uint32_t> flags;
    for (const Image &image : kImages) flags[image.id] = flagFor(image, 0);
    // The map yields 0 for ids that have no image, so their flag words are checked to be zero as
    // well.
    for (int id = 0; id < 15; ++id) EXPECT_EQ(result.flag[id], flags[id]) << "Flag of id " << id;

    // On flash: each body in its partition, the device tree in the kernel's
    // last block, the table entries and the meta record beside them.
    for (const Image &image : kImages) expectBodyAt(image.word, startBlk(image.id), image.name);
    // The tree takes the last block of the kernel's partition. With start 573 and 80 blocks that
    // is block 652.
    const uint32_t dtbBlock = startBlk(kKernel) + numBlks(kKernel) - 1;
    {
        const auto dtbHeader = fwimage::ImageHeader::decode(read(word(sym("begin_dtb_image")), 256));
        const auto tree = read(word(sym("begin_dtb_image")) + 256, dtbHeader.imgLen);
        const auto onFlash = dump().main(dtbBlock, 0);
        // The comparison below walks the tree's length over a single page, so a larger tree would
        // run past the end of onFlash. ASSERT stops the test before that.
        ASSERT_LE(tree.size(), onFlash.size()) << "the small set's tree fits one page";
        EXPECT_TRUE(std::equal(tree.begin(), tree.end(), onFlash.begin()))
            << "device tree in block " << dtbBlock;
    }
    // The partition table and the meta record are both read from the start block of partition 1,
    // which is why id 1 has no entry in kImages.
    const PartTable table = readPartTable(dump(), startBlk(1));
    for (const Image &image : kImages) {
        const auto h = header(image.word);
        const PartEntry &e = table.part[image.id];
        EXPECT_EQ(e.crc32, h.crc32) << image.name;
        EXPECT_EQ(e.imgLen, h.imgLen) << image.name;
        EXPECT_EQ(e.memAddr, h.memAddr) << image.name;
        EXPECT_EQ(e.flag, h.flag) << image.name;
        EXPECT_EQ(e.magic, kPartTableMagic) << image.name;
    }
    EXPECT_EQ(table.part[9].magic, kPartTableMagic) << "hibernation entry repaired, not 0xFF";
    EXPECT_EQ(table.part[9].imgLen, 0u);
    const MetaRecord meta = readMeta(dump(), startBlk(1));
    EXPECT_EQ(meta.magic, kMetaMagic);
    // Compares the checksum stored in the record with the one computed from its bytes as read
    // back.
    EXPECT_EQ(meta.crc32, meta.crc32Computed);
    EXPECT_EQ(meta.part[kKernel].startBlk, startBlk(kKernel));
    EXPECT_EQ(meta.part[kKernel].name, "Linux Kernel");
    // front() is evaluated only if the check fails, that is when the list has an entry, because
    // the message after a passing EXPECT is not built.
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

// Pins the flag words as literals instead of computing them with flagFor, so a changed slot size
// in the default set shows up here. All have 0 in the top byte, the code for success.
TEST_F(ProgrammerTest, TheDefaultImageSetEndsWithTheDocumentedFlagWords)
{
    load("default");
    run(120s);
    const auto result = record();
    const std::map<int, uint32_t> expected = {{0, 0x00001100}, {2, 0x00013100}, {4, 0x00578100},
                                              {5, 0x004D7900}, {6, 0x009E3900}, {7, 0x00529900},
                                              {8, 0x00800900}};
    // Ids missing from the map are expected to be 0, so a stray flag for a partition without an
    // image is caught too.
    for (int id = 0; id < 15; ++id) {
        const auto it = expected.find(id);
        EXPECT_EQ(result.flag[id], it == expected.end() ? 0u : it->second) << "id " << id;
    }
    EXPECT_EQ(result.badBlockInfo, 0u);
    EXPECT_TRUE(console().find("- Program Terminated: SUCCESS -") != std::string::npos);
}

// --- image faults: each fails its partition alone --------------------------

struct ImageFault {
    const char *label;
    int id;
    uint32_t code;
    const char *line;
    // A plain function pointer, so the lambdas in the table capture nothing and work through the
    // fixture passed in. It has to run after load(), as it patches guest memory.
    void (*apply)(ProgrammerTest &);
};

// The codes are 1 for the magic, 2 for the size, 3 for the CRC, 4 for the version and 5 for the
// date. Both size cases lie one byte over their limit: 2049 against 2 KiB, and 262145 against two
// blocks of 131072. They use setLength, since a stale CRC would leave a second fault in the image.
const ImageFault kImageFaults[] = {
    {"WrongMagic", 2, 1, "\r\nwrong magic!",
     [](ProgrammerTest &t) { t.setHeaderWord("bld", 24, 0x12345678); }},
    {"VersionZero", 5, 4, "\r\ninvalid version!",
     [](ProgrammerTest &t) { t.setHeaderWord("dsp", 4, 0); }},
    {"DateZero", 6, 5, "\r\ninvalid date!",
     [](ProgrammerTest &t) { t.setHeaderWord("rom", 8, 0); }},
    {"CrcMismatch", 2, 3, " != ",
     [](ProgrammerTest &t) { t.setHeaderWord("bld", 0, t.header("bld").crc32 ^ 1); }},
    {"BootstrapOver2KiB", 0, 2, "BST length is bigger than 2KB",
     [](ProgrammerTest &t) { t.setLength("bst", 2049); }},
    {"BodyOverItsPartitionSize", 2, 2, "Bootloader length is bigger than partition size",
     [](ProgrammerTest &t) { t.setLength("bld", 262145); }},
};

class ImageFaultTest : public ProgrammerTest, public ::testing::WithParamInterface<ImageFault> {};

// Checks both sides of a fault: the faulty partition gets its code, a FAILED line and no data,
// while the root file system, last in the order, still ends with code 0.
TEST_P(ImageFaultTest, FailsItsPartitionAloneAndLaterImagesAreStillProgrammed)
{
    const ImageFault &fault = GetParam();
    load();
    fault.apply(*this);
    run();
    const std::string text = console();
    EXPECT_NE(text.find(fault.line), std::string::npos) << text;
    // The result is dereferenced without a check, so a new fault must use an id that is in
    // kImages.
    const Image &image = *std::find_if(std::begin(kImages), std::end(kImages),
                                       [&](const Image &i) { return i.id == fault.id; });
    const auto result = record();
    EXPECT_EQ(result.flag[fault.id], flagFor(image, fault.code));
    EXPECT_NE(text.find(reportLine(image.name, false)), std::string::npos);
    EXPECT_NE(text.find("\r\n\t- Program Terminated: FAIL -\r\n"), std::string::npos);
    EXPECT_EQ(result.flag[8], flagFor(kImages[6], 0)) << "the last image is still programmed";
    // The whole-device erase at the start left the block blank, so an erased block here means that
    // the faulty image was rejected before its first page was programmed.
    EXPECT_TRUE(dump().blockErased(startBlk(fault.id))) << "nothing written";
}

// The label becomes part of the test's name, so it may hold only letters and digits, as GoogleTest
// requires, and must be unique.
INSTANTIATE_TEST_SUITE_P(Faults, ImageFaultTest, ::testing::ValuesIn(kImageFaults),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(ProgrammerTest, AWrongMagicForTheSystemSoftwareSkipsItsHibernationErase)
{
    load();
    setHeaderWord("sys", 24, 0);
    run();
    const std::string text = console();
    const size_t start = text.find("\r\nProgram System Software to NAND flash ...");
    ASSERT_NE(start, std::string::npos);
    const size_t next = text.find("\r DSP uCode code found in firmware!\n", start);
    // Cuts out the text between this image's program line and the next announcement, so that the
    // exact comparison sees nothing from other partitions. If the next announcement is missing,
    // the cut runs to the end of the console and the comparison fails.
    const std::string own = text.substr(start, next - start);
    EXPECT_EQ(own, "\r\nProgram System Software to NAND flash ...\r\nwrong magic!\r\nfailed\n")
        << "nothing between the check and the outcome line, no hibernation erase";
}

// Calls the partition function directly, since a normal run does not pass such ids. Id 10 is the
// first beyond the ten start words: its offset of 40 is already the first block count. 0xFFFFFFFF
// is -1 when taken as signed.
TEST_F(ProgrammerTest, IdsWithoutAnImagePartitionAreRefusedSilently)
{
    boot();
    for (uint32_t id : {1u, 10u, 0xFFFFFFFFu}) {
        const sim::CallResult r = machine().call(
            "JorvFWPROG_NandPart", std::vector<uint32_t>{id, begin("bld"), 0}, 5s);
        ASSERT_TRUE(r.returned()) << r.stop.describe();
        EXPECT_EQ(r.value(), -1) << "id " << static_cast<int32_t>(id);
    }
    EXPECT_EQ(console(), "") << "no output at all";
}

// --- flash faults through the NAND model -------------------------------------

constexpr uint32_t kSys = 4;

// Block 21 is the first of the system software and 573 the first of the kernel, so one case splits
// a body around a bad block and the other moves a whole body up by one.
TEST_F(ProgrammerTest, FactoryBadBlocksInsidePartitionsAreSkippedAndStayBad)
{
    factoryBad({22, 573});  // the second block of the system software, the kernel's first
    load();
    run();
    const std::string text = console();
    EXPECT_NE(text.find("\r\ninitial bad block found. <block 22>"), std::string::npos);
    EXPECT_EQ(record().flag[kSys], flagFor(kImages[2], 0));
    EXPECT_EQ(record().flag[kKernel], flagFor(kImages[5], 0));
    // The body goes round the bad block: 64 pages in block 21, the rest in 23.
    expectBodyAt("sys", 21, "first block", 0, 64);
    // The first 64 pages fill block 21, so the body goes on with page 64 at page 0 of block 23.
    expectBodyAt("sys", 23, "the share after the bad block", 64);
    expectBodyAt("lnx", 574, "kernel after its bad first block");
    // Neither the whole-device erase nor the programming removed the marks.
    for (uint32_t block : {22u, 573u}) {
        EXPECT_EQ(dump().markState(block), kFactoryBad) << "block " << block;
        // The table in RAM packs four blocks into a byte, two bits each, lowest block first. Block
        // 22 is in byte 5 at bit 4 and block 573 in byte 143 at bit 2; both bits set is the entry
        // expected for a factory bad block.
        EXPECT_EQ(static_cast<int>((ramBbt()[block / 4] >> (2 * (block % 4))) & 3), 3)
            << "table entry of block " << block;
    }
}

TEST_F(ProgrammerTest, TheWholeDeviceErasePassesOverFactoryBadBlocksAndGoesOnAfterAFailedErase)
{
    factoryBad({100, 2000});
    load();
    failErase(1500);  // in Storage1, which holds no image
    failErase(1501);
    run();
    const std::string text = console();
    const size_t erased = text.find("\r\nErase done!!");
    ASSERT_NE(erased, std::string::npos);
    // Keeps only the output up to the end of the erase, so that messages from the later
    // programming cannot satisfy the ordered search.
    const std::string eraseLoop = text.substr(0, erased);
    EXPECT_TRUE(consoleHasInOrder(eraseLoop, {"\r\ninitial bad block found. <block 100>",
                                              "\r\nErase failed!! (1500)",
                                              "\r\nErase failed!! (1501)",
                                              "\r\ninitial bad block found. <block 2000>"}))
        << eraseLoop;
    EXPECT_EQ(dump().markState(100), kFactoryBad);
    EXPECT_EQ(dump().markState(2000), kFactoryBad);
    // Blocks 1500 and 1501 share byte 375 of the table and occupy its low four bits, so this one
    // mask checks both failed blocks.
    EXPECT_EQ(ramBbt()[1500 / 4] & 0x0F, 0) << "a failed erase of the loop marks nothing";
    EXPECT_EQ(dump().markState(1500), kGood);
    EXPECT_NE(text.find("\r\n\t- Program Terminated: SUCCESS -\r\n"), std::string::npos)
        << "nor changes the result";
}

class WholeDeviceEraseMarkTest : public ProgrammerTest, public ::testing::WithParamInterface<FactoryMarkCase> {};

// Runs once for each mark value and page in kFactoryMarkCases. The mark is placed before the run,
// and must both keep the block out of the erase and still be there afterwards.
TEST_P(WholeDeviceEraseMarkTest, PassesOverABlockWithAFactoryMarkOfAnyValueInPageZeroOrOne)
{
    const auto [value, page] = GetParam();
    factoryMark(100, value, page);
    load();
    run();
    const std::string text = console();
    const size_t erased = text.find("\r\nErase done!!");
    ASSERT_NE(erased, std::string::npos);
    const std::string eraseLoop = text.substr(0, erased);
    EXPECT_TRUE(consoleHasInOrder(eraseLoop, {"\r\nInitial bad block found at 100.",
                                              "\r\ninitial bad block found. <block 100>"}))
        << eraseLoop;
    // One bad block gives two matches, one from the scan and one from the erase loop. A third
    // would mean another block was taken for bad, or that the scan printed its line for no bad
    // block.
    EXPECT_EQ(count(eraseLoop, "bad block found"), 2u) << "no other block is bad\n" << eraseLoop;
    EXPECT_EQ(dump().spare(100, page)[0], value) << "the factory's mark survives the run";
    EXPECT_NE(text.find("\r\n\t- Program Terminated: SUCCESS -\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Marks, WholeDeviceEraseMarkTest, ::testing::ValuesIn(kFactoryMarkCases),
                         [](const auto &info) { return factoryMarkName(info.param); });

// The program fails at page 5 of the system software's first block. Pages 0 to 4 were already
// written there, so the whole share has to be written again from page 0 of block 22, which the
// body check confirms.
TEST_F(ProgrammerTest, AFailedProgramMarksTheBlockAndMovesItsShareOn)
{
    load();
    failProgram(21, 5);
    run();
    EXPECT_NE(console().find("\r\nprogram failed. <block 21, page 5>"), std::string::npos);
    EXPECT_EQ(record().flag[kSys], flagFor(kImages[2], 0)) << "the partition still succeeds";
    EXPECT_EQ(dump().markState(21), kLateBad);
    expectBodyAt("sys", 22, "share moved to the next block");
    // The marking updated the table, so both copies are on flash again.
    const NandDump flash = dump();
    const auto mainCopies = findBbtCopies(flash, kMainBbtPattern);
    const auto mirrorCopies = findBbtCopies(flash, kMirrorBbtPattern);
    // ASSERT is needed before the copies are indexed with [0] below. Exactly one copy of each kind
    // is expected, so a leftover older copy would also be noticed.
    ASSERT_EQ(mainCopies.size(), 1u);
    ASSERT_EQ(mirrorCopies.size(), 1u);
    EXPECT_EQ(decodeBbtCopy(flash, mainCopies[0])[21], kLateBad);
    EXPECT_EQ(decodeBbtCopy(flash, mirrorCopies[0])[21], kLateBad);
}

// Here the fault shows when page 4 is read back, not while it is programmed. The outcome must be
// the same as for a failed program: block 21 marked late bad, the share moved to block 22 and the
// partition successful.
TEST_F(ProgrammerTest, AnUncorrectableReadBackMarksTheBlockAndMovesItsShareOn)
{
    load();
    bitErrors(21, 4, 1, 7);
    run();
    EXPECT_NE(console().find("\r\nread failed. <block 21, page 4>"), std::string::npos);
    EXPECT_EQ(record().flag[kSys], flagFor(kImages[2], 0));
    EXPECT_EQ(dump().markState(21), kLateBad);
    expectBodyAt("sys", 22, "share moved to the next block");
}

TEST_F(ProgrammerTest, APartitionWithTooFewGoodBlocksFailsAndTheOthersGoOn)
{
    factoryBad({0});  // the bootstrap partition's only block
    load();
    run();
    const auto result = record();
    // With its single block bad, the partition has nowhere to go and ends with code 1. The loop
    // below starts at position 1 to check the other six images.
    EXPECT_EQ(result.flag[0], flagFor(kImages[0], 1));
    EXPECT_NE(console().find(reportLine("Bootstrap", false)), std::string::npos);
    for (int i = 1; i < 7; ++i) EXPECT_EQ(result.flag[kImages[i].id], flagFor(kImages[i], 0));
    EXPECT_NE(console().find("- Program Terminated: FAIL -"), std::string::npos);
}

// Checks that failures in each partition do not keep the programmer from finishing with a valid
// record. The particular codes are left open; they only must not be 0.
TEST_F(ProgrammerTest, UnderWriteProtectEveryWriteFailsAndTheRunStillLeavesItsRecord)
{
    load();
    writeProtect(true);
    run(120s);
    const auto result = record();
    ASSERT_TRUE(result.valid());
    for (const Image &image : kImages)
        EXPECT_NE(result.code(image.id), 0u) << image.name << " cannot have succeeded";
    EXPECT_NE(console().find("- Program Terminated: FAIL -"), std::string::npos);
}

TEST_F(ProgrammerTest, ASecondRunOverTheSameFileFindsTheFirstRunsTableCopies)
{
    useFlashFile("second-run.img");
    load();
    failProgram(21, 5);  // the marking writes the table copies
    run();
    ASSERT_NE(console().find("\r\nScanning device to create bad blocks table."), std::string::npos);
    // The second device reads its contents from the file, so the first one has to be saved before
    // the file is attached.
    soc.nand().save();

    // A fresh device starts with its own memory, so the flash file is all that passes from the
    // first run to the second. The missing scan message then shows that the bad block table came
    // from flash.
    sim::Soc second;
    second.nand().attachFile(std::string(TEST_TMP_DIR) + "/second-run.img");
    second.machine().load(programImage("small"));
    const sim::StopReason stop = second.machine().run(60s);
    ASSERT_TRUE(stop.normalEnd()) << stop.describe();
    const std::string text = second.uart().console();
    EXPECT_EQ(text.find("Scanning device"), std::string::npos) << "the copies were loaded";
    EXPECT_NE(text.find("- Program Terminated: SUCCESS -"), std::string::npos);
}

// --- the build without images, and the mended faults -----------------------------

TEST_F(ProgrammerTest, ABuildWithoutImagesLeavesTheBareRecordAndSucceeds)
{
    load("none");
    run();
    const auto bytes = machine().readAsHost(0x04330000, 68);
    EXPECT_EQ(sim::ResultRecord::decode(bytes).magic, sim::ResultRecord::kMagic);
    // The record is 68 bytes: the magic word and sixteen more words. Without images there is
    // nothing to report, so those 64 bytes must be zero.
    EXPECT_EQ(std::count(bytes.begin() + 4, bytes.end(), 0), 64);
    const std::string text = console();
    EXPECT_NE(text.find("\r\nErase done!!"), std::string::npos);
    EXPECT_NE(text.find("\r\n------ Report ------\r\n\r\n\t- Program Terminated: SUCCESS -"),
              std::string::npos)
        << "no report lines";
}

TEST_F(ProgrammerTest, ADeviceTreeOfVersion16IsNotWrittenAndTheKernelTakesAllItsBlocks)
{
    load();
    const uint32_t dtbBody = begin("dtb") + 256;
    // Byte 20 of a flattened device tree is its version field, stored big-endian, so the four
    // bytes spell 16. They are written singly because a word store would put them in the CPU's
    // order.
    machine().writeMemory(dtbBody + 20, std::vector<uint8_t>{0, 0, 0, 16});
    run();
    const std::string text = console();
    EXPECT_NE(text.find("\r\nDTB is not found in firmware!\r\nLinux can't be booted!\r\n"),
              std::string::npos);
    EXPECT_EQ(record().flag[kKernel], flagFor(kImages[5], 0));
    // A last block that is still erased proves that no tree was written there; the kernel itself
    // is too short in this set to reach it.
    EXPECT_TRUE(dump().blockErased(startBlk(kKernel) + numBlks(kKernel) - 1))
        << "the kernel's last block is its own, only erased";
}

TEST_F(ProgrammerTest, AKernelThatLeavesNoBlockForTheDeviceTreeFails)
{
    // The default set: 10 MB behind the kernel's header are all image data,
    // so the CRC over the longer body stays what the test computes.
    load("default");
    // One byte over 79 blocks makes the body need 80, which is the whole partition, so no block is
    // left for the tree.
    setLength("lnx", 79 * 131072 + 1);  // 80 blocks needed with the tree, 80 there
    run(120s);
    EXPECT_NE(console().find("Please reserve 1 block for Linux DTB! Linux Kernel"), std::string::npos);
    EXPECT_EQ(record().flag[kKernel], flagFor(kImages[5], 2));
    EXPECT_TRUE(dump().blockErased(573)) << "nothing of the kernel written";
}

// Calls the bring-up steps one by one because the kernel's block count has to be changed between
// the bring-up and the programming, which a full run gives no chance to do.
TEST_F(ProgrammerTest, AKernelPartitionWithoutBlocksFailsWithTheReserveMessage)
{
    load();
    const sim::StopReason stop = machine().bootToMain(5s);
    ASSERT_EQ(stop.kind, sim::StopKind::ReachedMain);
    // Bring the part up as main does, then take the kernel's blocks away.
    for (const auto &[f, a] : std::vector<std::pair<std::string, std::vector<uint32_t>>>{
             {"JorvRTSL_CacheInvalidateEntireDataCache", {}},
             {"JorvRTSL_PllInit", {24000000, 0}}, {"JorvRTSL_PllSetCoreClk", {216000000}},
             {"JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")}}, {"JorvRTSL_I2sEnableFdma", {}},
             {"JorvRTSL_FioResetAll", {}}, {"JorvRTSL_FioExitRandomMode", {}},
             {"JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}}}) {
        const sim::CallResult r = machine().call(f, a, 60s);
        ASSERT_TRUE(r.returned()) << f << ": " << r.stop.describe();
    }
    // This is the word that numBlks(7) reads, at offset 68.
    machine().writeWord(sym("JorvNAND_FwPartInfo") + 40 + 4 * kKernel, 0);
    // The page programs are counted from here, so that any done during the bring-up do not disturb
    // the comparison at the end.
    const uint32_t programsBefore = static_cast<uint32_t>(pagePrograms());
    const sim::CallResult r =
        machine().call("JorvFWPROG_NandPart", std::vector<uint32_t>{kKernel, begin("lnx"), 0}, 30s);
    ASSERT_TRUE(r.returned()) << r.stop.describe();
    // A full run that prints this message records code 2; the direct call returns it as a negative
    // number.
    EXPECT_EQ(r.value(), -2);
    EXPECT_NE(console().find("Please reserve 1 block for Linux DTB! Linux Kernel"), std::string::npos);
    EXPECT_EQ(pagePrograms(), programsBefore) << "nothing written";
}

TEST_F(ProgrammerTest, ADeviceTreeThatCannotBeWrittenFailsTheKernel)
{
    load();
    // The last block of the kernel's partition, which starts at 573 and has 80 blocks: 652.
    const uint32_t dtbBlock = 573 + 80 - 1;
    failErase(dtbBlock);  // the tree's one-block range has no usable block
    run();
    const std::string text = console();
    EXPECT_TRUE(consoleHasInOrder(text, {"\r\nProgram Linux Kernel to NAND flash ...",
                                         "\r\nerase failed. <block 652>",
                                         "\r\nDTB program failed. <block 652>", "\r\nfailed\n",
                                         "\r Linux Root FS code found in firmware!\n"}))
        << "the tree and its block named in one line before the kernel's outcome";
    EXPECT_EQ(record().flag[kKernel], flagFor(kImages[5], 1));
    EXPECT_NE(text.find(reportLine("Linux Kernel", false)), std::string::npos);
    // A failed tree does not stop the kernel's body from being written, yet the partition as a
    // whole still counts as failed with code 1.
    expectBodyAt("lnx", 573, "the kernel body is written all the same");
    EXPECT_EQ(record().flag[8], flagFor(kImages[6], 0)) << "the root file system follows";
}

// --- a part or a layout the bring-up cannot serve ----------------------------

struct BringUpStopRun {
    const char *name;
    uint16_t blocksPerPlane;     // of the description; 0 keeps this build's 1024
    uint32_t hibernationBlocks;  // size of partition 9 in blocks; 0 keeps its own
    const char *line;
};

// GoogleTest picks this overload to show the parameter by its name in messages, where it would
// otherwise print the structure's raw bytes.
void PrintTo(const BringUpStopRun &c, std::ostream *os) { *os << c.name; }

class BringUpStopRunTest : public ProgrammerTest,
                           public ::testing::WithParamInterface<BringUpStopRun> {};

// Each case changes one input and leaves the other at 0, meaning unchanged. Adding 676 blocks to
// the hibernation partition brings the total to 2049, just one more than the device's 2048.
const BringUpStopRun kBringUpStopRuns[] = {
    {"MoreBlocksThanTheBadBlockTableHolds", 4097, 0, "exceeds the bad block table"},
    {"FirmwarePartitionsPastTheDeviceEnd", 0, 240 + 676,
     "\r\nFirmware partitions need 2049 blocks, NAND has 2048! NAND init stopped."},
};

// A page written beforehand stands for existing data, and has to survive the run unchanged. The
// run still goes through to its report, where every partition is shown as failed.
TEST_P(BringUpStopRunTest, LeavesTheFlashAsItWasAndFailsEveryPartition)
{
    const BringUpStopRun &c = GetParam();
    const auto earlier = pattern(kMainSize, 21);
    programRaw(21, 0, earlier, {});  // what an earlier run left in the system software
    load();
    if (c.blocksPerPlane != 0) setDeviceBlocksPerPlane(c.blocksPerPlane);
    // The size table holds bytes, one word per partition, so the number of blocks is multiplied by
    // the block size.
    if (c.hibernationBlocks != 0)
        machine().writeWord(sym("JorvFW_PartitionSize") + 4 * 9, c.hibernationBlocks * kBlockBytes);
    run();
    const std::string text = console();
    // The closing line of the erase is printed even though the bring-up stopped; the page compared
    // further down shows that nothing was erased.
    EXPECT_TRUE(consoleHasInOrder(text, {c.line, "\r\nErase done!!"})) << text;
    for (const Image &image : kImages) {
        EXPECT_NE(text.find(reportLine(image.name, false)), std::string::npos) << image.name;
        EXPECT_NE(record().code(image.id), 0u) << image.name;
    }
    EXPECT_NE(text.find("\r\n\t- Program Terminated: FAIL -\r\n"), std::string::npos);
    EXPECT_EQ(dump().main(21, 0), earlier) << "nothing erased or written";
    EXPECT_TRUE(dump().blockErased(1)) << "no partition table written";
}

INSTANTIATE_TEST_SUITE_P(Stops, BringUpStopRunTest, ::testing::ValuesIn(kBringUpStopRuns),
                         CaseName{});

// A layout problem in a partition without an image must fail the run while each image still
// succeeds. The result is therefore judged by the last lines of the console as well as by the flag
// words.
TEST_F(ProgrammerTest, AMediaPartitionThatDoesNotFitIsPublishedEmptyAndTheRunFails)
{
    load();
    // Sets entry 12 to 100 MiB, which is 800 blocks of 131072 bytes and more than the device has
    // left for it.
    machine().writeWord(sym("JorvFW_PartitionSize") + 4 * 12, 100u << 20);  // video index
    run();
    const std::string text = console();
    EXPECT_NE(text.find("Need 177 blocks (23199744 bytes) for IDX partition."), std::string::npos);
    for (const Image &image : kImages) {
        EXPECT_NE(text.find(reportLine(image.name, true)), std::string::npos) << image.name;
        EXPECT_EQ(record().code(image.id), 0u) << image.name;
    }
    EXPECT_TRUE(text.ends_with("\r\n\t- Program Terminated: FAIL -\r\n"
                               "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n"))
        << "the layout is not reported as a success";

    // The meta record on flash: the index empty, no two ranges sharing a
    // block, every range inside the device.
    const MetaRecord meta = readMeta(dump(), startBlk(1));
    ASSERT_EQ(meta.crc32, meta.crc32Computed);
    EXPECT_EQ(meta.part[12].startBlk, 2020u);
    EXPECT_EQ(meta.part[12].numBlks, 0u);
    for (int a = 0; a < 15; ++a) {
        const MetaPart &pa = meta.part[a];
        EXPECT_LE(pa.startBlk + pa.numBlks, kTotalBlocks) << meta.part[a].name;
        // Starting at a + 1 compares each pair once and no partition with itself.
        for (int b = a + 1; b < 15; ++b) {
            const MetaPart &pb = meta.part[b];
            // A range runs from its start block up to, but not including, start plus count, so
            // neighbours may touch: one that ends at 653 and one that starts there are apart. An
            // empty range cannot overlap anything, wherever it starts.
            const bool apart = pa.numBlks == 0 || pb.numBlks == 0 ||
                               pa.startBlk + pa.numBlks <= pb.startBlk ||
                               pb.startBlk + pb.numBlks <= pa.startBlk;
            EXPECT_TRUE(apart) << pa.name << " and " << pb.name << " overlap";
        }
    }
}

// Separates what the CPU sees from what the host reads. A word stored after the program's clean
// stays in the data cache, so the host must still get the old bytes and the model must report the
// dirty line.
TEST_F(ProgrammerTest, TheHostReadsTheRecordFromMemoryAndNamesALineStoredAfterItsClean)
{
    const struct {
        const char *name;
        uint32_t at;       // a CPU store of one word after the program's clean, if any
        const char *line;  // the line the guest error names
    } cases[] = {
        {"the record as the program leaves it", 0, nullptr},
        {"its last word stored again", 0x04330040, "line 0x04330040: still dirty when the run ended"},
        {"its magic stored again", 0x04330000, "line 0x04330000: still dirty when the run ended"},
    };
    boot();
    // main does not return here; it ends in the jump to address 0, so the stop kind is checked
    // instead of a return value.
    const sim::CallResult end = call("main", {}, 60s);
    ASSERT_EQ(end.stop.kind, sim::StopKind::EndAtZero) << end.stop.describe();
    const auto asLeft = machine().readAsHost(0x04330000, 68);
    ASSERT_EQ(sim::ResultRecord::decode(asLeft).magic, sim::ResultRecord::kMagic);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = soc.guestErrors().size();
        if (c.at != 0) {
            // The expected error is announced before the store that causes it, so the fixture
            // knows of it in advance.
            expectGuestError(c.line);
            // Four bytes of 0x77 make the word 0x77777777, which is checked below through the
            // CPU's view. The two addresses tested are the first and the last word of the record
            // and fall in different cache lines.
            callOk("memset", {c.at, 0x77, 4});
        }
        EXPECT_EQ(machine().readAsHost(0x04330000, 68), asLeft) << "the host reads memory's bytes";
        if (c.at == 0) {
            EXPECT_EQ(soc.guestErrors().size(), before);
            continue;
        }
        EXPECT_EQ(machine().readWord(c.at), 0x77777777u) << "the CPU sees its own store";
        ASSERT_EQ(soc.guestErrors().size(), before + 1);
        EXPECT_NE(soc.guestErrors().back().what.find(c.line), std::string::npos) << soc.guestErrors().back().what;
        // Put back: the CPU's bytes are memory's again for the next case.
        callOk("memcpy", {0x04330000, place(asLeft, 4), 68});
    }
}

TEST_F(ProgrammerTest, TheResultRecordIsCleanedToMemoryBeforeTheJump)
{
    load();
    std::vector<std::pair<uint32_t, uint32_t>> cleans;
    uint32_t magicAtClean = 0;
    // The hook runs on entry to the clean function, where R0 and R1 still hold its first two
    // arguments: the start address and the length. It has to be set before run().
    machine().onReach(sym("JorvRTSL_CacheCleanDataCacheRange"), [&] {
        const uint32_t address = machine().reg(UC_ARM_REG_R0);
        cleans.emplace_back(address, machine().reg(UC_ARM_REG_R1));
        // Samples the magic at the moment of the clean. A record filled in only afterwards would
        // leave another value here and fail the last check, even if the clean itself had the right
        // range.
        if (address == 0x04330000) magicAtClean = machine().readWord(0x04330000);
    });
    run();
    const auto it = std::find(cleans.begin(), cleans.end(), std::make_pair(0x04330000u, 68u));
    ASSERT_NE(it, cleans.end()) << "the record's lines are cleaned";
    EXPECT_EQ(magicAtClean, sim::ResultRecord::kMagic) << "after the record is in place";
}

}  // namespace
}  // namespace fwtest
