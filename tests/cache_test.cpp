// Cache maintenance: the whole-cache invalidate at bring-up and the range
// operations, as far as the outer cache controller sees them.
#include "cache_fixture.h"

#include <ostream>

namespace sim {
// Readable failure output for the recorded operations.
void PrintTo(const L2ccModel::Operation &o, std::ostream *os)
{
    static const char *const names[] = {"InvLine", "CleanLine", "CleanInvLine", "Sync", "InvWay"};
    *os << names[static_cast<int>(o.op)] << "(0x" << std::hex << o.value << std::dec << ")";
}
}  // namespace sim

namespace fwtest {
namespace {

using Op = sim::L2ccModel::Op;
using Operation = sim::L2ccModel::Operation;

constexpr uint32_t kL2Begin = sim::L2ccModel::kBase;
constexpr uint32_t kL2End = sim::L2ccModel::kBase + 0x1000;

struct RangeOp {
    const char *function;
    Op lineOp;
};
const RangeOp kRangeOps[] = {
    {"JorvRTSL_CacheInvalidateDataCacheRange", Op::InvalidateLine},
    {"JorvRTSL_CacheCleanDataCacheRange", Op::CleanLine},
    {"JorvRTSL_CacheFlushDataCacheRange", Op::CleanInvalidateLine},
};

class CacheTest : public CacheFixture {
protected:
    std::vector<sim::BusAccess> l2Accesses() { return trace().inRange(kL2Begin, kL2End); }

    // Outer cache on, MMU and data cache on, and three pages of scratch
    // memory at physical pages other than their virtual ones, the first
    // cacheableBytes of them outer-cacheable.
    void bootWithCacheableBuffer(uint32_t cacheableBytes = 0x3000)
    {
        boot();
        buffer = alloc(0x3000, 0x1000);
        const uint32_t phys = alloc(0x3000, 0x1000);
        physOffset = phys - buffer;
        for (uint32_t off = 0; off < 0x3000; off += 0x1000) machine().remapPage(buffer + off, phys + off);
        machine().dataCache().setOuterCacheable(phys, cacheableBytes);
        std::vector<MapEntry> map = {{buffer, phys, cacheableBytes, 0x8}};
        if (cacheableBytes < 0x3000)
            map.push_back({buffer + cacheableBytes, phys + cacheableBytes, 0x3000 - cacheableBytes, 0});
        installUserMap(map);
        trace().clear();
    }

    // The line operations expected on [first, last] line addresses.
    std::vector<Operation> lines(Op op, uint32_t first, uint32_t last) const
    {
        std::vector<Operation> out;
        for (uint32_t a = first; a <= last; a += 32) out.push_back({op, a + physOffset});
        return out;
    }

    uint32_t buffer = 0;
    uint32_t physOffset = 0;
};

TEST_F(CacheTest, OuterCacheOffMeansOnlyTheControlRegisterIsRead)
{
    soc.l2cc().setEnabled(false);
    boot();
    const uint32_t at = alloc(0x3000);
    for (const RangeOp &r : kRangeOps) {
        trace().clear();
        callOk(r.function, {at + 4, 0x2FF0});
        const auto l2 = l2Accesses();
        ASSERT_EQ(l2.size(), 1u) << r.function;
        EXPECT_FALSE(l2[0].write);
        EXPECT_EQ(l2[0].address, kL2Begin + sim::L2ccModel::kControl);
    }
    EXPECT_TRUE(soc.l2cc().operations().empty());
}

TEST_F(CacheTest, CountZeroDoesNothingAtAll)
{
    bootWithCacheableBuffer();
    for (const RangeOp &r : kRangeOps) {
        trace().clear();
        callOk(r.function, {buffer + 0x10, 0});
        EXPECT_TRUE(l2Accesses().empty()) << r.function << " touched the outer controller";
    }
    EXPECT_TRUE(soc.l2cc().operations().empty());
}

TEST_F(CacheTest, UncacheableMemoryGetsNoOuterLineOperations)
{
    // This system's maps: no cacheable region, outer cache on.
    boot();
    const uint32_t at = alloc(0x3000, 0x1000);
    for (const RangeOp &r : kRangeOps) callOk(r.function, {at + 0x10, 0x2000});
    EXPECT_TRUE(soc.l2cc().operations().empty());
    EXPECT_TRUE(soc.guestErrors().empty());
}

TEST_F(CacheTest, UnalignedRangeCoversEveryLineHoldingOneOfItsBytes)
{
    bootWithCacheableBuffer();
    for (const RangeOp &r : kRangeOps) {
        SCOPED_TRACE(r.function);
        soc.l2cc().reset();
        callOk(r.function, {buffer + 0x1010, 0x20});
        std::vector<Operation> expected = lines(r.lineOp, buffer + 0x1000, buffer + 0x1020);
        expected.push_back({Op::Sync, 1});
        EXPECT_EQ(soc.l2cc().operations(), expected);

        soc.l2cc().reset();
        callOk(r.function, {buffer + 0x101F, 2});  // straddles a line boundary
        expected = lines(r.lineOp, buffer + 0x1000, buffer + 0x1020);
        expected.push_back({Op::Sync, 1});
        EXPECT_EQ(soc.l2cc().operations(), expected) << "two bytes across a line boundary";
        EXPECT_TRUE(soc.guestErrors().empty());
    }
}

TEST_F(CacheTest, RangesAreWorkedPageByPage)
{
    bootWithCacheableBuffer();
    callOk("JorvRTSL_CacheInvalidateDataCacheRange", {buffer + 0x1000, 0x1000});
    std::vector<Operation> expected = lines(Op::InvalidateLine, buffer + 0x1000, buffer + 0x1FE0);
    expected.push_back({Op::Sync, 1});
    EXPECT_EQ(soc.l2cc().operations(), expected) << "one page: one step, one sync";

    soc.l2cc().reset();
    callOk("JorvRTSL_CacheInvalidateDataCacheRange", {buffer + 0x1000, 0x1001});
    const std::vector<Operation> second = lines(Op::InvalidateLine, buffer + 0x2000, buffer + 0x2000);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.push_back({Op::Sync, 1});
    EXPECT_EQ(soc.l2cc().operations(), expected) << "one byte more: a second page step";
}

TEST_F(CacheTest, EachPageIsTestedForCacheability)
{
    bootWithCacheableBuffer(0x1000);  // only the first page is outer-cacheable
    callOk("JorvRTSL_CacheCleanDataCacheRange", {buffer + 0xFE0, 0x40});
    const std::vector<Operation> expected = {{Op::CleanLine, buffer + 0xFE0 + physOffset},
                                             {Op::Sync, 1}};
    EXPECT_EQ(soc.l2cc().operations(), expected);
}

TEST_F(CacheTest, OuterWorkRunsInCriticalSectionsOfSixteenLines)
{
    bootWithCacheableBuffer();
    const uint32_t enter = placeCountingHook(0);
    const uint32_t exit = placeCountingHook(0);
    setEnterHook(enter);
    setExitHook(exit);
    callOk("JorvRTSL_CacheFlushDataCacheRange", {buffer, 0x1000});
    // 128 lines in 8 chunks: enter, chunk, exit, enter, ..., exit, enter, sync, exit.
    EXPECT_EQ(hookCalls(enter), 9u);
    EXPECT_EQ(hookCalls(exit), 9u);
    EXPECT_EQ(soc.l2cc().lineOperations().size(), 128u);
}

TEST_F(CacheTest, RefusingEnterHookSkipsTheOuterWorkOnly)
{
    bootWithCacheableBuffer();
    const uint32_t enter = placeCountingHook(1);
    const uint32_t exit = placeCountingHook(0);
    setEnterHook(enter);
    setExitHook(exit);
    for (const RangeOp &r : kRangeOps) {
        EXPECT_TRUE(call(r.function, {buffer + 0x10, 0x2000}).returned()) << r.function;
    }
    EXPECT_TRUE(soc.l2cc().operations().empty());
    EXPECT_EQ(hookCalls(enter), 9u) << "asked once per page";
    EXPECT_EQ(hookCalls(exit), 0u) << "no exit without an entry";

    callOk("JorvRTSL_CacheInvalidateEntireDataCache");
    EXPECT_TRUE(soc.l2cc().operations().empty()) << "whole-cache invalidate skipped too";
    EXPECT_EQ(hookCalls(exit), 0u);
}

TEST_F(CacheTest, WholeCacheInvalidateWaitsForTheWayInvalidation)
{
    soc.l2cc().setInvalidateByWayReads(5);
    boot();
    trace().clear();
    callOk("JorvRTSL_CacheInvalidateEntireDataCache");
    const std::vector<Operation> expected = {{Op::InvalidateByWay, 0xFFFF}, {Op::Sync, 1}};
    EXPECT_EQ(soc.l2cc().operations(), expected);
    EXPECT_EQ(soc.l2cc().invalidateByWayReads(), 6) << "polled until it read 0";
    const auto l2 = l2Accesses();
    ASSERT_EQ(l2.size(), 1u + 1u + 6u + 1u);
    EXPECT_EQ(l2.front().address, kL2Begin + sim::L2ccModel::kControl);
    EXPECT_EQ(l2.back().address, kL2Begin + sim::L2ccModel::kCacheSync) << "sync after the poll";
    EXPECT_TRUE(soc.guestErrors().empty());
}

TEST_F(CacheTest, WholeCacheInvalidateLeavesAnOffOuterCacheAlone)
{
    soc.l2cc().setEnabled(false);
    boot();
    trace().clear();
    callOk("JorvRTSL_CacheInvalidateEntireDataCache");
    ASSERT_EQ(l2Accesses().size(), 1u);
    EXPECT_FALSE(l2Accesses()[0].write);
    EXPECT_TRUE(soc.l2cc().operations().empty());
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

// The outer cache controller model on its own.
TEST(L2ccModelTest, WayInvalidationReadsBackUntilDoneAndBlocksOtherMaintenance)
{
    sim::L2ccModel l2;
    EXPECT_EQ(l2.read(sim::L2ccModel::kControl), 0u) << "off after reset";
    l2.setInvalidateByWayReads(2);
    l2.write(sim::L2ccModel::kInvWay, 0xFFFF);
    EXPECT_EQ(l2.read(sim::L2ccModel::kInvWay), 0xFFFFu);
    l2.write(sim::L2ccModel::kCacheSync, 1);
    EXPECT_EQ(l2.guestErrors().size(), 1u) << "sync while the ways are still being invalidated";
    EXPECT_EQ(l2.read(sim::L2ccModel::kInvWay), 0xFFFFu);
    EXPECT_EQ(l2.read(sim::L2ccModel::kInvWay), 0u);
    l2.write(sim::L2ccModel::kInvLinePA, 0x1234567F);
    EXPECT_EQ(l2.guestErrors().size(), 1u);
    EXPECT_EQ(l2.lineOperations(),
              (std::vector<sim::L2ccModel::Operation>{{Op::InvalidateLine, 0x12345660}}));
    l2.write(sim::L2ccModel::kInvWay, 0x10000);
    EXPECT_EQ(l2.guestErrors().size(), 2u) << "a seventeenth way";
}

}  // namespace
}  // namespace fwtest
