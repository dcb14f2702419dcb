// Fixture of the NAND flash service suites: the real firmware's flash
// services called by name against the emulated NAND part, with faults
// injected into the chip model and the flash contents read back through the
// independent decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "nand_flash_decoder.h"

namespace fwtest {

class NandTest : public FirmwareTest {
protected:
    static constexpr uint32_t kPagesPerBlock = 64;
    static constexpr uint32_t kMainSize = 2048;
    static constexpr uint32_t kSpareSize = 64;
    static constexpr uint32_t kBlockBytes = kPagesPerBlock * kMainSize;
    static constexpr uint32_t kTotalBlocks = 2048;

    // Flash areas.
    static constexpr uint32_t kAreaMain = 0, kAreaSpare = 1, kAreaMainEcc = 2, kAreaSpareEcc = 3,
                              kAreaMainSpareEcc = 4;

    // --- the chip model -----------------------------------------------------
    // Factory-bad blocks of the new part (before the first access): 0x00 in
    // page 0, or the given mark.
    void factoryBad(std::initializer_list<uint32_t> blocks);
    void factoryMark(uint32_t block, uint8_t value, uint32_t page);
    void failErase(uint32_t block);
    void failProgram(uint32_t block, uint32_t page);
    // Persistent bit errors in one 512-byte sector of a page (above 6 the
    // ECC cannot correct them).
    void bitErrors(uint32_t block, uint32_t page, uint32_t sector, uint32_t count);
    void writeProtect(bool on);
    // Programs bytes straight into the array (bits AND in), as another run
    // or a factory would have left them.
    void programRaw(uint32_t block, uint32_t page, std::span<const uint8_t> main,
                    std::span<const uint8_t> spare);
    // Writes a whole page straight into the array, as a program with ECC
    // would have left it: the main bytes, and the spare bytes with each
    // sector's parity in bytes 6-15 of its entry. Gives the spare bytes as
    // the array holds them.
    std::vector<uint8_t> writePageWithEcc(uint32_t block, uint32_t page, std::span<const uint8_t> main,
                                          std::span<const uint8_t> spare);
    // The spare bytes of pages programmed with ECC: each 512-byte sector's
    // parity over its main bytes and the first 6 bytes of its 16-byte spare
    // entry goes into bytes 6-15 of the entry.
    static std::vector<uint8_t> spareWithParity(std::span<const uint8_t> main, std::span<const uint8_t> spare);
    // The next reads of a page deliver data that differ from what the array
    // holds, with a clean ECC report (a read-back mismatch).
    void failReadBack(uint32_t block, uint32_t page);
    void clearFaults();
    NandDump dump();
    uint64_t pagePrograms();
    uint64_t idReads();
    // Binds the chip to a new NAND image file in the test directory (a new
    // part with the factory-bad blocks given so far).
    void useFlashFile(const std::string &name);
    // Writes the chip's contents to its file and starts again from the file.
    void reloadFlashFromFile();

    // Test-only changes to the firmware's build-time data before bring-up.
    void setDeviceSpareSize(uint16_t spareSize);       // in the configured device record
    void setDeviceBlocksPerPlane(uint16_t blocks);     // in the device description

    // --- the firmware ---------------------------------------------------------
    // Boots and runs the flash I/O bring-up steps of main (image set "none"
    // unless a test needs the embedded images).
    void bootFlash(const std::string &set = "none");
    // Boots and configures the device record and controller only; the bad
    // block table is not established.
    void configure();
    // Boots and runs the whole NAND bring-up with this build's description.
    void bringUp(const std::string &set = "none");
    int32_t nand(const std::string &function, std::initializer_list<uint32_t> args = {},
                 std::chrono::milliseconds timeout = 20s);
    int bbtState(uint32_t block) { return nand("JorvNonOS_NandBbtIsBadBlock", {block}); }
    std::vector<uint8_t> ramBbt() { return read(sym("g_Bbt"), 2048); }

    // The console text printed since the last call of this function.
    std::string newConsole();
    static size_t count(const std::string &text, const std::string &what);

    // A progress callback in guest memory that records its arguments.
    uint32_t progressCallback();
    std::vector<int32_t> progressValues();
    uint32_t progressArg();

    static std::vector<uint8_t> pattern(size_t size, uint32_t seed);
    static std::vector<uint8_t> bytes(size_t size, uint8_t value) { return std::vector<uint8_t>(size, value); }

private:
    void installReadBackFault();

    std::vector<sim::FactoryMark> factoryMarks_;
    std::vector<std::pair<uint32_t, uint32_t>> readBackFaults_;  // (block, page), once each
    bool readBackHook_ = false;
    size_t consoleMark_ = 0;
    uint32_t progressRecord_ = 0;
};

// Factory marks other than the 0x00 in page 0 that most tests use: a factory
// may leave any value but 0xFF, in page 0 or page 1.
struct FactoryMarkCase {
    uint8_t value;
    uint32_t page;
};
inline constexpr FactoryMarkCase kFactoryMarkCases[] = {{0xF0, 0}, {0x7F, 0}, {0xFE, 0},
                                                        {0xF0, 1}, {0x7F, 1}, {0xFE, 1}};
std::string factoryMarkName(const FactoryMarkCase &mark);  // "ValueF0InPage1"
inline void PrintTo(const FactoryMarkCase &mark, std::ostream *out) { *out << factoryMarkName(mark); }

// Every expected line is in the text, in this order.
::testing::AssertionResult consoleHasInOrder(const std::string &text,
                                             std::initializer_list<std::string> lines);

}  // namespace fwtest
