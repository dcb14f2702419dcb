// The bus on its own: the trace collapses repeats and stays bounded, a poll
// that never sees a change is told, and guest errors stay bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"

namespace fwtest {
namespace {

// Three registers that read what the test sets.
class Registers final : public sim::MmioModel {
public:
    std::string_view name() const override { return "regs"; }
    uint32_t size() const override { return 0x10; }
    // The byte offset picks one of four words, so a read at kBase + 4 returns value[1]. Nothing on
    // the bus changes value, since write() drops its data; a register reads differently only after
    // a test assigns to it.
    uint32_t read(uint32_t offset) override { return value[offset / 4]; }
    void write(uint32_t, uint32_t) override {}
    void reset() override {}
    uint32_t value[4] = {};
};

// These land on value[0], value[1] and value[2] of the attached model.
constexpr uint32_t kBase = 0x1000, kCtrl = kBase, kStatus = kBase + 4, kOther = kBase + 8;

class BusTraceTest : public ::testing::Test {
protected:
    void SetUp() override { bus.attach(kBase, regs); }
    sim::Bus bus;
    Registers regs;
    sim::BusTrace &trace() { return bus.trace(); }
};

// Drives one numbered series of accesses, then checks it through the collapsed records and through
// the views that expand them again. The expected numbers depend on the exact order and count of
// the calls below, so an added access shifts those after it.
TEST_F(BusTraceTest, RepeatsOfOneAccessAreOneRecordWhileEveryReaderStillSeesEachAccess)
{
    bus.write(kCtrl, 7, 4);                              // seq 0
    for (int i = 0; i < 5; ++i) bus.read(kStatus, 4);   // 1-5: one record
    bus.write(kCtrl, 7, 4);                              // 6-7: one record
    bus.write(kCtrl, 7, 4);
    bus.read(kStatus, 4);                                // 8
    // The barrier uses up sequence number 9 but gives no access record. Without it, reads 8 and 10
    // would be neighbours with the same address, width and value, and would merge.
    bus.noteCacheOp(sim::CacheTraceOp::Barrier, 0, 0);  // 9: keeps the reads around it apart
    bus.read(kStatus, 4);                                // 10
    regs.value[1] = 1;
    bus.read(kStatus, 4);                                // 11: another value, another record
    bus.read(kOther, 1);                                 // 12: another address (and width)

    const auto records = trace().records();
    ASSERT_EQ(records.size(), 7u);
    // A record carries the number of its first access, so the two writes 6 and 7 appear as seq 6
    // with count 2. Number 9 is absent because it belongs to the barrier, and the counts add up to
    // the 12 accesses.
    const uint64_t seqs[] = {0, 1, 6, 8, 10, 11, 12};
    const uint32_t counts[] = {1, 5, 2, 1, 1, 1, 1};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].seq, seqs[i]) << "record " << i;
        EXPECT_EQ(records[i].count, counts[i]) << "record " << i;
    }
    EXPECT_EQ(trace().format(records[1]), "1 R32 0x00001004 0x00000000 x5 (seq 1-5)");
    EXPECT_EQ(trace().format(records[0]), "0 W32 0x00001000 0x00000007");

    // Each access one by one, with its own sequence number.
    std::vector<uint64_t> seen;
    for (const sim::BusAccess &a : trace().all()) {
        EXPECT_EQ(a.count, 1u);
        seen.push_back(a.seq);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}));
    EXPECT_EQ(trace().all().size(), 12u);
    EXPECT_EQ(trace().all().back().seq, 12u);
    // The status reads are 1 to 5, 8, 10 and 11; the control writes are 0, 6 and 7.
    EXPECT_EQ(trace().readsOf(kStatus).size(), 8u);
    EXPECT_EQ(trace().writesTo(kCtrl).size(), 3u);
    EXPECT_EQ(trace().inRange(kStatus, kStatus + 4)[4].seq, 5u);
    // This view has 13 entries, the 12 accesses plus the barrier as DSB. Reads are listed without
    // their value, so read 11 looks like read 10 although it returned 1.
    EXPECT_EQ(trace().sequence(),
              (std::vector<std::string>{"W 0x00001000 0x7", "R 0x00001004", "R 0x00001004", "R 0x00001004",
                                        "R 0x00001004", "R 0x00001004", "W 0x00001000 0x7", "W 0x00001000 0x7",
                                        "R 0x00001004", "DSB", "R 0x00001004", "R 0x00001004", "R 0x00001008"}));
    EXPECT_FALSE(trace().truncated());
}

TEST_F(BusTraceTest, AFullTraceRecordsNothingMoreAndEndsWithAMarker)
{
    trace().setMaxRecords(4);
    // Alternating addresses give each access its own record: the first 4 fill the trace and the
    // other 6 are only counted.
    for (int i = 0; i < 10; ++i) bus.read(i % 2 == 0 ? kStatus : kOther, 4);  // nothing to collapse
    EXPECT_EQ(trace().records().size(), 4u);
    EXPECT_TRUE(trace().truncated());
    EXPECT_EQ(trace().unrecorded(), 6u);
    const auto lines = trace().sequence();
    // Four recorded accesses plus the closing marker.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "trace truncated after 4 records: 6 later accesses or cache operations not recorded");
    trace().clear();
    EXPECT_FALSE(trace().truncated()) << "a cleared trace starts again";
}

// Each case plays its steps on a fresh bus with the limit at four reads, and notes the step at
// which the callback fires. A run of reads must not carry over from one case to the next.
TEST_F(BusTraceTest, OnlyReadsOfOneRegisterInARowThatSeeNoChangeCountAsAHungPoll)
{
    enum class Step { Read, ReadOther, Write, CacheOp, Change };
    const struct {
        const char *name;
        std::vector<Step> steps;
        // Zero-based index into steps, so the fourth read in a row is step 3. In the last case the
        // change at step 1 restarts the count, and steps 2 to 5 make up the four.
        int hungAtStep;  // -1: never
    } cases[] = {
        {"four reads", {Step::Read, Step::Read, Step::Read, Step::Read, Step::Read}, 3},
        {"a write between", {Step::Read, Step::Read, Step::Write, Step::Read, Step::Read, Step::Read}, -1},
        {"another register between", {Step::Read, Step::Read, Step::Read, Step::ReadOther, Step::Read, Step::Read}, -1},
        {"a cache operation between", {Step::Read, Step::Read, Step::CacheOp, Step::Read, Step::Read, Step::Read}, -1},
        {"a changed value", {Step::Read, Step::Read, Step::Read, Step::Change, Step::Read, Step::Read, Step::Read}, -1},
        {"four reads after a change", {Step::Read, Step::Change, Step::Read, Step::Read, Step::Read, Step::Read}, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Bus b;
        Registers r;
        b.attach(kBase, r);
        b.setHungPolls(4);
        std::vector<int> hung;
        // Declared outside the loop because the callback captures it by reference to learn which
        // step is running.
        int step = 0;
        b.onHungPoll = [&](uint32_t address, uint32_t value, uint64_t reads) {
            EXPECT_EQ(address, kStatus);
            EXPECT_EQ(value, r.value[1]);
            EXPECT_EQ(reads, 4u);
            hung.push_back(step);
        };
        for (; step < static_cast<int>(c.steps.size()); ++step) {
            switch (c.steps[step]) {
            case Step::Read: b.read(kStatus, 4); break;
            case Step::ReadOther: b.read(kOther, 4); break;
            case Step::Write: b.write(kCtrl, 1, 4); break;
            case Step::CacheOp: b.noteCacheOp(sim::CacheTraceOp::Barrier, 0, 0); break;
            // Touches only the model, not the bus; the run is broken by the next read returning a
            // new value.
            case Step::Change: ++r.value[1]; break;
            }
        }
        // Comparing the whole list also proves a single report: the first case has a fifth read,
        // which must not fire again.
        EXPECT_EQ(hung, c.hungAtStep < 0 ? std::vector<int>{} : std::vector<int>{c.hungAtStep});
    }
}

// Errors that differ only in their value count as one kind, so the 100000 lost bytes share one
// entry while the line status writes form a second.
TEST(GuestErrorLogTest, KeepsTheFirstFewOfEachKindAndCountsEveryOne)
{
    sim::GuestErrorLog log;
    for (uint32_t i = 0; i < 100000; ++i) log.add({"uart", 0, i, "byte lost"});
    for (uint32_t i = 0; i < 3; ++i) log.add({"uart", 0x14, i, "write to the read-only line status"});
    EXPECT_EQ(log.count(), 100003u);
    EXPECT_EQ(log.kept().size(), sim::GuestErrorLog::kKeptPerKind + 3);
    // Values count up from 0, so the last kept entry of the first kind holds its own index.
    EXPECT_EQ(log.kept()[sim::GuestErrorLog::kKeptPerKind - 1].value, sim::GuestErrorLog::kKeptPerKind - 1)
        << "the first of the kind are kept";
    ASSERT_EQ(log.kinds().size(), 2u);
    EXPECT_EQ(log.kinds()[0].count, 100000u);
    EXPECT_EQ(log.kinds()[1].count, 3u);
    // A kind's first is an index into kept(), here leading to the first error at offset 0x14.
    EXPECT_EQ(log.kept()[log.kinds()[1].first].offset, 0x14u);
    // Repeats beyond the limit per kind do not count as dropped for lack of room.
    EXPECT_EQ(log.droppedWhenFull(), 0u);
}

TEST(GuestErrorLogTest, AFullLogOnlyCountsErrorsOfNewKinds)
{
    sim::GuestErrorLog log;
    const size_t kinds = sim::GuestErrorLog::kKept + 88;
    // Each error has its own offset and text, hence its own kind; the last 88 find the log full.
    for (size_t i = 0; i < kinds; ++i) log.add({"data cache", static_cast<uint32_t>(32 * i), 0, "line " + std::to_string(i)});
    // Repeats the very first error: it raises the total and that kind's count, but leaves the
    // dropped count at 88.
    log.add({"data cache", 0, 0, "line 0"});
    EXPECT_EQ(log.kept().size(), sim::GuestErrorLog::kKept);
    EXPECT_EQ(log.droppedWhenFull(), 88u);
    EXPECT_EQ(log.count(), kinds + 1);
    EXPECT_EQ(log.kinds()[0].count, 2u) << "a kind it keeps is still counted";
}

}  // namespace
}  // namespace fwtest
