// The command-line runner: console streaming, summary, exit statuses.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "firmware_fixture.h"
#include "result_record.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;

CommandRun runSim(const std::string &args)
{
    return runCommand(std::string(FWPROG_SIM) + " " + args);
}

class RunnerTest : public ::testing::Test {
protected:
    // One directory per test, so tests running side by side never share files.
    fs::path dir = fs::path(TEST_TMP_DIR) / "runner" /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void SetUp() override { fs::create_directories(dir); }
};

TEST_F(RunnerTest, TheDefaultImageBootsPrintsTheBannerAndEndsAtAddressZero)
{
    const fs::path record = dir / "result.bin";
    const CommandRun run = runSim("--result " + record.string() + " " + imagePath("default", "fwprog.bin"));
    EXPECT_NE(run.output.find(" NAND Flash Programming Utility\r\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stop: normal end: branch to address 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("host time:"), std::string::npos);
    std::ifstream in(record, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(bytes.size(), sim::ResultRecord::kSize);
    const auto decoded = sim::ResultRecord::decode(bytes);
    EXPECT_EQ(run.status, decoded.allSucceeded() ? 0 : 1) << "status follows the record";
}

TEST_F(RunnerTest, AnAbnormalStopGivesStatusTwo)
{
    // A one-instruction image: a breakpoint at the reset entry.
    const fs::path image = dir / "bkpt.bin";
    const uint8_t bkpt[4] = {0x70, 0x00, 0x20, 0xE1};
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char *>(bkpt), 4);
    const CommandRun run = runSim(image.string());
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("exception: breakpoint"), std::string::npos) << run.output;
}

TEST_F(RunnerTest, BadUsageGivesOneLineAndStatus64)
{
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"--bogus " + imagePath("small"), "unknown option --bogus"},
        {"", "no image given"},
        {"--timeout abc " + imagePath("small"), "--timeout"},
        {"--timeout", "needs a value"},
        {(dir / "no-such-file.bin").string(), "cannot read"},
    };
    for (const auto &c : cases) {
        const CommandRun run = runSim(c.args);
        EXPECT_EQ(run.status, 64) << c.args;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.args << ": " << run.output;
        EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.args << ": " << run.output;
    }
}

}  // namespace
}  // namespace fwtest
