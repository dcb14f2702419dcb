// The runner's NAND options: the image file, factory-bad blocks of a new
// part, fault lists, and the NAND lines of the summary.
#include <filesystem>
#include <fstream>

#include "firmware_fixture.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

class RunnerNandTest : public ::testing::Test {
protected:
    // One directory per test, so tests running side by side never share files.
    fs::path dir = fs::path(TEST_TMP_DIR) / "runner-nand" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::path image = dir / "bkpt.bin";

    void SetUp() override
    {
        fs::create_directories(dir);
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

TEST_F(RunnerNandTest, ANewFileIsCreatedWithTheFactoryBadBlocksAndKeptOnTheNextRun)
{
    const fs::path nand = dir / "new.img";
    fs::remove(nand);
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

    run = sim("--nand " + nand.string() + " --bad-blocks 9 " + image.string());
    EXPECT_EQ(byteAt(nand, badByteOffset(7)), 0x00) << "the existing part kept";
    EXPECT_EQ(byteAt(nand, badByteOffset(9)), 0xFF) << "--bad-blocks applies to a new part only";
}

TEST_F(RunnerNandTest, FaultOptionsAreAcceptedAndMalformedListsGiveOneLineAndStatus64)
{
    const std::string nand = "--nand " + (dir / "faults.img").string() + " ";
    const CommandRun ok = sim(nand + "--fail-erase 3,4 --fail-program 5:0,6:63 --bitflips 7:1:3:6 --write-protect " +
                              image.string());
    EXPECT_EQ(ok.status, 2) << "the image's own stop, not a usage error: " << ok.output;

    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"--bad-blocks 1,,2", "--bad-blocks"},
        {"--bad-blocks 2048", "--bad-blocks"},
        {"--fail-erase -1", "--fail-erase"},
        {"--fail-program 5", "--fail-program"},
        {"--fail-program 5:64", "--fail-program"},
        {"--bitflips 1:2:4:1", "--bitflips"},
        {"--bitflips 1:2:3:0", "--bitflips"},
        {"--bitflips 1:2:3:x", "--bitflips"},
        {"--bitflips", "needs a value"},
    };
    for (const auto &c : cases) {
        const CommandRun run = sim(nand + image.string() + " " + c.args);
        EXPECT_EQ(run.status, 64) << c.args << ": " << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args << ": " << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.args << ": " << run.output;
    }
}

TEST_F(RunnerNandTest, ANandFileOfTheWrongSizeIsRefused)
{
    const fs::path nand = dir / "short.img";
    std::ofstream(nand, std::ios::binary) << "short";
    const CommandRun run = sim("--nand " + nand.string() + " " + image.string());
    EXPECT_EQ(run.status, 64) << run.output;
    EXPECT_NE(run.output.find("bytes, not the"), std::string::npos) << run.output;
    EXPECT_EQ(fs::file_size(nand), 5u) << "a refused file is left alone";
}

}  // namespace
}  // namespace fwtest
