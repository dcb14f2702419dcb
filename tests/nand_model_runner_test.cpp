// The runner's NAND options: the image file (created, kept, followed through
// a link, rewritten only when the part changed), factory-bad blocks of a new
// part, fault lists, and the NAND lines of the summary. Refused invocations
// are in the runner's table of hostile input.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "firmware_fixture.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

class RunnerNandTest : public ScratchDirectoryTest {
protected:
    RunnerNandTest() : ScratchDirectoryTest("runner-nand") {}
    fs::path image = dir / "bkpt.bin";

    void SetUp() override
    {
        ScratchDirectoryTest::SetUp();
        // A one-instruction image: the run stops at once, so the NAND file
        // holds only what the runner itself put there.
        const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
    }
    CommandRun sim(const std::string &args) { return runCommand(std::string(FWPROG_SIM) + " " + args); }

    static uint8_t byteAt(const fs::path &file, uint64_t offset)
    {
        std::ifstream in(file, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return static_cast<uint8_t>(in.get());
    }
    static uint64_t badByteOffset(uint32_t block) { return uint64_t{block} * 64 * 2112 + 2048; }
};

TEST_F(RunnerNandTest, ANewFileIsCreatedWithTheFactoryBadBlocksAndARunThatChangesNothingLeavesIt)
{
    const fs::path nand = dir / "new.img";
    CommandRun run = sim("--nand " + nand.string() + " --bad-blocks 7,2047 " + image.string());
    EXPECT_EQ(run.status, 2) << run.output;
    ASSERT_TRUE(fs::exists(nand)) << run.output;
    EXPECT_EQ(fs::file_size(nand), 2048ull * 64 * 2112);
    EXPECT_EQ(byteAt(nand, badByteOffset(7)), 0x00);
    EXPECT_EQ(byteAt(nand, badByteOffset(2047)), 0x00);
    EXPECT_EQ(byteAt(nand, badByteOffset(8)), 0xFF);
    EXPECT_NE(run.output.find("nand: " + nand.string()), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nand: 0 resets, 0 id reads, 0 erases, 0 page programs, 0 page reads"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("nand device time (estimated): 0.000 s"), std::string::npos) << run.output;

    struct stat before {}, after {};
    ASSERT_EQ(::stat(nand.c_str(), &before), 0);
    run = sim("--nand " + nand.string() + " " + image.string());
    EXPECT_NE(run.output.find("nand file: unchanged (the run changed nothing on the part), not rewritten"),
              std::string::npos)
        << run.output;
    ASSERT_EQ(::stat(nand.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced";
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "not written";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "not written";
    EXPECT_EQ(byteAt(nand, badByteOffset(7)), 0x00) << "the existing part kept";
}

TEST_F(RunnerNandTest, TheElfRunThroughALinkWritesTheLinkedFileAndKeepsTheLinkAndTheFileMode)
{
    const fs::path part = dir / "part.img";
    const fs::path link = dir / "link.img";
    sim("--nand " + part.string() + " " + image.string());  // a new, erased part
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("part.img", link);

    // The ELF, whose segments load as the .bin does (its result and command
    // areas carry no bytes).
    const CommandRun run = sim("--nand " + link.string() + " " + imagePath("small", "fwprog.elf"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("nand file: written\n"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(fs::status(part).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ifstream in(part, std::ios::binary);
    std::vector<char> page0(2048);
    in.read(page0.data(), static_cast<std::streamsize>(page0.size()));
    EXPECT_TRUE(std::any_of(page0.begin(), page0.end(), [](char c) { return c != '\xFF'; }))
        << "the bootstrap reached block 0 of the linked file";
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path() << " left behind";
}

TEST_F(RunnerNandTest, FaultOptionsAreAccepted)
{
    const std::string nand = "--nand " + (dir / "faults.img").string() + " ";
    const CommandRun ok = sim(nand + "--fail-erase 3,4 --fail-program 5:0,6:63 --bitflips 7:1:3:6 --write-protect " +
                              image.string());
    EXPECT_EQ(ok.status, 2) << "the image's own stop, not a usage error: " << ok.output;
}

}  // namespace
}  // namespace fwtest
