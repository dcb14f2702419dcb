// The data cache model and the firmware's cache work as the model sees it:
// what a missing clean, invalidate or barrier does to the flash DMA, the
// whole ordered sequence of maintenance each range operation and each
// transfer setup issues, and descriptors on a page whose physical address
// is not its virtual one.
#include <cstring>
#include <functional>

#include "cache_fixture.h"

namespace fwtest {
namespace {

using sim::DataCache;

// --- the model on its own ----------------------------------------------------

// 2 MiB of RAM, started with the caches on as the loader leaves them; a CPU
// store is a write into the CPU's view after the granule's first-store
// fault, as the machine does it.
class DataCacheModelTest : public ::testing::Test {
protected:
    // Bits 5 to 12 of an address pick the set: 0x100020 >> 5 is 0x8001, whose low eight bits are
    // 1. The error texts and the skipped slots in the tests below depend on this value.
    static constexpr uint32_t kLine = 0x100020;  // set 1 of way 0
    // Must stay declared before the cache, which is built from it and works on these same bytes:
    // members are initialised in order of declaration. It is the CPU's view, so an invalidate
    // shows up here as changed bytes.
    std::vector<uint8_t> ram = std::vector<uint8_t>(2 * DataCache::kGranule, 0x11);
    DataCache cache{ram};
    bool outer = false;
    bool innerOn = true;

    // The two switches are handed over as callbacks on the fixture's flags, so a test can turn a
    // level on or off in mid-run by setting the flag alone.
    void SetUp() override
    {
        cache.innerOn = [this] { return innerOn; };
        cache.outerOn = [this] { return outer; };
        cache.setTrackedFrom(0x100000);
        cache.reset();
    }
    // The operand has the way in bits 30 and 31 and the set from bit 5 up: way 3, set 255 gives
    // 0xC0001FE0. The closing barrier matters, because that is where the model judges whether the
    // sweep was complete.
    void sweep(DataCache::InnerOp op = DataCache::InnerOp::CleanInvalidate)
    {
        for (uint32_t way = 0; way < DataCache::kWays; ++way)
            for (uint32_t set = 0; set < DataCache::kSets; ++set) cache.setWay(op, way << 30 | set << 5);
        cache.barrier();
    }
    // The byte goes straight into the CPU's view, so the fault is the one call that tells the
    // model of the store. A test that wrote to ram without it would leave the model unaware of a
    // dirty line.
    void cpuStore(uint32_t at, uint8_t value)
    {
        cache.storeFault(at);
        ram[at] = value;
    }
    // Reads what the DMA would get, and may add a guest error when a cache holds the byte dirty.
    // Tests that count errors must therefore take their starting count before this call and
    // compare after it.
    uint8_t engineByte(uint32_t at)
    {
        uint8_t b = 0;
        cache.engineRead(at, std::span(&b, 1));
        return b;
    }
    void engineStore(uint32_t at, uint8_t value) { cache.engineWrite(at, std::span(&value, 1)); }
    void inner(DataCache::InnerOp op) { cache.inner(op, kLine); }
    void outerOp(DataCache::OuterOp op) { cache.outer(op, kLine); }

    // One maintenance operation on the line under test, at either level.
    enum class Step {
        InnerClean, InnerInvalidate, InnerCleanInvalidate, OuterClean, OuterInvalidate, OuterCleanInvalidate, Barrier
    };
    // The steps act on kLine whatever byte a test stored to, as maintenance works on whole lines.
    // The barrier has no address and completes whatever was issued before it.
    void apply(Step step)
    {
        switch (step) {
        case Step::InnerClean: inner(DataCache::InnerOp::Clean); break;
        case Step::InnerInvalidate: inner(DataCache::InnerOp::Invalidate); break;
        case Step::InnerCleanInvalidate: inner(DataCache::InnerOp::CleanInvalidate); break;
        case Step::OuterClean: outerOp(DataCache::OuterOp::Clean); break;
        case Step::OuterInvalidate: outerOp(DataCache::OuterOp::Invalidate); break;
        case Step::OuterCleanInvalidate: outerOp(DataCache::OuterOp::CleanInvalidate); break;
        case Step::Barrier: cache.barrier(); break;
        }
    }
    // A case of its own: RAM, caches and memory agree again, the line's
    // page is outer-cacheable and the outer cache on or off.
    void startCase(bool outerOn)
    {
        // The refill keeps the vector's size, so its storage doesn't move under the cache that was
        // built on it. The reset follows, so that the model starts from the refilled bytes, and
        // the page's attribute is set after the reset.
        ram.assign(ram.size(), 0x11);
        cache.reset();
        outer = outerOn;
        cache.setOuterCacheable(0x100000, 0x1000);
    }
    // Joins the messages held so far, earlier cases of the same test included, so a search in this
    // text is conclusive only for a phrase that no earlier case can produce.
    std::string errors() const
    {
        std::string out;
        for (const auto &e : cache.guestErrors()) out += e.what + "\n";
        return out;
    }
};

// Each case stores 0x99 over memory's 0x11 and lets the engine read it back. With the outer clean
// first, that clean finds nothing new; the inner clean then moves 0x99 only as far as the outer
// cache, and memory keeps 0x11.
TEST_F(DataCacheModelTest, AStoreReachesTheEngineOnlyThroughACleanOfEachLevelInOrder)
{
    const struct {
        const char *name;
        bool outerOn;
        std::vector<Step> steps;
        bool reachesMemory;
    } cases[] = {
        {"nothing cleaned", false, {}, false},
        {"inner clean, outer off", false, {Step::InnerClean}, true},
        {"inner clean and invalidate, outer off", false, {Step::InnerCleanInvalidate}, true},
        {"inner clean only, outer on", true, {Step::InnerClean, Step::Barrier}, false},
        {"outer clean before the inner one", true, {Step::OuterClean, Step::InnerClean, Step::Barrier}, false},
        {"inner then outer clean", true, {Step::InnerClean, Step::Barrier, Step::OuterClean}, true},
        {"inner clean, outer clean and invalidate", true,
         {Step::InnerClean, Step::Barrier, Step::OuterCleanInvalidate}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(c.outerOn);
        cpuStore(kLine + 3, 0x99);
        for (Step step : c.steps) apply(step);
        // Taken after the steps, so that the difference counts just the error raised by the
        // engine's read.
        const size_t before = cache.guestErrors().size();
        EXPECT_EQ(engineByte(kLine + 3), c.reachesMemory ? 0x99 : 0x11) << "the engine's byte";
        EXPECT_EQ(cache.guestErrors().size() - before, c.reachesMemory ? 0u : 1u) << errors();
        if (!c.reachesMemory) {
            // The store went to 0x100023, but the message gives the start of its 32-byte line.
            EXPECT_NE(cache.guestErrors().back().what.find("line 0x00100020"), std::string::npos)
                << "the error names the line";
        }
        EXPECT_EQ(ram[kLine + 3], 0x99) << "the CPU keeps its own byte";
    }
}

// The mirror image of the store test: the engine changes memory under two clean copies. If the
// inner line goes first with the outer cache on, the CPU reloads the outer cache's old 0x11, and
// invalidating the outer line afterwards doesn't repair that.
TEST_F(DataCacheModelTest, WhatTheEngineWroteReachesTheCpuOnlyAfterInvalidatesOuterFirst)
{
    const struct {
        const char *name;
        bool outerOn;
        std::vector<Step> steps;
        bool seen;
    } cases[] = {
        {"no invalidate", false, {}, false},
        {"inner invalidate, outer off", false, {Step::InnerInvalidate}, true},
        {"inner clean and invalidate, outer off", false, {Step::InnerCleanInvalidate}, true},
        {"inner only, outer on", true, {Step::InnerInvalidate}, false},
        {"inner before outer", true, {Step::InnerInvalidate, Step::OuterInvalidate}, false},
        {"outer before inner", true, {Step::OuterInvalidate, Step::InnerInvalidate}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(c.outerOn);
        engineStore(kLine + 5, 0x77);
        EXPECT_EQ(ram[kLine + 5], 0x11) << "the CPU still sees its old copy";
        for (Step step : c.steps) apply(step);
        EXPECT_EQ(ram[kLine + 5], c.seen ? 0x77 : 0x11);
        EXPECT_EQ(engineByte(kLine + 5), 0x77) << "memory holds what the engine wrote";
    }
    // No case may raise an error, not even those where the CPU is left with old bytes: the model
    // reports nothing for a stale line that is merely read.
    EXPECT_EQ(errors(), "");
}

// The two writes hit different bytes, 0 and 1, of one line. That is still an error, since
// maintenance can't split a line: the invalidate that lets the CPU see 0x43 also throws away its
// own 0x42.
TEST_F(DataCacheModelTest, EngineWritingALineTheCpuHoldsDirtyIsAnError)
{
    cpuStore(kLine, 0x42);
    engineStore(kLine + 1, 0x43);
    ASSERT_EQ(cache.guestErrors().size(), 1u);
    EXPECT_NE(errors().find("line 0x00100020: the flash DMA wrote it while the CPU's data cache holds it dirty"),
              std::string::npos)
        << errors();
    inner(DataCache::InnerOp::Invalidate);
    EXPECT_EQ(ram[kLine], 0x11) << "the invalidate discards the CPU's store";
    EXPECT_EQ(ram[kLine + 1], 0x43);
}

TEST_F(DataCacheModelTest, DmaWithoutABarrierAfterMaintenanceOrWithoutAnOuterSyncIsAnError)
{
    // Address and size: 64 bytes from kLine cover two lines, the one maintained below and its
    // neighbour.
    const std::pair<uint32_t, uint32_t> buffer[] = {{kLine, 64}};
    inner(DataCache::InnerOp::Clean);
    cache.engineStart(buffer);
    EXPECT_NE(errors().find("without a barrier"), std::string::npos) << errors();
    // Completes the inner clean, so that the next start can complain only of the outer operation's
    // missing sync. The outer flag is still false here; the check applies all the same.
    cache.barrier();
    outerOp(DataCache::OuterOp::Clean);
    cache.engineStart(buffer);
    EXPECT_NE(errors().find("not ended by a Cache Sync"), std::string::npos) << errors();
    // From here the full order is followed: inner clean, barrier, outer clean, sync. The sync also
    // ends the outer clean left open above, so the start on the same buffer adds no error.
    const size_t before = cache.guestErrors().size();
    inner(DataCache::InnerOp::Clean);
    cache.barrier();
    outerOp(DataCache::OuterOp::Clean);
    cache.outerSync();
    const std::pair<uint32_t, uint32_t> elsewhere[] = {{kLine + 0x1000, 64}};
    cache.engineStart(buffer);
    // Deliberately left without a barrier. The next start is for 0x101020, a line that this clean
    // doesn't touch, so the pending operation must not count against it.
    cache.inner(DataCache::InnerOp::Clean, kLine);
    cache.engineStart(elsewhere);
    EXPECT_EQ(cache.guestErrors().size(), before) << "a barrier and a sync; other lines" << errors();
}

// One error is expected per sweep however many slots it misses, naming the first in order of way,
// then set. Skipping set 255 leaves out four slots and the message gives way 0; skipping way 3
// leaves out 256 and it gives set 0.
TEST_F(DataCacheModelTest, ASweepThatMissesASetOrAWayNamesIt)
{
    const struct {
        const char *name;
        // 99 and 999 lie beyond the last way and set, so they match nothing. As the loop needs
        // both parts to differ, a real value in one field skips that whole way, or that set in
        // every way.
        uint32_t skipWay, skipSet;
        const char *named;
    } cases[] = {
        {"last set of every way", 99, 255, "missed set 255 of way 0"},
        {"last way", 3, 999, "missed set 0 of way 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cache.reset();
        for (uint32_t way = 0; way < DataCache::kWays; ++way)
            for (uint32_t set = 0; set < DataCache::kSets; ++set)
                if (way != c.skipWay && set != c.skipSet) cache.invalidateSetWay(way << 30 | set << 5);
        // Counted after the operations and before the barrier, which shows that the barrier is
        // what raises the error.
        const size_t before = cache.guestErrors().size();
        cache.barrier();
        ASSERT_EQ(cache.guestErrors().size(), before + 1);
        EXPECT_NE(cache.guestErrors().back().what.find(c.named), std::string::npos) << errors();
    }
}

// kLine sits in set 1 of way 0, so a sweep that omits that slot spares the store: the CPU keeps
// 0x99, memory stays at 0x11 and the gap is the sole complaint. Omitting set 1 of way 1 instead
// doesn't help the line, and both errors appear.
TEST_F(DataCacheModelTest, EachSetWaySweepOverALineTheCpuWroteSinceLoad)
{
    using Op = DataCache::InnerOp;
    const struct {
        const char *name;
        Op op;
        uint32_t skipSet, skipWay;  // the one slot the sweep leaves out (kSets: none)
        uint8_t memory, cpu;        // the line's byte afterwards
        std::vector<const char *> errors;
    } cases[] = {
        {"clean (DCCSW)", Op::Clean, DataCache::kSets, 0, 0x99, 0x99, {}},
        {"clean and invalidate (DCCISW)", Op::CleanInvalidate, DataCache::kSets, 0, 0x99, 0x99, {}},
        {"invalidate (DCISW) loses the store", Op::Invalidate, DataCache::kSets, 0, 0x11, 0x11,
         {"line 0x00100020: invalidated by set/way (DCISW) while the CPU's data cache holds it dirty: what the CPU "
          "stored there is lost, and the CPU reads the level below (1 such lines, the last 0x00100020)"}},
        {"invalidate that leaves out the line's slot", Op::Invalidate, 1, 0, 0x11, 0x99,
         {"missed set 1 of way 0"}},
        {"invalidate that leaves out the same set of another way", Op::Invalidate, 1, 1, 0x11, 0x11,
         {"invalidated by set/way (DCISW) while the CPU's data cache holds it dirty", "missed set 1 of way 1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(false);
        // Taken before the sweep, as the loss of a dirty line counts for the case as well as the
        // missed slot that the barrier reports.
        const size_t before = cache.guestErrors().size();
        cpuStore(kLine + 3, 0x99);
        for (uint32_t way = 0; way < DataCache::kWays; ++way)
            for (uint32_t set = 0; set < DataCache::kSets; ++set)
                if (set != c.skipSet || way != c.skipWay) cache.setWay(c.op, way << 30 | set << 5);
        cache.barrier();
        // This look below the caches raises no guest error even when the line is dirty, so it can
        // stand before the error count is checked. An engine read in its place would add one.
        EXPECT_EQ(cache.memory(kLine + 3, 1)[0], c.memory) << "memory";
        EXPECT_EQ(ram[kLine + 3], c.cpu) << "what the CPU reads";
        ASSERT_EQ(cache.guestErrors().size() - before, c.errors.size()) << errors();
        // The texts must match position by position: the lost store is reported before the missed
        // slot.
        for (size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_NE(cache.guestErrors()[before + i].what.find(c.errors[i]), std::string::npos) << errors();
    }
}

// After a cold reset the lines hold garbage that counts as content. Invalidating drops it, while
// either form of clean writes it over good memory. The window is 32 KiB, 1024 lines of 32 bytes,
// as large as the swept cache: 4 ways of 256 sets.
TEST_F(DataCacheModelTest, AfterAColdResetACleanBySetWayWritesTheGarbageLinesToMemory)
{
    using Op = DataCache::InnerOp;
    const struct {
        const char *name;
        Op op;
        bool corrupts;
    } cases[] = {
        {"invalidate (DCISW)", Op::Invalidate, false},
        {"clean (DCCSW)", Op::Clean, true},
        {"clean and invalidate (DCCISW)", Op::CleanInvalidate, true},
    };
    constexpr uint32_t kWindow = 0x108000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ram.assign(ram.size(), 0x11);
        // The cache is off while it is swept, so the CPU reads memory itself and ram shows at once
        // what a clean has damaged.
        innerOn = false;
        // 0x108000 + 0x1234 is 0x109234; clearing its low 15 bits gives 0x108000 again. The window
        // must be set before the cold reset that uses it.
        cache.setColdWindow(kWindow + 0x1234);  // taken down to a multiple of 32 KiB
        cache.resetCold();
        const size_t before = cache.guestErrors().size();
        sweep(c.op);
        const auto window = cache.memory(kWindow, 0x8000);
        EXPECT_EQ(window, std::vector<uint8_t>(0x8000, c.corrupts ? DataCache::kColdGarbage : 0x11));
        EXPECT_EQ(ram[kWindow + 0x7FFF], c.corrupts ? DataCache::kColdGarbage : 0x11) << "the CPU reads memory";
        // This check and the next look at the bytes just outside both ends, to catch a window that
        // is misplaced or too long.
        EXPECT_EQ(ram[kWindow - 1], 0x11) << "below the window";
        EXPECT_EQ(ram[kWindow + 0x8000], 0x11) << "above the window";
        if (!c.corrupts) {
            EXPECT_EQ(cache.guestErrors().size(), before) << errors();
            continue;
        }
        ASSERT_EQ(cache.guestErrors().size() - before, 1u) << errors();
        // The last line is the window's start plus 0x8000 less one line: 0x108000 + 0x7FE0 =
        // 0x10FFE0. The 1024 lines make one message, not one each.
        EXPECT_EQ(cache.guestErrors().back().what,
                  "line 0x00108000: a clean by set/way wrote the garbage lines held since the cold reset to memory, "
                  "which is corrupted there (1024 lines, the last 0x0010FFE0)");
        const size_t after = cache.guestErrors().size();
        sweep(c.op);
        EXPECT_EQ(cache.guestErrors().size(), after) << "a second sweep finds nothing left";
    }
}

// An inner clean takes effect at the outer level only once a barrier completes it. An outer clean
// issued sooner writes the 0x55 the outer cache still has; a later barrier then delivers 0x99 to
// the outer cache, where it stays dirty and out of the engine's reach.
TEST_F(DataCacheModelTest, AnOuterCleanBeforeTheBarrierAfterTheInnerCleanTakesTheOuterCopyAsItWas)
{
    const struct {
        const char *name;
        std::vector<Step> steps;
        // 0x55 marks the outer cache's earlier copy. It differs from the initial 0x11, so the test
        // can tell an old copy written again from nothing written at all.
        uint8_t engineGets;
        std::vector<const char *> errors;  // in order, the engine's read last
    } cases[] = {
        {"a barrier between", {Step::InnerClean, Step::Barrier, Step::OuterClean}, 0x99, {}},
        {"no barrier: the outer clean writes the old copy",
         {Step::InnerClean, Step::OuterClean, Step::Barrier},
         0x55,
         {"outer line operation before a barrier (DSB) completed the inner clean of the line",
          "bytes of it that the outer cache holds it dirty"}},
        {"no barrier: clean and invalidate at the outer level",
         {Step::InnerClean, Step::OuterCleanInvalidate, Step::Barrier},
         0x55,
         {"outer line operation before a barrier (DSB) completed the inner clean of the line",
          "bytes of it that the outer cache holds it dirty"}},
        {"no barrier at all before the engine reads",
         {Step::InnerClean, Step::OuterClean},
         0x55,
         {"outer line operation before a barrier (DSB) completed the inner clean of the line",
          "bytes of it that its inner clean was not yet completed by a barrier (DSB)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(true);
        // The line reached memory as 0x55 once; the CPU then stores 0x99.
        cpuStore(kLine + 3, 0x55);
        for (Step step : {Step::InnerClean, Step::Barrier, Step::OuterClean}) apply(step);
        cpuStore(kLine + 3, 0x99);
        // Taken after the preparation, so the count covers the case's steps and the engine's read
        // that follows them.
        const size_t before = cache.guestErrors().size();
        for (Step step : c.steps) apply(step);
        EXPECT_EQ(engineByte(kLine + 3), c.engineGets);
        ASSERT_EQ(cache.guestErrors().size() - before, c.errors.size()) << errors();
        for (size_t i = 0; i < c.errors.size(); ++i)
            EXPECT_NE(cache.guestErrors()[before + i].what.find(c.errors[i]), std::string::npos) << errors();
        EXPECT_EQ(ram[kLine + 3], 0x99) << "the CPU keeps its own byte";
    }
}

// Dirtiness is kept by the byte for reads. Bytes 0 to 3 are stored to, so a read of bytes 4 to 31
// of the same line passes, while byte 3 alone fails. Several dirty bytes in one read still make
// one error.
TEST_F(DataCacheModelTest, ADmaReadCountsOnlyTheBytesItReads)
{
    const struct {
        const char *name;
        bool outerOn;
        std::vector<Step> steps;
        uint32_t offset, size;  // of the engine's read within the line
        const char *error;      // "" for none
    } cases[] = {
        {"clean bytes behind the dirty ones", false, {}, 8, 8, ""},
        {"the rest of the line", false, {}, 4, 28, ""},
        {"a dirty byte among them", false, {}, 0, 8, "the CPU's data cache holds it dirty"},
        {"the last dirty byte alone", false, {}, 3, 1, "the CPU's data cache holds it dirty"},
        {"outer copy dirty, clean bytes read", true, {Step::InnerClean, Step::Barrier}, 8, 8, ""},
        {"outer copy dirty, its dirty bytes read", true, {Step::InnerClean, Step::Barrier}, 0, 4,
         "the outer cache holds it dirty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        startCase(c.outerOn);
        for (uint32_t i = 0; i < 4; ++i) cpuStore(kLine + i, 0x99);
        for (Step step : c.steps) apply(step);
        std::vector<uint8_t> got(c.size);
        const size_t before = cache.guestErrors().size();
        cache.engineRead(kLine + c.offset, got);
        if (*c.error == '\0') {
            EXPECT_EQ(cache.guestErrors().size(), before) << errors();
        } else {
            ASSERT_EQ(cache.guestErrors().size(), before + 1) << errors();
            EXPECT_NE(cache.guestErrors().back().what.find(c.error), std::string::npos) << errors();
        }
        // Memory keeps 0x11 in every case, since no step sequence here gets the store past both
        // levels. What varies is whether the read is reported.
        for (uint32_t i = 0; i < c.size; ++i)
            EXPECT_EQ(got[i], 0x11) << "memory's byte " << c.offset + i;
    }
    // The contrast to the reads above: byte 8 is one the CPU never stored to, yet a DMA write
    // there counts against the whole line. The phrase searched for belongs to engine writes, so
    // the earlier read errors can't satisfy it.
    startCase(false);
    cpuStore(kLine, 0x99);
    engineStore(kLine + 8, 0x43);
    EXPECT_NE(errors().find("the flash DMA wrote it while the CPU's data cache holds it dirty"), std::string::npos)
        << "a write among bytes the CPU holds dirty stays an error: an invalidate would lose them";
}

// The store is at 0x100044, byte 36 of a read that starts at 0x100020, and the message names its
// line, 0x100040.
TEST_F(DataCacheModelTest, TheHostReadsMemoryAndNamesALineACacheStillHoldsDirty)
{
    cpuStore(kLine + 32 + 4, 0x99);  // the second line of a 64-byte read
    EXPECT_EQ(cache.hostRead(kLine, 64)[36], 0x11) << "memory's byte";
    ASSERT_EQ(cache.guestErrors().size(), 1u) << errors();
    EXPECT_EQ(cache.guestErrors()[0].what,
              "line 0x00100040: still dirty when the run ended (the CPU's data cache holds it dirty (not "
              "cleaned)): the host reads memory's older bytes");
    // 36 bytes end at 0x100043, one short of the dirty byte. The read touches the dirty line but
    // takes only clean bytes from it, so no second error is raised.
    EXPECT_EQ(cache.hostRead(kLine, 36)[4], 0x11);
    EXPECT_EQ(cache.guestErrors().size(), 1u) << "the bytes read are clean" << errors();
    cache.inner(DataCache::InnerOp::Clean, kLine + 32);
    cache.barrier();
    EXPECT_EQ(cache.hostRead(kLine, 64)[36], 0x99);
    EXPECT_EQ(cache.guestErrors().size(), 1u) << errors();
}

// --- the firmware's cache work -------------------------------------------------

constexpr uint32_t kL2 = sim::L2ccModel::kBase;
// One past the outer controller's register page; the trace is asked for accesses from kL2 up to
// this end.
constexpr uint32_t kL2End = kL2 + 0x1000;

// Has to give the trace's own spelling, as the strings are compared whole: the operation, a space
// and eight upper-case digits, for example "DCCMVAC 0x00100020".
std::string hexLine(const char *op, uint32_t a)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s 0x%08X", op, a);
    return buf;
}
// The register's address is padded to eight digits but the value isn't, so a sync reads as the
// address followed by "0x1".
std::string l2Write(uint32_t reg, uint32_t value)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "W 0x%08X 0x%X", kL2 + reg, value);
    return buf;
}

// The order is fixed: the value is used as an index into the names of the inner operations, the
// outer registers and the firmware's functions. A new entry or a changed order must be made in all
// three tables.
enum class RangeOp { Invalidate, Clean, Flush };
struct RangeCase {
    std::string name;
    RangeOp op;
    uint32_t offset;  // from a page-aligned buffer of three pages
    uint32_t size;
    bool outerOn;
    bool cacheable;  // the pages outer-cacheable (through the run-time map)
};

class CacheSequenceTest : public CacheFixture, public ::testing::WithParamInterface<RangeCase> {
protected:
    // The documented steps of a range operation, written out: line by line,
    // page by page with the outer cache on, the outer lines at their
    // physical addresses, a barrier after each inner pass and a sync after
    // each outer step.
    static std::vector<std::string> expected(const RangeCase &c, uint32_t virt, uint32_t phys)
    {
        const char *innerOp[] = {"DCIMVAC", "DCCMVAC", "DCCIMVAC"};
        const uint32_t outerReg[] = {sim::L2ccModel::kInvLinePA, sim::L2ccModel::kCleanLinePA,
                                     sim::L2ccModel::kCleanInvLinePA};
        const int op = static_cast<int>(c.op);
        std::vector<std::string> out;
        // A count of zero expects nothing, not even the read of the Control register. It must also
        // return before the end is worked out, since size - 1 would wrap.
        if (c.size == 0) return out;
        // One read of Control precedes the first line operation, whether or not the outer cache
        // turns out to be on. "R 0x" and eight digits are 12 characters, so the cut keeps the
        // whole string.
        out.push_back(hexLine("R", kL2 + sim::L2ccModel::kControl).substr(0, 12));
        // The end is the last byte, not one past it. Offset 0x101F with size 2 ends at 0x1020, so
        // the lines at 0x1000 and 0x1020 are both due.
        const uint32_t a = virt + c.offset, end = a + c.size - 1;
        auto pass = [&](const char *name, uint32_t first, uint32_t last) {
            for (uint32_t l = first & ~31u; l <= last; l += 32) out.push_back(hexLine(name, l));
            out.emplace_back("DSB");
        };
        // The buffer's pages are mapped in one run, so taking off virt and adding phys translates
        // the line's address. The inner passes keep the virtual one.
        auto outerStep = [&](uint32_t reg, uint32_t first, uint32_t last) {
            for (uint32_t l = first & ~31u; l <= last; l += 32) out.push_back(l2Write(reg, l - virt + phys));
            out.push_back(l2Write(sim::L2ccModel::kCacheSync, 1));
        };
        if (!c.outerOn) {
            pass(innerOp[op], a, end);
            return out;
        }
        for (uint32_t first = a; first <= end;) {
            // Stops at the page's last byte or the range's, whichever comes first. Offset 0x7F4
            // with size 0x2000 splits into 0x7F4 to 0xFFF, 0x1000 to 0x1FFF and 0x2000 to 0x27F3.
            const uint32_t last = std::min(end, first | 0xFFF);
            const bool cacheable = c.cacheable;
            // Outer first, so that a line the CPU reloads after the inner invalidate comes from
            // memory and not from an old outer copy. The clean below runs the other way, because
            // the CPU's bytes must reach the outer cache before it can write them on.
            if (c.op == RangeOp::Invalidate) {
                if (cacheable) outerStep(outerReg[op], first, last);
                pass(innerOp[op], first, last);
            } else if (c.op == RangeOp::Clean) {
                pass(innerOp[op], first, last);
                if (cacheable) outerStep(outerReg[op], first, last);
            } else {
                // A flush needs three steps at two levels: push the CPU's bytes down, have the
                // outer cache write and drop them, and then drop the inner copy. Dropping the
                // inner line last means that it can't be refilled from an outer copy about to go.
                if (cacheable) {
                    pass("DCCMVAC", first, last);
                    outerStep(outerReg[op], first, last);
                }
                pass(innerOp[op], first, last);
            }
            first = last + 1;
        }
        return out;
    }
};

TEST_P(CacheSequenceTest, RangeOperationIssuesTheDocumentedOrderedSequence)
{
    const RangeCase &c = GetParam();
    // Set before the boot, so that the firmware starts with the outer cache already in the state
    // under test.
    soc.l2cc().setEnabled(c.outerOn);
    boot();
    const uint32_t virt = alloc(0x3000, 0x1000);
    // A second allocation, so physical and virtual addresses differ and an outer operation given
    // the virtual address shows up as a mismatch.
    const uint32_t phys = alloc(0x3000, 0x1000);
    remapPages(virt, phys, 0x3000, c.cacheable);
    trace().clear();
    const char *fn[] = {"JorvRTSL_CacheInvalidateDataCacheRange", "JorvRTSL_CacheCleanDataCacheRange",
                        "JorvRTSL_CacheFlushDataCacheRange"};
    callOk(fn[static_cast<int>(c.op)], {virt + c.offset, c.size});
    // The critical-section hooks run no bus access: the outer accesses and
    // the inner operations are the whole sequence.
    const auto seen = trace().sequence(kL2, kL2End);
    const auto want = expected(c, virt, phys);
    // Runs to the longer of the two, with "(end)" standing in for the shorter, so that a missing
    // step and a surplus one both fail. It stops at the first difference, since the steps after it
    // would be out of line anyway.
    for (size_t i = 0; i < std::max(seen.size(), want.size()); ++i) {
        ASSERT_EQ(i < seen.size() ? seen[i] : "(end)", i < want.size() ? want[i] : "(end)")
            << "step " << i << " of " << want.size();
    }
}

// The sizes are chosen for their edges. Offset 0xFE1 with size 0x40 ends at 0x1020: one line,
// 0xFE0, in the first page and two, 0x1000 and 0x1020, in the second, with the three flush steps
// done for each page in turn.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CacheSequenceTest,
    ::testing::Values(
        RangeCase{"invalidate_unaligned_in_a_page_outer_off", RangeOp::Invalidate, 0x1010, 0x20, false, false},
        RangeCase{"clean_two_bytes_across_a_line_outer_off", RangeOp::Clean, 0x101F, 2, false, false},
        RangeCase{"flush_across_pages_outer_off_one_barrier", RangeOp::Flush, 0xFF0, 0x1020, false, false},
        RangeCase{"clean_count_zero_nothing", RangeOp::Clean, 0x10, 0, true, true},
        RangeCase{"invalidate_one_whole_page_outer_on", RangeOp::Invalidate, 0x1000, 0x1000, true, true},
        RangeCase{"invalidate_one_byte_into_the_next_page", RangeOp::Invalidate, 0x1000, 0x1001, true, true},
        RangeCase{"clean_unaligned_over_three_pages_outer_on", RangeOp::Clean, 0x7F4, 0x2000, true, true},
        RangeCase{"flush_unaligned_over_two_pages_outer_on", RangeOp::Flush, 0xFE1, 0x40, true, true},
        RangeCase{"flush_outer_on_memory_not_outer_cacheable", RangeOp::Flush, 0x20, 0x1010, true, false},
        RangeCase{"clean_outer_on_memory_not_outer_cacheable", RangeOp::Clean, 0xFFF, 2, true, false}),
    CaseName{});

// A flash transfer's cache work, operation by operation, up to the engine's start.
class TransferCacheWorkTest : public CacheFixture {
protected:
    // The callback runs between the boot and the first driver call, so a changed memory map is in
    // force before the flash driver uses an address. The flash controller is set up before
    // NandInit, whose result of 0 is required.
    void bringUpFlash(const std::function<void()> &afterBoot = {})
    {
        boot("none");
        if (afterBoot) afterBoot();
        callOk("JorvRTSL_PllInit", {24000000, 0});
        callOk("JorvRTSL_PllSetCoreClk", {216000000});
        callOk("JorvRTSL_GpioInit", {sym("GpioPinGrpConfig")});
        callOk("JorvRTSL_I2sEnableFdma");
        callOk("JorvRTSL_FioResetAll");
        callOk("JorvRTSL_FioExitRandomMode");
        ASSERT_EQ(callOk("JorvNonOS_NandInit", {sym("JorvNAND_DevInfo")}, 60s), 0);
    }
    // Inner operations and barriers, and the flash DMA's descriptor and
    // start writes, in order; the outer controller shows only its Control
    // reads (nothing in RAM is outer-cacheable in this system's maps).
    std::vector<std::string> cacheWork()
    {
        std::vector<std::string> out;
        for (const std::string &s : trace().sequence(sim::FdmaModel::kBase + sim::FdmaModel::kMainCtrl,
                                                      sim::FdmaModel::kBase + sim::FdmaModel::kMainCtrl + 4))
            out.push_back(s.rfind("W ", 0) == 0 ? "start" : s);
        return out;
    }
    // Here the end is exclusive, and the start is rounded down to its line. A 24-byte descriptor
    // therefore gives one line, or two if it happens to lie across a boundary.
    static void pass(std::vector<std::string> &out, const char *op, uint32_t at, uint32_t size)
    {
        for (uint32_t l = at & ~31u; l < at + size; l += 32) out.push_back(hexLine(op, l));
        out.emplace_back("DSB");
    }
};

// Whatever the engine fetches, descriptors included, must be in memory before the start. A read's
// targets are treated twice: flushed before, so that no dirty line meets the engine's writes, and
// invalidated after, so that the CPU doesn't keep its old copies.
TEST_F(TransferCacheWorkTest, ProgramCleansDataSpareAndDescriptorsAndReadFlushesThenInvalidatesItsTargets)
{
    bringUpFlash();
    // These are the mangled names of variables with internal linkage; renaming them in the
    // firmware, or giving them external linkage, breaks the lookup.
    const uint32_t mainDesc = sym("_ZL12g_MainDmaReq"), spareDesc = sym("_ZL13g_SpareDmaReq");
    // Where the spare bytes go when the caller passes no spare buffer. The offset has to agree
    // with the firmware's layout of its own buffer.
    const uint32_t bounceSpare = static_cast<uint32_t>(callOk("JorvRTSL_FioGetBuf")) + 0x20000;
    const uint32_t data = alloc(2 * 2048, 0x1000);
    const uint32_t spare = alloc(2 * 64, 64);
    machine().writeMemory(data, std::vector<uint8_t>(2 * 2048, 0x3C));
    ASSERT_EQ(callOk("JorvNonOS_NandErase", {40}), 0);

    // Cleared after the erase, so that the erase's own cache work and start stay out of the
    // comparison.
    trace().clear();
    ASSERT_EQ(callOk("JorvNonOS_NandProgram", {40, 0, 2, data, spare, 4}), 0) << console();
    std::vector<std::string> want;
    pass(want, "DCCMVAC", data, 2 * 2048);
    pass(want, "DCCMVAC", spare, 2 * 64);
    pass(want, "DCCMVAC", mainDesc, 24);
    pass(want, "DCCMVAC", spareDesc, 24);
    want.emplace_back("start");
    EXPECT_EQ(cacheWork(), want) << "program of both parts";

    // Run as firmware code, so the lines are dirty in the CPU's cache. If the read left one of
    // them in place, the last check would find 0xC3 where the flash holds 0x3C.
    callOk("memset", {data, 0xC3, 2 * 2048});  // what the CPU held there before the read
    trace().clear();
    ASSERT_EQ(callOk("JorvNonOS_NandRead", {40, 0, 2, data, 0, 2}), 0) << console();
    want.clear();
    pass(want, "DCCIMVAC", data, 2 * 2048);
    pass(want, "DCCIMVAC", bounceSpare, 2 * 64);
    pass(want, "DCCMVAC", mainDesc, 24);
    pass(want, "DCCMVAC", spareDesc, 24);
    want.emplace_back("start");
    pass(want, "DCIMVAC", data, 2 * 2048);
    pass(want, "DCIMVAC", bounceSpare, 2 * 64);
    EXPECT_EQ(cacheWork(), want) << "read of the main part: its spare bytes land in the bounce buffer";
    for (const auto &[at, size] : {std::pair{data, 2u * 2048}, std::pair{bounceSpare, 2u * 64}}) {
        const auto stale = machine().dataCache().staleLine(at, size);
        EXPECT_FALSE(stale) << std::hex << "line 0x" << stale.value_or(0)
                            << " is stale: the flash DMA wrote it and the read did not invalidate it";
    }
    EXPECT_EQ(read(data, 2 * 2048), std::vector<uint8_t>(2 * 2048, 0x3C));
}

TEST_F(TransferCacheWorkTest, DescriptorsAndStatusWordsOnARemappedPageReachTheEngineByTheirPhysicalAddresses)
{
    // The symbols come from the image itself because the page must be remapped before the boot. It
    // has to be the same image that bringUpFlash boots.
    const sim::ProgramImage &image = programImage("none");
    const uint32_t mainDesc = *image.symbol("_ZL12g_MainDmaReq"), mainStatus = *image.symbol("_ZL12g_MainDmaRpt");
    const uint32_t spareDesc = *image.symbol("_ZL13g_SpareDmaReq"), spareStatus = *image.symbol("_ZL13g_SpareDmaRpt");
    const uint32_t page = mainDesc & ~0xFFFu;
    // Only one page is remapped, so the test means something only if all four objects lie in it.
    for (uint32_t a : {spareDesc, mainStatus, spareStatus})
        ASSERT_EQ(a & ~0xFFFu, page) << "descriptors and status words share one page";
    ASSERT_GE(page, *image.symbol("__bss_start")) << "a page start-up clears";
    // The loader maps the page to another physical page, and the firmware's
    // run-time map says so; the page's own physical memory is other memory.
    const uint32_t phys = alloc(0x1000, 0x1000);
    machine().remapPage(page, phys);
    bringUpFlash([&] {
        // Tells the firmware's address translation of the mapping the machine already has. Without
        // it the driver couldn't give the engine the page's physical address.
        installUserMap({{page, phys, 0x1000, 0}});
        // Sets a known state of zeros in the page's old memory, which the check after the transfer
        // compares against.
        machine().writeMemory(page, std::vector<uint8_t>(0x1000, 0));
    });

    const uint32_t data = alloc(2048, 0x1000);
    machine().writeMemory(data, std::vector<uint8_t>(2048, 0x5A));
    ASSERT_EQ(callOk("JorvNonOS_NandErase", {41}), 0);
    ASSERT_EQ(callOk("JorvNonOS_NandProgram", {41, 0, 1, data, 0, 2}), 0) << console();
    // The offset within the page is kept and only the page is exchanged: mainDesc - page is that
    // offset, and phys is the new base.
    EXPECT_EQ(soc.fdma().read(sim::FdmaModel::kMainDesc), mainDesc - page + phys) << "main descriptor";
    EXPECT_EQ(soc.fdma().read(sim::FdmaModel::kSpareDesc), spareDesc - page + phys) << "spare descriptor";
    // What memory holds: the engine's writes are behind the caches.
    auto memoryWord = [&](uint32_t at) {
        // Looks below the caches, so a status word that the engine wrote to the wrong physical
        // address can't be hidden by what the CPU holds.
        const auto b = machine().dataCache().memory(at, 4);
        uint32_t w;
        std::memcpy(&w, b.data(), 4);
        return w;
    };
    EXPECT_EQ(memoryWord(mainStatus - page + phys) & sim::FdmaModel::kDmaDone, sim::FdmaModel::kDmaDone)
        << "the main status word reached the physical word the CPU maps";
    EXPECT_EQ(memoryWord(spareStatus - page + phys) & sim::FdmaModel::kDmaDone, sim::FdmaModel::kDmaDone)
        << "the spare status word reached the physical word the CPU maps";
    EXPECT_EQ(machine().dataCache().memory(page, 0x1000), std::vector<uint8_t>(0x1000, 0))
        << "nothing of the transfer reached the page's old physical memory";
    // The data's first 2048 bytes are the main part; what the page holds beyond them isn't
    // compared.
    const auto stored = soc.nand().peekPage(41, 0);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.begin() + 2048, [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(TransferCacheWorkTest, ARoundTripIsRightWithTheCachesOffToo)
{
    // Must come before the boot, so that no part of the run has the caches on.
    soc.setCachesOn(false);
    bringUpFlash();
    const uint32_t data = alloc(2048, 32);
    machine().writeMemory(data, std::vector<uint8_t>(2048, 0x6B));
    ASSERT_EQ(callOk("JorvNonOS_NandErase", {42}), 0);
    ASSERT_EQ(callOk("JorvNonOS_NandProgram", {42, 0, 1, data, 0, 2}), 0) << console();
    // A buffer of its own, so the bytes compared can't be left over from the program's source.
    const uint32_t back = alloc(2048, 32);
    ASSERT_EQ(callOk("JorvNonOS_NandRead", {42, 0, 1, back, 0, 2}), 0) << console();
    EXPECT_EQ(read(back, 2048), std::vector<uint8_t>(2048, 0x6B));
    EXPECT_FALSE(machine().dataCache().tracking()) << "nothing cached, nothing tracked";
}

TEST_F(TransferCacheWorkTest, AProgramFromAnOuterCacheablePageTheCpuWroteStoresTheCpuBytes)
{
    bringUpFlash();
    const uint32_t virt = alloc(0x1000, 0x1000);
    const uint32_t phys = alloc(0x1000, 0x1000);
    remapPages(virt, phys, 0x1000, true);
    // Both levels hold the page: an old copy cleaned into the outer cache,
    // then the CPU's new bytes in the inner one.
    callOk("memset", {virt, 0x11, 2048});
    // The clean takes 0x11 through to memory, so a program that skipped a level would store 0x11,
    // and the test can tell that from 0x5C.
    callOk("JorvRTSL_CacheCleanDataCacheRange", {virt, 2048});
    callOk("memset", {virt, 0x5C, 2048});
    ASSERT_EQ(callOk("JorvNonOS_NandErase", {44}), 0);
    ASSERT_EQ(callOk("JorvNonOS_NandProgram", {44, 0, 1, virt, 0, 2}), 0) << console();
    const auto stored = soc.nand().peekPage(44, 0);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 2048), std::vector<uint8_t>(2048, 0x5C))
        << "the flash holds the CPU's bytes, through both levels";
}

TEST_F(TransferCacheWorkTest, AReadIntoAnOuterCacheablePageTheCpuWroteGetsTheFlashBytes)
{
    bringUpFlash();
    const uint32_t virt = alloc(0x1000, 0x1000);
    const uint32_t phys = alloc(0x1000, 0x1000);
    remapPages(virt, phys, 0x1000, true);
    // The source is a buffer apart from the remapped page, so the flash holds 0xA7 whatever
    // becomes of the target's lines.
    const uint32_t data = alloc(2048, 32);
    machine().writeMemory(data, std::vector<uint8_t>(2048, 0xA7));
    ASSERT_EQ(callOk("JorvNonOS_NandErase", {43}), 0);
    ASSERT_EQ(callOk("JorvNonOS_NandProgram", {43, 0, 1, data, 0, 2}), 0) << console();
    // The CPU dirties every line of the target, in both levels' reach.
    callOk("memset", {virt, 0x11, 2048});
    ASSERT_EQ(callOk("JorvNonOS_NandRead", {43, 0, 1, virt, 0, 2}), 0) << console();
    EXPECT_EQ(read(phys, 2048), std::vector<uint8_t>(2048, 0xA7)) << "what the CPU sees at the page";
}

}  // namespace
}  // namespace fwtest
