// The embedded image sets, the image header tool and the build's checks.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "firmware_fixture.h"
#include "image_header.h"
#include "output_set.h"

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

TEST_F(ImageToolTest, HelpPrintsTheUsageAndSucceeds)
{
    const CommandRun run = runTool("--help");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind("usage: fwimage wrap BODY OUT", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("fwimage imageset MANIFEST OUTDIR"), std::string::npos) << run.output;
}

// The output is the file the link names: it is replaced with its mode, and
// the link stays a link.
TEST_F(ImageToolTest, WrapReplacesTheFileALinkNamesAndKeepsTheLink)
{
    writeBytes(dir / "ok.bin", std::vector<uint8_t>(5000, 'x'));
    fs::create_directory(dir / "real");
    writeBytes(dir / "real" / "ok.img", {'o', 'l', 'd'});
    fs::permissions(dir / "real" / "ok.img", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("real/ok.img", dir / "ok.img");
    const CommandRun wrap = runTool("wrap " + (dir / "ok.bin").string() + " " + (dir / "ok.img").string());
    ASSERT_EQ(wrap.status, 0) << wrap.output;
    EXPECT_TRUE(fs::is_symlink(dir / "ok.img"));
    EXPECT_EQ(fs::file_size(dir / "real" / "ok.img"), 256u + 3 * 2048);
    EXPECT_EQ(fs::status(dir / "real" / "ok.img").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1)
        << "no temporary file left beside it";
}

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
// directory), the exit status, words the one-line message must hold, a file
// that must keep its bytes (or stay absent) through the refusal, and shell
// limits the tool runs under beside the memory limit every case has.
struct HostileCase {
    const char *name;
    const char *args;
    int status;
    std::vector<const char *> words;
    const char *untouched = nullptr;
    const char *limits = "";
};

// Every case runs with at most 1 GiB of address space: a refusal needs a few
// MiB, and a size that is checked only after it was allocated ends the tool
// with an allocation failure instead of its refusal.
const char kMemoryLimit[] = "ulimit -v 1048576; ";
// A disk that fills up after 2 KiB (or 4 KiB, as the shell counts): writing
// past the limit raises SIGXFSZ, which the tool must take as the failed write
// (EFBIG) it is, not die of.
const char kFullDisk[] = "ulimit -f 4; ";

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
    // Sizes are checked before a body is read, generated or wrapped.
    {"manifest_imglen_over_its_partition", "imageset {d}/huge-sys.txt {d}/set", 1,
     {"huge-sys.txt:1", "image SYS", "4294967295", "System Software"}, "set"},
    {"manifest_imglen_over_the_program_memory", "imageset {d}/huge-dtb.txt {d}/set", 1,
     {"huge-dtb.txt:1", "image DTB", "4294967295", "program's memory"}, "set"},
    {"manifest_slot_over_the_program_memory", "imageset {d}/huge-slot.txt {d}/set", 1,
     {"huge-slot.txt:1", "image BLD", "slot of 4294965504", "program's memory"}, "set"},
    {"manifest_too_long", "imageset {d}/huge.bin {d}/set", 64, {"huge.bin", "too long for a manifest"},
     "set"},
    {"wrap_body_over_its_partition", "wrap {d}/huge.bin {d}/out.img --name sys", 1,
     {"huge.bin", "5368709120", "System Software"}, "out.img"},
    {"wrap_body_over_the_program_memory", "wrap {d}/huge.bin {d}/out.img", 1,
     {"huge.bin", "5368709120", "program's memory"}, "out.img"},
    {"wrap_slot_over_the_program_memory", "wrap {d}/body.bin {d}/out.img --slot 4294965504", 1,
     {"slot of 4294965504", "program's memory"}, "out.img"},
    {"check_image_over_the_program_memory", "check {d}/huge.bin", 1,
     {"huge.bin", "5368709120", "program's memory"}},
    // Two slots of 34816256 bytes, each fitting alone, take 69636096 bytes
    // together (each from a page boundary). With less memory than one slot
    // needs, only a refusal before any body is built ends as one.
    {"manifest_set_over_the_program_memory", "imageset {d}/big-set.txt {d}/set", 1,
     {"big-set.txt", "2 images take 69636096 bytes", "69402624", "program's memory"}, "set",
     "ulimit -v 30000; "},
    // An output is replaced only by a whole image, and only if it is a file.
    {"wrap_onto_a_full_disk", "wrap {d}/body.bin {d}/out.img", 64,
     {"out.img", "cannot write", "File too large"}, "out.img", kFullDisk},
    {"wrap_output_read_only", "wrap {d}/body.bin {d}/read-only.img", 64,
     {"read-only.img", "read-only (mode 0444)"}, "read-only.img"},
    {"wrap_output_links_to_a_device", "wrap {d}/body.bin {d}/null.img", 64,
     {"null.img (a link to ", "not a plain file"}},
    {"wrap_output_links_into_a_missing_directory", "wrap {d}/body.bin {d}/dangling.img", 64,
     {"dangling.img (a link to", "nodir", "cannot write"}},
    {"wrap_output_is_a_loop_of_links", "wrap {d}/body.bin {d}/loop.img", 64,
     {"loop.img", "too many levels of symbolic links"}},
    // Names the tool gives files of its own: a later run would remove the
    // image as a dead run's leftover, or a running one write over it.
    {"wrap_output_named_as_a_temporary_file", "wrap {d}/body.bin {d}/sys.img.tmp4321", 64,
     {"sys.img.tmp4321", "files of its own"}, "sys.img.tmp4321"},
    {"wrap_output_named_as_an_old_file_kept", "wrap {d}/body.bin {d}/sys.img.old4321", 64,
     {"sys.img.old4321", "files of its own"}, "sys.img.old4321"},
    {"wrap_output_named_as_a_directorys_lock", "wrap {d}/body.bin {d}/fwimage.lock", 64,
     {"fwimage.lock", "files of its own"}, "fwimage.lock"},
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
        text("huge-sys.txt", "sys gen 4294967295 - 0x01010000 0x0039DBA7 0 0\n");
        text("huge-dtb.txt", "dtb gen 4294967295 - 0x01010000 0x0039DBA7 0 0\n");
        text("huge-slot.txt", "bld gen 2048 4294965504 0x01010000 0x0039DBA7 0 0\n");
        text("big-set.txt", "bld gen 2048 34816256 0x01010000 0x0039DBA7 0 0\n"
                            "sys gen 2048 34816256 0x01010000 0x0039DBA7 0 0\n");
        // 5 GiB that take no room on the disk.
        std::ofstream(dir / "huge.bin").close();
        fs::resize_file(dir / "huge.bin", uint64_t(5) << 30);
        writeBytes(dir / "read-only.img", {'o', 'l', 'd'});
        fs::permissions(dir / "read-only.img", fs::perms::owner_read | fs::perms::group_read |
                                                   fs::perms::others_read);
        fs::create_symlink(deviceNodeIn(dir, "null"), dir / "null.img");
        fs::create_symlink("nodir/out.img", dir / "dangling.img");
        fs::create_symlink("loop.img", dir / "loop.img");
    }
    // The 5 GiB file is sparse, but a copy of the build tree would not be.
    void TearDown() override { fs::remove(dir / "huge.bin"); }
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

    const CommandRun run = runCommand(std::string(kMemoryLimit) + c.limits + "exec " + FWIMAGE_TOOL +
                                      " " + args);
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
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        EXPECT_TRUE(file.find(".tmp") == std::string::npos && file.find(".old") == std::string::npos)
            << file << " left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Invocations, HostileImageToolTest, ::testing::ValuesIn(kHostileCases),
                         CaseName());

// --- an image set's outputs ----------------------------------------------------

void writeText(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Quoted for the shell, whatever the path holds.
std::string quoted(const fs::path &path)
{
    std::string out = "'";
    for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Everything below a directory: each entry's kind, mode and bytes (or a
// link's target).
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const fs::file_status st = entry.symlink_status();
        std::string &what = entries[fs::relative(entry.path(), dir).string()];
        what = std::to_string(int(st.permissions())) + " ";
        if (fs::is_symlink(st)) {
            what += "link to " + fs::read_symlink(entry.path()).string();
        } else if (fs::is_regular_file(st)) {
            const auto bytes = readBytes(entry.path());
            what += "file " + std::string(bytes.begin(), bytes.end());
        } else {
            what += "other";
        }
    }
    return entries;
}

const char kSetLines[] = "bst gen 2048 - 0x01010000 {date} 0 0\n"
                         "bld gen 200000 - 0x01010000 {date} 0 0\n"
                         "sys gen 140000 - 0x01010000 {date} 0 0\n";

std::string setManifest(const std::string &date)
{
    std::string text = kSetLines;
    for (size_t at; (at = text.find("{date}")) != std::string::npos;) text.replace(at, 6, date);
    return text;
}

// A new set written over an older one in set/ that fails: what the case
// changes first (a shell command run in its directory), the limits the tool
// runs under, and words of the one-line refusal. The whole directory must
// hold afterwards exactly what it held before the run. A change the test
// must take back (a file attribute) names how; a file system that cannot
// make it skips the case.
struct SetOutputCase {
    const char *name;
    const char *prepare;
    const char *limits;
    std::vector<const char *> words;
    const char *undo = "";
};

void PrintTo(const SetOutputCase &c, std::ostream *os) { *os << c.name; }

const SetOutputCase kSetOutputCases[] = {
    {"image_name_is_a_directory", "rm set/sys.img && mkdir set/sys.img", "",
     {"set/sys.img", "is a directory"}},
    {"image_name_is_a_link_into_a_missing_directory", "rm set/sys.img && ln -s ../nodir/sys.img set/sys.img",
     "", {"set/sys.img (a link to", "nodir", "cannot write"}},
    {"image_name_links_to_a_device", "rm set/sys.img && ln -s /dev/null set/sys.img", "",
     {"set/sys.img", "not a plain file"}},
    {"two_image_names_link_to_one_file", "rm set/bld.img && ln -s sys.img set/bld.img", "",
     {"set/sys.img", "same file", "set/bld.img"}},
    {"fwdata_is_read_only", "chmod 444 set/fwdata.S", "", {"set/fwdata.S", "read-only"}},
    // Refused when the outputs are checked, before any body is built: a
    // rename could not replace it.
    {"an_image_is_append_only", "chattr +a set/sys.img", "", {"set/sys.img", "is append-only"},
     "chattr -a set/sys.img"},
    // 8 or 16 KiB, as the shell counts: the bootstrap's image fits, the
    // bootloader's does not (SIGXFSZ is not ignored: the tool takes it as
    // the failed write it is).
    {"disk_fills_up_midway", "", "ulimit -f 16; ",
     {"set/bld.img", "cannot write", "File too large"}},
    {"disk_fills_up_in_a_new_directory", "rm -r set", "ulimit -f 16; ",
     {"set/bld.img", "File too large"}},
};

class SetOutputTest : public ::testing::TestWithParam<SetOutputCase> {
protected:
    fs::path dir = testDir();
};

TEST_P(SetOutputTest, AFailedSetLeavesTheOldSetAsItWas)
{
    const SetOutputCase &c = GetParam();
    writeText(dir / "old.txt", setManifest("0x0039DBA7"));
    writeText(dir / "new.txt", setManifest("0x0039DBA8"));
    const CommandRun old = runTool("imageset " + (dir / "old.txt").string() + " " + (dir / "set").string());
    ASSERT_EQ(old.status, 0) << old.output;
    if (*c.prepare) {
        const int prepared = runCommand("cd " + dir.string() + " && " + c.prepare).status;
        if (prepared != 0 && *c.undo) GTEST_SKIP() << "this file system cannot: " << c.prepare;
        ASSERT_EQ(prepared, 0) << c.prepare;
    }
    const auto before = snapshot(dir);

    const CommandRun run = runCommand(std::string(kMemoryLimit) + c.limits + "exec " + FWIMAGE_TOOL +
                                      " imageset " + (dir / "new.txt").string() + " " +
                                      (dir / "set").string());
    if (*c.undo) runCommand("cd " + dir.string() + " && " + c.undo);
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    for (const char *w : c.words)
        EXPECT_NE(run.output.find(w), std::string::npos) << w << " in " << run.output;
    const auto after = snapshot(dir);
    EXPECT_EQ(after, before) << "the old set changed, or files were left behind";
}

INSTANTIATE_TEST_SUITE_P(Outputs, SetOutputTest, ::testing::ValuesIn(kSetOutputCases), CaseName());

// A signal that comes while a new set is written over an older one in set/
// (three images and fwdata.S), sent when the tool's test hook has paused it
// before the given step: the tool stops there with every output as it was
// (set/ holds the old set, or is not there when the run was to create it),
// no temporary file, one line saying so, and 128 + the signal's number.
struct SetSignalCase {
    const char *name;
    const char *step;  // where the test hook pauses: before this step ...
    int output;        // ... of this output, counted from 1
    int signal;
    const char *signalName;
    bool oldSet;  // else set/ is new
};

void PrintTo(const SetSignalCase &c, std::ostream *os) { *os << c.name; }

const SetSignalCase kSetSignalCases[] = {
    {"interrupt_while_the_temporary_files_are_written", "write", 2, SIGINT, "SIGINT", true},
    {"terminate_before_the_first_rename", "rename", 1, SIGTERM, "SIGTERM", true},
    {"interrupt_with_two_images_replaced", "rename", 3, SIGINT, "SIGINT", true},
    {"terminate_before_fwdata_takes_its_place", "rename", 4, SIGTERM, "SIGTERM", true},
    {"interrupt_with_two_images_in_a_new_directory", "rename", 3, SIGINT, "SIGINT", false},
};

class SetSignalTest : public ::testing::TestWithParam<SetSignalCase> {
protected:
    fs::path dir = testDir();
};

// Writes a set over the old one in dir/set (made first when oldSet), sends
// the signal when the test hook has paused the run before step:output, and
// expects the old set (or no set/) and the one-line stop.
void expectASignalLeavesTheOldSet(const fs::path &dir, const std::string &step, int output, int signal,
                                  const std::string &signalName, bool oldSet)
{
    writeText(dir / "old.txt", setManifest("0x0039DBA7"));
    writeText(dir / "new.txt", setManifest("0x0039DBA8"));
    if (oldSet) {
        const CommandRun old = runTool("imageset " + (dir / "old.txt").string() + " " + (dir / "set").string());
        ASSERT_EQ(old.status, 0) << old.output;
    }
    const auto before = snapshot(dir);

    BackgroundRun run(FWIMAGE_TOOL, {"imageset", (dir / "new.txt").string(), (dir / "set").string()},
                      {"FWIMAGE_TEST_HOOK_PAUSE_BEFORE=" + step + ":" + std::to_string(output)});
    const std::string paused = "fwimage: test hook: paused before " + step + " " + std::to_string(output);
    ASSERT_TRUE(run.waitFor(paused + "\n")) << run.output();
    ASSERT_EQ(::kill(run.pid(), signal), 0);
    const int status = run.finish();

    EXPECT_EQ(status, 128 + signal) << run.output();
    EXPECT_EQ(run.output(), paused + "\nfwimage: stopped by " + signalName +
                                ": every output is as it was (exit status " + std::to_string(128 + signal) + ")\n");
    EXPECT_EQ(snapshot(dir), before) << "a mix of old and new, or files left behind";
}

TEST_P(SetSignalTest, ASignalWhileTheSetIsWrittenLeavesTheOldSetAndNoTemporaryFile)
{
    const SetSignalCase &c = GetParam();
    expectASignalLeavesTheOldSet(dir, c.step, c.output, c.signal, c.signalName, c.oldSet);
}

INSTANTIATE_TEST_SUITE_P(Signals, SetSignalTest, ::testing::ValuesIn(kSetSignalCases), CaseName());

// Every other signal that ends a process unless it is taken, in each phase
// of writing a set: each stops the tool as SIGINT and SIGTERM do above.
struct EndingSignal {
    int signal;
    const char *name;
};
void PrintTo(const EndingSignal &s, std::ostream *os) { *os << s.name; }
const EndingSignal kOtherEndingSignals[] = {
    {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
};

// Where the test hook pauses the run: before this step of this output
// (counted from 1) of a set of three images and fwdata.S.
struct WritingPhase {
    const char *name;
    const char *step;
    int output;
};
void PrintTo(const WritingPhase &p, std::ostream *os) { *os << p.name; }
const WritingPhase kWritingPhases[] = {
    {"before_writing", "write", 1},
    {"writing", "write", 3},
    {"renaming_with_every_image_replaced", "rename", 4},
};

class EndingSignalTest : public ::testing::TestWithParam<std::tuple<EndingSignal, WritingPhase>> {
protected:
    fs::path dir = testDir();
};

TEST_P(EndingSignalTest, StopsTheToolWithTheOldSetAndNoTemporaryFile)
{
    const auto &[signal, phase] = GetParam();
    expectASignalLeavesTheOldSet(dir, phase.step, phase.output, signal.signal, signal.name, true);
}

INSTANTIATE_TEST_SUITE_P(SignalsByPhase, EndingSignalTest,
                         ::testing::Combine(::testing::ValuesIn(kOtherEndingSignals),
                                            ::testing::ValuesIn(kWritingPhases)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Two signals that come together (both pending when the tool looks, as the
// test makes sure by sending them while it is stopped): the tool ends once,
// as the first it takes asks, and the other does not kill it on its way out.
TEST(TwoSignalsTest, ASecondSignalPendingAsTheToolEndsDoesNotKillIt)
{
    const fs::path dir = testDir();
    writeText(dir / "new.txt", setManifest("0x0039DBA8"));
    const auto before = snapshot(dir);
    BackgroundRun run(FWIMAGE_TOOL, {"imageset", (dir / "new.txt").string(), (dir / "set").string()},
                      {"FWIMAGE_TEST_HOOK_PAUSE_BEFORE=rename:2"});
    ASSERT_TRUE(run.waitFor("fwimage: test hook: paused before rename 2\n")) << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
    ASSERT_TRUE(run.waitUntilStopped()) << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
    EXPECT_EQ(run.finish(), 130) << "killed by signal " << run.endedBySignal() << ": " << run.output();
    EXPECT_NE(run.output().find("fwimage: stopped by SIGINT: every output is as it was (exit status 130)\n"),
              std::string::npos)
        << run.output();
    EXPECT_EQ(snapshot(dir), before);
}

// A signal the tool was started with ignored (nohup, a shell's background
// job) does not stop it: a hangup sent first leaves the run to the SIGTERM
// that follows.
TEST(IgnoredSignalTest, ASignalIgnoredAtTheStartStaysIgnored)
{
    const fs::path dir = testDir();
    writeText(dir / "new.txt", setManifest("0x0039DBA8"));
    BackgroundRun run("/bin/sh",
                      {"-c", "trap '' HUP; exec \"$0\" imageset \"$1\" \"$2\"", FWIMAGE_TOOL,
                       (dir / "new.txt").string(), (dir / "set").string()},
                      {"FWIMAGE_TEST_HOOK_PAUSE_BEFORE=rename:2"});
    ASSERT_TRUE(run.waitFor("fwimage: test hook: paused before rename 2\n")) << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.finish(), 143) << run.output();
    EXPECT_NE(run.output().find("fwimage: stopped by SIGTERM: every output is as it was"), std::string::npos)
        << run.output();
    EXPECT_FALSE(fs::exists(dir / "set"));
}

// --- the tool's other ways out ------------------------------------------------

// The tool run with one of its standard streams (1 or 2) a pipe whose reader
// has gone: every write to it fails (EPIPE, or the signal of a closed pipe).
// The other stream is read; the status is -1 when a signal ended the tool.
CommandRun runWithReaderGone(const std::vector<std::string> &args, int closed)
{
    CommandRun run{-1, {}};
    int gone[2], kept[2];
    if (::pipe2(gone, O_CLOEXEC) != 0) return run;
    if (::pipe2(kept, O_CLOEXEC) != 0) {
        ::close(gone[0]);
        ::close(gone[1]);
        return run;
    }
    ::close(gone[0]);  // the reader goes before the tool starts
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, gone[1], closed);
    posix_spawn_file_actions_adddup2(&actions, kept[1], closed == 1 ? 2 : 1);
    std::vector<std::string> all = {FWIMAGE_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, FWIMAGE_TOOL, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(gone[1]);
    ::close(kept[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(kept[0], buf, sizeof buf)) > 0;) run.output.append(buf, size_t(n));
    ::close(kept[0]);
    int raw = 0;
    if (started && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
    return run;
}

// A closed standard output or error: the write fails and the tool says so
// (where it still can) and ends with the status of an output that cannot be
// written, or of the refusal it was reporting; it is never killed.
struct ReaderGoneCase {
    const char *name;
    std::vector<std::string> args;  // {d}: the case's directory
    int closed;                     // the stream whose reader has gone
    int status;
    const char *said;  // on the other stream, or nothing
};

void PrintTo(const ReaderGoneCase &c, std::ostream *os) { *os << c.name; }

const ReaderGoneCase kReaderGoneCases[] = {
    {"check_prints_to_a_closed_output", {"check", "{d}/good.img"}, 1, 64,
     "fwimage: standard output: cannot write: Broken pipe\n"},
    {"help_prints_to_a_closed_output", {"--help"}, 1, 64, "fwimage: standard output: cannot write: Broken pipe\n"},
    {"a_refusal_reported_to_a_closed_error_output", {"check", "{d}/absent.img"}, 2, 64, ""},
};

class ReaderGoneTest : public ::testing::TestWithParam<ReaderGoneCase> {
protected:
    fs::path dir = testDir();
};

TEST_P(ReaderGoneTest, AClosedStandardStreamIsAFailedWriteNotADeath)
{
    const ReaderGoneCase &c = GetParam();
    fwimage::ImageHeader h;
    h.verNum = 0x01010000;
    h.verDate = 0x0039DBA7;
    writeBytes(dir / "good.img", fwimage::wrap("T", h, std::vector<uint8_t>(5000, 0x5A), 0));
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
        if (a.rfind("{d}", 0) == 0) a = dir.string() + a.substr(3);
    const CommandRun run = runWithReaderGone(args, c.closed);
    EXPECT_EQ(run.status, c.status) << "-1: killed by a signal";
    EXPECT_EQ(run.output, c.said);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReaderGoneTest, ::testing::ValuesIn(kReaderGoneCases), CaseName());

// A reader that stops reading (its pipe full) holds the tool only until a
// signal: the signal comes once the tool waits to write, and the tool ends
// at once, with the status of the stop, or of the refusal it was reporting.
struct StalledReaderCase {
    const char *name;
    std::vector<std::string> args;  // {d}: the case's directory
    int stalled;                    // the stream whose reader stopped reading
    int signal;
    int status;
    const char *said;  // on the other stream
};

void PrintTo(const StalledReaderCase &c, std::ostream *os) { *os << c.name; }

const StalledReaderCase kStalledReaderCases[] = {
    {"check_prints_to_a_stalled_output", {"check", "{d}/good.img"}, 1, SIGTERM, 143,
     "fwimage: stopped by SIGTERM: nothing was written (exit status 143)\n"},
    {"help_prints_to_a_stalled_output", {"--help"}, 1, SIGHUP, 129,
     "fwimage: stopped by SIGHUP: nothing was written (exit status 129)\n"},
    {"a_refusal_reported_to_a_stalled_error_output", {"check", "{d}/absent.img"}, 2, SIGINT, 64, ""},
};

class StalledReaderTest : public ::testing::TestWithParam<StalledReaderCase> {
protected:
    fs::path dir = testDir();
};

TEST_P(StalledReaderTest, ASignalEndsTheToolAtOnceWhateverItsReaderDoes)
{
    const StalledReaderCase &c = GetParam();
    fwimage::ImageHeader h;
    h.verNum = 0x01010000;
    h.verDate = 0x0039DBA7;
    writeBytes(dir / "good.img", fwimage::wrap("T", h, std::vector<uint8_t>(5000, 0x5A), 0));
    std::vector<std::string> all = {FWIMAGE_TOOL};
    for (std::string a : c.args) all.push_back(a.rfind("{d}", 0) == 0 ? dir.string() + a.substr(3) : a);
    int stalled[2];
    ASSERT_EQ(::pipe2(stalled, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(stalled[1], block.data(), block.size()) > 0) {}
    while (::write(stalled[1], "x", 1) > 0) {}
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
    ASSERT_EQ(::fcntl(stalled[1], F_SETFL, 0), 0);  // given as a shell gives a pipe: blocking
    const fs::path other = dir / "other-stream.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stalled[1], c.stalled);
    posix_spawn_file_actions_addopen(&actions, c.stalled == 1 ? 2 : 1, other.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, FWIMAGE_TOOL, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(stalled[1]);

    int raw = 0;
    pid_t ended = 0;
    const auto waitUntil = [&](std::chrono::seconds limit, const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && (ended = ::waitpid(pid, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    waitUntil(30s, [&] { return waitsToWriteItsStream(pid, c.stalled); });
    ASSERT_EQ(ended, 0) << "the tool ended before it met its stalled reader";
    ASSERT_EQ(::kill(pid, c.signal), 0);
    waitUntil(10s, [] { return false; });
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    }
    ::close(stalled[0]);
    ASSERT_NE(ended, 0) << "the tool still waits for its reader 10 s after the signal";
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    std::ifstream in(other);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.said);
}

INSTANTIATE_TEST_SUITE_P(Streams, StalledReaderTest, ::testing::ValuesIn(kStalledReaderCases), CaseName());

// A run paused by the test hook while it holds set/, for tests of what a
// second run, or the next one, meets.
class HeldSetTest : public ::testing::Test {
protected:
    fs::path dir = testDir();

    void SetUp() override
    {
        writeText(dir / "old.txt", setManifest("0x0039DBA7"));
        writeText(dir / "new.txt", setManifest("0x0039DBA8"));
        const CommandRun old = runTool("imageset " + (dir / "old.txt").string() + " " + (dir / "set").string());
        ASSERT_EQ(old.status, 0) << old.output;
    }
    // The command's run (imageset: the new set into set/; wrap: set/bst.img
    // wrapped into set/out.img) paused before the step of the output
    // (counted from 1).
    std::vector<std::string> commandArgs(const std::string &command)
    {
        if (command == "wrap") return {"wrap", (dir / "set" / "bst.img").string(), (dir / "set" / "out.img").string()};
        return {"imageset", (dir / "new.txt").string(), (dir / "set").string()};
    }
    std::unique_ptr<BackgroundRun> pausedRun(const std::string &command, const std::string &step, int output)
    {
        auto run = std::make_unique<BackgroundRun>(
            FWIMAGE_TOOL, commandArgs(command),
            std::vector<std::string>{"FWIMAGE_TEST_HOOK_PAUSE_BEFORE=" + step + ":" + std::to_string(output)});
        EXPECT_TRUE(run->waitFor("fwimage: test hook: paused before " + step + " " + std::to_string(output) + "\n"))
            << run->output();
        return run;
    }
};

// The lines of a text, in order of their bytes: lines written in the order
// a directory lists its files.
std::multiset<std::string> linesOf(const std::string &text)
{
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

std::set<std::string> filesIn(const fs::path &dir)
{
    std::set<std::string> files;
    for (const auto &entry : fs::directory_iterator(dir)) files.insert(entry.path().filename().string());
    return files;
}

// The name the second run is given for the held directory.
struct HeldName {
    const char *name;
    const char *outDir;  // in the test's directory
    const char *prepare;
};

void PrintTo(const HeldName &c, std::ostream *os) { *os << c.name; }

const HeldName kHeldNames[] = {
    {"the_same_path", "set", ""},
    {"a_link_to_the_directory", "link", "ln -s set link"},
    {"a_path_through_another_directory", "other/../set", "mkdir other"},
};

class SecondRunTest : public HeldSetTest, public ::testing::WithParamInterface<HeldName> {};

TEST_P(SecondRunTest, ASecondRunIntoAHeldDirectoryIsRefusedAtOnceNamingTheHolder)
{
    const HeldName &c = GetParam();
    if (*c.prepare) {
        ASSERT_EQ(runCommand("cd " + quoted(dir) + " && " + c.prepare).status, 0) << c.prepare;
    }
    const auto before = snapshot(dir);
    auto first = pausedRun("imageset", "write", 2);

    const CommandRun second = runTool("imageset " + (dir / "old.txt").string() + " " + (dir / c.outDir).string());
    EXPECT_EQ(second.status, 75) << second.output;
    EXPECT_EQ(std::count(second.output.begin(), second.output.end(), '\n'), 1) << second.output;
    EXPECT_NE(second.output.find("in use by another run (process " + std::to_string(first->pid()) + " "),
              std::string::npos)
        << second.output;

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->finish(), 143) << first->output();
    EXPECT_EQ(snapshot(dir), before) << "a file of either run left, or the old set changed";
}

INSTANTIATE_TEST_SUITE_P(Names, SecondRunTest, ::testing::ValuesIn(kHeldNames), CaseName());

// A run killed (SIGKILL, which no tool can take) at a known step leaves its
// temporary files, the old files it kept and its lock file; the next run
// takes the lock over, removes each leftover saying so in one line, and
// writes its set with nothing else left.
struct KilledRunCase {
    const char *name;
    const char *command;  // imageset or wrap
    const char *step;
    int output;
    std::vector<const char *> temporary;  // in set/, each followed by the killed run's id
    std::vector<const char *> kept;       // old files kept under a second name, likewise
};

void PrintTo(const KilledRunCase &c, std::ostream *os) { *os << c.name; }

const KilledRunCase kKilledRunCases[] = {
    {"set_killed_while_writing", "imageset", "write", 3, {"bst.img.tmp", "bld.img.tmp"}, {}},
    {"set_killed_amid_its_renames", "imageset", "rename", 3, {"sys.img.tmp", "fwdata.S.tmp"},
     {"bst.img.old", "bld.img.old", "sys.img.old"}},
    {"wrap_killed_before_its_rename", "wrap", "rename", 1, {"out.img.tmp"}, {}},
};

class KilledRunTest : public HeldSetTest, public ::testing::WithParamInterface<KilledRunCase> {};

TEST_P(KilledRunTest, TheNextRunRemovesTheKilledRunsLeftoversAndSaysSo)
{
    const KilledRunCase &c = GetParam();
    auto killed = pausedRun(c.command, c.step, c.output);
    const std::string pid = std::to_string(killed->pid());
    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    killed->finish();
    std::multiset<std::string> said;
    const auto expect = [&](const char *file, const std::string &what) {
        const fs::path path = dir / "set" / (file + pid);
        EXPECT_TRUE(fs::exists(path)) << path << " was not left by the killed run";
        said.insert("fwimage: " + path.string() + ": removed: " + what + pid +
                    ", which ended before its outputs were in place");
    };
    for (const char *file : c.temporary) expect(file, "a new file of process ");
    for (const char *file : c.kept) expect(file, "an old file kept by process ");

    const std::string command = c.command;
    std::string args;
    for (const std::string &a : commandArgs(command)) args += " " + quoted(fs::path(a));
    const CommandRun next = runTool(args);
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(linesOf(next.output), said) << next.output;
    std::set<std::string> set = {"bst.img", "bld.img", "sys.img", "fwdata.S"};
    if (command == "wrap") set.insert("out.img");
    EXPECT_EQ(filesIn(dir / "set"), set) << "a leftover or the lock file is still there";
    if (command == "imageset") {
        for (const char *image : {"bst.img", "bld.img", "sys.img"})
            EXPECT_EQ(fwimage::ImageHeader::decode(readBytes(dir / "set" / image)).verDate, 0x0039DBA8u)
                << image << " is not the new set's";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledRunTest, ::testing::ValuesIn(kKilledRunCases), CaseName());

// A leftover's name is no proof it is one: a file of a process that still
// runs, or one this run reads, is named and left where it is.
TEST_F(HeldSetTest, ALeftoverOfARunningProcessOrThatIsAnInputIsLeftAlone)
{
    // No process can have the id pid_max: the ids end below it.
    std::ifstream maxFile("/proc/sys/kernel/pid_max");
    long pidMax = 0;
    ASSERT_TRUE(maxFile >> pidMax);
    const fs::path running = dir / "set" / ("bld.img.tmp" + std::to_string(::getpid()));
    const fs::path input = dir / "set" / ("fwdata.S.old" + std::to_string(pidMax));
    writeText(running, "a file of this test's own process");
    fs::copy_file(dir / "new.txt", input);

    const CommandRun run = runTool("imageset " + input.string() + " " + (dir / "set").string());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(linesOf(run.output),
              (std::multiset<std::string>{"fwimage: " + running.string() + ": left alone: a new file of process " +
                                              std::to_string(::getpid()) + ", which still runs",
                                          "fwimage: " + input.string() + ": left alone: an old file kept by process " +
                                              std::to_string(pidMax) + ", and an input of this run"}));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(readBytes(input), readBytes(dir / "new.txt"));
}

// An output that is the same file as an input, under any name: refused
// before anything is written, with one line naming both.
struct InputAsOutputCase {
    const char *name;
    const char *prepare;  // a shell command run in the case's directory, after the old set is made
    const char *args;     // {d}: the case's directory
    std::vector<const char *> words;
};

void PrintTo(const InputAsOutputCase &c, std::ostream *os) { *os << c.name; }

const InputAsOutputCase kInputAsOutputCases[] = {
    {"wrap_onto_its_body", "", "wrap {d}/body.bin {d}/body.bin",
     {"body.bin: is the same file as the body", "may not overwrite"}},
    {"wrap_onto_a_link_to_its_body", "ln -s body.bin link.img", "wrap {d}/body.bin {d}/link.img",
     {"link.img: is the same file as the body", "body.bin"}},
    {"wrap_onto_a_hard_link_of_its_body", "ln body.bin hard.img", "wrap {d}/body.bin {d}/hard.img",
     {"hard.img: is the same file as the body", "body.bin"}},
    {"manifest_is_the_sets_fwdata", "cp new.txt set/fwdata.S", "imageset {d}/set/fwdata.S {d}/set",
     {"set/fwdata.S: is the same file as the manifest"}},
    {"manifest_is_an_image_of_the_set", "cp new.txt set/sys.img", "imageset {d}/set/sys.img {d}/set",
     {"set/sys.img: is the same file as the manifest"}},
    {"manifest_links_to_the_sets_fwdata", "cp new.txt set/fwdata.S && ln -s set/fwdata.S m.txt",
     "imageset {d}/m.txt {d}/set", {"set/fwdata.S: is the same file as the manifest", "m.txt"}},
    // The lock file is removed when the run ends.
    {"manifest_is_the_directorys_lock_file", "cp new.txt set/fwimage.lock", "imageset {d}/set/fwimage.lock {d}/set",
     {"set/fwimage.lock: is the same file as the manifest"}},
    {"device_tree_is_an_image_of_the_set", "", "imageset {d}/dtb.txt {d}/set --dtb {d}/set/sys.img",
     {"set/sys.img: is the same file as the --dtb file"}},
    {"device_tree_is_a_hard_link_of_an_image", "ln set/bld.img tree.dtb",
     "imageset {d}/dtb.txt {d}/set --dtb {d}/tree.dtb", {"set/bld.img: is the same file as the --dtb file", "tree.dtb"}},
};

class InputAsOutputTest : public ::testing::TestWithParam<InputAsOutputCase> {
protected:
    fs::path dir = testDir();
};

TEST_P(InputAsOutputTest, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten)
{
    const InputAsOutputCase &c = GetParam();
    writeText(dir / "old.txt", setManifest("0x0039DBA7"));
    writeText(dir / "new.txt", setManifest("0x0039DBA8"));
    writeText(dir / "dtb.txt", setManifest("0x0039DBA8") + "dtb dtb - - 0x01010000 0x0039DBA8 0 0\n");
    writeBytes(dir / "body.bin", std::vector<uint8_t>(5000, 'x'));
    const CommandRun old = runTool("imageset " + (dir / "old.txt").string() + " " + (dir / "set").string());
    ASSERT_EQ(old.status, 0) << old.output;
    if (*c.prepare) {
        ASSERT_EQ(runCommand("cd " + quoted(dir) + " && " + c.prepare).status, 0) << c.prepare;
    }
    const auto before = snapshot(dir);

    std::string args = c.args;
    for (size_t at; (at = args.find("{d}")) != std::string::npos;) args.replace(at, 3, dir.string());
    const CommandRun run = runTool(args);
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    for (const char *w : c.words)
        EXPECT_NE(run.output.find(w), std::string::npos) << w << " in " << run.output;
    EXPECT_EQ(snapshot(dir), before) << "an input was overwritten, or files were left behind";
}

INSTANTIATE_TEST_SUITE_P(Identities, InputAsOutputTest, ::testing::ValuesIn(kInputAsOutputCases), CaseName());

// A run stopped after set/ was made immutable under it (chattr +i: a
// read-only mode would not stop root, who runs CI, from removing files; the
// test is skipped where the file system or the user cannot set the flag):
// the files it cannot remove are left, each named in one line with why.
struct StuckFilesCase {
    const char *name;
    const char *step;  // where the run is paused, then stopped
    int output;
    std::vector<const char *> files;  // left in set/, each followed by the run's id
};

void PrintTo(const StuckFilesCase &c, std::ostream *os) { *os << c.name; }

const StuckFilesCase kStuckFilesCases[] = {
    {"stopped_while_writing", "write", 3, {"bst.img.tmp", "bld.img.tmp"}},
    {"stopped_before_its_renames",
     "rename",
     1,
     {"bst.img.tmp", "bld.img.tmp", "sys.img.tmp", "fwdata.S.tmp", "bst.img.old", "bld.img.old", "sys.img.old"}},
};

class StuckFilesTest : public HeldSetTest, public ::testing::WithParamInterface<StuckFilesCase> {
protected:
    void TearDown() override { runCommand("chattr -i " + quoted(dir / "set")); }
};

TEST_P(StuckFilesTest, EachFileThatCannotBeRemovedIsNamedWithWhy)
{
    const StuckFilesCase &c = GetParam();
    if (runCommand("chattr +i " + quoted(dir / "old.txt") + " && chattr -i " + quoted(dir / "old.txt")).status != 0)
        GTEST_SKIP() << "chattr +i is not supported here";
    auto run = pausedRun("imageset", c.step, c.output);
    const std::string pid = std::to_string(run->pid());
    ASSERT_EQ(runCommand("chattr +i " + quoted(dir / "set")).status, 0);
    ASSERT_EQ(::kill(run->pid(), SIGTERM), 0);
    EXPECT_EQ(run->finish(), 143) << run->output();
    ASSERT_EQ(runCommand("chattr -i " + quoted(dir / "set")).status, 0);

    std::set<std::string> named;
    for (const std::string &line : linesOf(run->output())) {
        const size_t at = line.find(": left behind");
        if (at == std::string::npos) continue;
        EXPECT_TRUE(line.ends_with("cannot remove it: Operation not permitted")) << line;
        named.insert(fs::path(line.substr(std::string("fwimage: ").size(), at - 9)).filename().string());
    }
    std::set<std::string> left = {"fwimage.lock"};
    for (const char *file : c.files) left.insert(file + pid);
    EXPECT_EQ(named, left) << run->output();
    std::set<std::string> extra = filesIn(dir / "set");
    for (const char *file : {"bst.img", "bld.img", "sys.img", "fwdata.S"}) extra.erase(file);
    EXPECT_EQ(extra, left) << "files left that were not named, or named that were not left";
}

INSTANTIATE_TEST_SUITE_P(Steps, StuckFilesTest, ::testing::ValuesIn(kStuckFilesCases), CaseName());

// A rename that fails after others took their targets' places: every old
// file is put back and no new one stays (a.img and c.S exist, b.img does not).
class OutputSetRenameTest : public ::testing::TestWithParam<int> {};

TEST_P(OutputSetRenameTest, ARenameThatFailsPutsEveryOldFileBack)
{
    const fs::path dir = testDir();
    writeText(dir / "a.img", "old a");
    writeText(dir / "c.S", "old c");
    int renames = 0;
    fwimage::OutputSet set([&](const char *from, const char *to) {
        if (++renames == GetParam()) {
            errno = EIO;
            return -1;
        }
        return ::rename(from, to);
    });
    const char *names[] = {"a.img", "b.img", "c.S"};
    for (const char *name : names) set.add(dir / name);
    const std::vector<uint8_t> a{'n', 'e', 'w'}, b{'n', 'e', 'w'}, c{'n', 'e', 'w'};
    try {
        set.commit({a, b, c});
        ADD_FAILURE() << "the set was committed";
    } catch (const fwimage::OutputError &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(std::string(names[GetParam() - 1]) + ": cannot replace it"), std::string::npos)
            << message;
    }
    EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{
                                 {"a.img", std::to_string(int(fs::status(dir / "a.img").permissions())) +
                                               " file old a"},
                                 {"c.S", std::to_string(int(fs::status(dir / "c.S").permissions())) +
                                             " file old c"}}));
}

INSTANTIATE_TEST_SUITE_P(FailingRename, OutputSetRenameTest, ::testing::Values(1, 2, 3));

// A path the generated fwdata.S names, as the firmware build assembles it:
// it assembles without a warning, and the object's .fwdata holds the set's
// images and nothing else, whatever the output directory or the manifest is
// called.
struct AssemblerPathCase {
    const char *name;
    const char *outDir;
    const char *manifest;
};

void PrintTo(const AssemblerPathCase &c, std::ostream *os) { *os << c.name; }

const AssemblerPathCase kAssemblerPathCases[] = {
    {"quote_in_the_output_directory", "o\"2", "set.txt"},
    {"backslashes_in_the_output_directory", "back\\slash\\", "set.txt"},
    {"a_directive_on_its_own_line_in_the_output_directory", "o\n.fill 4,1,0x55\nx", "set.txt"},
    {"a_directive_on_its_own_line_in_the_manifest_name", "set", "m\n.fill 4,1,0x55\n.txt"},
    {"quote_and_backslash_in_the_manifest_name", "set", "m\"\\.txt"},
    {"comment_marks_a_tab_and_a_byte_above_ascii", "c/*x\t\xff", "set.txt"},
};

class AssemblerPathTest : public ::testing::TestWithParam<AssemblerPathCase> {
protected:
    fs::path dir = testDir();
};

TEST_P(AssemblerPathTest, TheGeneratedFileAssemblesToTheImagesAndNothingElse)
{
    const AssemblerPathCase &c = GetParam();
    const fs::path manifest = dir / c.manifest, out = dir / c.outDir;
    writeText(manifest, "bst gen 2048 - 0x01010000 0x0039DBA7 0 0\n"
                        "bld gen 5000 - 0x01010000 0x0039DBA7 0 0\n");
    const CommandRun set = runTool("imageset " + quoted(manifest) + " " + quoted(out));
    ASSERT_EQ(set.status, 0) << set.output;

    std::string objcopy = ARM_GXX;
    objcopy.replace(objcopy.size() - 3, 3, "objcopy");
    const fs::path object = dir / "fwdata.o", section = dir / "fwdata.bin";
    const CommandRun as = runCommand(std::string(ARM_GXX) +
                                     " -mcpu=cortex-a9 -mfpu=vfpv3 -mfloat-abi=hard -marm -c " +
                                     quoted(out / "fwdata.S") + " -o " + quoted(object));
    ASSERT_EQ(as.status, 0) << as.output;
    EXPECT_EQ(as.output, "") << "the assembler warns";
    const CommandRun copy =
        runCommand(objcopy + " -O binary -j .fwdata " + quoted(object) + " " + quoted(section));
    ASSERT_EQ(copy.status, 0) << copy.output;

    std::vector<uint8_t> expected = readBytes(out / "bst.img");
    expected.resize((expected.size() + 2047) / 2048 * 2048, 0);
    const auto bld = readBytes(out / "bld.img");
    expected.insert(expected.end(), bld.begin(), bld.end());
    EXPECT_EQ(readBytes(section), expected) << "the .fwdata section is not the two slots";
}

INSTANTIATE_TEST_SUITE_P(Names, AssemblerPathTest, ::testing::ValuesIn(kAssemblerPathCases), CaseName());

}  // namespace
}  // namespace fwtest
