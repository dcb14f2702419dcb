// NAND block services: erase, read and program by area, status decoding,
// ECC judgement with the blank-page test, marking and the bad-block line.
#include "nand_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

namespace fwtest {
namespace {

// It adds nothing to NandTest: the name only groups the tests without parameters. They mostly work
// on a block number of their own, so a mark or fault set for one block cannot explain a result in
// another.
class NandBlockServicesTest : public NandTest {};

// Block 3 page 5 is page 3 * 64 + 5 = 197 of the part. An address counted in the wrong unit would
// put the data on some other page, so the test also looks at the pages before and after it, the
// block's last page and both neighbouring blocks.
TEST_F(NandBlockServicesTest, PageAddressCountsMainBytesOfEarlierPages)
{
    bringUp();
    const auto data = pattern(kMainSize, 1);
    const uint32_t buf = place(data);
    ASSERT_EQ(nand("JorvNonOS_NandErase", {3}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {3, 5, 1, buf, 0, kAreaMainEcc}), 0) << console();

    const NandDump flash = dump();
    EXPECT_TRUE(std::ranges::equal(flash.main(3, 5), data)) << "block 3 page 5 holds the data";
    for (uint32_t page : {0u, 4u, 6u, 63u}) EXPECT_TRUE(flash.pageErased(3, page)) << "page " << page;
    EXPECT_TRUE(flash.blockErased(2));
    EXPECT_TRUE(flash.blockErased(4));
}

// What each area hands the caller: main bytes, spare bytes, or both.
struct AreaCase {
    uint32_t area;
    bool main;
    bool spare;
};

// One body runs for five area numbers. The same four pages are programmed in each run, and only
// the area handed to the read changes, so a difference in the buffers comes from the read.
class NandAreaTest : public NandTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(NandAreaTest, ReadDeliversExactlyTheAreasParts)
{
    const AreaCase c = GetParam();
    bringUp();
    const auto main = pattern(4 * kMainSize, 2);
    // Programming 0xFF changes no bits, so the spare bytes not set below stay free, and byte 0,
    // the bad-block byte, keeps saying that the block is good.
    auto spare = bytes(4 * kSpareSize, 0xFF);
    // The values depend on the page: page 2 gets 0x12 and 0x22. Swapped pages or a wrong step from
    // one page's spare to the next would therefore show in the checks.
    for (uint32_t p = 0; p < 4; ++p) {
        spare[p * kSpareSize + 1] = static_cast<uint8_t>(0x10 + p);  // software-owned bytes
        spare[p * kSpareSize + 4] = static_cast<uint8_t>(0x20 + p);
    }
    ASSERT_EQ(nand("JorvNonOS_NandErase", {20}), 0);
    // The program moves both parts whatever area is under test, so an area that skips one of them
    // skips bytes that really are in the flash.
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {20, 8, 4, place(main), place(spare), kAreaMainSpareEcc}),
              0)
        << console();

    // Both buffers are 64 bytes longer than four pages need and start out as 0xA5. The tail shows
    // a transfer that runs too far, and the fill shows a buffer that should not have been written
    // at all.
    const uint32_t mainBuf = place(bytes(4 * kMainSize + 64, 0xA5));
    const uint32_t spareBuf = place(bytes(4 * kSpareSize + 64, 0xA5));
    EXPECT_EQ(nand("JorvNonOS_NandRead", {20, 8, 4, mainBuf, spareBuf, c.area}), 0) << console();

    const auto gotMain = read(mainBuf, 4 * kMainSize + 64);
    const auto gotSpare = read(spareBuf, 4 * kSpareSize + 64);
    // An area without main must leave the whole buffer at 0xA5, so the bytes are counted and the
    // count has to equal the full size, the 64 extra bytes included.
    if (c.main)
        EXPECT_TRUE(std::equal(main.begin(), main.end(), gotMain.begin())) << "main bytes";
    else
        EXPECT_EQ(std::count(gotMain.begin(), gotMain.end(), 0xA5), static_cast<long>(gotMain.size()))
            << "main buffer untouched";
    EXPECT_EQ(std::count(gotMain.end() - 64, gotMain.end(), 0xA5), 64) << "nothing behind main";
    if (c.spare) {
        // Single bytes are compared instead of the whole spare, because the program ran with ECC
        // and other spare bytes then hold parity that this test does not work out.
        for (uint32_t p = 0; p < 4; ++p) {
            EXPECT_EQ(gotSpare[p * kSpareSize + 1], 0x10 + p) << "page " << p;
            EXPECT_EQ(gotSpare[p * kSpareSize + 4], 0x20 + p) << "page " << p;
            EXPECT_EQ(gotSpare[p * kSpareSize], 0xFF) << "bad-block byte of page " << p;
        }
    } else {
        EXPECT_EQ(std::count(gotSpare.begin(), gotSpare.end(), 0xA5),
                  static_cast<long>(gotSpare.size()))
            << "spare buffer untouched";
    }
    EXPECT_EQ(std::count(gotSpare.end() - 64, gotSpare.end(), 0xA5), 64) << "nothing behind spare";
}

INSTANTIATE_TEST_SUITE_P(Areas, NandAreaTest,
                         ::testing::Values(AreaCase{0, true, false}, AreaCase{1, false, true},
                                           AreaCase{2, true, false}, AreaCase{3, false, true},
                                           AreaCase{4, true, true}),
                         [](const auto &info) { return "Area" + std::to_string(info.param.area); });

// The program starts from a word-aligned address and the read ends at an odd one, so the two
// directions need different copy widths between the caller's buffer and the bounce buffer.
TEST_F(NandBlockServicesTest, MisalignedBuffersPassThroughTheBounceBufferBothWays)
{
    bringUp();
    const auto data = pattern(2 * kMainSize, 3);
    // The 8 extra bytes leave room for the shift by 4, so the two pages still end inside the
    // allocation.
    const uint32_t src = alloc(2 * kMainSize + 8) + 4;  // 4 more than a multiple of 8
    machine().writeMemory(src, data);
    ASSERT_EQ(nand("JorvNonOS_NandErase", {30}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {30, 0, 2, src, 0, kAreaMainEcc}), 0) << console();
    // The second page is the one compared: it is right only if the copy goes on past the first
    // page at the right distance.
    EXPECT_TRUE(std::ranges::equal(dump().main(30, 1), std::span(data).subspan(kMainSize)));

    // Nothing of the data stays where the read passes: the CPU stores other
    // bytes into the bounce buffer and over the destination, whose
    // neighbours it thus holds dirty.
    nand("memset", {static_cast<uint32_t>(nand("JorvRTSL_FioGetBuf")), 0xA6, 2 * kMainSize});
    // With the shift by 3, three bytes of the allocation lie before the buffer and 13 behind it.
    // The last two checks look at those three and at the first eight of the 13.
    const uint32_t dst = alloc(2 * kMainSize + 16) + 3;  // odd
    // Memory gets 0 and the CPU then stores 0x5A over it, so the two differ. If the read threw
    // away the cache lines at the buffer's edges instead of keeping their bytes, the neighbours
    // would come back as 0.
    machine().fillMemory(dst - 3, 2 * kMainSize + 16, 0);
    nand("memset", {dst - 3, 0x5A, 2 * kMainSize + 16});
    ASSERT_EQ(nand("JorvNonOS_NandRead", {30, 0, 2, dst, 0, kAreaMainEcc}), 0) << console();
    EXPECT_EQ(read(dst, 2 * kMainSize), data);
    EXPECT_EQ(read(dst - 3, 3), bytes(3, 0x5A)) << "bytes before the buffer";
    EXPECT_EQ(read(dst + 2 * kMainSize, 8), bytes(8, 0x5A)) << "bytes behind the buffer";
}

// Whether the bytes are the wanted ones; names the first that differs.
::testing::AssertionResult sameBytes(std::span<const uint8_t> got, std::span<const uint8_t> want)
{
    // The sizes are compared first because the loop below indexes both spans by the length of the
    // first one.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size();
    size_t differ = 0, first = 0;
    // The count goes up only for a differing byte, and the old count is 0 just once, so `first`
    // keeps the position of the first difference while `differ` goes on to the total.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i] && differ++ == 0) first = i;
    if (differ == 0) return ::testing::AssertionSuccess();
    char what[96];
    std::snprintf(what, sizeof what, "%zu of %zu bytes differ, the first at +%zu: 0x%02X instead of 0x%02X", differ,
                  got.size(), first, got[first], want[first]);
    return ::testing::AssertionFailure() << what;
}

// Caller buffers at each alignment the services meet, in reads and programs
// of each kind of area, with bytes that no earlier step left anywhere the
// transfer passes: a read finds its pages written straight into the array, a
// program sends bytes of its own, and the bounce buffer and the caller's
// buffers hold other bytes, stored there by the CPU. The CPU also holds dirty
// bytes on both sides of every caller buffer, in the buffer's first and last
// lines unless it starts a line: they must come through the transfer as the
// CPU stored them.
struct FreshDataCase {
    const char *name;
    uint32_t area;
};

// The helpers build one situation in steps. fillBounce gives the bounce buffer known wrong bytes,
// callerBuffer lays out guard, buffer and guard, and the test then stores the buffer's own
// starting bytes. After the transfer sameBytes judges the buffer and guardsKept its surroundings.
// Memory and data cache are given different values throughout, so a forgotten clean or invalidate
// turns up as a recognisable wrong byte.
class NandFreshDataTest : public NandTest, public ::testing::WithParamInterface<FreshDataCase> {
protected:
    static constexpr uint32_t kPages = 2;
    // It spans two cache lines of 32 bytes, more than the largest offset of 31, so some guard is
    // left behind a shifted buffer.
    static constexpr uint32_t kGuard = 64;        // the CPU's bytes before and behind a buffer's line offset
    static constexpr uint8_t kMemoryByte = 0x00;  // what memory holds below the CPU's bytes
    static constexpr uint8_t kGuardByte = 0xB7;
    static constexpr uint8_t kCallerByte = 0x3E;  // a read's buffer before the read

    // Where a caller buffer starts within its cache line, and the way its
    // bytes take from there.
    struct Placement {
        const char *name;
        uint32_t offset;
    };
    // The index in this table also picks the pages, the pattern seeds and the bounce buffer's fill
    // in both tests, so a new entry takes the next two pages of the block.
    static constexpr Placement kPlacements[] = {
        {"at a line start: the engine uses the buffer", 0},
        {"8 bytes into a line: the engine uses the buffer, whose edge lines hold the CPU's bytes", 8},
        {"4 more than a multiple of 8: bounced, word copies", 20},
        {"2 more than a multiple of 4: bounced, halfword copies", 2},
        {"odd, the last byte of a line: bounced, byte copies", 31},
    };

    uint32_t area() const { return GetParam().area; }
    bool withMain() const { return area() != kAreaSpare && area() != kAreaSpareEcc; }
    bool withSpare() const { return area() != kAreaMain && area() != kAreaMainEcc; }
    // This relies on the order of the area numbers: those from kAreaMainEcc upwards use ECC and
    // those below it do not.
    bool withEcc() const { return area() >= kAreaMainEcc; }

    // A default Buffer has address 0. The tests pass that on as it is, so a part that the area
    // does not move reaches the service as a null pointer.
    struct Buffer {
        uint32_t base = 0;  // of the region: guard, buffer, guard
        uint32_t at = 0;
        uint32_t size = 0;
        uint32_t end() const { return at + size; }
        // The region's size does not depend on the offset. The shift makes the front guard longer
        // and the rear one shorter: at offset 31 they are 95 and 33 bytes.
        uint32_t regionEnd() const { return base + size + 2 * kGuard; }
    };

    // A caller buffer `offset` bytes into a cache line. The CPU has stored
    // the guard byte over the whole region (memory holds other bytes there).
    Buffer callerBuffer(uint32_t size, uint32_t offset)
    {
        Buffer b;
        b.size = size;
        // The alignment to 32 is what makes `offset` the position within a cache line, since the
        // 64 guard bytes in front are whole lines.
        b.base = alloc(size + 2 * kGuard, 32);
        b.at = b.base + kGuard + offset;
        machine().fillMemory(b.base, size + 2 * kGuard, kMemoryByte);
        // The buffer itself is covered too. The caller must store its own bytes there afterwards,
        // and must keep to the buffer's range, or guardsKept will fail.
        nand("memset", {b.base, kGuardByte, size + 2 * kGuard});
        return b;
    }

    ::testing::AssertionResult guardsKept(const Buffer &b)
    {
        // The front guard runs from the region's base up to the buffer, so it includes the bytes
        // that share the buffer's first cache line.
        if (auto r = sameBytes(read(b.base, b.at - b.base), bytes(b.at - b.base, kGuardByte)); !r)
            return r << " before the buffer";
        if (auto r = sameBytes(read(b.end(), b.regionEnd() - b.end()), bytes(b.regionEnd() - b.end(), kGuardByte)); !r)
            return r << " behind the buffer";
        return ::testing::AssertionSuccess();
    }

    // The CPU stores bytes (a copy from where the host put them).
    void cpuStore(uint32_t at, const std::vector<uint8_t> &data)
    {
        // The copy runs on the CPU so that the new bytes sit in the data cache over older memory.
        // A program that starts its engine without cleaning them out would send the old bytes.
        nand("memcpy", {at, place(data), static_cast<uint32_t>(data.size())});
    }

    // Both halves of the bounce buffer, as far as a transfer uses them,
    // hold bytes of the placement's own, neither 0xFF nor any data: memory
    // one value (the CPU stored it and cleaned it there), the CPU's data
    // cache another, dirty.
    void fillBounce(uint32_t placement)
    {
        // The spare half starts 0x20000 bytes behind the main half.
        const uint32_t bounce = static_cast<uint32_t>(nand("JorvRTSL_FioGetBuf"));
        for (const auto &[at, size] :
             {std::pair{bounce, kPages * kMainSize}, std::pair{bounce + 0x20000, kPages * kSpareSize}}) {
            // For placement 1, memory ends up with 0x41 and the cache with 0x61. The value found
            // in a wrong result thus tells which of the two was stale, and a leftover of another
            // placement differs from both.
            nand("memset", {at, 0x40 + placement, size});
            // The clean has to come between the two fills. Without it the first value could be
            // overwritten while still in the cache, and memory would hold something unknown.
            nand("JorvRTSL_CacheCleanDataCacheRange", {at, size});
            nand("memset", {at, 0x60 + placement, size});
        }
    }

    // The guest errors recorded since the last call.
    std::string newGuestErrors()
    {
        // errorsSeen_ is an index into the recorded errors, so the record itself is not cleared
        // and a second call without new errors returns an empty string.
        const auto errors = soc.guestErrors();
        std::string out;
        for (size_t i = errorsSeen_; i < errors.size(); ++i) out += errors[i].block + ": " + errors[i].what + "\n";
        errorsSeen_ = errors.size();
        return out;
    }

private:
    size_t errorsSeen_ = 0;
};

TEST_P(NandFreshDataTest, ReadDeliversThePagesAtEveryAlignmentAndKeepsTheCpusBytesBesideTheBuffers)
{
    bringUp();
    // Areas 1, 2 and 4 give blocks 111, 112 and 114, and the program test adds 120 instead, so the
    // two tests do not share blocks.
    const uint32_t block = 110 + area();
    // The result is dropped on purpose: the call moves the mark past what bring-up recorded, so
    // the first placement answers only for its own errors.
    newGuestErrors();
    for (uint32_t i = 0; i < std::size(kPlacements); ++i) {
        const Placement &placement = kPlacements[i];
        SCOPED_TRACE(placement.name);
        const uint32_t page = 2 * i;
        // Steps of 10 leave room for the four seeds of a placement. Area 4 with placement 2 uses
        // 4020 and 4021 for main and 4025 and 4026 for spare.
        const uint32_t seed = 1000 * area() + 10 * i;
        std::vector<uint8_t> main, spare;
        for (uint32_t p = 0; p < kPages; ++p) {
            const auto m = pattern(kMainSize, seed + p);
            // The expected spare is the one that comes back from the helper, not the pattern
            // passed in, because parity takes the place of some of its bytes.
            const auto s = writePageWithEcc(block, page + p, m, pattern(kSpareSize, seed + 5 + p));
            main.insert(main.end(), m.begin(), m.end());
            spare.insert(spare.end(), s.begin(), s.end());
        }
        fillBounce(i);
        Buffer mainBuf, spareBuf;
        if (withMain()) {
            mainBuf = callerBuffer(kPages * kMainSize, placement.offset);
            // The buffer now holds dirty bytes of its own. If the read left them in the cache,
            // they could hide the delivered data or be written back over it.
            nand("memset", {mainBuf.at, kCallerByte, mainBuf.size});
        }
        if (withSpare()) {
            spareBuf = callerBuffer(kPages * kSpareSize, placement.offset);
            nand("memset", {spareBuf.at, kCallerByte, spareBuf.size});
        }
        newConsole();

        // The buffers are read only after this call, and the error check comes last in the pass,
        // so it also covers errors from the set-up.
        EXPECT_EQ(nand("JorvNonOS_NandRead", {block, page, kPages, mainBuf.at, spareBuf.at, area()}), 0)
            << newConsole();
        if (withMain()) {
            EXPECT_TRUE(sameBytes(read(mainBuf.at, mainBuf.size), main)) << "main bytes";
            EXPECT_TRUE(guardsKept(mainBuf)) << "main buffer";
        }
        if (withSpare()) {
            EXPECT_TRUE(sameBytes(read(spareBuf.at, spareBuf.size), spare)) << "spare bytes";
            EXPECT_TRUE(guardsKept(spareBuf)) << "spare buffer";
        }
        EXPECT_EQ(newGuestErrors(), "");
    }
}

TEST_P(NandFreshDataTest, ProgramStoresTheCallersBytesAtEveryAlignmentAndKeepsTheCpusBytesBesideTheBuffers)
{
    bringUp();
    // No erase runs here, so the test needs a block whose pages start at 0xFF. Each placement
    // takes two fresh pages, as a second program of the same page could only clear more bits.
    const uint32_t block = 120 + area();
    newGuestErrors();
    for (uint32_t i = 0; i < std::size(kPlacements); ++i) {
        const Placement &placement = kPlacements[i];
        SCOPED_TRACE(placement.name);
        const uint32_t page = 2 * i;
        // The extra 500 keeps these patterns apart from those of the read test, whose seeds go up
        // to 46 above 1000 times the area.
        const uint32_t seed = 1000 * area() + 10 * i + 500;
        const auto main = pattern(kPages * kMainSize, seed);
        const auto spare = pattern(kPages * kSpareSize, seed + 1);
        fillBounce(i);
        Buffer mainBuf, spareBuf;
        if (withMain()) {
            mainBuf = callerBuffer(kPages * kMainSize, placement.offset);
            cpuStore(mainBuf.at, main);
        }
        if (withSpare()) {
            spareBuf = callerBuffer(kPages * kSpareSize, placement.offset);
            cpuStore(spareBuf.at, spare);
        }
        newConsole();

        EXPECT_EQ(nand("JorvNonOS_NandProgram", {block, page, kPages, mainBuf.at, spareBuf.at, area()}), 0)
            << newConsole();
        // A part that does not move is programmed as 0xFF bytes.
        const auto mainSent = withMain() ? main : bytes(kPages * kMainSize, 0xFF);
        auto spareSent = withSpare() ? spare : bytes(kPages * kSpareSize, 0xFF);
        // Parity is worked out over the main bytes actually sent, and it replaces bytes of the
        // expected spare even when the caller passed no spare buffer.
        if (withEcc()) spareSent = spareWithParity(mainSent, spareSent);
        const NandDump flash = dump();
        for (uint32_t p = 0; p < kPages; ++p) {
            EXPECT_TRUE(sameBytes(flash.main(block, page + p), std::span(mainSent).subspan(p * kMainSize, kMainSize)))
                << "main of page " << page + p;
            EXPECT_TRUE(
                sameBytes(flash.spare(block, page + p), std::span(spareSent).subspan(p * kSpareSize, kSpareSize)))
                << "spare of page " << page + p;
        }
        if (withMain()) {
            // A program only reads the caller's buffer. Dropping its dirty lines instead of
            // cleaning them would bring back older bytes here, even if the flash were right.
            EXPECT_TRUE(sameBytes(read(mainBuf.at, mainBuf.size), main)) << "the main buffer as the caller left it";
            EXPECT_TRUE(guardsKept(mainBuf)) << "main buffer";
        }
        if (withSpare()) {
            EXPECT_TRUE(sameBytes(read(spareBuf.at, spareBuf.size), spare)) << "the spare buffer as the caller left it";
            EXPECT_TRUE(guardsKept(spareBuf)) << "spare buffer";
        }
        EXPECT_EQ(newGuestErrors(), "");
    }
}

// Between them, these three areas make withMain, withSpare and withEcc true in some runs and false
// in others.
INSTANTIATE_TEST_SUITE_P(Areas, NandFreshDataTest,
                         ::testing::Values(FreshDataCase{"MainWithEcc", 2}, FreshDataCase{"SpareWithoutEcc", 1},
                                           FreshDataCase{"MainAndSpareWithEcc", 4}),
                         CaseName{});

// The two pages get their value at different spare offsets, 2 and 3, so a spare that lands on the
// wrong page is noticed. Main is checked by itself, since the pages as a whole are no longer
// blank.
TEST_F(NandBlockServicesTest, SpareOnlyProgramWithNullMainLeavesMainErased)
{
    bringUp();
    auto spare = bytes(2 * kSpareSize, 0xFF);
    spare[2] = 0x12;
    spare[kSpareSize + 3] = 0x34;
    ASSERT_EQ(nand("JorvNonOS_NandErase", {40}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {40, 6, 2, 0, place(spare), kAreaSpare}), 0) << console();

    const NandDump flash = dump();
    for (uint32_t page : {6u, 7u}) {
        EXPECT_TRUE(std::ranges::all_of(flash.main(40, page), [](uint8_t b) { return b == 0xFF; }))
            << "main of page " << page;
        EXPECT_TRUE(std::ranges::equal(flash.spare(40, page),
                                       std::span(spare).subspan((page - 6) * kSpareSize, kSpareSize)))
            << "spare of page " << page;
    }
}

// An all-0xFF page is not a valid code word, so its ECC check fails like that of damaged data. The
// read has to recognise the blank page and return 0 without a message.
TEST_F(NandBlockServicesTest, ErasedPageReadWithEccSucceedsThroughTheBlankPageTest)
{
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {50}), 0);
    newConsole();
    // The buffer starts at 0, so the 0xFF bytes found later must have come from the read.
    const uint32_t buf = place(bytes(kMainSize, 0));
    EXPECT_EQ(nand("JorvNonOS_NandRead", {50, 0, 1, buf, 0, kAreaMainEcc}), 0);
    EXPECT_EQ(read(buf, kMainSize), bytes(kMainSize, 0xFF));
    EXPECT_EQ(newConsole(), "") << "no ECC error line for an erased page";
}

TEST_F(NandBlockServicesTest, UncorrectableReadReportsEccErrorAndStillDeliversTheData)
{
    bringUp();
    const auto data = pattern(kMainSize, 5);
    ASSERT_EQ(nand("JorvNonOS_NandErase", {51}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {51, 0, 1, place(data), 0, kAreaMainEcc}), 0);
    // Nine wrong bits in sector 2 are more than the six the code can correct. Sectors 0 and 1 fill
    // the first 1024 bytes, which is why only those are compared.
    bitErrors(51, 0, 2, 9);
    newConsole();
    const uint32_t buf = place(bytes(kMainSize, 0));
    EXPECT_EQ(nand("JorvNonOS_NandRead", {51, 0, 1, buf, 0, kAreaMainEcc}), -1);
    EXPECT_EQ(newConsole(), "\r\nJorvNonOS_NandRead ECC error");
    const auto got = read(buf, kMainSize);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1024, got.begin())) << "clean sectors 0-1";
}

TEST_F(NandBlockServicesTest, DmaErrorsFailTheTransferWithTheirLineAndAProgramIsNotMarked)
{
    bringUp();
    const auto data = pattern(kMainSize, 8);
    ASSERT_EQ(nand("JorvNonOS_NandErase", {53}), 0);

    // A bus error on the flash DMA's main channel during a program.
    sim::TransferFault fault;
    fault.kind = sim::TransferFault::Kind::Program;
    fault.block = 53;
    // Only the reported status is made bad here. The service must take its result from the DMA
    // status, before any verdict about the block.
    fault.fdmaMainStatus = 1u << 25;
    soc.fio().transferFaults().push_back(fault);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandProgram", {53, 0, 1, place(data), 0, kAreaMainEcc}), -1);
    EXPECT_EQ(newConsole(), "\r\nJorvNonOS_NandProgram DMA error");
    EXPECT_EQ(bbtState(53), 0) << "a DMA failure marks nothing";

    // A read error in the flash I/O DMA status together with an
    // uncorrectable ECC report: both lines, ECC first.
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {53, 1, 1, place(data), 0, kAreaMainEcc}), 0);
    fault.kind = sim::TransferFault::Kind::Read;
    fault.page = 1;
    // The fault object is used again, so the status of the first case has to be cleared, or the
    // read would fail for two DMA reasons at once.
    fault.fdmaMainStatus = 0;
    fault.fioDmaStatus = 1u << 26;
    fault.eccReport = 1u << 30;
    soc.fio().transferFaults().push_back(fault);
    newConsole();
    const uint32_t buf = place(bytes(kMainSize, 0));
    EXPECT_EQ(nand("JorvNonOS_NandRead", {53, 1, 1, buf, 0, kAreaMainEcc}), -1);
    EXPECT_EQ(newConsole(), "\r\nJorvNonOS_NandRead ECC error\r\nJorvNonOS_NandRead DMA error");
    EXPECT_EQ(read(buf, kMainSize), data) << "the data still arrive";
}

TEST_F(NandBlockServicesTest, AReadWhoseMainDescriptorAsksNoDoneInterruptStopsAsHungAtTheStatusPollWithinSeconds)
{
    // Once armed, the main descriptor loses IrqOnDone (bit 2 of its control
    // word, at offset 20) as the engine is started on it: the transfer
    // ends, but IrqStatus.Channel0 never rises.
    bool armed = false;
    // The image is loaded before the hook is set because the hook needs the address of a symbol,
    // and bring-up runs only after that.
    load("none");
    machine().onReach(sym("JorvCSL_FDmaDescReqDsm"), [this, &armed] {
        // R0 carries the first argument at the function's entry, here the descriptor's address.
        const uint32_t ctrl = machine().reg(UC_ARM_REG_R0) + 20;
        if (armed) machine().writeWord(ctrl, word(ctrl) & ~(1u << 2));
    });
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {54}), 0);
    armed = true;
    const uint32_t buf = place(bytes(kMainSize, 0));
    // Clearing the trace just before the call makes the record count below stand for the read
    // alone.
    trace().clear();
    const auto started = std::chrono::steady_clock::now();
    const sim::CallResult r = call("JorvNonOS_NandRead", {54, 0, 1, buf, 0, kAreaMainEcc}, 60s);
    const auto took = std::chrono::steady_clock::now() - started;

    constexpr uint32_t kIrqStatus = sim::FdmaModel::kBase + sim::FdmaModel::kIrqStatus;
    EXPECT_EQ(r.stop.kind, sim::StopKind::HungPoll) << r.stop.describe();
    EXPECT_TRUE(r.hung());
    EXPECT_EQ(r.stop.address, kIrqStatus);
    EXPECT_EQ(machine().image().nameAt(r.stop.pc), "JorvRTSL_FDmaWaitInt") << "the pc of the poll's read";
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", r.stop.pc);
    EXPECT_EQ(r.stop.describe(), "hung: 1000000 reads in a row of register 0xE00123F0 (fdma +0x3F0) gave 0x00000000 "
                                 "with no change, read at pc " + std::string(pc) + " in JorvRTSL_FDmaWaitInt");
    EXPECT_LT(took, 10s) << "stopped by the poll count, not the call's 60 s limit";

    // The endless poll is one record of the trace, whatever it cost.
    const auto records = trace().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().address, kIrqStatus);
    EXPECT_EQ(records.back().count, sim::Bus::kDefaultHungPolls);
    EXPECT_LT(records.size(), 200u) << "the transfer's set-up and the poll";
}

// Six wrong bits in one sector are the most the code can repair, so this is the last case that
// still returns 0 with the full data.
TEST_F(NandBlockServicesTest, CorrectableBitErrorsReadBackCorrected)
{
    bringUp();
    const auto data = pattern(kMainSize, 6);
    ASSERT_EQ(nand("JorvNonOS_NandErase", {52}), 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {52, 1, 1, place(data), 0, kAreaMainEcc}), 0);
    bitErrors(52, 1, 3, 6);
    const uint32_t buf = place(bytes(kMainSize, 0));
    EXPECT_EQ(nand("JorvNonOS_NandRead", {52, 1, 1, buf, 0, kAreaMainEcc}), 0) << console();
    EXPECT_EQ(read(buf, kMainSize), data);
}

TEST_F(NandBlockServicesTest, FailedProgramStatusPrintsMarksTheBlockAndReturnsMinus3)
{
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {60}), 0);
    failProgram(60, 9);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandProgram", {60, 9, 1, place(pattern(kMainSize, 7)), 0, kAreaMainEcc}),
              -3);
    // Only the start is compared, so lines printed later, while the block is being marked, do not
    // matter.
    EXPECT_TRUE(newConsole().starts_with("\r\nJorvNonOS_NandProgram failed (block 60)!"));
    EXPECT_EQ(bbtState(60), 2) << "block 60 is late-developed bad";
    const NandDump flash = dump();
    EXPECT_EQ(flash.spare(60, 2)[0], 0x00) << "mark in page 2";
    EXPECT_EQ(flash.spare(60, 3)[0], 0x00) << "mark in page 3";
    EXPECT_EQ(flash.markState(60), kLateBad);
    // The update rewrote both copies, which now record the block.
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[60], kLateBad) << "main copy";
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[60], kLateBad) << "mirror copy";
}

// Write protection has its own result, -6, where a failed operation gives -3. Erase and program
// both return it, but only the program prints a line.
TEST_F(NandBlockServicesTest, WriteProtectedDeviceGivesMinus6ForProgramAndSilentMinus6ForErase)
{
    bringUp();
    writeProtect(true);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandErase", {70}), -6);
    EXPECT_EQ(newConsole(), "") << "an erase failure prints nothing";
    EXPECT_EQ(nand("JorvNonOS_NandProgram", {70, 0, 1, place(pattern(kMainSize, 8)), 0, kAreaMainEcc}),
              -6);
    EXPECT_TRUE(newConsole().starts_with("\r\nJorvNonOS_NandProgram failed (block 70)!"));
}

// A failed program marks its block, a failed erase does not: the result is -3 in both cases, yet
// the block's state in RAM stays 0 here.
TEST_F(NandBlockServicesTest, FailedEraseIsNotMarked)
{
    bringUp();
    failErase(71);
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandErase", {71}), -3);
    EXPECT_EQ(newConsole(), "");
    EXPECT_EQ(bbtState(71), 0) << "the callers decide about the block";
}

TEST_F(NandBlockServicesTest, LateBadBlockThatErasesCleanlyIsGoodAgain)
{
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {80}), 0);
    // The fault is set for page 0 alone, so the marks in pages 2 and 3 can still be written and
    // the block really becomes late bad.
    failProgram(80, 0);
    ASSERT_EQ(nand("JorvNonOS_NandProgram", {80, 0, 1, place(pattern(kMainSize, 9)), 0, kAreaMainEcc}),
              -3);
    // The state is confirmed in RAM and in flash before the erase. Otherwise a block that was
    // never marked would pass the checks that follow.
    ASSERT_EQ(bbtState(80), 2);
    ASSERT_EQ(decodeBbtCopy(dump(), 2047)[80], kLateBad);

    EXPECT_EQ(nand("JorvNonOS_NandErase", {80}), 0);
    EXPECT_EQ(bbtState(80), 0);
    const NandDump flash = dump();
    EXPECT_EQ(flash.markState(80), kGood) << "the erase cleared the marks";
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[80], kGood) << "main copy rewritten";
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[80], kGood) << "mirror copy rewritten";
}

TEST_F(NandBlockServicesTest, AFactoryBadBlockStaysFactoryBadWhenItErasesCleanly)
{
    // The mark must be on the part before bring-up, which is when the table in RAM learns of it.
    factoryBad({81});
    bringUp();
    EXPECT_EQ(nand("JorvNonOS_NandErase", {81}), 0);
    EXPECT_EQ(bbtState(81), 1) << "in RAM";
    EXPECT_EQ(dump().markState(81), kGood) << "the erase took the maker's mark off the part";
    // The next update writes both copies from the RAM table.
    ASSERT_EQ(nand("NandMarkBlock", {82}), 0);
    const NandDump flash = dump();
    EXPECT_EQ(decodeBbtCopy(flash, 2047)[81], kFactoryBad) << "main copy";
    EXPECT_EQ(decodeBbtCopy(flash, 2046)[81], kFactoryBad) << "mirror copy";
}

TEST_F(NandBlockServicesTest, FailureWhileMarkingMarksNothingFurther)
{
    bringUp();
    ASSERT_EQ(nand("JorvNonOS_NandErase", {90}), 0);
    failProgram(90, 0);
    // Marking starts at page 2, so this second fault hits the mark itself. The test then checks
    // that the failure does not start another round of marking, which would add more lines.
    failProgram(90, 2);  // the marks cannot be written either
    newConsole();
    EXPECT_EQ(nand("JorvNonOS_NandProgram", {90, 0, 1, place(pattern(kMainSize, 10)), 0, kAreaMainEcc}),
              -3);
    const std::string text = newConsole();
    EXPECT_EQ(count(text, "failed (block 90)!"), 2u) << "the page program and the mark program:\n" << text;
    EXPECT_EQ(count(text, "Program failed. <block 90, page 2, pages 2>."), 1u) << text;
    // A block that cannot even take its marks is still recorded bad.
    EXPECT_EQ(bbtState(90), 2);
}

TEST_F(NandBlockServicesTest, BadBlockLineNamesTheStateBitZeroFirst)
{
    // Only the console is needed, so the test sets up the pins and leaves out the full bring-up.
    boot("none");
    bringUpPins();
    const struct {
        int type;
        const char *line;
    } cases[] = {
        {0, "\r\nother bad block found. <block 12>"},
        {1, "\r\ninitial bad block found. <block 12>"},
        {2, "\r\nlate developed bad block found. <block 12>"},
        {3, "\r\ninitial bad block found. <block 12>"},
    };
    for (const auto &c : cases) {
        newConsole();
        nand("JorvNonOS_NandOutputBadBlock", {12, static_cast<uint32_t>(c.type)});
        EXPECT_EQ(newConsole(), c.line) << "type " << c.type;
    }
}

}  // namespace
}  // namespace fwtest
