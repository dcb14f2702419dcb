// The flash I/O controller, NAND controller and flash DMA models driven
// through their registers directly (no firmware): what they move, report and
// refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "byte_pattern.h"
#include "firmware_fixture.h"
#include "soc.h"

namespace {

using sim::FdmaModel;
using sim::FioModel;
using sim::NandCtrlModel;

// Each test builds its own simulated chip and plays the driver's part with 32-bit register writes,
// then compares status registers, descriptor reports, memory and the stored NAND pages. Setup
// routes the write-protect pin, loads the timing words and turns ECC on. After that erase() and
// program() run whole operations, while start() and finish() split a transfer so that a test can
// look in between. Operations end after a number of polls, not after wall time, so how often a
// test reads a done bit matters. Mistakes of the guest are collected by the chip and compared as
// one text. The last test counts polls on the completion model alone.
constexpr uint32_t kFio = FioModel::kBase;
constexpr uint32_t kNand = NandCtrlModel::kBase;
constexpr uint32_t kFdma = FdmaModel::kBase;
constexpr uint32_t kFifo = 0xE0000000;
// Scratch memory layout: a descriptor is six words, 24 bytes, so a spacing of 0x20 keeps the two
// apart, and their report words follow at 0x40 and 0x48. The main buffer has 0x8000 bytes before
// the spare buffer begins, room for 16 pages of 2048; a longer transfer would run into the spare
// data.
constexpr uint32_t kMainDescAddr = sim::Machine::kScratchBase;
constexpr uint32_t kSpareDescAddr = kMainDescAddr + 0x20;
constexpr uint32_t kMainRpt = kMainDescAddr + 0x40;
constexpr uint32_t kSpareRpt = kMainDescAddr + 0x48;
constexpr uint32_t kMainBuf = kMainDescAddr + 0x1000;
constexpr uint32_t kSpareBuf = kMainDescAddr + 0x9000;
constexpr uint32_t kPage = 2112;
// A channel's final status is these three bits ORed with the bytes it moved: kDone | 2048 for one
// main page. A channel stopped by an error shows kDone and the error bit, with no byte count.
constexpr uint32_t kDone = FdmaModel::kDmaDone | FdmaModel::kDescDmaDone | FdmaModel::kDescChainDone;

using fwtest::pattern;

// Pin 54 on function 2 (group 1 mid plane, bit 22), taken at a control pulse.
void routeNandWriteProtect(sim::Bus &bus)
{
    // 12 bytes step over the planes of group 0, and 4 more reach the mid plane of group 1.
    constexpr uint32_t kGroup1Mid = sim::IomuxModel::kBase + 12 + 4;
    constexpr uint32_t kCtrl = sim::IomuxModel::kBase + sim::IomuxModel::kCtrl;
    bus.write(kGroup1Mid, 1u << 22, 4);
    bus.write(kCtrl, 1, 4);
    bus.write(kCtrl, 0, 4);
}

// The chip is a member, so registers, flash contents, injected faults and recorded errors start
// afresh in each test. Some tests rely on this and program blocks they never erased.
class FlashModelTest : public ::testing::Test {
protected:
    sim::Soc soc;

    void w(uint32_t address, uint32_t value) { soc.machine().bus().write(address, value, 4); }
    uint32_t r(uint32_t address) { return soc.machine().bus().read(address, 4); }
    sim::Machine &m() { return soc.machine(); }

    // Joins the recorded errors in order, one "block: what" line each. Nothing is cleared here, so
    // comparing with "" covers the whole test up to that point, setup included.
    std::string errors()
    {
        std::string out;
        for (const auto &e : soc.guestErrors()) out += e.block + ": " + e.what + "\n";
        return out;
    }

    // What a driver does once: the NAND write-protect pin on the controller,
    // I2S bits, random-read mode, 216 MHz timing, 6-bit BCH on.
    void SetUp() override
    {
        routeNandWriteProtect(m().bus());
        w(0xE001A050, 0);
        w(kFio + 0x00, 0);
        // Six consecutive timing registers, 0x28 to 0x3C. The bus-time test computes its expected
        // nanoseconds from the cycle lengths set here, so changing a word changes that result.
        const uint32_t timing[6] = {0x03030503, 0x020D0202, 0x03031605, 0x04031610, 0x07030D00, 0x00161503};
        for (int i = 0; i < 6; ++i) w(kNand + 0x28 + 4 * i, timing[i]);
        bch(true);
    }
    void bch(bool on)
    {
        // Both engines get the same word here. Only the last write depends on the argument: 0x54
        // sets bits 2, 4 and 6, while 0x10 keeps bit 4 alone, so spare bytes are still delivered
        // with ECC off.
        w(kFio + 0xA0, 0x80000094);
        w(kFdma + 0x3A0, 0x80000094);
        w(kFio + 0x00, on ? 0x54 : 0x10);  // EccEnable, SpareReadEnable, BchEnable / spare read only
    }

    void waitCmdDone()
    {
        // The reads themselves drive the model forward, so this loop is what finishes the
        // operation. The limit of 100 keeps a stuck command from hanging the test; it must stay
        // above any delay a test sets.
        for (int i = 0; i < 100 && !(r(kNand + 0x50) & 1); ++i) {}
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(r(kNand + 0x50) & 1) << "command never finished";
        // The bit stays set until 0 is written. Left set, it would make the next wait return
        // before its command has ended.
        w(kNand + 0x50, 0);
    }
    void erase(uint32_t block)
    {
        // Byte address of the block, counting main bytes only: block 21 gives 21 * 131072 =
        // 0x002A0000. The low 17 bits are therefore zero, which leaves room to OR the command code
        // 9 into the same word.
        const uint32_t addr = block * 64 * 2048;
        w(kFio + 0x84, addr);
        w(kNand + 0x50, 0);
        w(kNand + 0x20, 0x03E00550);
        w(kNand + 0x24, addr | 9);
        waitCmdDone();
    }
    void descriptor(uint32_t at, uint32_t src, uint32_t dest, uint32_t status, uint32_t size, uint32_t ctrl)
    {
        // Word order is source, destination, zero, report address, size, control. The report
        // address is where the channel also stores its final status in memory.
        for (uint32_t i = 0, v[6] = {src, dest, 0, status, size, ctrl}; i < 6; ++i) m().writeWord(at + 4 * i, v[i]);
    }
    // Arms the flash DMA and starts the flash I/O DMA for `pages` pages.
    void start(bool program, uint32_t block, uint32_t page, uint32_t pages, uint32_t mainBuf = kMainBuf,
               uint32_t spareBuf = kSpareBuf)
    {
        // Lengths are derived from the page count, so descriptors and DmaCtrl agree by
        // construction. A test that wants them to disagree has to write the registers itself.
        const uint32_t mainLen = pages * 2048, spareLen = pages * 64;
        const uint32_t mainCtrl = mainCtrl_.value_or(program ? 0x017E0007 : 0x01B60007);
        if (program) {
            // Programming moves memory to the FIFO and reading moves the FIFO to memory, so source
            // and destination swap places; the report words stay where they are.
            descriptor(kMainDescAddr, mainBuf, kFifo, kMainRpt, mainLen, mainCtrl);
            descriptor(kSpareDescAddr, spareBuf, kFifo, kSpareRpt, spareLen, spareCtrl_);
        } else {
            descriptor(kMainDescAddr, kFifo, mainBuf, kMainRpt, mainLen, mainCtrl);
            descriptor(kSpareDescAddr, kFifo, spareBuf, kSpareRpt, spareLen, spareCtrl_);
        }
        // Old completion and channel status are cleared before anything is armed, so what is read
        // later belongs to this transfer.
        w(kNand + 0x50, 0);
        w(kNand + 0x20, program ? 0x07E00550 : 0x07E00350);
        w(kFdma + 0x30C, 0);
        w(kFdma + 0x20C, 0);
        w(kFdma + 0x380, kMainDescAddr);
        w(kFdma + 0x280, kSpareDescAddr);
        w(kFdma + 0x300, 0xC0000000);
        // The page address counts main bytes, like the erase address: block 21, page 5 is (1344 +
        // 5) * 2048 = 0x002A2800.
        w(kFio + 0x84, (block * 64 + page) * 2048);
        const uint32_t count = mainLen + spareLen;
        // This write starts the transfer, so it comes after the descriptors and the armed flash
        // DMA. A one-page read gives 0x86800840 and a one-page program 0xC6C00840, where 0x840 is
        // 2112 bytes. The XOR lets a test turn single bits over without rebuilding the word.
        w(kFio + 0x80, (0x80000000 | (program ? 0x40000000 : 0) | (6u << 24) | ((program ? 3u : 2u) << 22) | count) ^
                           dmaCtrlFlip_);
    }
    // Descriptor control words and DmaCtrl bits the next starts use.
    std::optional<uint32_t> mainCtrl_;
    // These overrides stay in force for later starts in the same test, programs included, so set
    // them after the page under test has been programmed.
    uint32_t spareCtrl_ = 0;
    uint32_t dmaCtrlFlip_ = 0;
    struct Report {
        uint32_t ecc, fioDma, main, spare;
    };
    // The driver's captures after completion.
    Report finish()
    {
        // Waits on Channel0, which rises only if a descriptor asks for it with IrqOnDone or
        // IrqOnError. Transfers without a matching request must use waitCmdDone() instead.
        for (int i = 0; i < 100 && !(r(kFdma + 0x3F0) & 1); ++i) {}
        EXPECT_TRUE(r(kFdma + 0x3F0) & 1) << "flash DMA never finished";
        // All four words are captured before any is cleared. Reading them before the poll above
        // has seen the end would itself be recorded as a guest error.
        Report rep{r(kFio + 0xA4), r(kFio + 0x8C), r(kFdma + 0x30C), r(kFdma + 0x20C)};
        w(kFdma + 0x30C, 0);
        w(kFdma + 0x20C, 0);
        w(kFio + 0xA4, 0);
        w(kFio + 0x8C, 0);
        // Command completion is a separate bit that clearing the channel status does not touch, so
        // it is waited for and acknowledged on its own.
        waitCmdDone();
        return rep;
    }
    void program(uint32_t block, uint32_t page, const std::vector<uint8_t> &main, const std::vector<uint8_t> &spare)
    {
        // The main data must be a whole number of 2048-byte pages and the spare must hold 64 bytes
        // for each, since start() takes both lengths from the page count. The report is dropped: a
        // failed program shows only in the controller's status byte.
        m().writeMemory(kMainBuf, main);
        m().writeMemory(kSpareBuf, spare);
        start(true, block, page, static_cast<uint32_t>(main.size() / 2048));
        finish();
    }
};

TEST_F(FlashModelTest, AProgramFollowedByAReadReturnsTheDataWithParityInTheControllerBytes)
{
    erase(21);
    const auto main = pattern(2048, 1);
    auto spare = std::vector<uint8_t>(64, 0xFF);
    spare[1] = 'B';
    program(21, 5, main, spare);
    EXPECT_EQ(soc.nandCtrl().status() & 0xFF, 0xE0u);

    const auto stored = soc.nand().peekPage(21, 5);
    EXPECT_TRUE(std::equal(main.begin(), main.end(), stored.begin()));
    // Each 512-byte sector has a 16-byte spare entry. Byte 6 must have been replaced by parity
    // although the caller passed 0xFF, while byte 0 must come through as given.
    for (int s = 0; s < 4; ++s) {
        EXPECT_NE(stored[2048 + 16 * s + 6], 0xFF) << "ECC byte 6 of entry " << s;
        EXPECT_EQ(stored[2048 + 16 * s], 0xFF) << "software byte 0 of entry " << s;
    }
    EXPECT_EQ(stored[2049], 'B');

    // The buffers still hold what was programmed. Clearing them makes sure that the data compared
    // below came from the flash.
    m().fillMemory(kMainBuf, 2048, 0);
    m().fillMemory(kSpareBuf, 64, 0);
    start(false, 21, 5, 1);
    const Report rep = finish();
    EXPECT_EQ(rep.ecc, 0u);
    EXPECT_EQ(rep.fioDma, FioModel::kDmaDone | kPage);
    EXPECT_EQ(rep.main, kDone | 2048);
    EXPECT_EQ(rep.spare, kDone | 64);
    EXPECT_EQ(m().readWord(kMainRpt), kDone | 2048) << "main descriptor status word";
    EXPECT_EQ(m().readWord(kSpareRpt), kDone | 64) << "spare descriptor status word";
    EXPECT_EQ(m().readMemory(kMainBuf, 2048), main);
    EXPECT_EQ(m().readMemory(kSpareBuf, 64), std::vector<uint8_t>(stored.begin() + 2048, stored.end()));
    EXPECT_EQ(errors(), "");
}

TEST_F(FlashModelTest, EccReportsCleanCorrectedUncorrectableAndBlankPages)
{
    const auto main = pattern(2048, 2);
    // The flips all go into sector 1, so bit 1 (0x2) is set in the report. Six flips are the most
    // that can be corrected and seven fail. A blank page has no valid parity in any of its four
    // sectors, hence 0xF.
    struct Case {
        const char *what;
        uint32_t flips;     // in sector 1
        bool programmed;
        bool ecc;
        uint32_t report;
        bool deliversWritten;  // the main data as programmed
    } cases[] = {
        {"clean", 0, true, true, 0, true},
        {"one bit", 1, true, true, FioModel::kEccCorrected | 0x2, true},
        {"six bits", 6, true, true, FioModel::kEccCorrected | 0x2, true},
        {"seven bits", 7, true, true, FioModel::kEccFailed | 0x2, false},
        {"blank page", 0, false, true, FioModel::kEccFailed | 0xF, false},
        {"seven bits, ECC off", 7, true, false, 0, false},
    };
    uint32_t page = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The page must be programmed with parity even when its read has ECC off, and the previous
        // case may have left ECC off.
        bch(true);
        if (c.programmed) program(30, page, main, std::vector<uint8_t>(64, 0xFF));
        // Assigning replaces the flips of the previous case. The fields are block, page, sector
        // and number of bits.
        soc.nand().faults().bitFlips = {{30, page, 1, c.flips}};
        bch(c.ecc);
        start(false, 30, page, 1);
        const Report rep = finish();
        EXPECT_EQ(rep.ecc, c.report);
        const auto got = m().readMemory(kMainBuf, 2048);
        if (c.deliversWritten) {
            EXPECT_EQ(got, main);
        } else if (c.programmed) {
            // readPage() returns the page with the injected flips applied, which is what must
            // arrive when nothing was corrected.
            const auto raw = soc.nand().readPage(30, page);
            EXPECT_EQ(got, std::vector<uint8_t>(raw.begin(), raw.begin() + 2048)) << "delivered as the chip gave it";
        } else {
            // A blank page and a worn one both report failure; this parity byte, still 0xFF, tells
            // them apart.
            EXPECT_EQ(m().readMemory(kSpareBuf + 6, 1)[0], 0xFF) << "blank-page probe byte";
        }
        ++page;
    }
    EXPECT_EQ(errors(), "");
}

TEST_F(FlashModelTest, DoneBitsRiseOnlyAfterEveryStatusIsFinalAndAnEarlierStatusReadIsAGuestError)
{
    erase(2);
    // Set after the erase, so only the program below is slowed. With a delay of 3, three polls see
    // it running and the fourth finishes it.
    soc.flashCompletion().setDelayPolls(3);
    m().writeMemory(kMainBuf, pattern(2048, 3));
    m().fillMemory(kSpareBuf, 64, 0xFF);
    start(true, 2, 0, 1);
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(r(kFio + 0x8C), 0u) << "DmaStatus before completion, poll " << poll;
        EXPECT_EQ(r(kFdma + 0x30C), 0u) << "Main.Status before completion";
        EXPECT_EQ(m().readWord(kMainRpt), 0u) << "descriptor status word before completion";
        EXPECT_TRUE(soc.nand().blockErased(2)) << "nothing programmed before completion";
        // One poll per round, alternating between the two done registers, because a read of either
        // counts toward the same delay. The status reads above do not count; they only leave guest
        // errors.
        const uint32_t done = poll % 2 ? r(kNand + 0x50) & 1 : r(kFdma + 0x3F0) & 1;
        EXPECT_EQ(done, 0u) << "poll " << poll;
    }
    EXPECT_NE(errors().find("DmaStatus read while the operation is still running: its completion was not polled"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("Main.Status read while the transfer is still running"), std::string::npos) << errors();
    EXPECT_EQ(r(kNand + 0x50) & 1, 1u) << "the fourth poll sees the transfer done";
    EXPECT_EQ(r(kFdma + 0x3F0) & 1, 1u);
    EXPECT_EQ(r(kFio + 0x8C), FioModel::kDmaDone | kPage);
    EXPECT_EQ(r(kFdma + 0x30C), kDone | 2048);
    EXPECT_EQ(soc.nandCtrl().status() & 0xFF, 0xE0u);
    EXPECT_FALSE(soc.nand().blockErased(2));

    // Only the main descriptor asked for an interrupt, so clearing Main.Status is enough to drop
    // Channel0 although Spare.Status is still set.
    w(kFdma + 0x30C, 0);
    EXPECT_EQ(r(kFdma + 0x3F0) & 1, 0u) << "Channel0 clears with Main.Status";
    EXPECT_EQ(r(kNand + 0x50) & 1, 1u) << "CmdDoneInt stays until written 0";
    w(kNand + 0x50, 0);
    EXPECT_EQ(r(kNand + 0x50) & 1, 0u);
}

TEST_F(FlashModelTest, EraseReadIdAndResetFollowTheCommandRegister)
{
    // Zeros are put straight into the array, so that the erase has something to remove.
    soc.nand().programPage(21, 0, std::vector<uint8_t>(kPage, 0));
    soc.flashCompletion().setDelayPolls(1);
    w(kFio + 0x84, 0x002A0000);
    EXPECT_EQ(r(kFio + 0x84), 0x002A0000u);
    w(kNand + 0x20, 0x03E00550);
    EXPECT_EQ(r(kNand + 0x20), 0x03E00550u) << "Ctrl reads back what was written";
    w(kNand + 0x24, 0x002A0009);
    // Reading the command register counts as a poll too. With a delay of 1 the first read finds
    // the erase running and the second ends it, after which only the address remains in the word.
    EXPECT_EQ(r(kNand + 0x24), 0x002A0009u) << "busy: the code still reads";
    EXPECT_EQ(r(kNand + 0x24), 0x002A0000u) << "idle: the Command field reads 0";
    EXPECT_TRUE(soc.nand().blockErased(21));
    EXPECT_EQ(soc.nandCtrl().status(), 0xE0u);
    waitCmdDone();
    soc.flashCompletion().setDelayPolls(0);

    w(kNand + 0x20, 0x03E00350);  // ReadIDFour set
    w(kNand + 0x24, 10);
    waitCmdDone();
    EXPECT_EQ(r(kNand + 0x44), 0x9BDA0015u);
    EXPECT_EQ(r(kNand + 0x60), 0u) << "ID5 untouched by a four-byte READ ID";
    w(kNand + 0x5C, 1u << 23);
    // Differs from 0x03E00350 in bit 23 alone. With it clear the fifth ID byte is fetched as well.
    w(kNand + 0x20, 0x03600350);  // ReadIDFour clear
    w(kNand + 0x24, 10);
    waitCmdDone();
    EXPECT_EQ(r(kNand + 0x60), 0x44u);

    // The idle Command field reads 0, so ORing in 2 gives the reset code with the address kept.
    // While READ ID was still running it would read 10, and 10 | 2 is 10 again, so the wait above
    // is required.
    w(kNand + 0x24, r(kNand + 0x24) | 2);
    waitCmdDone();
    EXPECT_EQ(soc.nand().stats().resets, 1u);
    EXPECT_EQ(soc.nand().stats().idReads, 2u);
    EXPECT_EQ(errors(), "");
}

TEST_F(FlashModelTest, StatusByteShowsEraseFailureProgramFailureAndWriteProtect)
{
    // In the status byte, bit 0 reports failure, bits 5 and 6 ready, and bit 7 that writing is
    // allowed: 0xE0 is success, 0xE1 a failure and 0x60 a ready but protected part.
    soc.nand().faults().eraseFail = {40};
    erase(40);
    EXPECT_EQ(soc.nandCtrl().status(), 0xE1u) << "erase failure";
    erase(41);
    soc.nand().faults().programFail[{41, 3}] = sim::ProgramFailEffect::Nothing;
    program(41, 3, pattern(2048, 4), std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(soc.nandCtrl().status(), 0xE1u) << "program failure";
    EXPECT_TRUE(soc.nand().blockErased(41)) << "a failed program stored nothing";

    soc.nand().faults().writeProtect = true;
    erase(42);
    EXPECT_EQ(soc.nandCtrl().status(), 0x60u) << "write-protected";
    soc.nand().faults().writeProtect = false;
    soc.nand().faults().notReady = true;
    erase(42);
    EXPECT_EQ(soc.nandCtrl().status() & 0xE1, 0x80u) << "not ready";
    soc.nand().faults().notReady = false;

    soc.nand().programPage(43, 0, std::vector<uint8_t>(kPage, 0));
    w(kFio + 0x84, 43 * 64 * 2048);
    // Bit 9 is set compared with the word erase() uses. The injected protection is off by now, so
    // the refusal can come only from the pin, which reaches the part through the routing done in
    // setup.
    w(kNand + 0x20, 0x03E00750);  // WriteProtect left set
    w(kNand + 0x24, (43 * 64 * 2048) | 9);
    waitCmdDone();
    EXPECT_EQ(soc.nandCtrl().status(), 0x60u) << "erase with the write-protect pin asserted";
    EXPECT_FALSE(soc.nand().blockErased(43));
}

TEST_F(FlashModelTest, InjectedTransferFaultsShowInTheStatusWordsOfThatTransferOnly)
{
    erase(50);
    // The fault is tied to block 50, page 1, so the read of page 0 must pass unharmed. The final
    // true makes it fire once; the third read shows the same page clean again.
    soc.fio().transferFaults().push_back({sim::TransferFault::Kind::Read, 50, 1, FdmaModel::kBusError, 0,
                                          FioModel::kReadError, 0, true});
    start(false, 50, 0, 1);
    EXPECT_EQ(finish().main, kDone | 2048) << "another page";
    start(false, 50, 1, 1);
    const Report rep = finish();
    EXPECT_EQ(rep.main, kDone | FdmaModel::kBusError) << "StopOnError: the main channel moved nothing";
    EXPECT_EQ(rep.fioDma, FioModel::kDmaDone | kPage | FioModel::kReadError);
    start(false, 50, 1, 1);
    EXPECT_EQ(finish().main, kDone | 2048) << "once only";
}

struct ControlBitsCase {
    const char *name;
    uint32_t mainCtrl, spareCtrl;
    uint32_t dmaCtrlFlip;           // DmaCtrl bits changed from the driver's word
    uint32_t mainError, spareError;  // injected channel error bits
    bool channel0;                  // IrqStatus.Channel0 at the end
    bool mainMoved, spareMoved;
    const char *guestError;         // "" when none
};

// FlashModelTest is already a gtest fixture, so the parameter interface is added beside it;
// TestWithParam would bring in a second Test base.
class FlashDmaControlBitsTest : public FlashModelTest, public ::testing::WithParamInterface<ControlBitsCase> {};

TEST_P(FlashDmaControlBitsTest, EachChannelFollowsItsDescriptorAndDmaCtrlAgreesWithTheMainOne)
{
    const ControlBitsCase &c = GetParam();
    erase(70);
    program(70, 0, pattern(2048, 9), std::vector<uint8_t>(64, 0x5A));
    // Set only now, because the program above goes through start() as well and must run with the
    // normal words.
    mainCtrl_ = c.mainCtrl;
    spareCtrl_ = c.spareCtrl;
    dmaCtrlFlip_ = c.dmaCtrlFlip;
    if (c.mainError | c.spareError)
        soc.fio().transferFaults().push_back({sim::TransferFault::Kind::Read, 70, 0, c.mainError, c.spareError, 0, 0, true});
    m().fillMemory(kMainBuf, 2048, 0);
    m().fillMemory(kSpareBuf, 64, 0);
    start(false, 70, 0, 1);
    // finish() would wait for Channel0, which some cases expect to stay clear, so command
    // completion marks the end here.
    waitCmdDone();
    EXPECT_EQ((r(kFdma + 0x3F0) & 1) != 0, c.channel0) << "Channel0";
    EXPECT_EQ(r(kFdma + 0x30C), kDone | (c.mainMoved ? 2048 : 0) | c.mainError) << "Main.Status";
    EXPECT_EQ(r(kFdma + 0x20C), kDone | (c.spareMoved ? 64 : 0) | c.spareError) << "Spare.Status";
    EXPECT_EQ(m().readMemory(kMainBuf, 2048) == pattern(2048, 9), c.mainMoved) << "main data";
    // Byte 1 is one the controller does not replace with parity, so it still holds 0x5A if the
    // spare channel ran.
    EXPECT_EQ(m().readMemory(kSpareBuf, 2)[1] == 0x5A, c.spareMoved) << "spare data";
    if (*c.guestError == '\0')
        EXPECT_EQ(errors(), "");
    else
        EXPECT_NE(errors().find(c.guestError), std::string::npos) << errors();
}

constexpr uint32_t kRead = 0x01B60000;  // sizes, direction, chain end of a main read descriptor
// Low bits of a descriptor control word: stop on error, interrupt on error, interrupt on done.
// Together they are the 7 in the driver's usual 0x01B60007.
constexpr uint32_t kStop = 1, kIrqErr = 2, kIrqDone = 4;

// The two DmaCtrl cases flip a read's word: 1u << 22 turns the bus field from 2 into 3, and 7u <<
// 24 turns the burst field from 6 into 1. Such mismatches are recorded, yet the data still moves.
// An error end counts only for IrqOnError: with IrqOnDone alone, Channel0 stays clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashDmaControlBitsTest,
    ::testing::Values(
        ControlBitsCase{"without IrqOnDone a clean end leaves Channel0 clear", kRead | kStop | kIrqErr, 0, 0, 0, 0,
                        false, true, true, ""},
        ControlBitsCase{"IrqOnError raises Channel0 for an end with an error", kRead | kStop | kIrqErr, 0, 0,
                        FdmaModel::kBusError, 0, true, false, true, ""},
        ControlBitsCase{"an error without IrqOnError leaves Channel0 clear", kRead | kStop | kIrqDone, 0, 0,
                        FdmaModel::kBusError, 0, false, false, true, ""},
        ControlBitsCase{"without StopOnError an erroring channel moves its data", kRead | kIrqErr | kIrqDone, 0, 0,
                        FdmaModel::kMemError, 0, true, true, true, ""},
        ControlBitsCase{"the spare's StopOnError stops the spare channel alone", kRead | 7, kStop, 0, 0,
                        FdmaModel::kAddrError, true, true, false, ""},
        ControlBitsCase{"the spare's IrqOnDone raises Channel0 for it", kRead | kStop, kIrqDone, 0, 0, 0, true, true,
                        true, ""},
        ControlBitsCase{"a spare word with sizes of its own is a guest error", kRead | 7, 0x00360000, 0, 0, 0, true,
                        true, true, "spare descriptor: Ctrl sets fields"},
        ControlBitsCase{"reserved descriptor bits are a guest error", kRead | 7 | 0x100, 0, 0, 0, 0, true, true, true,
                        "main descriptor: reserved Ctrl bits set"},
        ControlBitsCase{"a bus word other than the descriptor's is a guest error", kRead | 7, 0, 1u << 22, 0, 0, true,
                        true, true, "BusXfrSize differs"},
        ControlBitsCase{"a burst other than the descriptor's is a guest error", kRead | 7, 0, 7u << 24, 0, 0, true,
                        true, true, "BurstBlockSize differs"}),
    fwtest::CaseName());

TEST_F(FlashModelTest, AMisalignedBufferIsAGuestErrorAndTheEngineUsesTheAddressRoundedDown)
{
    erase(60);
    const auto main = pattern(2048, 5);
    program(60, 0, main, std::vector<uint8_t>(64, 0xFF));
    // The target lies 0x2000 above the programmed data, so the source buffer cannot pass for the
    // result. The offset 0x2004 is rounded down to 0x2000.
    start(false, 60, 0, 1, kMainBuf + 0x2004);
    finish();
    EXPECT_NE(errors().find("buffer not 8-byte aligned"), std::string::npos) << errors();
    EXPECT_EQ(m().readMemory(kMainBuf + 0x2000, 2048), main);
}

TEST_F(FlashModelTest, ATransferWhoseLengthDisagreesWithItsDescriptorsIsRefused)
{
    erase(61);
    // The descriptors ask for 4096 + 64 = 4160 bytes, while the DmaCtrl word below carries 0x840,
    // 2112. The refusal still ends with done bits, so finish() works, but no bytes are counted and
    // the chip is never read.
    descriptor(kMainDescAddr, kFifo, kMainBuf, kMainRpt, 4096, 0x01B60007);
    descriptor(kSpareDescAddr, kFifo, kSpareBuf, kSpareRpt, 64, 0);
    w(kNand + 0x20, 0x07E00350);
    w(kFdma + 0x380, kMainDescAddr);
    w(kFdma + 0x280, kSpareDescAddr);
    w(kFdma + 0x300, 0xC0000000);
    w(kFio + 0x84, 61 * 64 * 2048);
    w(kFio + 0x80, 0x86800840);
    const Report rep = finish();
    EXPECT_EQ(rep.fioDma, FioModel::kDmaDone | FioModel::kAddrError);
    EXPECT_NE(errors().find("DataSize does not match"), std::string::npos) << errors();
    EXPECT_EQ(soc.nand().stats().pageReads, 0u);
}

TEST_F(FlashModelTest, MultiPageTransfersMoveWholePagesAndCountBusTimeFromTheTimingWords)
{
    erase(70);
    soc.nand().clearStats();
    const auto main = pattern(4096, 6);
    const auto spare = std::vector<uint8_t>(128, 0xFF);
    program(70, 2, main, spare);
    EXPECT_EQ(soc.nand().stats().pagePrograms, 2u);
    // Drops the time and counts of the programs, leaving only the two page reads for the figures
    // below.
    soc.nand().clearStats();
    start(false, 70, 2, 2);
    finish();
    EXPECT_EQ(m().readMemory(kMainBuf, 4096), main);
    // Read cycle TRP 4 + TReh 3, write cycle TWP 3 + TWH 3 clocks at 216 MHz:
    // per page 7 command/address cycles and 2112 data bytes out.
    EXPECT_EQ(soc.nand().stats().busNs, 2 * ((7 * 6 + 2112 * 7) * 1000 / 216));
    // Bus time is rounded down per page and then doubled: (42 + 14784) clocks give 68638 ns, so
    // 137276 in all. Dividing the doubled sum once would give 137277.
    EXPECT_EQ(soc.nand().stats().arrayNs, 2 * sim::NandChip::kReadNs);
}

TEST_F(FlashModelTest, ASoftResetRestoresTheFlashBlocksAndGuestMisuseIsRecorded)
{
    // Shows that setup left a value other than the reset one, without which the checks after the
    // reset would prove nothing.
    EXPECT_EQ(r(kFio + 0x00), 0x54u);
    w(0xEC170074, 0xB);
    // The reset bits are set and then released; the registers are read only after the release.
    w(0xEC170074, 0);
    EXPECT_EQ(r(kFio + 0x00), FioModel::kFioCtrlReset) << "flash I/O reset by FioReset1";
    EXPECT_EQ(r(kFdma + 0x3A0), 0u) << "flash DMA reset with it";
    EXPECT_EQ(r(kNand + 0x28), 0u) << "NAND controller reset by FlashReset";
    EXPECT_EQ(errors(), "");

    // Each of these four accesses is wrong in its own way. They are recorded as errors and the run
    // goes on, so one look at the text can check them all.
    w(kNand + 0x50, 1);
    w(kFdma + 0x3F0, 1);
    w(kFio + 0xA4, 5);
    r(kFifo);
    const std::string e = errors();
    for (const char *what : {"CmdDoneInt written as 1", "read-only IrqStatus", "EccRpt written", "FIFO data port"})
        EXPECT_NE(e.find(what), std::string::npos) << what << " in:\n" << e;
}

}  // namespace

namespace {

// The polls an operation of a completion model takes to finish.
unsigned pollsToFinish(sim::FlashCompletion &c)
{
    // The callback refers to this local, so it must have run before the function returns, which
    // the loop guarantees. There is no limit: an operation that never finishes would hang here. A
    // delay of n gives n + 1 polls.
    bool done = false;
    c.start([&done] { done = true; });
    unsigned polls = 0;
    while (!done) {
        c.poll();
        ++polls;
    }
    return polls;
}

TEST(FlashCompletionTest, OperationsNeverFinishAtOnceAndRandomDelaysRepeatWithTheirSeed)
{
    sim::FlashCompletion fixed;
    EXPECT_GT(sim::FlashCompletion::kDefaultDelayPolls, 0u);
    EXPECT_EQ(pollsToFinish(fixed), sim::FlashCompletion::kDefaultDelayPolls + 1);

    sim::FlashCompletion a, b;
    // Seed 7 with delays of 1 to 10 polls. The poll that finishes the operation comes on top,
    // hence the bounds 2 and 11 below.
    a.setRandomDelay(7, 10);
    b.setRandomDelay(7, 10);
    std::vector<unsigned> first, second;
    for (int i = 0; i < 50; ++i) {
        first.push_back(pollsToFinish(a));
        second.push_back(pollsToFinish(b));
    }
    EXPECT_EQ(first, second) << "the same seed gives the same delays";
    const auto [least, most] = std::minmax_element(first.begin(), first.end());
    EXPECT_GE(*least, 2u) << "at least one poll sees each operation running";
    EXPECT_LE(*most, 11u);
    EXPECT_NE(*least, *most) << "the delays vary";
}

}  // namespace
