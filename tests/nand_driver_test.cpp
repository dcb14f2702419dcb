// The flash controller drivers against the emulated flash blocks and NAND
// chip: register sequences on the bus, data round trips in every area, the
// ECC and DMA judgement, device status, invalid arguments, the aligned copies
// and a whole block through the firmware's own drivers.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <set>

#include "nand_driver_fixture.h"

namespace fwtest {
namespace {

// The writes to a set of addresses, in bus order.
std::vector<sim::BusAccess> writesAmong(sim::BusTrace &t, std::set<uint32_t> addresses)
{
    // Accesses are copied in the order the trace holds them, so callers can index the result to
    // check the order of writes. Reads are dropped, which keeps a driver's status polling from
    // shifting the indexes.
    std::vector<sim::BusAccess> out;
    for (const auto &a : t.all())
        if (a.write && addresses.count(a.address) != 0) out.push_back(a);
    return out;
}

// Turns a write list into text for a failed assertion. One line is 8 hex digits, an arrow, 8 more
// digits and a newline, well inside the 64-byte buffer.
std::string describe(const std::vector<sim::BusAccess> &writes)
{
    std::string out;
    char line[64];
    for (const auto &a : writes) {
        std::snprintf(line, sizeof line, "%08X <- %08X\n", a.address, a.value);
        out += line;
    }
    return out;
}

// Runs whole transfers on the configured device, so the exact words on the bus can be compared
// with values worked out by hand.
class NandSequenceTest : public NandDriverTest {
protected:
    void SetUp() override { bringUpConfigured(); }

    // Reads the six words of a flash DMA descriptor from guest memory. As the tests below use
    // them, word 0 is the source, word 1 the destination, word 3 points to a status word, word 4
    // is the length in bytes and word 5 is a control word.
    std::vector<uint32_t> descriptor(uint32_t address)
    {
        std::vector<uint32_t> w;
        for (int i = 0; i < 6; ++i) w.push_back(word(address + 4 * i));
        return w;
    }
};

TEST_F(NandSequenceTest, EraseOfBlock21WritesAddressThenControlThenCommand)
{
    // Puts old data in page 7 (2048 main plus 64 spare bytes), so that blockErased() below can
    // hold only if the erase really ran on this block and not because the block was blank from the
    // start.
    soc.nand().pokePage(21, 7, pattern(2112, 1));
    trace().clear();
    const uint32_t status = erase(21);

    const auto w = writesAmong(trace(), {kFioDmaAddr, kNandInterrupt, kNandCtrl, kNandCommand});
    ASSERT_EQ(w.size(), 5u) << describe(w) << "address, clear, control, command, clear after the wait";
    EXPECT_EQ(w[0].address, kFioDmaAddr);
    // Block 21 starts at page 21 * 64 = 1344, and 1344 * 2048 = 0x2A0000. The command word below
    // carries the same address with the erase code 9 in its low four bits.
    EXPECT_EQ(w[0].value, 0x002A0000u);
    EXPECT_EQ(w[1].address, kNandInterrupt) << "command done cleared before the control word";
    EXPECT_EQ(w[2].address, kNandCtrl);
    EXPECT_EQ(w[2].value, 0x03E00550u) << "write status update on, write protect off";
    EXPECT_EQ(w[3].address, kNandCommand);
    EXPECT_EQ(w[3].value, 0x002A0009u);
    // This last clear comes from the JorvRTSL_NandWaitInt call inside erase(), not from
    // JorvRTSL_NandErase itself.
    EXPECT_EQ(w[4].address, kNandInterrupt);

    // 0xE0 is bit 7 (not protected) with bits 6 and 5 (ready), while bit 0, the fail bit, is
    // clear. Later tests turn these bits over one by one.
    EXPECT_EQ(status & 0xFFu, 0xE0u) << "ready, not protected, no failure";
    EXPECT_TRUE(soc.nand().blockErased(21));
    EXPECT_EQ(soc.nand().stats().erases, 1u);
    EXPECT_EQ(guestErrorText(), "");
}

TEST_F(NandSequenceTest, ProgramAndReadOfPage5OfBlock21InTheMainAreaWithEcc)
{
    // The page has to be blank before it is programmed. The erase also comes before the trace is
    // cleared, so its register writes stay out of the order checked below.
    erase(21);
    const auto data = pattern(kMainSize, 2);
    const uint32_t src = place(data);
    trace().clear();
    // No spare buffer is given, so the spare length is 0 and the driver has to supply the 64 spare
    // bytes itself from the bounce buffer.
    const Judgement p = program(21, 5, 1, src, 0, true, false, kMainEcc);
    EXPECT_EQ(p.ecc, 0);
    EXPECT_EQ(p.fioDma, 0);
    EXPECT_EQ(p.fdma, 0);
    EXPECT_EQ(p.status & 0xFFu, 0xE0u);

    // BCH on for the area, then the controller, then the two engines.
    const auto w = writesAmong(trace(), {kFioDsmCtrl, kFioCtrl, kFdmaDsmCtrl, kNandCtrl,
                                         kFdmaMainStatus, kFdmaSpareStatus, kFdmaMainDesc,
                                         kFdmaSpareDesc, kFdmaMainCtrl, kFioDmaAddr, kFioDmaCtrl});
    const std::vector<uint32_t> order = {kFioDsmCtrl,     kFioCtrl,         kFdmaDsmCtrl,
                                         kNandCtrl,       kFdmaMainStatus,  kFdmaSpareStatus,
                                         kFdmaMainDesc,   kFdmaSpareDesc,   kFdmaMainCtrl,
                                         kFioDmaAddr,     kFioDmaCtrl};
    // At least this many writes, not exactly: the status registers are written again when they are
    // cleared after the capture, so only the first eleven writes have a fixed place.
    ASSERT_GE(w.size(), order.size()) << describe(w);
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(w[i].address, order[i]) << "write " << i << "\n" << describe(w);
    EXPECT_EQ(w[0].value, 0x80000094u);
    // The mask keeps bits 2 to 6. 0x54 is bits 2, 4 and 6; bit 5, which the BCH test below names
    // Bch8Bits, stays clear for this part's 6-bit strength.
    EXPECT_EQ(w[1].value & 0x7Cu, 0x54u) << "ECC, spare read and BCH on";
    EXPECT_EQ(w[2].value, 0x80000094u);
    EXPECT_EQ(w[3].value, 0x07E00550u);
    EXPECT_EQ(w[8].value, 0xC0000000u);
    // Page 5 lies 5 * 2048 = 0x2800 bytes into block 21, which starts at 0x2A0000.
    EXPECT_EQ(w[9].value, 0x002A2800u);
    // The low 22 bits hold the byte count: 0x840 is 2112, the main area and the spare area
    // together, although the caller passed only the main part.
    EXPECT_EQ(w[10].value, 0xC6C00840u);

    const uint32_t mainDesc = *trace().lastWrite(kFdmaMainDesc);
    const uint32_t spareDesc = *trace().lastWrite(kFdmaSpareDesc);
    EXPECT_EQ(mainDesc % 32, 0u) << "descriptors start on a cache line";
    EXPECT_EQ(bounce % 512, 0u) << "the bounce buffer starts on a 512-byte boundary";
    EXPECT_EQ(spareDesc % 32, 0u);
    const auto md = descriptor(mainDesc);
    EXPECT_EQ(md[0], src);
    // The fixed address 0xE0000000 stands on the flash side of the transfer: it is the destination
    // here and the source in the read further down.
    EXPECT_EQ(md[1], 0xE0000000u);
    EXPECT_EQ(md[2], 0u);
    EXPECT_EQ(md[3] % 32, 0u) << "status word on a line of its own";
    EXPECT_EQ(md[4], 2048u);
    EXPECT_EQ(md[5], 0x017E0007u);
    const auto sd = descriptor(spareDesc);
    EXPECT_EQ(sd[0], bounce + kBounceSpare) << "the missing spare comes from the bounce buffer";
    // Main and spare have a descriptor each, and their lengths, 2048 and 64, add up to the 2112
    // bytes in the flash I/O DMA control word.
    EXPECT_EQ(sd[4], 64u);
    EXPECT_EQ(sd[5], 0u);

    // The driver records the transfer here before it starts it, and the later judgement works from
    // what is recorded. Cmd is 15 for a program and 14 for a read.
    const uint32_t tx = sym("g_JorvRTSL_FioCtrl") + kFlashTx;
    EXPECT_EQ(word(tx + 4), 15u) << "Cmd";
    EXPECT_EQ(word(tx + 8), host) << "Arg.pNandHost";
    EXPECT_EQ(word(tx + 12), dev) << "Arg.pNandDev";
    EXPECT_EQ(word(tx + 20), 0u) << "Arg.AddrHi";
    EXPECT_EQ(word(tx + 24), 0x002A2800u) << "Arg.Addr";
    EXPECT_EQ(word(tx + 40), 2048u) << "Arg.MainLen";
    EXPECT_EQ(word(tx + 44), 0u) << "Arg.SpareLen";
    EXPECT_EQ(word(tx + 48), 2u) << "Arg.Area";

    const auto stored = soc.nand().peekPage(21, 5);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
    // Each of the four 512-byte sectors has a 16-byte share of the spare area. Bytes 0 to 5 are
    // the caller's and stay 0xFF here because no spare was given; the parity starts at byte 6, so
    // sector 1 has its first parity byte at 2048 + 22.
    for (int s = 0; s < 4; ++s) {
        for (int b = 0; b < 6; ++b)
            EXPECT_EQ(stored[kMainSize + 16 * s + b], 0xFF) << "sector " << s << " byte " << b;
        EXPECT_NE(stored[kMainSize + 16 * s + 6], 0xFF) << "parity in sector " << s;
    }

    // A buffer of its own for the read, so that matching data must have come from the chip and not
    // from the program's source.
    const uint32_t dst = alloc(kMainSize);
    trace().clear();
    const Judgement r = read(21, 5, 1, dst, 0, true, false, kMainEcc);
    EXPECT_EQ(r.ecc, 0);
    EXPECT_EQ(r.fioDma, 0);
    EXPECT_EQ(r.fdma, 0);
    EXPECT_EQ(*trace().lastWrite(kNandCtrl), 0x07E00350u);
    EXPECT_EQ(*trace().lastWrite(kFioDmaCtrl), 0x86800840u);
    EXPECT_EQ(*trace().lastWrite(kFioDsmCtrl), 0x80000094u);
    EXPECT_EQ(word(tx + 4), 14u) << "Cmd";
    const auto rd = descriptor(*trace().lastWrite(kFdmaMainDesc));
    // Source and destination have changed places against the program's descriptor.
    EXPECT_EQ(rd[0], 0xE0000000u);
    EXPECT_EQ(rd[1], dst);
    EXPECT_EQ(rd[5], 0x01B60007u);
    EXPECT_EQ(read(dst, kMainSize), data);
    // The read was given no spare buffer either, yet the spare bytes have to arrive somewhere,
    // because the ECC judgement inspects them. The fixture's read() hands this bounce address to
    // it.
    EXPECT_EQ(read(bounce + kBounceSpare, kSpareSize),
              std::vector<uint8_t>(stored.begin() + kMainSize, stored.end()))
        << "the page's spare bytes land in the bounce buffer";
    EXPECT_EQ(guestErrorText(), "");
}

TEST_F(NandSequenceTest, ASpareOnlyProgramOfTwoPagesSendsMainAreasOf0xFF)
{
    // A spare-only program still sends whole pages, so the main areas must go out as 0xFF, which
    // leaves the cells of an erased page as they are.
    erase(30);
    machine().writeMemory(bounce, pattern(4096, 3));  // whatever the buffer held before
    const auto spare = pattern(2 * kSpareSize, 4);
    const uint32_t src = place(spare);
    trace().clear();
    const Judgement p = program(30, 2, 2, 0, src, false, true, kSpare);
    EXPECT_EQ(p.ecc, 0);
    EXPECT_EQ(p.status & 0xFFu, 0xE0u);

    // The count 0x1080 is 4224, two pages of 2048 + 64 bytes: the main part is counted although
    // the caller gave no main data.
    EXPECT_EQ(*trace().lastWrite(kFioDmaCtrl), 0xC6C01080u);
    EXPECT_TRUE(trace().writesTo(kFioDsmCtrl).empty()) << "descriptor mode stays as it was";
    EXPECT_EQ(*trace().lastWrite(kFioCtrl) & 0x7Cu, 0x10u) << "BCH and ECC off, spare read on";
    const auto md = descriptor(*trace().lastWrite(kFdmaMainDesc));
    EXPECT_EQ(md[0], bounce);
    EXPECT_EQ(md[4], 4096u);
    // The buffer was filled with a pattern above, so 0xFF in all 4096 bytes shows that the driver
    // itself overwrote them before the transfer.
    EXPECT_EQ(read(bounce, 4096), std::vector<uint8_t>(4096, 0xFF));

    // Page n of the transfer takes the 64 bytes from offset 64 * n of the caller's spare buffer.
    // All 64 are compared, since this area runs without ECC and no parity replaces any of them.
    for (uint32_t page = 0; page < 2; ++page) {
        const auto stored = soc.nand().peekPage(30, 2 + page);
        EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + kMainSize),
                  std::vector<uint8_t>(kMainSize, 0xFF))
            << "main area of page " << 2 + page;
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + kMainSize, stored.end()),
                  std::vector<uint8_t>(spare.begin() + kSpareSize * page,
                                       spare.begin() + kSpareSize * (page + 1)))
            << "spare area of page " << 2 + page << " as given, without parity";
    }
    EXPECT_EQ(guestErrorText(), "");
}

// Has no SetUp on purpose of the trace: the test boots and calls the bring-up steps itself, so the
// writes of each step can be looked at on their own.
class NandBringUpTest : public NandDriverTest {};

TEST_F(NandBringUpTest, ResetReadIdAndTheFlashBringUpStepsWriteTheirRegistersInOrder)
{
    boot();
    bringUpPins();
    // Cleared after the pins are set up, so that only the three flash bring-up calls are in the
    // trace.
    trace().clear();
    callOk("JorvRTSL_I2sEnableFdma");
    callOk("JorvRTSL_FioResetAll");
    callOk("JorvRTSL_FioExitRandomMode");
    const auto i2s = trace().writesTo(kI2sBitmux);
    // Two separate writes are required, one for each bit. The first still carries 0x8, the bit
    // that the second one then clears.
    ASSERT_EQ(i2s.size(), 2u);
    EXPECT_EQ(i2s[0].value, 0x8u) << "FdmaBurst cleared first";
    EXPECT_EQ(i2s[1].value, 0x0u) << "then DmaBootSel";
    const auto rst = trace().writesTo(kSoftReset1);
    ASSERT_EQ(rst.size(), 2u);
    // The reset lines are raised together with 0xB and released with 0. Leaving out the second
    // write would hold the blocks in reset.
    EXPECT_EQ(rst[0].value, 0xBu);
    EXPECT_EQ(rst[1].value, 0x0u);
    EXPECT_EQ(*trace().lastWrite(kFioCtrl) & 0x2u, 0u) << "random-read mode left";
    const uint32_t buf = static_cast<uint32_t>(callOk("JorvRTSL_FioGetBuf"));
    EXPECT_EQ(read(buf, 64), std::vector<uint8_t>(64, sim::Machine::kUntouchedByte))
        << "start-up leaves the bounce buffer as memory held it";

    // readId() below passes dev to the driver, so it has to be fetched before the ID is read.
    dev = static_cast<uint32_t>(callOk("JorvRTSL_NandGetDev"));
    trace().clear();
    resetDevice();
    const auto reset = writesAmong(trace(), {kNandInterrupt, kNandCommand});
    ASSERT_EQ(reset.size(), 3u) << describe(reset) << "clear, command, clear after the wait";
    EXPECT_EQ(reset[0].address, kNandInterrupt);
    // The low four bits of the Command register hold the operation: 2 is reset here, 9 is the
    // erase in the test above and 10 is READ ID below.
    EXPECT_EQ(reset[1].value & 0xFu, 2u) << "reset code";
    EXPECT_EQ(soc.nand().stats().resets, 1u);

    // Before the description is attached: four ID bytes.
    trace().clear();
    // The ID can be read before any description is set, which is what lets a caller find out which
    // part is fitted. Without one the driver falls back to four bytes.
    EXPECT_EQ(readId(), 0x9BDA0015u);
    EXPECT_TRUE(trace().writesTo(kNandExtCtrl).empty());
    EXPECT_NE(*trace().lastWrite(kNandCtrl) & (1u << 23), 0u) << "ReadIDFour set";
    EXPECT_EQ(*trace().lastWrite(kNandCommand) & 0xFu, 10u);

    // This build's description asks for five.
    setCorePll(432000000);
    host = dev;
    configure(sym("JorvNAND_DevInfo"));
    trace().clear();
    EXPECT_EQ(readId(), 0x9BDA0015u) << "the fifth byte is not kept";
    const auto five = writesAmong(trace(), {kNandExtCtrl, kNandCtrl, kNandCommand});
    // Exactly three writes: the switch to five bytes in the extended control register, then the
    // control word, then the command. Both control words must be in place before the command
    // starts the operation.
    ASSERT_EQ(five.size(), 3u) << describe(five);
    EXPECT_EQ(five[0].address, kNandExtCtrl);
    EXPECT_NE(five[0].value & (1u << 23), 0u) << "ReadIDFive set";
    EXPECT_EQ(five[1].value & (1u << 23), 0u) << "ReadIDFour cleared";
    EXPECT_EQ(five[2].value & 0xFu, 10u);

    // A later four-byte READ ID leaves ReadIDFive set.
    const uint32_t info = copyDescription();
    // The ID length is changed in a copy, so the description in the image stays as it is. One byte
    // is written because the neighbouring fields must not change.
    machine().writeMemory(info + kInfoIdCycles, std::vector<uint8_t>{4});
    // The first word of the device record points to its description. Writing it directly swaps the
    // description without running the driver's set-up again, so the registers keep the state of
    // the five-byte read.
    machine().writeWord(dev, info);
    trace().clear();
    readId();
    EXPECT_TRUE(trace().writesTo(kNandExtCtrl).empty());
    EXPECT_NE(word(kNandExtCtrl) & (1u << 23), 0u);
    // One READ ID without a description, one with five bytes and one with four.
    EXPECT_EQ(soc.nand().stats().idReads, 3u);
    EXPECT_EQ(guestErrorText(), "");
}

// Register recipes whose words the documented transfers never exercise on
// this part (plain mode, other BCH strengths, far addresses). The model may
// refuse what they start; only the words written are checked here.
class NandRecipeTest : public NandDriverTest {
protected:
    // Stops short of reset and description: these tests pass every value to the register recipes
    // as an argument and need only clocks, pins and the controller out of reset.
    void SetUp() override { bringUp(); }
};

TEST_F(NandRecipeTest, FlashIoDmaControlWordsFollowDirectionLengthAndBurst)
{
    // For the DSM recipe the arguments are direction, address, main length and spare length; the
    // plain one has no spare length. Direction 1 sets bit 30, and in the DSM recipe bit 22 as
    // well. The count is the sum of the lengths, for example 8192 + 256 = 8448 = 0x2100. 0x400000
    // is bit 22 alone, so its count field ends up 0, with the same burst bits as the 16-byte case.
    const struct {
        const char *function;
        std::vector<uint32_t> args;
        uint32_t word;
    } cases[] = {
        {"JorvCSL_FioDmaDsmSetup", {0, 0, 2048, 64}, 0x86800840},   // read, one page
        {"JorvCSL_FioDmaDsmSetup", {1, 0, 2048, 64}, 0xC6C00840},   // program, one page
        {"JorvCSL_FioDmaDsmSetup", {1, 0, 4096, 128}, 0xC6C01080},  // spare of two pages
        {"JorvCSL_FioDmaDsmSetup", {0, 0, 8192, 256}, 0x86802100},  // spare of four pages
        {"JorvCSL_FioDmaDsmSetup", {0, 0, 16, 0}, 0x81800010},      // 16 bytes: 16-byte bursts
        {"JorvCSL_FioDmaDsmSetup", {0, 0, 17, 0}, 0x86800011},      // 17 bytes: 512-byte bursts
        {"JorvCSL_FioDmaDsmSetup", {0, 0, 0x400000, 0}, 0x81800000},// the count keeps 22 bits
        {"JorvCSL_FioDmaSetup", {0, 0, 2048}, 0x86800800},          // plain read
        {"JorvCSL_FioDmaSetup", {1, 0, 2048}, 0xC6800800},          // plain program
    };
    // The recipes run alone: the model refuses each transfer they start.
    expectGuestError("transfer refused");
    for (const auto &c : cases) {
        trace().clear();
        // Called with a time limit and without callOk, so that a recipe which does not return
        // fails with its own name in the message.
        const sim::CallResult r = machine().call(c.function, c.args, 200ms);
        ASSERT_TRUE(r.returned()) << c.function << ": " << r.stop.describe();
        const auto w = writesAmong(trace(), {kFioDmaAddr, kFioDmaCtrl});
        // The control write starts the engine, so an address written after it would come too late
        // for the transfer.
        ASSERT_EQ(w.size(), 2u) << describe(w);
        EXPECT_EQ(w[0].address, kFioDmaAddr) << "the address goes first";
        EXPECT_EQ(w[1].value, c.word) << c.function << " " << c.args[2];
        soc.softReset1(0xB);  // clear whatever the model made of it
        soc.softReset1(0);
    }
}

TEST_F(NandRecipeTest, BchSettingsFollowStrengthAndSpareSize)
{
    // The first two rows, strengths 0 and 1, leave BCH and ECC off. Strength 6 sets 0x54;
    // strengths 4 and 8 add 0x20, the Bch8Bits flag. In the DSM word, bit 31 is set only in the
    // four BCH rows, and bit 0 is clear only for strength 0 and for strength 6 with 64 spare
    // bytes.
    const struct {
        uint32_t eccBits, spareSize;
        uint32_t dsm;
        uint32_t fioBits;  // EccEnable, SpareReadEnable, Bch8Bits, BchEnable
        bool spareDouble;
    } cases[] = {
        {0, 64, 0x00000000, 0x00, false},  {1, 128, 0x00000005, 0x00, true},
        {6, 64, 0x80000094, 0x54, false},  {6, 128, 0x80000095, 0x54, true},
        {4, 64, 0x80000095, 0x74, false},  {8, 128, 0x80000095, 0x74, true},
    };
    for (const auto &c : cases) {
        soc.softReset1(0xB);
        soc.softReset1(0);
        // The register starts from 0, so the bits read from the write below were set by this call
        // and not left by the case before.
        machine().bus().write(kFioCtrl, 0, 4);
        trace().clear();
        callOk("JorvCSL_NandEnableBch", {c.eccBits, c.spareSize});
        const auto w = writesAmong(trace(), {kFioDsmCtrl, kFioCtrl, kFdmaDsmCtrl});
        // Both sides get the same DSM word, first the flash I/O block and then the flash DMA. The
        // two must agree on it, as they handle the same data stream.
        ASSERT_EQ(w.size(), 3u) << describe(w);
        EXPECT_EQ(w[0].address, kFioDsmCtrl);
        EXPECT_EQ(w[0].value, c.dsm) << "EccBits " << c.eccBits << ", spare " << c.spareSize;
        EXPECT_EQ(w[1].address, kFioCtrl);
        // The mask 0x74 leaves out bit 3, StopOnError, which this table does not judge.
        EXPECT_EQ(w[1].value & 0x74u, c.fioBits) << "EccBits " << c.eccBits;
        EXPECT_EQ(w[2].address, kFdmaDsmCtrl);
        EXPECT_EQ(w[2].value, c.dsm);
        EXPECT_EQ((word(kNandExtCtrl) & 1u) != 0, c.spareDouble) << "EccBits " << c.eccBits;
    }
    // BCH off keeps descriptor mode and clears StopOnError with the ECC bits.
    machine().bus().write(kFioCtrl, 0x7C, 4);
    trace().clear();
    callOk("JorvCSL_NandDisableBch");
    EXPECT_EQ(word(kFioCtrl), 0x10u);
    EXPECT_TRUE(trace().writesTo(kFioDsmCtrl).empty());
}

TEST_F(NandRecipeTest, PlainModeControlWordsFollowTheArea)
{
    // Area 4 gives the same words as area 0, because plain mode adds no ECC for it. With ECC
    // (areas 2 and 3), a read sets EccEnable, so the register is 0x14, while a program leaves it
    // at 0x10 and selects ECC through the control word alone.
    const struct {
        uint32_t area;
        uint32_t readCtrl, readFio;
        uint32_t programCtrl, programFio;
    } cases[] = {
        {0, 0x03E00350, 0x00, 0x03E00150, 0x00},
        {1, 0x0FE00350, 0x10, 0x0FE00550, 0x10},
        {2, 0x07E80350, 0x14, 0x07E20550, 0x10},
        {3, 0x0FE40350, 0x14, 0x0FE10550, 0x10},
        {4, 0x03E00350, 0x00, 0x03E00150, 0x00},
    };
    for (const auto &c : cases) {
        machine().bus().write(kFioCtrl, 0, 4);
        // The first argument is the base control word, from which the recipe derives the one it
        // writes. For a read of area 0 it comes back unchanged; for a read of area 1 it gains
        // 0x0C000000.
        callOk("JorvCSL_NandReadNormal", {0x03E00350, 0, 0, c.area});
        EXPECT_EQ(word(kNandCtrl), c.readCtrl) << "read, area " << c.area;
        EXPECT_EQ(word(kFioCtrl), c.readFio) << "read, area " << c.area;
        // Cleared again, because the read just before may have left ECC or spare-read bits that
        // would pass for the program's own.
        machine().bus().write(kFioCtrl, 0, 4);
        callOk("JorvCSL_NandProgramNormal", {0x03E00350, 0, 0, c.area});
        EXPECT_EQ(word(kNandCtrl), c.programCtrl) << "program, area " << c.area;
        EXPECT_EQ(word(kFioCtrl), c.programFio) << "program, area " << c.area;
    }
}

TEST_F(NandRecipeTest, HighAddressBitsReachTheControllerMaskedAsTheRegistersHoldThem)
{
    trace().clear();
    // AddrHi is 5, of which only two bits fit: 5 & 3 = 1, placed at bit 28, turns 0x03E00550 into
    // 0x13E00550. The low digit F of the address reaches the DMA address register but gives way to
    // the erase code 9 in the Command register.
    callOk("JorvCSL_NandErase", {0x03E00350, 5, 0x1234567F});
    EXPECT_EQ(*trace().lastWrite(kFioDmaAddr), 0x1234567Fu) << "all 32 bits";
    EXPECT_EQ(*trace().lastWrite(kNandCtrl), 0x13E00550u) << "AddrHi & 3 in AddressHi";
    EXPECT_EQ(*trace().lastWrite(kNandCommand), 0x12345679u) << "bits 4-31 and the code";
}

// One area's round trip: what goes in, what the chip holds, what comes back.
struct AreaCase {
    const char *name;
    uint32_t area;
    bool main;
    bool spare;
    // With ECC on, bytes 6 to 15 of every 16 spare bytes belong to the parity, so the test
    // compares only the first six with what was sent.
    bool ecc;
    uint32_t pages;
    uint32_t misalign;  // 0: the buffers go to the engine; else through the bounce buffer
};

// Each case gets a fresh fixture with a configured device, so the cases do not depend on the order
// they run in.
class NandRoundTripTest : public NandDriverTest, public ::testing::WithParamInterface<AreaCase> {
protected:
    void SetUp() override { bringUpConfigured(); }
};

TEST_P(NandRoundTripTest, WhatIsProgrammedInAnAreaReadsBackAndLiesInTheChipAsSent)
{
    const AreaCase &c = GetParam();
    const uint32_t block = 40 + c.area;
    const uint32_t page = 4;
    const uint32_t mainLen = c.main ? c.pages * kMainSize : 0;
    const uint32_t spareLen = c.spare ? c.pages * kSpareSize : 0;
    const auto mainData = pattern(c.pages * kMainSize, 10 + c.area);
    const auto spareData = pattern(c.pages * kSpareSize, 20 + c.area);
    ASSERT_EQ(erase(block) & 0xFFu, 0xE0u);

    // Caller buffers, at the case's misalignment.
    const uint32_t mainSrc = alloc(mainLen + 8) + c.misalign;
    const uint32_t spareSrc = alloc(spareLen + 8) + c.misalign;
    machine().writeMemory(mainSrc, mainData);
    machine().writeMemory(spareSrc, spareData);
    // A half that the case does not use is passed as address 0 with length 0, which tells the
    // driver to take that half from the bounce buffer.
    uint32_t mainArg = c.main ? mainSrc : 0;
    uint32_t spareArg = c.spare ? spareSrc : 0;
    if (c.misalign != 0) {
        // As the layer above does: misaligned parts go through the bounce buffer.
        if (c.main) {
            // The engine then gets the bounce buffer as an ordinary source. The main part goes to
            // its start and the spare part to kBounceSpare, the same places the driver uses for
            // halves it supplies itself.
            callOk("JorvRTSL_FioMemcpyToAlign", {bounce, mainSrc, mainLen});
            mainArg = bounce;
        }
        if (c.spare) {
            callOk("JorvRTSL_FioMemcpyToAlign", {bounce + kBounceSpare, spareSrc, spareLen});
            spareArg = bounce + kBounceSpare;
        }
    }
    const Judgement p = program(block, page, c.pages, mainArg, spareArg, c.main, c.spare, c.area);
    EXPECT_EQ(p.ecc, 0);
    EXPECT_EQ(p.fioDma, 0);
    EXPECT_EQ(p.fdma, 0);
    EXPECT_EQ(p.status & 0xFFu, 0xE0u);

    // Looks at the chip directly before anything is read back, so that an error made alike in both
    // directions, such as swapped bytes, cannot cancel itself out.
    for (uint32_t i = 0; i < c.pages; ++i) {
        const auto stored = soc.nand().peekPage(block, page + i);
        for (uint32_t b = 0; b < kMainSize; ++b) {
            const uint8_t want = c.main ? mainData[i * kMainSize + b] : 0xFF;
            ASSERT_EQ(stored[b], want) << "main byte " << b << " of page " << i;
        }
        for (uint32_t b = 0; b < kSpareSize; ++b) {
            // Counted within a 16-byte share: byte 21 gives 5 and is compared, byte 22 gives 6 and
            // is skipped as parity.
            const bool parity = c.ecc && (b % 16) >= 6;
            if (parity) continue;
            // Without caller data the driver sends 0xFF for the spare area, so that is what must
            // be stored.
            const uint8_t want = c.spare ? spareData[i * kSpareSize + b] : 0xFF;
            ASSERT_EQ(stored[kMainSize + b], want) << "spare byte " << b << " of page " << i;
        }
        if (c.ecc) {
            EXPECT_NE(stored[kMainSize + 6], 0xFF) << "parity of page " << i;
        }
    }

    // Nothing the program left may stand in for what the read brings: the
    // CPU stores other bytes over both halves of the bounce buffer.
    callOk("memset", {bounce, 0x3C, c.pages * kMainSize});
    callOk("memset", {bounce + kBounceSpare, 0x3C, c.pages * kSpareSize});
    // Read back into fresh buffers at the same misalignment.
    const uint32_t mainDst = alloc(mainLen + 8) + c.misalign;
    const uint32_t spareDst = alloc(spareLen + 8) + c.misalign;
    // An aligned buffer is the engine's own target; a misaligned one is filled by the copy out of
    // the bounce buffer after the read.
    const uint32_t mainTarget = (c.main && c.misalign == 0) ? mainDst : bounce;
    const uint32_t spareTarget = (c.spare && c.misalign == 0) ? spareDst : bounce + kBounceSpare;
    const Judgement r = read(block, page, c.pages, c.main ? mainTarget : 0,
                             c.spare ? spareTarget : 0, c.main, c.spare, c.area);
    // The fixture judges the ECC report after every transfer, but the answer says something only
    // where ECC was on.
    if (c.ecc) {
        EXPECT_EQ(r.ecc, 0);
    }
    EXPECT_EQ(r.fioDma, 0);
    EXPECT_EQ(r.fdma, 0);
    // The copy has to wait until read() has returned, since that call invalidates the cached lines
    // of the bounce buffer; copying earlier could pick up stale bytes.
    if (c.misalign != 0) {
        if (c.main) callOk("JorvRTSL_FioMemcpyFromAlign", {mainDst, bounce, mainLen});
        if (c.spare) callOk("JorvRTSL_FioMemcpyFromAlign", {spareDst, bounce + kBounceSpare, spareLen});
    }
    if (c.main) {
        EXPECT_EQ(read(mainDst, mainLen), mainData);
    }
    if (c.spare) {
        const auto got = read(spareDst, spareLen);
        // The parity bytes that come back are the controller's and not the ones sent, so they are
        // passed over as in the check of the chip.
        for (uint32_t b = 0; b < spareLen; ++b) {
            if (c.ecc && (b % 16) >= 6) continue;
            ASSERT_EQ(got[b], spareData[b]) << "spare byte " << b << " read back";
        }
    }
    if (!c.main) {
        // The main areas came with the spare and landed in the bounce buffer.
        EXPECT_EQ(read(bounce, c.pages * kMainSize), std::vector<uint8_t>(c.pages * kMainSize, 0xFF));
    }
    EXPECT_EQ(guestErrorText(), "");
}

// Every area runs with aligned buffers, and the misaligned cases add offsets 3 and 5 (byte
// copies), 4 (word copies) and 2 (halfword copies). The names become part of the test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Areas, NandRoundTripTest,
    ::testing::Values(AreaCase{"MainWithoutEcc", kMain, true, false, false, 1, 0},
                      AreaCase{"SpareWithoutEcc", kSpare, false, true, false, 4, 0},
                      AreaCase{"MainWithEcc", kMainEcc, true, false, true, 2, 0},
                      AreaCase{"SpareWithEcc", kSpareEcc, false, true, true, 1, 0},
                      AreaCase{"MainAndSpareWithEcc", kMainSpareEcc, true, true, true, 1, 0},
                      AreaCase{"MainWithEccOddBuffer", kMainEcc, true, false, true, 1, 3},
                      AreaCase{"MainWithEccWordBuffer", kMainEcc, true, false, true, 2, 4},
                      AreaCase{"MainAndSpareWithEccHalfwordBuffers", kMainSpareEcc, true, true,
                               true, 1, 2},
                      AreaCase{"SpareWithoutEccOddBuffer", kSpare, false, true, false, 2, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// The ECC and DMA judgement of a one-page read of a programmed (or erased)
// page, with the chip's or the controller's faults.
struct JudgementCase {
    const char *name;
    // When false the page is left erased, so no data is compared and only the judgement counts.
    bool programmed;
    uint32_t bitFlips;          // in sector 1 of the page
    // Error bits that the model puts into the status words of the read, on top of what the
    // transfer itself gives.
    sim::TransferFault fault;   // block and page filled in by the test
    Judgement expected;
    // Kept apart from the judgement, because the two can differ: an injected error bit may be
    // reported although all the data arrived.
    bool dataAsProgrammed;
    uint32_t eccReport;         // EccFailed and EccCorrected as captured
};

constexpr uint32_t kEccFailed = 1u << 30;
constexpr uint32_t kEccCorrected = 1u << 31;

// Builds a fault that strikes reads only. Block and page keep their defaults until the test fills
// them in, so the case table need not know where the test works.
sim::TransferFault faultBits(uint32_t fdmaMain, uint32_t fdmaSpare, uint32_t fioDma, uint32_t ecc)
{
    sim::TransferFault f;
    f.kind = sim::TransferFault::Kind::Read;
    f.fdmaMainStatus = fdmaMain;
    f.fdmaSpareStatus = fdmaSpare;
    f.fioDmaStatus = fioDma;
    f.eccReport = ecc;
    return f;
}

class NandJudgementTest : public NandDriverTest,
                          public ::testing::WithParamInterface<JudgementCase> {
protected:
    void SetUp() override { bringUpConfigured(); }
};

TEST_P(NandJudgementTest, CapturedWordsDecodeAsDocumented)
{
    const JudgementCase &c = GetParam();
    const uint32_t block = 50;
    const uint32_t page = 3;
    const auto data = pattern(kMainSize, 77);
    // Runs for the unprogrammed case as well, which needs a page that is really blank.
    erase(block);
    if (c.programmed) {
        const uint32_t src = place(data);
        const Judgement p = program(block, page, 1, src, 0, true, false, kMainEcc);
        ASSERT_EQ(p.ecc, 0);
    }
    // Added after the program, so the page is stored intact first and the flipped bits concern the
    // read. They all fall in sector 1, because the correction limit of 6 applies to one sector.
    if (c.bitFlips != 0) soc.nand().faults().bitFlips.push_back({block, page, 1, c.bitFlips});
    // The parameter is const and shared with the table, so the target page is set in a copy.
    sim::TransferFault fault = c.fault;
    fault.block = block;
    fault.page = page;
    soc.fio().transferFaults().push_back(fault);

    const uint32_t dst = alloc(kMainSize);
    const Judgement r = read(block, page, 1, dst, 0, true, false, kMainEcc);
    EXPECT_EQ(r.ecc, c.expected.ecc) << "ECC decision";
    EXPECT_EQ(r.fioDma, c.expected.fioDma) << "flash I/O DMA status";
    EXPECT_EQ(r.fdma, c.expected.fdma) << "flash DMA status";
    // A blank page has no programmed data to compare with. For the others false is a requirement
    // too: the delivered data must then differ.
    if (c.programmed) {
        EXPECT_EQ(read(dst, kMainSize) == data, c.dataAsProgrammed) << "data delivered";
    }

    const uint32_t tx = sym("g_JorvRTSL_FioCtrl") + kFlashTx;
    // The report is taken from the transfer record because the register itself is cleared after
    // the capture. Six flipped bits leave only the corrected flag and pass; seven leave the failed
    // flag and give -2.
    EXPECT_EQ(word(tx + 56) & (kEccFailed | kEccCorrected), c.eccReport) << "captured ECC report";

    // The snapshot keeps the flash DMA's error bits as the engine left them.
    const uint32_t snapshot = sym("JorvRTSL_DmaCtrl");
    // Only the injected bits are compared, since the engine's normal status bits stand in the same
    // words. With no injected bits the check holds trivially.
    EXPECT_EQ(word(snapshot) & c.fault.fdmaMainStatus, c.fault.fdmaMainStatus);
    EXPECT_EQ(word(snapshot + 4) & c.fault.fdmaSpareStatus, c.fault.fdmaSpareStatus);
    EXPECT_EQ(word(kFdmaMainStatus), 0u) << "cleared after the capture";
    EXPECT_EQ(word(kFioEccRpt), 0u) << "cleared after the capture";
}

// The expected values are ECC, flash I/O DMA and flash DMA, in that order; the status is left at 0
// and not compared. For the flash I/O, bit 26 gives -1 and bit 25 gives -2, and with both set the
// read error wins. For the flash DMA, bits 23, 25 and 26 count as errors, while bit 24 and bits 27
// to 31 are passed over.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, NandJudgementTest,
    ::testing::Values(
        JudgementCase{"Clean", true, 0, faultBits(0, 0, 0, 0), {0, 0, 0}, true, 0},
        JudgementCase{"SixBitErrorsAreCorrected", true, 6, faultBits(0, 0, 0, 0), {0, 0, 0}, true, kEccCorrected},
        JudgementCase{"SevenBitErrorsAreUncorrectable", true, 7, faultBits(0, 0, 0, 0), {-2, 0, 0}, false, kEccFailed},
        JudgementCase{"AnErasedPageIsBlankNotFailed", false, 0, faultBits(0, 0, 0, 0), {0, 0, 0}, true, kEccFailed},
        JudgementCase{"FailedOutweighsCorrected", true, 0, faultBits(0, 0, 0, kEccFailed | kEccCorrected), {-2, 0, 0}, true, kEccFailed | kEccCorrected},
        JudgementCase{"CorrectedReportIsSuccess", true, 0, faultBits(0, 0, 0, kEccCorrected), {0, 0, 0}, true, kEccCorrected},
        JudgementCase{"FlashIoReadError", true, 0, faultBits(0, 0, 1u << 26, 0), {0, -1, 0}, true, 0},
        JudgementCase{"FlashIoAddressError", true, 0, faultBits(0, 0, 1u << 25, 0), {0, -2, 0}, true, 0},
        JudgementCase{"FlashIoReadAndAddressErrorIsReadError", true, 0, faultBits(0, 0, 3u << 25, 0), {0, -1, 0}, true, 0},
        // The main descriptor's StopOnError stops its channel: no data.
        JudgementCase{"FlashDmaMainAddressError", true, 0, faultBits(1u << 23, 0, 0, 0), {0, 0, -1}, false, 0},
        JudgementCase{"FlashDmaMainBusError", true, 0, faultBits(1u << 25, 0, 0, 0), {0, 0, -1}, false, 0},
        JudgementCase{"FlashDmaSpareMemoryError", true, 0, faultBits(0, 1u << 26, 0, 0), {0, 0, -1}, true, 0},
        JudgementCase{"BusReadWriteErrorAloneIsNotJudged", true, 0, faultBits(1u << 24, 0, 0, 0), {0, 0, 0}, true, 0},
        JudgementCase{"DescriptorErrorBitsAreNotJudged", true, 0, faultBits(0xF8000000u, 0xF8000000u, 0, 0), {0, 0, 0}, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Judgement and device status after transfers on the configured device, with faults switched on
// and off inside a test.
class NandStatusTest : public NandDriverTest {
protected:
    void SetUp() override { bringUpConfigured(); }
};

TEST_F(NandStatusTest, AnUncorrectablePageBesideAnErasedOneInOneTransferPassesAsBlank)
{
    // The blank-page test looks at every sector share of the transfer: one
    // erased page hides its neighbour's failure. The layer above relies on
    // this judgement; the test shows its consequence.
    const uint32_t block = 51;
    erase(block);
    const auto data = pattern(kMainSize, 5);
    program(block, 0, 1, place(data), 0, true, false, kMainEcc);
    // Nine flipped bits in sector 2 are beyond the 6 that can be corrected, so page 0 fails
    // whenever it is read. Page 1 is never programmed and stays blank.
    soc.nand().faults().bitFlips.push_back({block, 0, 2, 9});

    // Room for two pages: the same buffer serves the single read and the two-page read, and only
    // the number of pages differs between them.
    const uint32_t dst = alloc(2 * kMainSize);
    EXPECT_EQ(read(block, 0, 1, dst, 0, true, false, kMainEcc).ecc, -2) << "alone";
    EXPECT_EQ(read(block, 0, 2, dst, 0, true, false, kMainEcc).ecc, 0) << "with the erased page 1";
    EXPECT_EQ(callOk("JorvRTSL_FioParseEccRpt", {dev, bounce + kBounceSpare, 0}), 0)
        << "no pages: nothing to judge";
}

TEST_F(NandStatusTest, TheDeviceStatusShowsFailureWriteProtectAndNotReady)
{
    auto &faults = soc.nand().faults();
    const uint32_t src = place(pattern(kMainSize, 6));

    // Each fault is lifted before the next one is set, so a status bit can be traced to a single
    // cause.
    faults.eraseFail = {60};
    EXPECT_EQ(erase(60) & 0x01u, 0x01u) << "erase failure sets the fail bit";
    faults.eraseFail.clear();
    // The next erase reports 0xE0 again, so the fail bit does not stick from one operation to the
    // next. It also prepares block 61 for the program below.
    EXPECT_EQ(erase(61) & 0xFFu, 0xE0u);

    faults.programFail[{61, 0}] = sim::ProgramFailEffect::Nothing;
    EXPECT_EQ(program(61, 0, 1, src, 0, true, false, kMainEcc).status & 0x01u, 0x01u)
        << "program failure sets the fail bit";
    faults.programFail.clear();

    // Only bit 7 is looked at for a protected chip, as the test makes no claim about the other
    // status bits in that state.
    faults.writeProtect = true;
    EXPECT_EQ(erase(62) & 0x80u, 0u) << "write-protected: bit 7 clear";
    EXPECT_EQ(program(62, 1, 1, src, 0, true, false, kMainEcc).status & 0x80u, 0u);
    faults.writeProtect = false;

    faults.notReady = true;
    EXPECT_EQ(erase(63) & 0x60u, 0u) << "not ready: bits 5 and 6 clear";
    faults.notReady = false;

    // A completion that comes only after some polls is waited for.
    soc.flashCompletion().setDelayPolls(25);
    EXPECT_EQ(erase(64) & 0xFFu, 0xE0u);
    const Judgement p = program(64, 0, 1, src, 0, true, false, kMainEcc);
    EXPECT_EQ(p.ecc, 0);
    EXPECT_EQ(p.status & 0xFFu, 0xE0u);
}

TEST_F(NandStatusTest, TheStatusReadSpinsUntilTheControllerIsIdleBeforeReadingStatus)
{
    // Called while the erase still runs: only the idle Command register
    // makes the Status word final.
    soc.flashCompletion().setDelayPolls(5);
    callOk("JorvRTSL_NandErase", {dev, 0, pageAddress(62, 0)});
    // Drops the reads made while starting the erase, so that the count below covers the status
    // call alone.
    trace().clear();
    EXPECT_EQ(callOk("JorvRTSL_NandReadStatusResult") & 0xFF, 0xE0);
    EXPECT_EQ(trace().readsOf(kNandCommand).size(), 6u) << "five polls see the erase running, the sixth idle";
    // The status call does not take the command's interrupt, so the wait is made up here and the
    // erase ends in the usual order.
    callOk("JorvRTSL_NandWaitInt");
}

// The drivers answer invalid arguments by not returning. These tests therefore call them with a
// time limit and expect the run to hang.
class NandInvalidArgumentTest : public NandDriverTest {
protected:
    void SetUp() override { bringUpConfigured(); }
};

TEST_F(NandInvalidArgumentTest, AnAreaAbove4StopsTheRunAfterTheTransferIsRecorded)
{
    const uint32_t buf = alloc(kMainSize);
    trace().clear();
    // Everything except the area is valid, so the stop can only come from the check of the area: 5
    // is one above kMainSpareEcc.
    const sim::CallResult r =
        call("JorvRTSL_NandRead", {host, 0, 0x1000, buf, 0, kMainSize, 0, 5}, 200ms);
    EXPECT_TRUE(r.hung()) << r.stop.describe();
    const uint32_t tx = sym("g_JorvRTSL_FioCtrl") + kFlashTx;
    EXPECT_EQ(word(tx + 4), 14u) << "Cmd recorded";
    EXPECT_EQ(word(tx + 24), 0x1000u) << "address recorded";
    EXPECT_EQ(word(tx + 32), buf) << "buffer recorded";
    // The driver fills in command, address and buffer first and checks the area before storing it.
    // After such a stop the record is therefore only partly that of the new transfer.
    EXPECT_NE(word(tx + 48), 5u) << "the area is not";
    EXPECT_TRUE(trace().writesTo(kFioDmaCtrl).empty()) << "nothing started";
}

TEST_F(NandInvalidArgumentTest, NullRecordsStopTheRun)
{
    // The first argument is the host or device record, passed as 0. Read and program get an
    // otherwise usable length and area, so that no other check can stop them first.
    const struct {
        const char *function;
        std::vector<uint32_t> args;
    } cases[] = {
        {"JorvRTSL_NandRead", {0, 0, 0, 0, 0, kMainSize, 0, 2}},
        {"JorvRTSL_NandProgram", {0, 0, 0, 0, 0, kMainSize, 0, 2}},
        {"JorvRTSL_NandErase", {0, 0, 0}},
        {"JorvRTSL_NandSetTiming", {0}},
    };
    for (const auto &c : cases) {
        const sim::CallResult r = machine().call(c.function, c.args, 200ms);
        EXPECT_TRUE(r.hung()) << c.function << ": " << r.stop.describe();
    }
}

TEST_F(NandInvalidArgumentTest, ATransferWithNothingToMoveStopsBeforeTouchingAnything)
{
    // A transfer record with both lengths 0.
    std::vector<uint8_t> tx(64, 0);
    // Stores a word in guest byte order, lowest byte first: 0x20001234 becomes 34 12 00 20.
    auto put = [&](uint32_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) tx[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Host and device are valid and sit at the offsets the drivers use in their own record. Both
    // lengths, at 40 and 44, stay 0, which leaves nothing else for the set-up to object to.
    put(8, host);
    put(12, dev);
    const uint32_t record = place(tx);
    for (const char *setup : {"JorvRTSL_FioDmaSetupDev2MemDsm", "JorvRTSL_FioDmaSetupMem2DevDsm",
                              "JorvRTSL_FioDmaSetupDev2Mem", "JorvRTSL_FioDmaSetupMem2Dev"}) {
        trace().clear();
        const sim::CallResult r = call(setup, {record}, 200ms);
        EXPECT_TRUE(r.hung()) << setup << ": " << r.stop.describe();
        // The whole trace must be empty, not just the DMA registers: the check comes before the
        // first register access.
        EXPECT_TRUE(trace().all().empty()) << setup << " touched a register";
    }
}

// Records the width of every guest store inside the scratch area.
class StoreWidths {
public:
    // Installs a Unicorn hook that calls onWrite for stores between the two bounds. The end
    // address is inclusive, hence the - 1. The engine is borrowed and must outlive this object.
    explicit StoreWidths(uc_engine *uc) : uc_(uc)
    {
        uc_hook_add(uc_, &hook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&StoreWidths::onWrite),
                    this, sim::Machine::kScratchBase, sim::Machine::kScratchEnd - 1);
    }
    // The hook holds a pointer to this object, so it has to be removed before the object goes
    // away.
    ~StoreWidths() { uc_hook_del(uc_, hook_); }
    // A copy would remove the same hook a second time on destruction, while the hook went on
    // reporting to the first object.
    StoreWidths(const StoreWidths &) = delete;
    StoreWidths &operator=(const StoreWidths &) = delete;

    // Returns the distinct widths, in bytes, of the stores that begin inside the range. A store
    // that begins before it and reaches in is not counted.
    std::set<int> within(uint32_t from, uint32_t size) const
    {
        std::set<int> out;
        for (const auto &[address, width] : stores_)
            if (address >= from && address < from + size) out.insert(width);
        return out;
    }
    void clear() { stores_.clear(); }

private:
    // The parameter list is the one Unicorn prescribes for memory hooks. Being static, the
    // function gets its object back through the user pointer.
    static void onWrite(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user)
    {
        static_cast<StoreWidths *>(user)->stores_.push_back({static_cast<uint32_t>(address), size});
    }

    uc_engine *uc_;
    uc_hook hook_{};
    std::vector<std::pair<uint32_t, int>> stores_;
};

class NandAlignedCopyTest : public NandDriverTest {};

TEST_F(NandAlignedCopyTest, CopiesOutOfTheBounceBufferUseTheWidestStoresTheDestinationAllows)
{
    bringUp();
    const auto data = pattern(2048, 9);
    machine().writeMemory(bounce, data);
    // The source is always the start of the bounce buffer, so the destination alone decides the
    // width: 4 modulo 8 allows words, 2 and 6 allow halfwords and odd addresses need bytes.
    const struct {
        uint32_t offset;  // destination address modulo 8
        uint32_t len;
        std::set<int> widths;
    } cases[] = {
        {4, 2048, {4}},
        {2, 2048, {2}},
        {6, 2048, {2}},
        {1, 2048, {1}},
        {0, 2048, {1}},  // a multiple of 8 takes the byte routine too
        {4, 100, {}},    // not whole blocks: the standard copy, whatever it uses
    };
    for (const auto &c : cases) {
        // The block starts at a multiple of 8, so the offset is exactly the address modulo 8, and
        // the 8 extra bytes leave room for the largest offset, 6.
        const uint32_t dst = alloc(c.len + 8, 8) + c.offset;
        // Lives for one case, so the stores of earlier copies are not in its record.
        StoreWidths widths(machine().engine());
        callOk("JorvRTSL_FioMemcpyFromAlign", {dst, bounce, c.len});
        EXPECT_EQ(read(dst, c.len), std::vector<uint8_t>(data.begin(), data.begin() + c.len))
            << c.len << " bytes to offset " << c.offset;
        // An empty set means no expectation about the widths; the copied bytes are checked in each
        // case all the same.
        if (!c.widths.empty()) {
            EXPECT_EQ(widths.within(dst, c.len), c.widths) << c.len << " bytes to offset " << c.offset;
        }
    }

    // Into the bounce buffer from every alignment: the same bytes.
    for (uint32_t offset : {0u, 1u, 2u, 3u, 4u, 6u}) {
        // The seed changes with the offset, so bytes left in the bounce buffer by the pass before
        // cannot be taken for this one's.
        const auto in = pattern(1024, 100 + offset);
        const uint32_t src = alloc(1024 + 8, 8) + offset;
        machine().writeMemory(src, in);
        callOk("JorvRTSL_FioMemcpyToAlign", {bounce, src, 1024});
        EXPECT_EQ(read(bounce, 1024), in) << "from offset " << offset;
    }
    const uint32_t untouched = alloc(64);
    machine().writeMemory(untouched, std::vector<uint8_t>(64, 0x5A));
    callOk("JorvRTSL_FioMemcpyFromAlign", {untouched, bounce, 0});
    EXPECT_EQ(read(untouched, 64), std::vector<uint8_t>(64, 0x5A)) << "a length of 0 copies nothing";
}

class NandCacheTest : public NandDriverTest {};

// The driver has two duties when the CPU and the engine see a buffer differently: translate the
// address, and maintain the outer cache by physical address.
TEST_F(NandCacheTest, TheEngineGetsPhysicalAddressesOfBuffersCleanedOrFlushedBeforeTheStart)
{
    bringUpConfigured();
    // An outer-cacheable page at a virtual address other than its physical one.
    const uint32_t virt = alloc(0x1000, 0x1000);
    const uint32_t phys = alloc(0x1000, 0x1000);
    // Virtual and physical address differ from here on, so a driver that passed on the caller's
    // pointer would make the engine read another page.
    remapPages(virt, phys, 0x1000, true);
    const auto data = pattern(kMainSize, 31);
    machine().writeMemory(phys, data);  // what the CPU sees at virt and the engine at phys
    erase(80);

    // The expected list of one operation on each 32-byte line of the buffer, in rising order and
    // by physical address: 2048 / 32 = 64 entries.
    auto lines = [&](sim::L2ccModel::Op op) {
        std::vector<sim::L2ccModel::Operation> out;
        for (uint32_t a = phys; a < phys + kMainSize; a += 32) out.push_back({op, a});
        return out;
    };

    // Clears the recorded operations, the erase's among them, so the list below belongs to this
    // program alone.
    soc.l2cc().reset();
    soc.l2cc().setEnabled(true);
    trace().clear();
    EXPECT_EQ(program(80, 0, 1, virt, 0, true, false, kMainEcc).ecc, 0);
    EXPECT_EQ(word(*trace().lastWrite(kFdmaMainDesc)), phys) << "physical source";
    // The whole list is compared, so it also follows that the bounce buffer, which supplies the
    // spare part, causes no outer-cache line operation.
    EXPECT_EQ(soc.l2cc().lineOperations(), lines(sim::L2ccModel::Op::CleanLine))
        << "the program's buffer is cleaned, line by line";
    const auto stored = soc.nand().peekPage(80, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()))
        << "the engine read the physical page";

    soc.l2cc().reset();
    soc.l2cc().setEnabled(true);
    trace().clear();
    // Wipes the programmed data from the physical page, so the comparison at the end can succeed
    // only if the engine delivered it again.
    machine().fillMemory(phys, kMainSize, 0);
    EXPECT_EQ(read(80, 0, 1, virt, 0, true, false, kMainEcc).ecc, 0);
    EXPECT_EQ(word(*trace().lastWrite(kFdmaMainDesc) + 4), phys) << "physical destination";
    // The 64 flushes must all come before the 64 invalidates. The first group keeps dirty lines
    // from being written back over the incoming data; the second, from the invalidate call in the
    // fixture's read(), drops lines that were loaded in the meantime.
    auto flushThenInvalidate = lines(sim::L2ccModel::Op::CleanInvalidateLine);
    const auto invalidated = lines(sim::L2ccModel::Op::InvalidateLine);
    flushThenInvalidate.insert(flushThenInvalidate.end(), invalidated.begin(), invalidated.end());
    EXPECT_EQ(soc.l2cc().lineOperations(), flushThenInvalidate)
        << "the read's buffer is flushed before the start and invalidated after it";
    EXPECT_EQ(read(phys, kMainSize), data);
    EXPECT_EQ(guestErrorText(), "");
}

class NandWholeBlockTest : public NandDriverTest {};

TEST_F(NandWholeBlockTest, AWholeBlockIsErasedProgrammedAndReadBackThroughTheDrivers)
{
    bringUpConfigured();
    const uint32_t block = 700;
    // One transfer moves 4 * 2048 = 8192 bytes, so 16 of them cover the block. The loops below
    // rely on 64 being a multiple of this number.
    const uint32_t pagesPerTransfer = 4;
    const auto data = pattern(kPagesPerBlock * kMainSize, 700);
    soc.nand().pokePage(block, 9, pattern(2112, 1));  // an old page to erase
    // Setting up the old page must not count in the totals checked at the end.
    soc.nand().clearStats();

    ASSERT_EQ(erase(block) & 0xFFu, 0xE0u);
    const uint32_t src = place(data);
    for (uint32_t page = 0; page < kPagesPerBlock; page += pagesPerTransfer) {
        const Judgement p = program(block, page, pagesPerTransfer, src + page * kMainSize, 0, true,
                                    false, kMainEcc);
        // The three results are 0 or negative, so their bitwise OR is 0 only if all of them are.
        ASSERT_EQ(p.ecc | p.fioDma | p.fdma, 0) << "program of page " << page;
        ASSERT_EQ(p.status & 0xFFu, 0xE0u) << "program of page " << page;
    }
    const uint32_t dst = alloc(kPagesPerBlock * kMainSize);
    for (uint32_t page = 0; page < kPagesPerBlock; page += pagesPerTransfer) {
        const Judgement r = read(block, page, pagesPerTransfer, dst + page * kMainSize, 0, true,
                                 false, kMainEcc);
        ASSERT_EQ(r.ecc | r.fioDma | r.fdma, 0) << "read of page " << page;
    }
    // Compared in one piece after all reads, so a transfer that wrote into its neighbour's part of
    // the buffer would be noticed too.
    EXPECT_EQ(read(dst, kPagesPerBlock * kMainSize), data);
    // Each page is looked up in the chip by its own number. Pages exchanged alike in both
    // directions would pass the comparison above but fail here.
    for (uint32_t page = 0; page < kPagesPerBlock; ++page) {
        const auto stored = soc.nand().peekPage(block, page);
        ASSERT_TRUE(std::equal(stored.begin(), stored.begin() + kMainSize,
                               data.begin() + page * kMainSize))
            << "page " << page << " in the chip";
    }
    EXPECT_EQ(soc.nand().stats().erases, 1u);
    // 16 transfers of 4 pages make 64 programs and 64 reads, so no page was repeated or left out.
    // The peekPage calls above do not count as reads.
    EXPECT_EQ(soc.nand().stats().pagePrograms, 64u);
    EXPECT_EQ(soc.nand().stats().pageReads, 64u);
    EXPECT_EQ(guestErrorText(), "");
}

}  // namespace
}  // namespace fwtest
