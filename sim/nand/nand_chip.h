// The NAND flash chip behind the flash I/O controller: a 2 Gbit SLC part of
// 2048 blocks x 64 pages x (2048 + 64) bytes by default.
//
// Interface, as a chip has it: command bytes, address bytes, data in and out
// through the page register, a status byte, and busy time. Commands:
//   0xFF reset; 0x90 + one address byte: READ ID (data out: the ID bytes);
//   0x70 read status (data out: the status byte);
//   0x00 + 2 column + 3 row address bytes + 0x30: page read into the page
//     register (busy 25 us), then data out from the column;
//   0x80 + 2 column + 3 row bytes, data in, 0x10: page program (busy 200 us);
//   0x60 + 3 row bytes + 0xD0: block erase (busy 2 ms).
// The row address is block * pagesPerBlock + page. Only the controller model
// drives the chip; a sequence no part would accept is a bug of that model
// and throws std::logic_error.
//
// Array: program ANDs the page register into the page (bits only go from 1
// to 0); erase sets every byte of the block to 0xFF. Data out past the end of
// the page register reads 0xFF; data in past it is dropped.
//
// ID: 0x9B 0xDA 0x00 0x15 0x44 (maker 0x9B; device 0xDA: 2 Gbit, 3.3 V, x8;
// one die, SLC; 2 KiB pages, 128 KiB blocks, 16 spare bytes per 512, x8;
// two planes of 1 Gbit). Nothing in the system checks it.
//
// Status byte: bit 0 FAIL (last program or erase failed), bit 5 array ready,
// bit 6 ready, bit 7 not write-protected (0 unless the write-protect input
// is driven to "not protected" and the write-protect fault is off). A
// healthy idle part reads 0xE0. A program or erase while write-protected or
// not ready changes nothing and does not set FAIL.
//
// Write-protect input: driven by the board wiring, which gives the NAND
// controller's write-protect output when the SoC pin that carries it is on
// that function, and nothing otherwise (WriteProtectInput::Undriven). The
// documents do not give the line's level when nothing drives it (no pull
// resistor is described), and the model does not guess one: an undriven
// input counts as protecting the part, the safe choice (a part that may be
// protected must not be counted on to write). Reads, resets and READ ID
// do not look at the input. The chip on its own (as its own tests hold it)
// starts with the input at "not protected"; in the SoC every controller
// operation sets it before the chip sees a command.
//
// Persistence: attachFile() binds a raw image file (pages in order, each
// 2048 main bytes then 64 spare bytes); a symbolic link is followed to the
// file it names. A missing file means a new part: the array starts erased
// with the factory-bad marks, and the file is written on save(). save()
// replaces the whole file atomically, keeping its mode (see AtomicFile), and
// only when the array differs from it (a program, an erase or a poke since
// the load, or a new part); it runs on destruction too. A file of the wrong
// size is refused (FileError).
//
// Factory-bad blocks of a new part carry a mark in spare byte 0 (the
// bad-block byte) of page 0 or page 1: any value other than 0xFF, 0x00 in
// page 0 unless the mark says otherwise; the rest of the block is erased. An
// erase of such a block succeeds and removes the mark, as on a real part.
//
// Faults (faults(), changeable at any time):
// - eraseFail: erasing these blocks reports FAIL and leaves the block as it
//   was.
// - programFail: programming these pages reports FAIL; what reaches the
//   array is the fault's effect: nothing, all of it, or the first 1024 main
//   bytes only (the rest of the page keeps what it held).
// - bitFlips: every read of the page returns COUNT bits of one 512-byte
//   sector of the main area inverted (the array itself is not changed):
//   bits at sector bit offsets (k * 523 + 7) mod 4096 for k = 0..COUNT-1.
// - writeProtect, notReady: as in the status byte above.
//
// Accounting: counts of resets, ID reads, erases, page programs and page
// reads, and an estimated device time: 25 us per page read, 200 us per page
// program, 2 ms per block erase, plus the bus transfer time the controller
// reports (addBusTime).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct NandGeometry {
    uint32_t blocks = 2048;
    uint32_t pagesPerBlock = 64;
    uint32_t mainSize = 2048;
    uint32_t spareSize = 64;

    uint32_t pageSize() const { return mainSize + spareSize; }
    uint32_t blockBytes() const { return pageSize() * pagesPerBlock; }
    uint32_t pages() const { return blocks * pagesPerBlock; }
    uint64_t totalBytes() const { return uint64_t{blockBytes()} * blocks; }
};

struct NandStats {
    uint64_t resets = 0;
    uint64_t idReads = 0;
    uint64_t erases = 0;
    uint64_t pagePrograms = 0;
    uint64_t pageReads = 0;
    uint64_t arrayNs = 0;    // read, program and erase busy time
    uint64_t busNs = 0;      // command, address and data cycles on the bus

    uint64_t deviceNs() const { return arrayNs + busNs; }
};

// A factory mark: the bad-block byte of one of a block's first two pages
// holds a value other than 0xFF. A block number alone is 0x00 in page 0.
struct FactoryMark {
    FactoryMark(uint32_t block, uint8_t value = 0x00, uint32_t page = 0) : block(block), value(value), page(page) {}
    uint32_t block;
    uint8_t value;
    uint32_t page;
};

enum class ProgramFailEffect { Nothing, All, FirstHalf };

struct BitFlipFault {
    uint32_t block;
    uint32_t page;
    uint32_t sector;
    uint32_t count;
};

struct NandFaults {
    std::set<uint32_t> eraseFail;
    std::map<std::pair<uint32_t, uint32_t>, ProgramFailEffect> programFail;  // (block, page)
    std::vector<BitFlipFault> bitFlips;
    bool writeProtect = false;
    bool notReady = false;
};

class NandChip {
public:
    static constexpr uint64_t kReadNs = 25'000;
    static constexpr uint64_t kProgramNs = 200'000;
    static constexpr uint64_t kEraseNs = 2'000'000;
    static constexpr std::array<uint8_t, 5> kId = {0x9B, 0xDA, 0x00, 0x15, 0x44};
    static constexpr uint8_t kStatusFail = 0x01;
    static constexpr uint8_t kStatusArrayReady = 0x20;
    static constexpr uint8_t kStatusReady = 0x40;
    static constexpr uint8_t kStatusNotProtected = 0x80;
    // Command bytes the chip accepts.
    static constexpr uint8_t kCmdReset = 0xFF;
    static constexpr uint8_t kCmdReadId = 0x90;
    static constexpr uint8_t kCmdStatus = 0x70;
    static constexpr uint8_t kCmdRead = 0x00;
    static constexpr uint8_t kCmdReadConfirm = 0x30;
    static constexpr uint8_t kCmdProgram = 0x80;
    static constexpr uint8_t kCmdProgramConfirm = 0x10;
    static constexpr uint8_t kCmdErase = 0x60;
    static constexpr uint8_t kCmdEraseConfirm = 0xD0;

    explicit NandChip(NandGeometry geometry = {});
    ~NandChip();
    NandChip(const NandChip &) = delete;
    NandChip &operator=(const NandChip &) = delete;

    const NandGeometry &geometry() const { return geometry_; }

    // --- the chip's pins ---
    void command(uint8_t cmd);
    void address(uint8_t byte);
    void dataIn(std::span<const uint8_t> bytes);
    void dataOut(std::span<uint8_t> bytes);
    uint8_t status() const;
    // The write-protect input as the board leaves it (see above).
    enum class WriteProtectInput { NotProtected, Protected, Undriven };
    void setWriteProtectInput(WriteProtectInput input) { wpInput_ = input; }
    // Bus cycle time the controller spent talking to the chip.
    void addBusTime(uint64_t ns) { stats_.busNs += ns; }

    // --- whole operations, built on the pins (for tests and tools) ---
    void reset();
    std::vector<uint8_t> readId(unsigned bytes);
    // Page read through the page register (faults apply): main then spare.
    std::vector<uint8_t> readPage(uint32_t block, uint32_t page);
    uint8_t programPage(uint32_t block, uint32_t page, std::span<const uint8_t> bytes);
    uint8_t eraseBlock(uint32_t block);

    // --- the array as stored, bypassing the pins (no faults, no counts) ---
    std::vector<uint8_t> peekPage(uint32_t block, uint32_t page) const;
    void pokePage(uint32_t block, uint32_t page, std::span<const uint8_t> bytes);
    bool blockErased(uint32_t block) const;

    // A new part: erased, with the given factory marks (a mark of 0xFF, or
    // beyond page 1 or the device, throws).
    void newPart(const std::vector<FactoryMark> &factoryMarks);
    // Binds the image file. Loads it when present; otherwise starts a new
    // part with the given factory marks and marks it to be written.
    void attachFile(const std::string &path, const std::vector<FactoryMark> &factoryMarks = {});
    const std::optional<std::string> &file() const { return path_; }
    // Unbinds the image file: the array stays, and the file is written no
    // more, by save() or on destruction.
    void detachFile() { path_.reset(); }
    // Re-reads the attached file.
    void load();
    // Writes the array to the attached file when it changed; true when it
    // wrote (nothing without a file).
    bool save();
    // True when save() would write: the array changed since it was loaded or
    // saved, or the file is not there.
    bool unsaved() const { return path_.has_value() && (dirty_ || !std::filesystem::exists(*path_)); }

    NandFaults &faults() { return faults_; }
    const NandStats &stats() const { return stats_; }
    void clearStats() { stats_ = {}; }

private:
    enum class State { Idle, IdAddress, ReadAddress, ProgramAddress, ProgramData, EraseAddress, DataOut };

    uint8_t *pagePtr(uint32_t row);            // allocates the block
    const uint8_t *pagePtr(uint32_t row) const;  // null when erased
    bool writable() const;
    bool protectedNow() const;  // the input or the fault protects the part
    void executeRead();
    void executeProgram();
    void executeErase();
    [[noreturn]] void protocolError(const char *what) const;

    NandGeometry geometry_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // null = erased
    NandFaults faults_;
    NandStats stats_;
    std::optional<std::string> path_;
    bool dirty_ = false;

    State state_ = State::Idle;
    std::vector<uint8_t> addr_;
    std::vector<uint8_t> pageReg_;
    std::vector<uint8_t> out_;   // what data out delivers
    uint32_t cursor_ = 0;        // column in the page register / out_
    bool statusOut_ = false;     // data out repeats the status byte
    uint8_t status_ = kStatusReady | kStatusArrayReady;
    WriteProtectInput wpInput_ = WriteProtectInput::NotProtected;
};

}  // namespace sim
