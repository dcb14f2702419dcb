// Common services: CRC-32, the block copies between a word-aligned and a
// weaker-aligned buffer, and the heap lock hooks.
#include "firmware_fixture.h"

#include <algorithm>
#include <random>

namespace fwtest {
namespace {

// Calls the firmware's CRC, block-copy and heap lock routines in the emulated machine and checks
// their results and their effect on guest memory against values worked out on the host. The
// fixture boots the firmware ahead of each test body. Test data comes from a seeded generator, so
// a failing case repeats with the same bytes. The copy test walks a table of routines; a recorder
// hooked into the CPU engine logs data accesses while a routine runs, and the test then picks out
// those near each buffer and checks their number and width.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out) b = static_cast<uint8_t>(gen());
    return out;
}

// Bit by bit, no table: an independent reference for the firmware's CRC.
uint32_t referenceCrc32(const std::vector<uint8_t> &bytes)
{
    // Starting from all ones and inverting at the end makes an empty input give ~0xFFFFFFFF = 0,
    // the value the empty-buffer test expects.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // The register shifts right, so each byte enters at the low end and the polynomial is used
        // in its bit-reversed form.
        for (int i = 0; i < 8; i++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

class CommonServicesTest : public FirmwareTest {
protected:
    void SetUp() override { boot(); }

    uint32_t crc(uint32_t address, uint32_t size)
    {
        return static_cast<uint32_t>(callOk("JorvUtility_Crc32", {address, size}));
    }
};

TEST_F(CommonServicesTest, CrcGivesTheStandardCheckValue)
{
    EXPECT_EQ(crc(placeString("123456789"), 9), 0xCBF43926u);
}

TEST_F(CommonServicesTest, CrcOfAnEmptyBufferIsZeroAndReadsNothing)
{
    // No model claims this address: a single read would stop the call.
    const sim::CallResult r = call("JorvUtility_Crc32", {0xD0000000u, 0});
    // This has to be an ASSERT: r0 holds a result only if the call came back.
    ASSERT_TRUE(r.returned()) << r.stop.describe();
    EXPECT_EQ(r.r0, 0u);
}

TEST_F(CommonServicesTest, CrcMatchesABitwiseReferenceOverEveryByteValue)
{
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc(place(all), 256), referenceCrc32(all)) << "bytes 0..255";

    const auto bytes = randomBytes(5001, 7);
    // The extra byte makes room for the shift by one: the data fills region + 1 to region + 5001,
    // the last byte allocated.
    const uint32_t region = alloc(5001 + 1, 4);
    machine().writeMemory(region + 1, bytes);  // an odd start address
    EXPECT_EQ(crc(region + 1, 5001), referenceCrc32(bytes)) << "5001 random bytes at odd address";
    EXPECT_EQ(crc(region + 1, 1), referenceCrc32({bytes[0]})) << "one byte";
}

// Records the width of every guest data access inside watched ranges.
class AccessRecorder {
public:
    struct Access {
        uint32_t address;
        int size;
        bool write;
    };

    explicit AccessRecorder(uc_engine *uc) : uc_(uc)
    {
        // The engine keeps `this` as the callback's user pointer, so the recorder must stay at one
        // address while hooked. The end of a hook range is inclusive, hence the - 1.
        uc_hook_add(uc_, &hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void *>(&AccessRecorder::onAccess), this,
                    sim::Machine::kScratchBase, sim::Machine::kScratchEnd - 1);
    }
    // Unhooking stops the engine from calling into a destroyed object, so the engine must outlive
    // the recorder.
    ~AccessRecorder() { uc_hook_del(uc_, hook_); }
    // A copy would delete the same hook a second time in its destructor.
    AccessRecorder(const AccessRecorder &) = delete;
    AccessRecorder &operator=(const AccessRecorder &) = delete;

    void clear() { accesses_.clear(); }
    // The accesses that touched [from, from + size).
    std::vector<Access> within(uint32_t from, uint32_t size) const
    {
        std::vector<Access> out;
        for (const Access &a : accesses_)
            if (a.address >= from && a.address < from + size) out.push_back(a);
        return out;
    }

private:
    static void onAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                         void *user)
    {
        auto *self = static_cast<AccessRecorder *>(user);
        self->accesses_.push_back(
            {static_cast<uint32_t>(address), size, type == UC_MEM_WRITE});
    }

    uc_engine *uc_;
    uc_hook hook_{};
    std::vector<Access> accesses_;
};

struct CopyRoutine {
    const char *name;
    bool wideIsDestination;  // ...to32: the word-aligned first argument receives
    int narrowWidth;         // access width the other side's alignment allows
    std::vector<uint32_t> narrowOffsets;  // its address modulo 4 (or 8)
};

// Each offset gives the narrow side no more alignment than its routine's name allows: 4 is a word
// but not a doubleword boundary, 2 a halfword but not a word boundary, 1 and 3 are odd.
const CopyRoutine kCopyRoutines[] = {
    {"JorvMemcpy_32to32", true, 4, {4}},
    {"JorvMemcpy_16to32", true, 2, {2}},
    {"JorvMemcpy_8to32", true, 1, {1, 3}},
    {"JorvMemcpy_32to16", false, 2, {2}},
    {"JorvMemcpy_32to8", false, 1, {1, 3}},
};

TEST_F(CommonServicesTest, BlockCopiesMoveWholeBlocksOnlyWithTheNarrowSidesOwnAccessWidth)
{
    constexpr uint32_t kGuard = 40;  // bytes watched on each side of the destination
    constexpr uint8_t kUntouched = 0xA5;
    AccessRecorder recorder(machine().engine());

    uint32_t seed = 1;
    for (const CopyRoutine &routine : kCopyRoutines) {
        for (uint32_t narrowOffset : routine.narrowOffsets) {
            // One block, many blocks, blocks plus a tail, less than a block, and nothing.
            for (uint32_t len : {32u, 4096u, 100u, 31u, 0u}) {
                // The routines copy whole 32-byte blocks only: 100 gives 96, 31 gives 0.
                const uint32_t copied = len / 32 * 32;
                const std::string what = std::string(routine.name) + " offset " +
                                         std::to_string(narrowOffset) + " Len " +
                                         std::to_string(len);
                // Both buffers with guard bytes around them; the wide one at
                // a word, not a block, boundary.
                const uint32_t wide = alloc(len + 2 * kGuard + 8, 32) + kGuard + 4;
                // The spare 8 bytes absorb the offset: at offset 4 the rear guard ends at byte len
                // + 84 of the len + 88 allocated.
                const uint32_t narrow = alloc(len + 2 * kGuard + 8, 32) + kGuard + narrowOffset;
                const uint32_t src = routine.wideIsDestination ? narrow : wide;
                const uint32_t dst = routine.wideIsDestination ? wide : narrow;

                // A new seed per case keeps bytes left by an earlier case from passing as a
                // correct copy.
                const auto source = randomBytes(len, seed++);
                machine().writeMemory(src, source);
                machine().fillMemory(dst - kGuard, len + 2 * kGuard, kUntouched);

                recorder.clear();
                // The word-aligned buffer is the first argument in both directions, so for the
                // routines that copy out of it the source comes first.
                const uint32_t wideArg = routine.wideIsDestination ? dst : src;
                const uint32_t narrowArg = routine.wideIsDestination ? src : dst;
                callOk(routine.name, {wideArg, narrowArg, len});

                const auto after = read(dst - kGuard, len + 2 * kGuard);
                const std::vector<uint8_t> before(after.begin(), after.begin() + kGuard);
                const std::vector<uint8_t> body(after.begin() + kGuard,
                                                after.begin() + kGuard + copied);
                // Holds the uncopied tail as well as the rear guard: for a length of 100, 4 + 40
                // bytes.
                const std::vector<uint8_t> rest(after.begin() + kGuard + copied, after.end());
                EXPECT_EQ(body, std::vector<uint8_t>(source.begin(), source.begin() + copied))
                    << what << ": whole blocks equal the source";
                EXPECT_TRUE(std::all_of(before.begin(), before.end(),
                                        [](uint8_t b) { return b == kUntouched; }))
                    << what << ": nothing written before the destination";
                EXPECT_TRUE(std::all_of(rest.begin(), rest.end(),
                                        [](uint8_t b) { return b == kUntouched; }))
                    << what << ": nothing written behind the whole blocks";

                // The guards are included so that stray reads around the source count too; the
                // fill pattern can reveal only stray writes.
                const auto narrowSide = recorder.within(narrow - kGuard, len + 2 * kGuard);
                const auto wideSide = recorder.within(wide - kGuard, len + 2 * kGuard);
                // Exact counts rule out repeated or extra accesses: a length of 100 at width 2
                // takes 96 / 2 = 48 on the narrow side and 96 / 4 = 24 on the wide side.
                EXPECT_EQ(narrowSide.size(), copied / routine.narrowWidth) << what;
                EXPECT_EQ(wideSide.size(), copied / 4) << what;
                for (const auto &a : narrowSide)
                    ASSERT_EQ(a.size, routine.narrowWidth)
                        << what << ": access at 0x" << std::hex << a.address;
                for (const auto &a : wideSide)
                    ASSERT_EQ(a.size, 4) << what << ": access at 0x" << std::hex << a.address;
            }
        }
    }
}

TEST_F(CommonServicesTest, LockHooksReturnAtOnceInAnyOrderAndLeaveTheSemaphoreAlone)
{
    const uint32_t semaphore = sym("_ZL20_JorvNewlibSemaphore");
    // Deliberately unbalanced: it opens with an unlock, locks three times in a row, then unlocks
    // four times.
    const char *sequence[] = {"__malloc_unlock", "__malloc_lock", "__malloc_lock",
                              "__malloc_lock",   "__malloc_unlock", "__malloc_unlock",
                              "__malloc_unlock", "__malloc_unlock", "__malloc_lock"};
    int step = 0;
    for (const char *hook : sequence) {
        // The short limit turns a hook that blocks into a failed expectation for that step.
        const sim::CallResult r = call(hook, {0}, 200ms);
        EXPECT_TRUE(r.returned()) << "step " << step << " " << hook << ": " << r.stop.describe();
        step++;
    }
    EXPECT_EQ(read(semaphore, 32), std::vector<uint8_t>(32, 0));
    // Taken and given directly, the semaphore must report 0 both times and read as zeros again
    // afterwards.
    EXPECT_EQ(callOk("JorvKAL_SemTake", {semaphore, 0xFFFFFFFFu}), 0);
    EXPECT_EQ(callOk("JorvKAL_SemGive", {semaphore}), 0);
    EXPECT_EQ(read(semaphore, 32), std::vector<uint8_t>(32, 0));
}

}  // namespace
}  // namespace fwtest
