/*
 * Runs flash firmware on an emulated ARM core against a simulated NAND chip and gives tests
 * handles on both sides. Faults, raw pages and factory marks go straight into the chip model,
 * while firmware functions are called by symbol name through nand(), which turns a call that
 * doesn't return into a test failure. Chip contents, pending faults and console text are shared
 * state, so factory marks come first, then the boot, then page writes and faults. The remaining
 * helpers patch geometry in guest memory, record progress callbacks and check console output.
 */
#include "nand_fixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "nand/bch.h"

namespace fwtest {

// --- the chip model -----------------------------------------------------------

void NandTest::factoryBad(std::initializer_list<uint32_t> blocks)
{
    // Marks accumulate over calls and the whole list goes to a new part each time, so a second
    // call keeps the first call's blocks. Pages written earlier are lost with the old array;
    // declare marks before writing anything.
    factoryMarks_.insert(factoryMarks_.end(), blocks.begin(), blocks.end());
    soc.nand().newPart(factoryMarks_);
}

void NandTest::factoryMark(uint32_t block, uint8_t value, uint32_t page)
{
    factoryMarks_.push_back({block, value, page});
    soc.nand().newPart(factoryMarks_);
}

void NandTest::failErase(uint32_t block) { soc.nand().faults().eraseFail.insert(block); }

void NandTest::failProgram(uint32_t block, uint32_t page)
{
    soc.nand().faults().programFail[{block, page}] = sim::ProgramFailEffect::Nothing;
}

void NandTest::bitErrors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count)
{
    soc.nand().faults().bitFlips.push_back({block, page, sector, count});
}

void NandTest::writeProtect(bool on) { soc.nand().faults().writeProtect = on; }

void NandTest::clearFaults()
{
    // Factory marks are not faults and stay. An installed read hook stays too, but does nothing
    // while its list is empty.
    soc.nand().faults() = {};
    readBackFaults_.clear();
}

void NandTest::programRaw(uint32_t block, uint32_t page, std::span<const uint8_t> main,
                          std::span<const uint8_t> spare)
{
    // Programming NAND can only turn 1 bits into 0, so the new data is ANDed into what the page
    // holds: 0x3C over 0xF0 leaves 0x30. Bytes past the end of either span keep their old value.
    // The main span must not exceed kMainSize, or it would run into the spare area.
    std::vector<uint8_t> bytes = soc.nand().peekPage(block, page);
    for (size_t i = 0; i < main.size(); ++i) bytes[i] &= main[i];
    for (size_t i = 0; i < spare.size(); ++i) bytes[kMainSize + i] &= spare[i];
    soc.nand().pokePage(block, page, bytes);
}

std::vector<uint8_t> NandTest::spareWithParity(std::span<const uint8_t> main, std::span<const uint8_t> spare)
{
    // Each 512-byte sector owns a 16-byte spare entry. The code covers the sector plus the first 6
    // bytes of its entry, and the parity follows at offset 6. Sector 1 thus takes main bytes 512
    // to 1023 and spare bytes 16 to 21, with parity from spare byte 22.
    constexpr uint32_t kSector = 512, kEntry = 16, kOwned = 6;
    std::vector<uint8_t> out(spare.begin(), spare.end());
    // Stops at whichever area runs out first: 2048 main bytes with 64 spare bytes give four
    // sectors. Spare bytes outside the parity fields are returned as passed in.
    for (uint32_t s = 0; s < main.size() / kSector && (s + 1) * kEntry <= out.size(); ++s) {
        std::array<uint8_t, sim::Bch6::kDataBytes> data;
        std::memcpy(data.data(), main.data() + s * kSector, kSector);
        std::memcpy(data.data() + kSector, out.data() + s * kEntry, kOwned);
        const auto parity = sim::Bch6::instance().encode(data);
        std::memcpy(out.data() + s * kEntry + kOwned, parity.data(), parity.size());
    }
    return out;
}

std::vector<uint8_t> NandTest::writePageWithEcc(uint32_t block, uint32_t page, std::span<const uint8_t> main,
                                                std::span<const uint8_t> spare)
{
    // Unlike programRaw, this ignores the page's old contents. The main span has to fill the main
    // area exactly, because the spare bytes are appended right behind it.
    std::vector<uint8_t> bytes(main.begin(), main.end());
    const std::vector<uint8_t> stored = spareWithParity(main, spare);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    soc.nand().pokePage(block, page, bytes);
    return stored;
}

NandDump NandTest::dump()
{
    // The callback keeps a pointer to the chip, so the dump must not outlive the fixture.
    const sim::NandChip *chip = &soc.nand();
    return NandDump([chip](uint32_t block, uint32_t page) { return chip->peekPage(block, page); });
}

uint64_t NandTest::pagePrograms() { return soc.nand().stats().pagePrograms; }
uint64_t NandTest::idReads() { return soc.nand().stats().idReads; }

void NandTest::useFlashFile(const std::string &name)
{
    const std::filesystem::path dir = TEST_TMP_DIR;
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    // A file left by an earlier run would otherwise carry its contents into this test.
    std::filesystem::remove(path);
    soc.nand().attachFile(path.string(), factoryMarks_);
}

void NandTest::reloadFlashFromFile()
{
    // Saving has to come first, since the next line discards the array that the file is to
    // preserve.
    soc.nand().save();
    soc.nand().newPart({});  // forget the array: only the file carries it over
    soc.nand().load();
}

// Data that reach the controller differently from what was programmed: the
// page is rewritten, just before the read, with one main byte changed and a
// parity that matches it, so the read reports no ECC error.
void NandTest::failReadBack(uint32_t block, uint32_t page)
{
    readBackFaults_.push_back({block, page});
    installReadBackFault();
}

void NandTest::installReadBackFault()
{
    // One hook serves all queued pages; a second would run the callback twice for each read.
    if (readBackHook_) return;
    readBackHook_ = true;
    const uint32_t entry = sym("JorvRTSL_NandRead");
    struct Hook {
        static void onRead(uc_engine *uc, uint64_t, uint32_t, void *user)
        {
            // The engine takes a plain C callback, so the fixture arrives through the user
            // pointer.
            auto *self = static_cast<NandTest *>(user);
            uint32_t addrLo = 0;
            // At function entry R2 still holds the third argument, the low address word. Addresses
            // count main bytes only: block 3, page 5 is (3 * kPagesPerBlock + 5) * kMainSize.
            uc_reg_read(uc, UC_ARM_REG_R2, &addrLo);
            const uint32_t row = addrLo / kMainSize;
            const std::pair<uint32_t, uint32_t> at{row / kPagesPerBlock, row % kPagesPerBlock};
            auto &pending = self->readBackFaults_;
            auto it = std::find(pending.begin(), pending.end(), at);
            if (it == pending.end()) return;
            // Each entry serves a single read, but the altered page stays in the chip afterwards.
            pending.erase(it);
            sim::NandChip &chip = self->soc.nand();
            std::vector<uint8_t> bytes = chip.peekPage(at.first, at.second);
            bytes[0] ^= 0x5A;
            // Byte 0 lies in sector 0, so only that sector's parity needs recomputing; the others
            // still match their data.
            std::array<uint8_t, sim::Bch6::kDataBytes> data;
            std::memcpy(data.data(), bytes.data(), 512);
            std::memcpy(data.data() + 512, bytes.data() + kMainSize, 6);
            const auto parity = sim::Bch6::instance().encode(data);
            std::memcpy(bytes.data() + kMainSize + 6, parity.data(), parity.size());
            chip.pokePage(at.first, at.second, bytes);
        }
    };
    uc_hook hook;
    uc_engine *uc = machine().engine();
    // Equal begin and end addresses limit the hook to the function's first instruction.
    uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Hook::onRead), this, entry, entry);
    // Code translated before the hook existed would not call it.
    uc_ctl_remove_cache(uc, uint64_t{entry}, uint64_t{entry} + 4);
}

// --- test-only changes to build-time data -------------------------------------

namespace {

// Offset of a run of little-endian 16-bit values in guest memory.
uint32_t findHalfwords(const std::vector<uint8_t> &bytes, std::initializer_list<uint16_t> values)
{
    std::vector<uint8_t> needle;
    for (uint16_t v : values) {
        needle.push_back(static_cast<uint8_t>(v));
        needle.push_back(static_cast<uint8_t>(v >> 8));
    }
    // Matches at any byte offset and takes the first hit. A missing run throws, so a changed
    // layout stops the test instead of patching unrelated memory.
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    if (it == bytes.end()) throw std::runtime_error("geometry not found");
    return static_cast<uint32_t>(it - bytes.begin());
}

}  // namespace

void NandTest::setDeviceSpareSize(uint16_t spareSize)
{
    // DevLogicInfo: ... MainSize, SpareSize, PageSize ...
    const uint32_t dev = static_cast<uint32_t>(nand("JorvRTSL_NandGetDev"));
    const auto record = read(dev, 512);
    // The search expects the original spare size, so it has to run before that value is changed.
    // The patch skips the 2-byte MainSize and leaves PageSize alone.
    const uint32_t at = findHalfwords(record, {kMainSize, kSpareSize, kMainSize + kSpareSize});
    machine().writeMemory(dev + at + 2, std::vector<uint8_t>{static_cast<uint8_t>(spareSize),
                                                             static_cast<uint8_t>(spareSize >> 8)});
}

void NandTest::setDeviceBlocksPerPlane(uint16_t blocks)
{
    // The description: PageSize, SpareSize, PagesPerBlock, BlocksPerPlane, ...
    const uint32_t info = sym("JorvNAND_DevInfo");
    const auto record = read(info, 64);
    // BlocksPerPlane is the fourth halfword, hence offset 6 below; it must still read 1024 here.
    const uint32_t at = findHalfwords(record, {kMainSize + kSpareSize, kSpareSize, kPagesPerBlock, 1024});
    machine().writeMemory(info + at + 6, std::vector<uint8_t>{static_cast<uint8_t>(blocks),
                                                              static_cast<uint8_t>(blocks >> 8)});
}

// --- the firmware ---------------------------------------------------------------

void NandTest::bootFlash(const std::string &set)
{
    boot(set);
    // What main brings up before the NAND services: the core clock (the
    // timing words come from it), the pins, the flash I/O controller.
    nand("JorvRTSL_PllInit", {24000000, 0});
    nand("JorvRTSL_PllSetCoreClk", {216000000});
    nand("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")});
    nand("JorvRTSL_I2sEnableFdma");
    nand("JorvRTSL_FioResetAll");
    nand("JorvRTSL_FioExitRandomMode");
}

void NandTest::configure()
{
    bootFlash();
    const uint32_t dev = static_cast<uint32_t>(nand("JorvRTSL_NandGetDev"));
    // ASSERT_EQ leaves only this function. A test that must stop as well has to check for a fatal
    // failure after the call.
    ASSERT_EQ(nand("JorvRTSL_NandSetDevInfo", {dev, sym("JorvNAND_DevInfo")}), 0);
    nand("JorvRTSL_GpioConfigAltFunc", {kNandWriteProtectPinId});
    ASSERT_EQ(nand("JorvRTSL_NandInit", {dev, dev}), 0);
}

void NandTest::bringUp(const std::string &set)
{
    // Takes the firmware's single combined init call, where configure() goes through the device
    // setup step by step.
    bootFlash(set);
    ASSERT_EQ(nand("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), 0);
}

int32_t NandTest::nand(const std::string &function, std::initializer_list<uint32_t> args,
                       std::chrono::milliseconds timeout)
{
    const sim::CallResult r = call(function, args, timeout);
    // ASSERT needs a void function, so this only records the failure and carries on. The value
    // returned after such a failure means nothing.
    EXPECT_TRUE(r.returned()) << function << ": " << r.stop.describe() << "\nconsole:\n"
                              << console();
    return r.value();
}

std::string NandTest::newConsole()
{
    const std::string &all = console();
    // If the console has become shorter than the mark, substr would throw; the clamp yields an
    // empty string instead.
    std::string text = all.substr(std::min(consoleMark_, all.size()));
    consoleMark_ = all.size();
    return text;
}

size_t NandTest::count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

uint32_t NandTest::progressCallback()
{
    // Record: [pArg][count][value 1][value 2]... The callback:
    //   ldr r2, lit; ldr r3, [r2]; add r3, r3, #1; str r3, [r2]
    //   str r0, [r2, r3, lsl #2]; str r1, [r2, #-4]; mov r0, #0; bx lr
    //   lit: .word record + 4
    progressRecord_ = alloc(4 * 256, 4);
    // The callback increments the count in place, so it must start at zero.
    machine().fillMemory(progressRecord_, 4 * 256, 0);
    // The first load reads PC + 0x18; PC is 8 ahead, giving offset 32, the ninth word. With r2 at
    // record + 4, call n stores its value at record + 4 + 4 * n. Slot 254 is the last inside the
    // 1024-byte record, so a test must stay within 254 reports.
    const uint32_t code[] = {0xE59F2018, 0xE5923000, 0xE2833001, 0xE5823000,
                             0xE7820103, 0xE5021004, 0xE3A00000, 0xE12FFF1E,
                             progressRecord_ + 4};
    std::vector<uint8_t> bytes;
    for (uint32_t w : code)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return place(bytes, 4);
}

std::vector<int32_t> NandTest::progressValues()
{
    std::vector<int32_t> values;
    const uint32_t n = word(progressRecord_ + 4);
    // Reads no further than slot 254, the end of the record, whatever the count says.
    for (uint32_t i = 1; i <= n && i < 255; ++i)
        values.push_back(static_cast<int32_t>(word(progressRecord_ + 4 + 4 * i)));
    return values;
}

// Holds the argument of the latest callback, or 0 before the first one.
uint32_t NandTest::progressArg() { return word(progressRecord_); }

std::vector<uint8_t> NandTest::pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    // Xorshift generator: the same seed repeats the same bytes, and a shorter pattern is a prefix
    // of a longer one. A zero state would stay zero, so the + 1 lets seed 0 start at 1, whose
    // first byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

std::string factoryMarkName(const FactoryMarkCase &mark)
{
    char name[32];
    // Letters and digits only, as GoogleTest requires of parameter names: value 0x00 on page 1
    // becomes "Value00InPage1".
    std::snprintf(name, sizeof name, "Value%02XInPage%u", mark.value, static_cast<unsigned>(mark.page));
    return name;
}

::testing::AssertionResult consoleHasInOrder(const std::string &text,
                                             std::initializer_list<std::string> lines)
{
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure()
                   << "missing (in order) \"" << line << "\" in console:\n" << text;
        // Resuming behind the match means a line listed twice must appear twice. Other output may
        // stand in between.
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace fwtest
