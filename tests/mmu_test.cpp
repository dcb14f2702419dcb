// Address translation: the fixed map of the peripheral windows, a run-time
// map, and the test for outer-cacheable memory.
#include "cache_fixture.h"

namespace fwtest {
namespace {

// These tests call the firmware's virtual-to-physical translation and its outer-cacheable query on
// a simulated chip and compare the answers with hand-picked addresses. Each one boots first, then
// installs a run-time map where it needs one, since both queries depend on the state that boot and
// the map leave behind. A map entry gives virtual start, physical start, size and attribute bits.
// The cacheable query answers 0 for yes and -1 for no, and an address that no map covers
// translates to itself.
class MmuTest : public CacheFixture {
protected:
    uint32_t toPhys(uint32_t v) { return static_cast<uint32_t>(callOk("JorvRTSL_MmuVirtToPhys", {v})); }
    int32_t cacheable(uint32_t v) { return callOk("JorvRTSL_MmuIsL2Cacheable", {v}); }
};

TEST_F(MmuTest, FixedMapTranslatesTheWindowsAndLeavesEverythingElse)
{
    // The offset into the window carries over: 0xEF01FFFF is 0x1FFFF past the start, and
    // 0xDFFE0000 + 0x1FFFF gives 0xDFFFFFFF. Both window edges are probed from inside and outside
    // to catch an off-by-one.
    boot();
    const struct {
        uint32_t virt, phys;
    } cases[] = {
        {0xEF000000, 0xDFFE0000}, {0xEF01FFFF, 0xDFFFFFFF},
        // The first byte past the 128 KiB window is not part of it.
        {0xEF020000, 0xEF020000}, {0xEEFFFFFF, 0xEEFFFFFF},
        {0x04330000, 0x04330000}, {0x00100000, 0x00100000}, {0x00000000, 0x00000000},
        {0xE0000000, 0xE0000000}, {0xE7FFFFFF, 0xE7FFFFFF}, {0xE8000000, 0xE8000000},
        {0xEC170000, 0xEC170000}, {0xF0002000, 0xF0002000}, {0xF0100000, 0xF0100000},
        {0xDFFE0000, 0xDFFE0000}, {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(toPhys(c.virt), c.phys) << std::hex << "virtual 0x" << c.virt;
}

TEST_F(MmuTest, RunTimeMapIsSearchedAfterTheFixedOneWithAnExclusiveEnd)
{
    boot();
    // The first and third regions adjoin in virtual space but not in physical space. An inclusive
    // end would therefore send 0x04401000 to 0x80001000 instead of 0x90000000.
    installUserMap({
        {0x04400000, 0x80000000, 0x1000, 0},
        {0xEF000000, 0x12340000, 0x1000, 0},  // shadowed by the fixed map
        {0x04401000, 0x90000000, 0x1000, 0},
    });
    EXPECT_EQ(toPhys(0x04400000), 0x80000000u);
    EXPECT_EQ(toPhys(0x04400FFF), 0x80000FFFu);
    EXPECT_EQ(toPhys(0x04401000), 0x90000000u) << "end of the first region is exclusive";
    EXPECT_EQ(toPhys(0x04402000), 0x04402000u);
    EXPECT_EQ(toPhys(0xEF000010), 0xDFFE0010u) << "the fixed map comes first";
}

TEST_F(MmuTest, NothingIsOuterCacheableWithTheMmuOff)
{
    // The region below has the attribute 0x8 that counts as cacheable when the caches are on, so
    // the -1 comes from the setting made here before boot.
    soc.setCachesOn(false);
    boot();
    installUserMap({{0x04400000, 0x04400000, 0x100000, 0x8}});
    for (uint32_t v : {0x00100000u, 0x04330000u, 0x04400000u, 0xE0000000u, 0xEF000000u,
                       0xF0002000u})
        EXPECT_EQ(cacheable(v), -1) << std::hex << "0x" << v;
}

TEST_F(MmuTest, OuterCacheableFollowsTheRegionAttributes)
{
    boot();
    // TEX sits in bits 12 to 14, so 0x5000 >> 12 is 5 and 0x4000 >> 12 is 4.
    installUserMap({
        {0x04400000, 0x04400000, 0x1000, 0x0008},   // Cached, TEX 0
        {0x04401000, 0x04401000, 0x1000, 0x4008},   // Cached with TEX bit 2: not outer
        {0x04402000, 0x04402000, 0x1000, 0x5000},   // TEX 5: outer write-back
        {0x04403000, 0x04403000, 0x1000, 0x4000},   // TEX 4: outer non-cacheable
        {0x04404000, 0x04404000, 0x1000, 0x0004},   // Buffered only
        {0x04405000, 0x04405000, 0x1000, 0x0000},   // not cacheable ...
        {0x04405000, 0x04405000, 0x1000, 0x0008},   // ... a later region still counts
    });
    EXPECT_EQ(cacheable(0x04400000), 0);
    EXPECT_EQ(cacheable(0x04400FFF), 0);
    EXPECT_EQ(cacheable(0x04401000), -1) << "end of the cacheable region is exclusive";
    EXPECT_EQ(cacheable(0x04402000), 0);
    EXPECT_EQ(cacheable(0x04403000), -1);
    EXPECT_EQ(cacheable(0x04404000), -1);
    EXPECT_EQ(cacheable(0x04405800), 0) << "a non-cacheable match does not end the search";
    EXPECT_EQ(cacheable(0x00100000), -1) << "program memory has no region";
    for (uint32_t v : {0xE0000000u, 0xE8005000u, 0xEC170000u, 0xEF000000u, 0xF0002000u})
        EXPECT_EQ(cacheable(v), -1) << std::hex << "peripheral window 0x" << v;
}

TEST_F(MmuTest, DataCacheOffMeansNotCacheable)
{
    boot();
    // Clears only the data cache enable, bit 2 of the system control register; the other bits, the
    // MMU enable among them, are written back as read.
    writeCp15(1, 0, 0, readCp15(1, 0, 0) & ~0x4u);
    installUserMap({{0x04400000, 0x04400000, 0x1000, 0x8}});
    EXPECT_EQ(cacheable(0x04400000), -1);
}

}  // namespace
}  // namespace fwtest
