// The embedded image sets, the image header tool and the build's checks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "firmware_fixture.h"
#include "image_header.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

struct Slot {
    const char *name;  // short name of the begin/end words
    uint32_t slot;     // documented slot length (0: not checked)
    uint32_t imgLen;
    uint32_t memAddr;
    uint32_t flag;
};

// The documented image set of this build.
constexpr Slot kDefaultSet[] = {
    {"bst", 4352, 2048, 0xFFFF0000, 0},
    {"bld", 78080, 75580, 0x10000000, 0},
    {"sys", 5734656, 5733792, 0xA0001000, 0x0577DA00},
    {"dsp", 5077248, 5074944, 0x00000000, 0x04D70000},
    {"rom", 27146496, 27144192, 0x00000000, 0x19E30000},
    {"lnx", 5413120, 5410616, 0x1C608000, 0},
    {"dtb", 12544, 11744, 0x1C608000, 0},
    {"rfs", 25168128, 25165824, 0x00000000, 0},
};

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
           uint32_t(b[at + 3]);
}

class ImageSetTest : public FirmwareTest, public ::testing::WithParamInterface<std::string> {
protected:
    uint32_t beginWord(const std::string &name) { return word(sym("begin_" + name + "_image")); }
    uint32_t endWord(const std::string &name) { return word(sym("end_" + name + "_image")); }
};

TEST_P(ImageSetTest, EveryImageHeaderIsSoundAndItsBodyPassesItsCrc)
{
    load(GetParam());
    for (const Slot &s : kDefaultSet) {
        const uint32_t begin = beginWord(s.name);
        const uint32_t end = endWord(s.name);
        ASSERT_NE(begin, 0u) << s.name;
        EXPECT_EQ(begin % 2048, 0u) << s.name << " slot starts on a page boundary";
        const auto header = fwimage::ImageHeader::decode(read(begin, fwimage::kHeaderSize));
        EXPECT_EQ(header.magic, fwimage::kHeaderMagic) << s.name;
        EXPECT_EQ(header.verNum, 0x01010000u) << s.name;
        EXPECT_EQ(header.verDate, 0x0039DBA7u) << s.name;
        EXPECT_EQ(header.memAddr, s.memAddr) << s.name;
        ASSERT_LE(fwimage::kHeaderSize + header.imgLen, end - begin) << s.name;
        EXPECT_GE(end - begin - fwimage::kHeaderSize, (header.imgLen + 2047) / 2048 * 2048)
            << s.name << " slot holds the body rounded up to whole pages";
        const auto body = read(begin + fwimage::kHeaderSize, header.imgLen);
        EXPECT_EQ(fwimage::crc32(body), header.crc32) << s.name;
    }
    EXPECT_EQ(beginWord("pba"), 0u) << "no SD firmware update image";
    EXPECT_EQ(endWord("pba"), 0u);
}

TEST_P(ImageSetTest, TheDeviceTreeIsAFlattenedTreeOfVersion17)
{
    load(GetParam());
    const uint32_t begin = beginWord("dtb");
    const auto header = fwimage::ImageHeader::decode(read(begin, fwimage::kHeaderSize));
    const auto fdt = read(begin + fwimage::kHeaderSize, 40);
    EXPECT_EQ(be32(fdt, 0), 0xD00DFEEDu) << "magic";
    EXPECT_EQ(be32(fdt, 4), header.imgLen) << "totalsize is the body length";
    EXPECT_EQ(be32(fdt, 20), 17u) << "version";
    EXPECT_EQ(be32(fdt, 24), 16u) << "last_comp_version";
}

TEST_P(ImageSetTest, BytesBetweenAndBehindTheSlotsAreZero)
{
    load(GetParam());
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    uint32_t previousEnd = sym("__fwdata_start");
    for (const Slot &s : kDefaultSet) {
        gaps.emplace_back(previousEnd, beginWord(s.name));
        previousEnd = endWord(s.name);
    }
    gaps.emplace_back(previousEnd, sym("__END_FIRMWARE_IMAGE__"));
    for (const auto &[from, to] : gaps) {
        ASSERT_LE(from, to);
        const auto bytes = read(from, to - from);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()))
            << "gap at 0x" << std::hex << from;
    }
    EXPECT_EQ(sym("__END_FIRMWARE_IMAGE__") % 2048, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothSets, ImageSetTest, ::testing::Values("small", "default"));

class DefaultImageSetTest : public FirmwareTest {};

TEST_F(DefaultImageSetTest, SlotsAndHeaderWordsAreTheDocumentedOnes)
{
    load("default");
    for (const Slot &s : kDefaultSet) {
        const uint32_t begin = word(sym(std::string("begin_") + s.name + "_image"));
        const uint32_t end = word(sym(std::string("end_") + s.name + "_image"));
        EXPECT_EQ(end - begin, s.slot) << s.name;
        const auto header = fwimage::ImageHeader::decode(read(begin, fwimage::kHeaderSize));
        EXPECT_EQ(header.imgLen, s.imgLen) << s.name;
        EXPECT_EQ(header.flag, s.flag) << s.name;
        const auto reserved = read(begin + 28, fwimage::kHeaderSize - 28);
        EXPECT_EQ(std::count(reserved.begin(), reserved.end(), 0), 228) << s.name;
    }
    // The address words follow the documented order: rom before dsp.
    EXPECT_EQ(sym("begin_rom_image") + 4, sym("begin_dsp_image"));
    EXPECT_EQ(sym("begin_bst_image") + 36, sym("end_bst_image"));
}

// The firmware's own CRC routine over every body of the small set (the
// default set's 68 MB would take tens of seconds in emulation).
TEST_F(DefaultImageSetTest, TheFirmwareCrcOfEverySmallSetBodyMatchesItsHeader)
{
    boot("small");
    for (const Slot &s : kDefaultSet) {
        const uint32_t begin = word(sym(std::string("begin_") + s.name + "_image"));
        const auto header = fwimage::ImageHeader::decode(read(begin, fwimage::kHeaderSize));
        const uint32_t crc = static_cast<uint32_t>(
            callOk("JorvUtility_Crc32", {begin + fwimage::kHeaderSize, header.imgLen}));
        EXPECT_EQ(crc, header.crc32) << s.name;
    }
}

// --- the image header tool -------------------------------------------------

CommandRun runTool(const std::string &args)
{
    return runCommand(std::string(FWIMAGE_TOOL) + " " + args);
}

class ImageToolTest : public ::testing::Test {
protected:
    // One directory per test, so tests running side by side never share files.
    fs::path dir = fs::path(TEST_TMP_DIR) / "image-tool" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void SetUp() override { fs::create_directories(dir); }
    fs::path writeBody(const std::string &name, size_t size)
    {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
};

TEST_F(ImageToolTest, WrapsABodyThatCheckAccepts)
{
    const fs::path body = writeBody("ok.bin", 5000);
    const fs::path image = dir / "ok.img";
    ASSERT_EQ(runTool("wrap " + body.string() + " " + image.string() + " --name BLD").status, 0);
    const CommandRun check = runTool("check " + image.string() + " --name BLD");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(fs::file_size(image), 256u + 3 * 2048) << "header and whole pages";
}

TEST_F(ImageToolTest, RefusesABodyThatRunsPastItsSlotNamingTheImage)
{
    const fs::path body = writeBody("big.bin", 5000);
    const CommandRun run =
        runTool("wrap " + body.string() + " " + (dir / "big.img").string() + " --name SYS --slot 4096");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("image SYS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("runs past its slot"), std::string::npos) << run.output;
}

TEST_F(ImageToolTest, RefusesAMissingBodyNamingTheImage)
{
    const CommandRun run = runTool("wrap " + (dir / "absent.bin").string() + " " +
                                (dir / "absent.img").string() + " --name LNX");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("image LNX"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("missing"), std::string::npos) << run.output;
}

TEST_F(ImageToolTest, CheckRefusesACorruptedBodyAndAnOverlongImgLen)
{
    const fs::path body = writeBody("c.bin", 3000);
    const fs::path image = dir / "c.img";
    ASSERT_EQ(runTool("wrap " + body.string() + " " + image.string() + " --name ROM").status, 0);
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(300);
        f.put('y');
    }
    CommandRun run = runTool("check " + image.string() + " --name ROM");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("CRC"), std::string::npos) << run.output;
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(12);
        const char len[4] = {0, 0, 1, 0};  // ImgLen 65536, past the slot
        f.write(len, 4);
    }
    run = runTool("check " + image.string() + " --name ROM");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("runs past its slot"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace fwtest
