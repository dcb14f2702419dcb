// The embedded image sets, the image header tool and the build's checks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// One directory per test (and per case of a table), so tests running side by
// side never share files.
fs::path testDir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/') c = '.';
    const fs::path dir = fs::path(TEST_TMP_DIR) / "image-tool" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeBytes(const fs::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImageToolTest : public ::testing::Test {
protected:
    fs::path dir = testDir();
};

TEST_F(ImageToolTest, WrapsABodyThatCheckAccepts)
{
    writeBytes(dir / "ok.bin", std::vector<uint8_t>(5000, 'x'));
    const fs::path image = dir / "ok.img";
    const CommandRun wrap =
        runTool("wrap " + (dir / "ok.bin").string() + " " + image.string() + " --name BLD");
    ASSERT_EQ(wrap.status, 0) << wrap.output;
    const CommandRun check = runTool("check " + image.string() + " --name BLD");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(fs::file_size(image), 256u + 3 * 2048) << "header and whole pages";
}

// The programmer's size limits, at their edges: a body exactly at a limit is
// written, one byte more is refused.
TEST(ImageLimitsTest, ABodyAtItsPartitionsLimitPassesAndOneByteMoreIsRefused)
{
    struct Limit {
        int id;
        uint32_t largest;  // the longest body the programmer writes
        const char *word;  // in the refusal
    };
    const Limit limits[] = {
        {0, 2048, "bootstrap"},
        {2, 256 * 1024, "Bootloader"},
        {4, 32 * 1024 * 1024, "System Software"},
        {8, 60 * 1024 * 1024, "Linux Root FS"},
        // 80 blocks of 128 KiB, the last one kept for the device tree.
        {7, 79 * 131072, "device tree"},
    };
    for (const Limit &l : limits) {
        EXPECT_EQ(fwimage::partitionLimitProblem("X", l.largest, l.id), "") << "id " << l.id;
        const std::string over = fwimage::partitionLimitProblem("X", l.largest + 1, l.id);
        EXPECT_NE(over.find(l.word), std::string::npos) << "id " << l.id << ": " << over;
        EXPECT_NE(over.find(std::to_string(l.largest + 1)), std::string::npos) << over;
    }
}

// A hostile or careless invocation: its arguments ({d} is the case's own
// directory), the exit status, words the one-line message must hold, and a
// file that must keep its bytes (or stay absent) through the refusal.
struct HostileCase {
    const char *name;
    const char *args;
    int status;
    std::vector<const char *> words;
    const char *untouched = nullptr;
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

const HostileCase kHostileCases[] = {
    {"unknown_command", "pack {d}/body.bin", 64, {"unknown command", "pack"}},
    {"unknown_option", "wrap {d}/body.bin {d}/out.img --nmae SYS", 64, {"--nmae", "unknown option"},
     "out.img"},
    {"option_without_value", "wrap {d}/body.bin {d}/out.img --slot", 64, {"--slot", "needs a value"},
     "out.img"},
    {"option_given_twice", "check {d}/good.img --name bld --name sys", 64, {"--name", "twice"}},
    {"stray_argument", "check {d}/good.img {d}/other.img", 64, {"other.img", "unexpected"}},
    {"slot_not_a_number", "wrap {d}/body.bin {d}/out.img --slot 6k", 64, {"--slot", "'6k'"},
     "out.img"},
    {"negative_number", "wrap {d}/body.bin {d}/out.img --version -1", 64, {"--version", "'-1'"},
     "out.img"},
    {"slot_not_whole_pages", "wrap {d}/body.bin {d}/out.img --slot 6500", 1,
     {"6500", "whole 2048-byte pages"}, "out.img"},
    {"body_past_its_slot", "wrap {d}/body.bin {d}/out.img --name SYS --slot 4352", 1,
     {"image SYS", "runs past its slot"}, "out.img"},
    {"wrap_version_zero", "wrap {d}/body.bin {d}/out.img --version 0", 1, {"VerNum is 0"}, "out.img"},
    {"wrap_over_its_partition", "wrap {d}/bst-over.bin {d}/out.img --name bst", 1,
     {"2049", "bootstrap"}, "out.img"},
    {"missing_body", "wrap {d}/absent.bin {d}/out.img --name LNX", 64,
     {"absent.bin", "no such file", "image LNX"}, "out.img"},
    {"body_is_a_directory", "wrap {d}/adir {d}/out.img", 64, {"adir", "is a directory"}, "out.img"},
    {"output_is_a_directory", "wrap {d}/body.bin {d}/adir", 64, {"adir", "is a directory"}},
    {"output_in_a_missing_directory", "wrap {d}/body.bin {d}/nodir/out.img", 64,
     {"nodir/out.img", "cannot write"}, "nodir/out.img"},
    {"image_is_a_directory", "check {d}/adir", 64, {"adir", "is a directory"}},
    {"image_is_a_device", "check /dev/zero", 64, {"/dev/zero", "not a plain file"}},
    {"image_unreadable", "check {d}/body.bin/x.img", 64, {"body.bin/x.img", "cannot read"}},
    {"wrong_magic", "check {d}/magic.img", 1, {"magic.img", "magic"}},
    {"version_zero", "check {d}/version0.img", 1, {"version0.img", "VerNum is 0"}},
    {"date_zero", "check {d}/date0.img", 1, {"date0.img", "VerDate is 0"}},
    {"corrupted_body", "check {d}/crc.img", 1, {"crc.img", "CRC"}},
    {"imglen_past_the_slot", "check {d}/imglen.img", 1, {"imglen.img", "runs past its slot"}},
    {"slot_file_not_whole_pages", "check {d}/ragged.img", 1, {"ragged.img", "whole 2048-byte pages"}},
    {"bootstrap_over_2_kib", "check {d}/bst-over.img --name BST", 1, {"2049", "bootstrap"}},
    {"over_its_partition_by_id", "check {d}/bld-over.img --id 2", 1, {"262145", "Bootloader"}},
    {"id_without_an_image", "check {d}/good.img --id 1", 64, {"--id 1", "takes no image"}},
    {"name_and_id_disagree", "check {d}/good.img --name bld --id 4", 64, {"--name bld", "--id 4"}},
    {"manifest_names_an_image_twice", "imageset {d}/twice.txt {d}/set", 64,
     {"twice.txt:3", "'bld'", "listed twice", "line 2"}, "set"},
    {"manifest_unknown_name", "imageset {d}/unknown.txt {d}/set", 64,
     {"unknown.txt:1", "'kernel'", "unknown image name"}, "set"},
    {"manifest_line_short", "imageset {d}/short.txt {d}/set", 64, {"short.txt:1", "8 fields", "has 7"},
     "set"},
    {"manifest_unknown_body_source", "imageset {d}/source.txt {d}/set", 64,
     {"source.txt:1", "body source 'file'"}, "set"},
    {"manifest_device_tree_without_file", "imageset {d}/dtb.txt {d}/set", 64,
     {"dtb.txt:1", "--dtb"}, "set"},
    {"manifest_image_refused", "imageset {d}/refused.txt {d}/set", 1,
     {"refused.txt:2", "image BST", "2049"}, "set"},
    {"manifest_is_a_directory", "imageset {d}/adir {d}/set", 64, {"adir", "is a directory"}, "set"},
    {"imageset_unknown_option", "imageset {d}/twice.txt {d}/set --dbt x", 64, {"--dbt"}, "set"},
    {"imageset_output_is_a_file", "imageset {d}/refused.txt {d}/body.bin", 64,
     {"body.bin", "not a directory"}, "body.bin"},
};

class HostileImageToolTest : public ::testing::TestWithParam<HostileCase> {
protected:
    fs::path dir = testDir();

    // A sound image of a body of bodySize bytes; edit changes its bytes
    // before they are written.
    void image(const std::string &file, uint32_t bodySize,
               void (*edit)(std::vector<uint8_t> &) = nullptr)
    {
        fwimage::ImageHeader h;
        h.verNum = 0x01010000;
        h.verDate = 0x0039DBA7;
        auto bytes = fwimage::wrap("T", h, std::vector<uint8_t>(bodySize, 0x5A), 0);
        if (edit) edit(bytes);
        writeBytes(dir / file, bytes);
    }
    void text(const std::string &file, const std::string &content)
    {
        std::ofstream(dir / file) << content;
    }

    void SetUp() override
    {
        writeBytes(dir / "body.bin", std::vector<uint8_t>(5000, 'x'));
        writeBytes(dir / "bst-over.bin", std::vector<uint8_t>(2049, 'x'));
        writeBytes(dir / "out.img", {'o', 'l', 'd'});
        fs::create_directory(dir / "adir");
        image("good.img", 5000);
        image("magic.img", 5000, [](std::vector<uint8_t> &b) { b[24] ^= 1; });
        image("version0.img", 5000, [](std::vector<uint8_t> &b) { std::fill_n(&b[4], 4, 0); });
        image("date0.img", 5000, [](std::vector<uint8_t> &b) { std::fill_n(&b[8], 4, 0); });
        image("crc.img", 5000, [](std::vector<uint8_t> &b) { b[300] ^= 1; });
        // ImgLen 6145 in a slot of three pages: one byte runs past the slot.
        image("imglen.img", 5000, [](std::vector<uint8_t> &b) { b[12] = 0x01, b[13] = 0x18; });
        image("ragged.img", 5000, [](std::vector<uint8_t> &b) { b.resize(b.size() + 100); });
        image("bst-over.img", 2049);
        image("bld-over.img", 256 * 1024 + 1);
        const std::string fields = " gen 2048 - 0x01010000 0x0039DBA7 0 0\n";
        text("twice.txt", "# two bootloaders\nbld" + fields + "bld" + fields);
        text("unknown.txt", "kernel" + fields);
        text("short.txt", "bst gen 2048 - 0x01010000 0x0039DBA7 0\n");
        text("source.txt", "bst file 2048 - 0x01010000 0x0039DBA7 0 0\n");
        text("dtb.txt", "dtb dtb - - 0x01010000 0x0039DBA7 0 0\n");
        text("refused.txt", "bld" + fields + "bst gen 2049 - 0x01010000 0x0039DBA7 0 0\n");
    }
};

TEST_P(HostileImageToolTest, IsRefusedWithOneLineNamingWhatAndWhyAndWritesNothing)
{
    const HostileCase &c = GetParam();
    std::string args = c.args;
    for (size_t at; (at = args.find("{d}")) != std::string::npos;) args.replace(at, 3, dir.string());
    std::optional<std::vector<uint8_t>> before;
    const fs::path kept = c.untouched ? dir / c.untouched : fs::path();
    const bool existed = c.untouched && fs::exists(kept);
    if (existed && fs::is_regular_file(kept)) before = readBytes(kept);

    const CommandRun run = runTool(args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_EQ(run.output.rfind("fwimage: ", 0), 0u) << run.output;
    for (const char *w : c.words)
        EXPECT_NE(run.output.find(w), std::string::npos) << w << " in " << run.output;
    if (c.untouched) {
        EXPECT_EQ(fs::exists(kept), existed) << c.untouched;
        if (before) {
            EXPECT_EQ(readBytes(kept), *before) << c.untouched << " changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Invocations, HostileImageToolTest, ::testing::ValuesIn(kHostileCases),
                         CaseName());

}  // namespace
}  // namespace fwtest
