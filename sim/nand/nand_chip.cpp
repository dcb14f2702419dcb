/*
 * Models the chip as a state machine: command() selects a state, address() gathers bytes, and a
 * confirm command runs the read, program or erase. Reads copy a page into out_, programs collect
 * theirs in pageReg_, and cursor_ tracks the column in whichever of the two is in use. The
 * whole-page helpers go through the same pins, while peekPage() and pokePage() touch the stored
 * blocks directly. A block without storage counts as erased, which reads, erases, loading and
 * saving all rely on. dirty_ records that the array may differ from the image file and decides
 * whether save() has work to do.
 */
#include "nand_chip.h"

#include "host_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {
constexpr uint32_t kFlipStride = 523;  // odd, so the flipped bits of a sector are distinct
}  // namespace

NandChip::NandChip(NandGeometry geometry) : geometry_(geometry), blocks_(geometry.blocks)
{
    pageReg_.assign(geometry_.pageSize(), 0xFF);
}

NandChip::~NandChip()
{
    // An exception leaving a destructor would terminate the program, so a failed write is
    // swallowed here.
    if (path_ && dirty_) {
        try {
            save();
        } catch (...) {
            // A destructor cannot report; an explicit save() does.
        }
    }
}

void NandChip::protocolError(const char *what) const
{
    throw std::logic_error(std::string("nand chip: ") + what);
}

uint8_t NandChip::status() const
{
    // Only FAIL is remembered from the last operation. The other bits are worked out at each call,
    // so a changed fault or write-protect input shows at once.
    uint8_t s = status_ & kStatusFail;
    if (!faults_.notReady) s |= kStatusReady | kStatusArrayReady;
    if (!protectedNow()) s |= kStatusNotProtected;
    return s;
}

bool NandChip::writable() const
{
    return !protectedNow() && !faults_.notReady;
}

bool NandChip::protectedNow() const
{
    return wpInput_ != WriteProtectInput::NotProtected || faults_.writeProtect;
}

void NandChip::command(uint8_t cmd)
{
    // Set on every command, so the first command other than read status ends the repetition of the
    // status byte in dataOut().
    statusOut_ = cmd == kCmdStatus;
    switch (cmd) {
    case kCmdReset:
        ++stats_.resets;
        state_ = State::Idle;
        status_ = 0;
        break;
    case kCmdReadId:
    case kCmdRead:
    case kCmdProgram:
    case kCmdErase:
        addr_.clear();
        state_ = cmd == kCmdReadId ? State::IdAddress
                 : cmd == kCmdRead ? State::ReadAddress
                 : cmd == kCmdProgram ? State::ProgramAddress
                                      : State::EraseAddress;
        // Bytes the caller never sends stay 0xFF, and ANDing 0xFF into the page leaves the stored
        // byte alone. This is what makes a partial page program work.
        if (cmd == kCmdProgram) std::fill(pageReg_.begin(), pageReg_.end(), 0xFF);
        break;
    case kCmdStatus:
        // The status is sampled here; data out repeats this byte until the next status command,
        // even if a fault changes meanwhile.
        out_.assign(1, status());
        cursor_ = 0;
        state_ = State::DataOut;
        break;
    case kCmdReadConfirm:
        if (state_ != State::ReadAddress || addr_.size() != 5) protocolError("read confirm without a full address");
        executeRead();
        break;
    case kCmdProgramConfirm:
        // ProgramData is entered only after the fifth address byte, so the state alone proves that
        // the address is complete.
        if (state_ != State::ProgramData) protocolError("program confirm without a program setup");
        executeProgram();
        break;
    case kCmdEraseConfirm:
        if (state_ != State::EraseAddress || addr_.size() != 3) protocolError("erase confirm without a full row address");
        executeErase();
        break;
    default: protocolError("unknown command");
    }
}

void NandChip::address(uint8_t byte)
{
    switch (state_) {
    case State::IdAddress:
        if (byte != 0x00) protocolError("READ ID address other than 0x00");
        ++stats_.idReads;
        out_.assign(kId.begin(), kId.end());
        cursor_ = 0;
        state_ = State::DataOut;
        break;
    case State::ReadAddress:
    case State::ProgramAddress:
        addr_.push_back(byte);
        // Only a read can get here with a sixth byte, since a program leaves this state at the
        // fifth.
        if (addr_.size() > 5) protocolError("more than five address bytes");
        if (state_ == State::ProgramAddress && addr_.size() == 5) {
            // The column arrives low byte first: 0x00, 0x08 gives 2048, the first spare byte with
            // the default geometry.
            cursor_ = addr_[0] | (addr_[1] << 8);
            state_ = State::ProgramData;
        }
        break;
    case State::EraseAddress:
        addr_.push_back(byte);
        if (addr_.size() > 3) protocolError("more than three erase address bytes");
        break;
    default: protocolError("address byte outside an addressed command");
    }
}

void NandChip::dataIn(std::span<const uint8_t> bytes)
{
    if (state_ != State::ProgramData) protocolError("data in outside a program");
    for (uint8_t b : bytes) {
        if (cursor_ < pageReg_.size()) pageReg_[cursor_] = b;
        // The cursor moves on even for dropped bytes and is kept between calls, so a page may be
        // sent in several pieces.
        ++cursor_;
    }
}

void NandChip::dataOut(std::span<uint8_t> bytes)
{
    if (state_ != State::DataOut) protocolError("data out with nothing to deliver");
    for (uint8_t &b : bytes) {
        if (statusOut_)
            b = out_[0];
        else
            b = cursor_ < out_.size() ? out_[cursor_] : 0xFF;
        ++cursor_;
    }
}

// Looks the page up without creating storage, so callers must handle null as a page full of 0xFF.
const uint8_t *NandChip::pagePtr(uint32_t row) const
{
    const uint32_t block = row / geometry_.pagesPerBlock;
    if (block >= geometry_.blocks) protocolError("row address beyond the device");
    const auto &data = blocks_[block];
    if (!data) return nullptr;
    return data.get() + size_t{row % geometry_.pagesPerBlock} * geometry_.pageSize();
}

uint8_t *NandChip::pagePtr(uint32_t row)
{
    const uint32_t block = row / geometry_.pagesPerBlock;
    if (block >= geometry_.blocks) protocolError("row address beyond the device");
    auto &data = blocks_[block];
    if (!data) {
        data = std::make_unique<uint8_t[]>(geometry_.blockBytes());
        // make_unique zero-fills the buffer, which would read as fully programmed; a fresh block
        // has to start as 0xFF.
        std::memset(data.get(), 0xFF, geometry_.blockBytes());
    }
    return data.get() + size_t{row % geometry_.pagesPerBlock} * geometry_.pageSize();
}

void NandChip::executeRead()
{
    const uint32_t column = addr_[0] | (addr_[1] << 8);
    const uint32_t row = addr_[2] | (addr_[3] << 8) | (addr_[4] << 16);
    // The cast picks the const overload; the other one would allocate a whole block just to read
    // an erased page.
    const uint8_t *page = static_cast<const NandChip *>(this)->pagePtr(row);
    out_.resize(geometry_.pageSize());
    if (page)
        std::memcpy(out_.data(), page, out_.size());
    else
        std::fill(out_.begin(), out_.end(), 0xFF);
    const uint32_t block = row / geometry_.pagesPerBlock;
    const uint32_t pageNo = row % geometry_.pagesPerBlock;
    for (const auto &f : faults_.bitFlips) {
        if (f.block != block || f.page != pageNo) continue;
        const uint32_t sectorBits = 512 * 8;
        // Stopping at 4096 matters because the offsets repeat from there on, and a second flip
        // would undo the first.
        for (uint32_t k = 0; k < f.count && k < sectorBits; ++k) {
            // k = 0 gives bit 7, mask 0x01 of the sector's byte 0; k = 1 gives bit 530, mask 0x20
            // of byte 66.
            const uint32_t bit = (k * kFlipStride + 7) % sectorBits;
            const size_t byte = size_t{f.sector} * 512 + bit / 8;
            // The bound keeps flips out of the spare area, and a sector number past the main area
            // has no effect.
            if (byte < geometry_.mainSize) out_[byte] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
    }
    ++stats_.pageReads;
    stats_.arrayNs += kReadNs;
    cursor_ = column;
    state_ = State::DataOut;
}

void NandChip::executeProgram()
{
    const uint32_t row = addr_[2] | (addr_[3] << 8) | (addr_[4] << 16);
    // State and FAIL are cleared before the early return, so a refused program does not show the
    // failure of an earlier operation.
    state_ = State::Idle;
    status_ = 0;
    if (!writable()) return;
    const uint32_t block = row / geometry_.pagesPerBlock;
    const uint32_t pageNo = row % geometry_.pagesPerBlock;
    uint32_t reach = geometry_.pageSize();
    if (auto it = faults_.programFail.find({block, pageNo}); it != faults_.programFail.end()) {
        status_ = kStatusFail;
        // With the default geometry the reach is 0, 2112 or 1024 bytes, counted from column 0
        // whatever column the program started at.
        reach = it->second == ProgramFailEffect::Nothing ? 0
                : it->second == ProgramFailEffect::All   ? geometry_.pageSize()
                                                         : geometry_.mainSize / 2;
    }
    // Allocates the block if it was erased, and throws for a row past the device before anything
    // is counted.
    uint8_t *page = pagePtr(row);
    // Bits can only be cleared: 0xF0 in the array and 0x3C in the register leave 0x30.
    for (uint32_t i = 0; i < reach; ++i) page[i] &= pageReg_[i];
    ++stats_.pagePrograms;
    stats_.arrayNs += kProgramNs;
    dirty_ = true;
}

void NandChip::executeErase()
{
    const uint32_t row = addr_[0] | (addr_[1] << 8) | (addr_[2] << 16);
    state_ = State::Idle;
    status_ = 0;
    if (!writable()) return;
    // The division drops the page part of the row, so any page address within a block erases that
    // whole block.
    const uint32_t block = row / geometry_.pagesPerBlock;
    if (block >= geometry_.blocks) protocolError("row address beyond the device");
    ++stats_.erases;
    stats_.arrayNs += kEraseNs;
    // Tested after the counters, so a failing erase still costs its count and busy time, but the
    // block and dirty_ stay untouched.
    if (faults_.eraseFail.count(block)) {
        status_ = kStatusFail;
        return;
    }
    // Freeing the storage is the erase itself, since a null block reads as 0xFF throughout.
    blocks_[block].reset();
    dirty_ = true;
}

// --- whole operations -------------------------------------------------------

void NandChip::reset()
{
    command(kCmdReset);
}

std::vector<uint8_t> NandChip::readId(unsigned bytes)
{
    command(kCmdReadId);
    address(0x00);
    std::vector<uint8_t> id(bytes);
    dataOut(id);
    return id;
}

namespace {
// Sends column 0 and then the row, low byte first, the order in which the execute functions
// reassemble it. Block 5, page 3 is row 323 with 64 pages per block, sent as 0x43, 0x01, 0x00.
void sendRowColumn(NandChip &chip, uint32_t row)
{
    chip.address(0);
    chip.address(0);
    chip.address(static_cast<uint8_t>(row));
    chip.address(static_cast<uint8_t>(row >> 8));
    chip.address(static_cast<uint8_t>(row >> 16));
}
}  // namespace

std::vector<uint8_t> NandChip::readPage(uint32_t block, uint32_t page)
{
    command(kCmdRead);
    sendRowColumn(*this, block * geometry_.pagesPerBlock + page);
    command(kCmdReadConfirm);
    std::vector<uint8_t> out(geometry_.pageSize());
    dataOut(out);
    return out;
}

// Programs from column 0 and returns the status byte. Input shorter than a page leaves the
// remaining bytes as stored, and excess input is dropped by dataIn().
uint8_t NandChip::programPage(uint32_t block, uint32_t page, std::span<const uint8_t> bytes)
{
    command(kCmdProgram);
    sendRowColumn(*this, block * geometry_.pagesPerBlock + page);
    dataIn(bytes);
    command(kCmdProgramConfirm);
    return status();
}

uint8_t NandChip::eraseBlock(uint32_t block)
{
    const uint32_t row = block * geometry_.pagesPerBlock;
    command(kCmdErase);
    address(static_cast<uint8_t>(row));
    address(static_cast<uint8_t>(row >> 8));
    address(static_cast<uint8_t>(row >> 16));
    command(kCmdEraseConfirm);
    return status();
}

// --- the array as stored ----------------------------------------------------

std::vector<uint8_t> NandChip::peekPage(uint32_t block, uint32_t page) const
{
    std::vector<uint8_t> out(geometry_.pageSize(), 0xFF);
    if (const uint8_t *p = pagePtr(block * geometry_.pagesPerBlock + page))
        std::memcpy(out.data(), p, out.size());
    return out;
}

void NandChip::pokePage(uint32_t block, uint32_t page, std::span<const uint8_t> bytes)
{
    uint8_t *p = pagePtr(block * geometry_.pagesPerBlock + page);
    // Overwrites instead of ANDing, so unlike a program this can turn 0 bits back into 1. Bytes
    // beyond the given span keep their value.
    std::memcpy(p, bytes.data(), std::min<size_t>(bytes.size(), geometry_.pageSize()));
    dirty_ = true;
}

bool NandChip::blockErased(uint32_t block) const
{
    const auto &data = blocks_.at(block);
    if (!data) return true;
    // Having storage does not prove that a block was programmed: programming only 0xFF allocates
    // it too, so the contents decide.
    return std::all_of(data.get(), data.get() + geometry_.blockBytes(),
                       [](uint8_t b) { return b == 0xFF; });
}

void NandChip::newPart(const std::vector<FactoryMark> &factoryMarks)
{
    // All marks are checked before the array is touched, so a rejected list leaves the old
    // contents in place.
    for (const FactoryMark &mark : factoryMarks) {
        if (mark.block >= geometry_.blocks)
            throw std::out_of_range("factory-bad block " + std::to_string(mark.block) + " beyond the device");
        if (mark.page > 1 || mark.page >= geometry_.pagesPerBlock)
            throw std::invalid_argument("factory mark of block " + std::to_string(mark.block) + " in page " +
                                        std::to_string(mark.page) + ": factory marks lie in page 0 or 1");
        if (mark.value == 0xFF)
            throw std::invalid_argument("factory mark of block " + std::to_string(mark.block) +
                                        " reads 0xFF, which marks nothing");
    }
    for (auto &b : blocks_) b.reset();
    // Marks in both pages of a block, or two in one page, AND together.
    for (const FactoryMark &mark : factoryMarks)
        pagePtr(mark.block * geometry_.pagesPerBlock + mark.page)[geometry_.mainSize] &= mark.value;
    dirty_ = true;
}

void NandChip::attachFile(const std::string &path, const std::vector<FactoryMark> &factoryMarks)
{
    // A link names the user's file: that file is read and rewritten, the
    // link stays.
    path_ = followLinks(path).string();
    // An existing file wins: the factory marks are then ignored, because the image already carries
    // its own.
    if (std::filesystem::exists(*path_)) {
        load();
    } else {
        newPart(factoryMarks);
    }
}

void NandChip::load()
{
    if (!path_) throw std::logic_error("nand chip: no image file attached");
    std::ifstream in(*path_, std::ios::binary);
    if (!in) throw FileError(*path_, "cannot read: " + systemReason());
    const auto size = std::filesystem::file_size(*path_);
    // Checked before the first block is replaced, so a file of the wrong size leaves the array as
    // it was.
    if (size != geometry_.totalBytes())
        throw FileError(*path_, "holds " + std::to_string(size) + " bytes, not the " +
                                    std::to_string(geometry_.totalBytes()) + " of this NAND part");
    std::vector<uint8_t> buf(geometry_.blockBytes());
    for (uint32_t b = 0; b < geometry_.blocks; ++b) {
        in.read(reinterpret_cast<char *>(buf.data()), static_cast<std::streamsize>(buf.size()));
        if (!in) throw FileError(*path_, "short read of a NAND image");
        blocks_[b].reset();
        // Blocks that are entirely 0xFF stay null, so memory is spent only on blocks that hold
        // something.
        if (std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xFF; })) continue;
        blocks_[b] = std::make_unique<uint8_t[]>(buf.size());
        std::memcpy(blocks_[b].get(), buf.data(), buf.size());
    }
    dirty_ = false;
}

bool NandChip::save()
{
    if (!path_) return false;
    // The existence test makes an unchanged array be written again when its file has disappeared.
    if (!dirty_ && std::filesystem::exists(*path_)) return false;  // the file holds the array
    AtomicFile file(*path_);
    const std::vector<uint8_t> erased(geometry_.blockBytes(), 0xFF);
    // Erased blocks are written out in full, so the file always has the exact size that load()
    // demands.
    for (const auto &b : blocks_) file.write({b ? b.get() : erased.data(), erased.size()});
    file.commit();
    // Cleared only after the commit; if writing throws, the array still counts as changed and a
    // later save() tries again.
    dirty_ = false;
    return true;
}

}  // namespace sim
