// The programmer end to end: one run of the image from reset to the jump to
// address 0, on the small image set unless a case needs the default one.
#include <map>
#include <string>
#include <vector>

#include "image_header.h"
#include "nand_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

struct Image {
    int id;
    const char *word;  // short name of the slot's begin/end words
    const char *name;
};

constexpr Image kImages[] = {
    {0, "bst", "Bootstrap"},        {2, "bld", "Bootloader"},   {4, "sys", "System Software"},
    {5, "dsp", "DSP uCode"},        {6, "rom", "System ROM Data"},
    {7, "lnx", "Linux Kernel"},     {8, "rfs", "Linux Root FS"},
};

constexpr uint32_t kKernel = 7;

class ProgrammerTest : public NandTest {
public:
    uint32_t begin(const std::string &word) { return this->word(sym("begin_" + word + "_image")); }
    uint32_t end(const std::string &word) { return this->word(sym("end_" + word + "_image")); }
    fwimage::ImageHeader header(const std::string &word)
    {
        return fwimage::ImageHeader::decode(read(begin(word), fwimage::kHeaderSize));
    }
    void setHeaderWord(const std::string &word, uint32_t offset, uint32_t value)
    {
        machine().writeWord(begin(word) + offset, value);
    }
    // Gives an image a new length and a CRC that matches it, so the size
    // checks see it.
    void setLength(const std::string &word, uint32_t imgLen)
    {
        setHeaderWord(word, 12, imgLen);
        const auto body = read(begin(word) + fwimage::kHeaderSize, imgLen);
        setHeaderWord(word, 0, fwimage::crc32(body));
    }
    uint32_t startBlk(int id) { return this->word(sym("JorvNAND_FwPartInfo") + 4 * id); }
    uint32_t numBlks(int id) { return this->word(sym("JorvNAND_FwPartInfo") + 40 + 4 * id); }

    sim::StopReason run(std::chrono::milliseconds timeout = 60s)
    {
        const sim::StopReason stop = runAll(timeout);
        EXPECT_TRUE(stop.normalEnd()) << stop.describe();
        return stop;
    }
    sim::ResultRecord record()
    {
        return sim::ResultRecord::decode(read(word(0x00100040), sim::ResultRecord::kSize));
    }
    uint32_t slot(const Image &image) { return end(image.word) - begin(image.word); }
    uint32_t flagFor(const Image &image, uint32_t code)
    {
        return (code << 24) | (slot(image) & 0x00FFFFFFu);
    }
    std::string reportLine(const std::string &name, bool ok)
    {
        std::string line = "\r" + name + std::string(26 - name.size(), ' ') + ":\t";
        return line + (ok ? "success\n" : "FAILED!\n");
    }
    // The body of an image as it must lie on flash from a block on, page by
    // page (the last page carries the slot's fill).
    void expectBodyAt(const std::string &word, uint32_t block, const std::string &what)
    {
        const auto h = header(word);
        const auto body = read(begin(word) + fwimage::kHeaderSize, (h.imgLen + 2047) / 2048 * 2048);
        const NandDump flash = dump();
        for (uint32_t page = 0; page * 2048 < h.imgLen; ++page) {
            const uint32_t b = block + page / 64;
            const auto main = flash.main(b, page % 64);
            ASSERT_TRUE(std::equal(main.begin(), main.end(), body.begin() + page * 2048))
                << what << ": page " << page << " of the body at block " << b;
        }
    }
};

TEST_F(ProgrammerTest, ACleanRunProgramsEveryImageAndReportsSuccess)
{
    load();
    run();
    const std::string text = console();

    std::vector<std::string> expected = {
        "\x1b[4l\r\n\r\n----------------------------------------------------------------\r\n"
        " NAND Flash Programming Utility\r\n",
        "\r\nErase done!!",
    };
    for (const Image &image : kImages) {
        const auto h = header(image.word);
        char crc[64];
        std::snprintf(crc, sizeof crc, "\r\tCrc32  :\t0x%x\n", h.crc32);
        expected.push_back(std::string(image.id == 0 ? "\r\n " : "\r ") + image.name +
                           " code found in firmware!\n");
        expected.push_back(crc);
        expected.push_back("\r\tVersion:\t1.1.0\n\r\tVerDate:\t57/219/167\n\r\tImgLen :\t" +
                           std::to_string(h.imgLen) + "\n");
        expected.push_back("\r\tMagic  :\t0xa324eb90\n");
        expected.push_back(std::string("\r\nProgram ") + image.name + " to NAND flash ...");
        expected.push_back("\r\nverifying image crc ... Done\n");
        if (image.id == kKernel) expected.push_back("\r\nDTB found in firmware!");
        expected.push_back("\rprogress: 100");
        if (image.id == 4 || image.id == kKernel)
            expected.push_back("\r\nerase Linux Hibernation Image ...Done");
        expected.push_back("\r\nprogram ok\n\n");
    }
    expected.push_back("\r\n------ Report ------\r\n");
    for (const Image &image : kImages) expected.push_back(reportLine(image.name, true));
    expected.push_back("\r\n\t- Program Terminated: SUCCESS -\r\n"
                       "\r\n\t- Re-enter USB Download Mode to Verify (addr 0x0) -\r\n");
    for (const auto &line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
    std::vector<std::string> order(expected.begin(), expected.end());
    EXPECT_TRUE(consoleHasInOrder(text, {order[0], order[1]}));
    EXPECT_TRUE(text.ends_with(expected.back()));

    const auto result = record();
    EXPECT_EQ(result.magic, sim::ResultRecord::kMagic);
    EXPECT_EQ(result.badBlockInfo, 0u);
    std::map<int, uint32_t> flags;
    for (const Image &image : kImages) flags[image.id] = flagFor(image, 0);
    for (int id = 0; id < 15; ++id) EXPECT_EQ(result.flag[id], flags[id]) << "Flag of id " << id;

    // On flash: each body in its partition, the device tree in the kernel's
    // last block, the table entries and the meta record beside them.
    for (const Image &image : kImages) expectBodyAt(image.word, startBlk(image.id), image.name);
    const uint32_t dtbBlock = startBlk(kKernel) + numBlks(kKernel) - 1;
    {
        const auto dtbHeader = fwimage::ImageHeader::decode(read(word(sym("begin_dtb_image")), 256));
        const auto tree = read(word(sym("begin_dtb_image")) + 256, dtbHeader.imgLen);
        const auto onFlash = dump().main(dtbBlock, 0);
        ASSERT_LE(tree.size(), onFlash.size()) << "the small set's tree fits one page";
        EXPECT_TRUE(std::equal(tree.begin(), tree.end(), onFlash.begin()))
            << "device tree in block " << dtbBlock;
    }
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
    EXPECT_EQ(meta.crc32, meta.crc32Computed);
    EXPECT_EQ(meta.part[kKernel].startBlk, startBlk(kKernel));
    EXPECT_EQ(meta.part[kKernel].name, "Linux Kernel");
    EXPECT_TRUE(soc.guestErrors().empty()) << soc.guestErrors().front().what;
}

TEST_F(ProgrammerTest, TheDefaultImageSetEndsWithTheDocumentedFlagWords)
{
    load("default");
    run(120s);
    const auto result = record();
    const std::map<int, uint32_t> expected = {{0, 0x00001100}, {2, 0x00013100}, {4, 0x00578100},
                                              {5, 0x004D7900}, {6, 0x009E3900}, {7, 0x00529900},
                                              {8, 0x00800900}};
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
    void (*apply)(ProgrammerTest &);
};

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

TEST_P(ImageFaultTest, FailsItsPartitionAloneAndLaterImagesAreStillProgrammed)
{
    const ImageFault &fault = GetParam();
    load();
    fault.apply(*this);
    run();
    const std::string text = console();
    EXPECT_NE(text.find(fault.line), std::string::npos) << text;
    const Image &image = *std::find_if(std::begin(kImages), std::end(kImages),
                                       [&](const Image &i) { return i.id == fault.id; });
    const auto result = record();
    EXPECT_EQ(result.flag[fault.id], flagFor(image, fault.code));
    EXPECT_NE(text.find(reportLine(image.name, false)), std::string::npos);
    EXPECT_NE(text.find("\r\n\t- Program Terminated: FAIL -\r\n"), std::string::npos);
    EXPECT_EQ(result.flag[8], flagFor(kImages[6], 0)) << "the last image is still programmed";
    EXPECT_TRUE(dump().blockErased(startBlk(fault.id))) << "nothing written";
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageFaultTest, ::testing::ValuesIn(kImageFaults),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace fwtest
