/*
 * Models the gap between what the CPU sees through its data caches and what memory holds, so that
 * DMA transfers and the host meet stale bytes where maintenance was left out. ram_ is the CPU's
 * view; a granule gets its own memory view in shadow_ once the two may differ, and flags on each
 * line record copies between them. Cleans carry bytes down, from the CPU's view to a pending copy,
 * at barrier() to the outer cache, and through outer() to memory; invalidates refill the CPU's
 * view from the nearest level below. Nothing is tracked until startTracking() runs, and misuse is
 * logged while the run goes on.
 */
#include "data_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {
std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
}  // namespace

void DataCache::resetCold()
{
    // Comes first, while tracking_ still tells whether protection was set up. Dropping the shadows
    // then makes ram_ memory's content too, so bytes held only in a memory view are gone.
    // outerRanges_ and unprotected_ survive a reset.
    if (tracking_ && protect) protect(trackedFrom_, static_cast<uint32_t>(ram_.size()) - trackedFrom_, false);
    for (auto &g : shadow_) g.reset();
    std::fill(flags_.begin(), flags_.end(), 0);
    outerCopy_.clear();
    staleCpu_.clear();
    pending_.clear();
    pendingLines_.clear();
    unbarriered_.clear();
    swept_.fill(false);
    garbage_.fill(true);
    discardedBySweep_ = {};
    garbageWritten_ = {};
    sweepOps_ = 0;
    tracking_ = false;
    sweepError_ = false;
    outerUnsynced_ = false;
}

void DataCache::reset()
{
    resetCold();
    // Must follow resetCold(), which marks every slot as garbage and turns tracking off; this
    // reset starts with no garbage lines and with tracking on.
    garbage_.fill(false);
    startTracking();
}

void DataCache::setOuterCacheable(uint32_t physBase, uint32_t size)
{
    outerRanges_.emplace_back(physBase, size);
}

bool DataCache::outerCacheable(uint32_t phys) const
{
    // Subtracting the base before comparing with the size keeps a range that ends at the top of
    // the 32-bit space from wrapping.
    return std::any_of(outerRanges_.begin(), outerRanges_.end(),
                       [phys](const auto &r) { return phys >= r.first && phys - r.first < r.second; });
}

bool DataCache::cachedInner(uint32_t line) const
{
    return tracking_ && inRam(line) && line >= trackedFrom_ && innerOn && innerOn();
}

bool DataCache::cachedOuter(uint32_t line) const
{
    return cachedInner(line) && outerOn && outerOn() && outerCacheable(line);
}

uint8_t *DataCache::mem(uint32_t line)
{
    // Without a shadow granule the CPU's view and memory's are the same bytes, so a write through
    // this pointer would change both. Code that writes memory alone goes through shadowFor()
    // instead.
    Granule *g = shadowOf(line);
    return g == nullptr ? cpu(line) : g->data() + (line & (kGranule - 1));
}

// The level below the CPU's copy: an inner clean still on its way down
// (the CPU sees its own writes), else the outer copy, else memory.
const uint8_t *DataCache::below(uint32_t line)
{
    if (flags(line) & kInnerPending) return pending_.at(line);
    if (flags(line) & kOuterHeld) return outerCopy_.at(line);
    return mem(line);
}

bool DataCache::innerDirty(uint32_t line)
{
    // There is no dirty bit: a line is dirty when its bytes differ from the level below, so a
    // store of the value already there does not count. After an engine write that comparison would
    // always blame the CPU, so the snapshot taken at the write stands in for the level below.
    if (flags(line) & kInnerStale) return std::memcmp(cpu(line), staleCpu_.at(line), kLine) != 0;
    if (shadowOf(line) == nullptr && !(flags(line) & (kOuterHeld | kInnerPending))) return false;
    return std::memcmp(cpu(line), below(line), kLine) != 0;
}

const char *DataCache::staleForEngine(uint32_t line, uint32_t offset, uint32_t n)
{
    // Only the n bytes at offset are judged, so a dirty neighbour in the same line does not make a
    // transfer wrong.
    const uint8_t f = flags(line);
    const uint8_t *c = cpu(line) + offset;
    // A line the engine wrote: only what the CPU stored since counts.
    if (f & kInnerStale)
        return std::memcmp(c, staleCpu_.at(line) + offset, n) != 0 ? "the CPU's data cache holds it dirty (not cleaned)"
                                                                 : nullptr;
    // From here memory is known to be behind the CPU, and the checks go down a level at a time to
    // find where the bytes stopped. If the CPU stored 5 over 3 and cleaned without a DSB, memory
    // has 3 but the pending copy has 5, so the missing barrier is named.
    if (shadowOf(line) == nullptr || std::memcmp(c, mem(line) + offset, n) == 0) return nullptr;
    if (std::memcmp(c, below(line) + offset, n) != 0) return "the CPU's data cache holds it dirty (not cleaned)";
    if (f & kInnerPending) return "its inner clean was not yet completed by a barrier (DSB)";
    return "the outer cache holds it dirty (not cleaned at the outer level)";
}

bool DataCache::outerDirty(uint32_t line) const
{
    return (flags(line) & kOuterDirty) != 0;
}

DataCache::Granule &DataCache::shadowFor(uint32_t line)
{
    const uint32_t base = line & ~(kGranule - 1);
    auto &slot = shadow_[base / kGranule];
    if (!slot) {
        slot = std::make_unique<Granule>();
        // The copy is of the CPU's bytes as they are now, so for a store fault it has to happen
        // before the store lands; otherwise memory would seem to hold the new value already.
        // Protection is then lifted, and later stores to the granule run without a fault.
        std::memcpy(slot->data(), cpu(base), kGranule);
        if (protect && tracking_) protect(base, kGranule, false);
    }
    return *slot;
}

void DataCache::error(uint32_t line, std::string what)
{
    errors_.add({"data cache", line, 0, "line " + hex(line) + ": " + std::move(what)});
}

void DataCache::innerClean(uint32_t line)
{
    // A line that matches the level below has nothing to send, and an earlier pending copy of it
    // stays as it is.
    if (!innerDirty(line)) return;
    if (cachedOuter(line)) {
        // On its way to the outer cache, which takes it at the next barrier.
        std::memcpy(pending_.at(line), cpu(line), kLine);
        // The flag keeps a line in pendingLines_ once however often it is cleaned before the
        // barrier; the latest bytes replace the earlier ones.
        if (!(flags(line) & kInnerPending)) {
            flags(line) |= kInnerPending;
            pendingLines_.push_back(line);
        }
    } else {
        // With no outer cache in the way the clean reaches memory at once. The whole line is
        // written, so bytes the engine put beside the CPU's store are overwritten with the CPU's
        // older ones.
        std::memcpy(shadowFor(line).data() + (line & (kGranule - 1)), cpu(line), kLine);
    }
    // The level below now has the CPU's whole line, so the snapshot no longer describes a
    // difference.
    if (flags(line) & kInnerStale) {
        flags(line) &= static_cast<uint8_t>(~kInnerStale);
    }
}

void DataCache::innerInvalidate(uint32_t line)
{
    uint8_t &f = flags(line);
    if (shadowOf(line) == nullptr && f == 0) return;  // the CPU's view is memory's
    // memmove stays defined even if below() returns the CPU's own line.
    std::memmove(cpu(line), below(line), kLine);
    // A refill from an outer copy older than memory is stale again.
    if (f & kInnerPending)
        f &= static_cast<uint8_t>(~kInnerStale);
    else if ((f & kOuterHeld) && (f & kOuterStale)) {
        // Say the outer copy holds 1 and the engine wrote 2 to memory: invalidating only the inner
        // cache gives the CPU 1 again. The snapshot is renewed from the refilled bytes, or the
        // refill itself would look like a CPU store.
        f |= kInnerStale;
        std::memcpy(staleCpu_.at(line), cpu(line), kLine);
    } else
        f &= static_cast<uint8_t>(~kInnerStale);
}

void DataCache::discardDirty(uint32_t line, const char *how)
{
    // Only reports, and so has to run before innerInvalidate() overwrites the bytes it compares.
    if (innerDirty(line))
        error(line, std::string(how) + " while the CPU's data cache holds it dirty: what the CPU stored "
                                       "there is lost, and the CPU reads the level below");
}

void DataCache::inner(InnerOp op, uint32_t phys)
{
    // Logs what an earlier sweep found before this operation adds findings of its own.
    reportSweepFindings();
    const uint32_t line = phys & ~(kLine - 1);
    // Runs of lines; past kMaxUnbarrieredRuns (a guest that never barriers)
    // the last run widens to cover the line, so the list stays bounded and
    // a DMA start still sees every line maintained.
    if (!unbarriered_.empty() && line >= unbarriered_.back().first && line <= unbarriered_.back().second + kLine)
        unbarriered_.back().second = std::max(unbarriered_.back().second, line);
    else if (unbarriered_.size() < kMaxUnbarrieredRuns)
        unbarriered_.emplace_back(line, line);
    else
        unbarriered_.back() = {std::min(unbarriered_.back().first, line), std::max(unbarriered_.back().second, line)};
    // The run was recorded above even for a line that is not cached, so engineStart() expects a
    // barrier after maintenance of such lines too.
    if (!cachedInner(line)) return;
    // A plain invalidate loses dirty bytes and reports them; the combined operation cleans first,
    // so its refill brings the same bytes back.
    if (op != InnerOp::Clean) {
        if (op == InnerOp::Invalidate) discardDirty(line, "invalidated by address (DCIMVAC)");
        else innerClean(line);
        innerInvalidate(line);
    } else {
        innerClean(line);
    }
}

void DataCache::setWay(InnerOp op, uint32_t operand)
{
    // The way is in bits 31 and 30 and the set starts at bit 5: operand 0x40000060 is way 1, set
    // 3, slot 1 * kSets + 3.
    const uint32_t way = operand >> 30;
    const uint32_t set = (operand >> 5) & (kSets - 1);
    if ((operand & 0x3FFFE01Fu) != 0)
        error(operand, "set/way operand with bits outside the way and set fields");
    swept_[way * kSets + set] = true;
    ++sweepOps_;
    // Done before the tracking check below, since garbage from a cold reset can reach memory while
    // tracking is still off. An invalidate just drops the line; a clean writes it into both views,
    // as the CPU would read it back too.
    if (garbage_[way * kSets + set]) {
        // The slot's line since the cold reset: garbage, valid and dirty.
        garbage_[way * kSets + set] = false;
        const uint32_t line = coldLine(set, way);
        if (op != InnerOp::Invalidate && inRam(line)) {
            std::memset(ram_.data() + line, kColdGarbage, kLine);
            if (Granule *g = shadowOf(line)) std::memset(g->data() + (line & (kGranule - 1)), kColdGarbage, kLine);
            garbageWritten_.note(line);
        }
    }
    if (!tracking_ || !(innerOn && innerOn())) return;
    const char *how = op == InnerOp::Invalidate ? "invalidated by set/way (DCISW)" : nullptr;
    // The order matters: cleaning first leaves nothing dirty to lose, so only the plain invalidate
    // can note a discarded line.
    auto work = [&](uint32_t line) {
        if (op != InnerOp::Invalidate) innerClean(line);
        if (op == InnerOp::Clean) return;
        if (how != nullptr && innerDirty(line)) discardedBySweep_.note(line);
        innerInvalidate(line);
    };
    // Every tracked line of that set and way.
    for (uint32_t g = 0; g < shadow_.size(); ++g) {
        // Without a shadow the CPU's view equals memory's, so there is nothing to move unless a
        // copy sits in between; the second loop handles those.
        if (!shadow_[g]) continue;
        const uint32_t base = g * kGranule;
        // A line's way follows from its address, not from any allocation order, so each line
        // belongs to one fixed slot.
        for (uint32_t line = base + set * kLine + way * kWaySpan; line < base + kGranule; line += kColdSpan)
            work(line);
    }
    // Lines the outer cache holds in granules without a memory view.
    for (uint32_t g = 0; g < outerCopy_.granules(); ++g) {
        // Granules with a shadow were handled by the first loop and must not be worked on twice.
        if (!outerCopy_.inUse(g) || shadow_[g]) continue;
        const uint32_t base = g * kGranule;
        for (uint32_t line = base + set * kLine + way * kWaySpan; line < base + kGranule; line += kColdSpan)
            if (flags(line) & (kOuterHeld | kInnerPending)) work(line);
    }
}

// Inner cleans on their way down reach the outer cache (or memory, when
// the outer cache no longer caches the line).
void DataCache::landPendingCleans()
{
    for (uint32_t line : pendingLines_) {
        uint8_t &f = flags(line);
        if (!(f & kInnerPending)) continue;
        f &= static_cast<uint8_t>(~kInnerPending);
        // Asked again at the barrier, because the outer cache may have been switched off since the
        // clean was issued.
        if (cachedOuter(line)) {
            std::memcpy(outerCopy_.at(line), pending_.at(line), kLine);
            // The outer copy is now newer than memory: dirty, and no longer stale.
            f = static_cast<uint8_t>((f | kOuterHeld | kOuterDirty) & ~kOuterStale);
        } else {
            std::memcpy(shadowFor(line).data() + (line & (kGranule - 1)), pending_.at(line), kLine);
        }
    }
    pendingLines_.clear();
}

// What a sweep's set/way operations found, one guest error each, naming
// the first line and how many there were.
void DataCache::reportSweepFindings()
{
    if (discardedBySweep_.count != 0) {
        char what[200];
        std::snprintf(what, sizeof what,
                      "invalidated by set/way (DCISW) while the CPU's data cache holds it dirty: what the CPU "
                      "stored there is lost, and the CPU reads the level below (%u such lines, the last 0x%08X)",
                      discardedBySweep_.count, discardedBySweep_.last);
        error(discardedBySweep_.first, what);
    }
    if (garbageWritten_.count != 0) {
        char what[200];
        std::snprintf(what, sizeof what,
                      "a clean by set/way wrote the garbage lines held since the cold reset to memory, which is "
                      "corrupted there (%u lines, the last 0x%08X)",
                      garbageWritten_.count, garbageWritten_.last);
        error(garbageWritten_.first, what);
    }
    // Emptied once logged, so the next caller does not report the same sweep again.
    discardedBySweep_ = {};
    garbageWritten_ = {};
}

void DataCache::barrier()
{
    reportSweepFindings();
    unbarriered_.clear();
    landPendingCleans();
    // All set/way operations since the last barrier are taken as one whole sweep. A barrier
    // partway through, or after a single such operation, therefore finds slots missing.
    if (sweepOps_ == 0) return;
    const auto missing = std::find(swept_.begin(), swept_.end(), false);
    if (missing != swept_.end() && !sweepError_) {
        // Slot 2 * kSets + 5 is way 2, set 5, logged as operand 0x800000A0. Only the first missing
        // slot is named, and sweepError_ limits this to one report until the next reset.
        const uint32_t i = static_cast<uint32_t>(missing - swept_.begin());
        char what[160];
        std::snprintf(what, sizeof what,
                      "whole data cache sweep missed set %u of way %u (%u set/way operations, "
                      "%u needed): that slot keeps its line",
                      i % kSets, i / kSets, sweepOps_, kSets * kWays);
        errors_.add({"data cache", (i / kSets) << 30 | (i % kSets) << 5, sweepOps_, what});
        sweepError_ = true;
    }
    sweepOps_ = 0;
    swept_.fill(false);
}

void DataCache::viewWithoutProtection(uint32_t phys)
{
    if (!inRam(phys)) return;
    // Remembered even while tracking is off, and across resets, so that startTracking() can make
    // the view. These granules get it up front instead of at a first store fault.
    unprotected_.push_back(phys & ~(kGranule - 1));
    if (tracking_) shadowFor(phys);
}

void DataCache::startTracking()
{
    tracking_ = true;
    // These shadows have to exist before the loop below, which leaves granules with a view
    // unprotected.
    for (uint32_t base : unprotected_) shadowFor(base);
    if (!protect) return;
    // In runs of granules that have no memory view of their own yet.
    uint32_t run = trackedFrom_;
    for (uint32_t base = trackedFrom_;; base += kGranule) {
        const bool end = base >= ram_.size();
        if (end || shadowOf(base) != nullptr) {
            // A granule with a view ends the current run: of three granules where the middle one
            // has a view, the first and third are protected separately. The pass at the end of RAM
            // closes the last run.
            if (base > run) protect(run, base - run, true);
            run = base + kGranule;
        }
        if (end) break;
    }
}

void DataCache::storeFault(uint32_t phys)
{
    if (inRam(phys)) shadowFor(phys);
}

void DataCache::hostWrite(uint32_t phys, std::span<const uint8_t> bytes)
{
    // Both views get the bytes, so data placed by the host does not look like a dirty CPU store.
    // The range must lie within ram_.
    std::memcpy(ram_.data() + phys, bytes.data(), bytes.size());
    for (uint32_t done = 0; done < bytes.size();) {
        const uint32_t at = phys + done;
        const uint32_t n = std::min<uint32_t>(kGranule - (at & (kGranule - 1)),
                                              static_cast<uint32_t>(bytes.size()) - done);
        if (Granule *g = shadowOf(at)) std::memcpy(g->data() + (at & (kGranule - 1)), bytes.data() + done, n);
        done += n;
    }
}

void DataCache::outer(OuterOp op, uint32_t phys)
{
    // Set even when the outer cache does not hold the line, since the operation still needs its
    // Cache Sync.
    outerUnsynced_ = true;
    const uint32_t line = phys & ~(kLine - 1);
    if (!inRam(line)) return;
    uint8_t &f = flags(line);
    if (f & kInnerPending)
        error(line, "outer line operation before a barrier (DSB) completed the inner clean of the line: "
                    "the outer cache worked on its copy as it was");
    if (!(f & kOuterHeld)) return;
    // Writing back comes before dropping the copy. A plain invalidate skips this step, and dirty
    // bytes in the outer cache are lost.
    if (op != OuterOp::Invalidate && (f & kOuterDirty)) {
        std::memcpy(shadowFor(line).data() + (line & (kGranule - 1)), outerCopy_.at(line), kLine);
        f &= static_cast<uint8_t>(~kOuterDirty);
    }
    if (op != OuterOp::Clean) {
        f &= static_cast<uint8_t>(~(kOuterHeld | kOuterDirty | kOuterStale));
    }
}

void DataCache::outerInvalidateAll()
{
    for (uint32_t g = 0; g < outerCopy_.granules(); ++g) {
        if (!outerCopy_.inUse(g)) continue;
        // Nothing is written back. Pending inner cleans keep their flag and still land at the next
        // barrier.
        for (uint32_t line = g * kGranule; line < (g + 1) * kGranule; line += kLine)
            flags(line) &= static_cast<uint8_t>(~(kOuterHeld | kOuterDirty | kOuterStale));
    }
}

void DataCache::engineRead(uint32_t phys, std::span<uint8_t> out)
{
    for (uint32_t done = 0; done < out.size();) {
        const uint32_t at = phys + done;
        const uint32_t line = at & ~(kLine - 1);
        // Split at line ends, as each line has its own state: with 32-byte lines, 40 bytes from
        // 0x1010 are read as 16 and then 24.
        const uint32_t n = std::min<uint32_t>(kLine - (at - line), static_cast<uint32_t>(out.size()) - done);
        if (cachedInner(line)) {
            if (const char *why = staleForEngine(line, at - line, n))
                error(line, std::string("the flash DMA read bytes of it that ") + why +
                                ": the engine got memory's stale bytes");
        }
        // The engine gets memory's bytes even after an error, as the hardware would deliver them.
        std::memcpy(out.data() + done, mem(line) + (at - line), n);
        done += n;
    }
}

void DataCache::engineWrite(uint32_t phys, std::span<const uint8_t> bytes)
{
    for (uint32_t done = 0; done < bytes.size();) {
        const uint32_t at = phys + done;
        const uint32_t line = at & ~(kLine - 1);
        const uint32_t n = std::min<uint32_t>(kLine - (at - line), static_cast<uint32_t>(bytes.size()) - done);
        if (!cachedInner(line)) {
            // With no cached copy to go stale, the CPU sees the engine's bytes at once, so both
            // views are written.
            std::memcpy(ram_.data() + at, bytes.data() + done, n);
            if (Granule *g = shadowOf(at)) std::memcpy(g->data() + (at & (kGranule - 1)), bytes.data() + done, n);
            done += n;
            continue;
        }
        // Checked before the flags and the snapshot change; afterwards the CPU's earlier stores
        // are part of the snapshot and no longer count as dirty.
        if (innerDirty(line))
            error(line, "the flash DMA wrote it while the CPU's data cache holds it dirty");
        else if (outerDirty(line))
            error(line, "the flash DMA wrote it while the outer cache holds it dirty");
        uint8_t *m = shadowFor(line).data() + (line & (kGranule - 1));
        uint8_t &f = flags(line);
        if (cachedOuter(line)) {
            // The outer cache is assumed to hold the line as it was before the transfer, so this
            // copy must be taken before memory is overwritten below. An outer copy is thus either
            // dirty or stale, not both.
            if (!(f & kOuterHeld)) std::memcpy(outerCopy_.at(line), m, kLine);
            f = static_cast<uint8_t>((f | kOuterHeld | kOuterStale) & ~kOuterDirty);
        }
        f |= kInnerStale;
        // The CPU keeps its old bytes until it invalidates the line; whatever differs from this
        // snapshot later is a new store.
        std::memcpy(staleCpu_.at(line), cpu(line), kLine);
        std::memcpy(m + (at - line), bytes.data() + done, n);
        done += n;
    }
}

void DataCache::engineStart(std::span<const std::pair<uint32_t, uint32_t>> ranges)
{
    if (!(innerOn && innerOn())) return;
    for (const auto &[begin, size] : ranges) {
        // A zero size would put the last line before the first.
        if (size == 0) continue;
        const uint32_t first = begin & ~(kLine - 1), last = (begin + size - 1) & ~(kLine - 1);
        for (const auto &[a, b] : unbarriered_) {
            if (a <= last && first <= b) {
                error(std::max(a, first), "flash DMA started without a barrier (DSB) after the "
                                          "data cache maintenance of its lines");
                break;
            }
        }
    }
    if (outerUnsynced_) {
        error(ranges.empty() ? 0 : ranges[0].first & ~(kLine - 1),
              "flash DMA started with outer cache line operations not ended by a Cache Sync");
        // Cleared after the report, so one missing sync is not blamed on later starts as well.
        outerUnsynced_ = false;
    }
}

std::vector<uint8_t> DataCache::hostRead(uint32_t phys, uint32_t size)
{
    reportSweepFindings();
    for (uint32_t done = 0; done < size;) {
        const uint32_t at = phys + done;
        const uint32_t line = at & ~(kLine - 1);
        const uint32_t n = std::min(kLine - (at - line), size - done);
        if (!inRam(line)) break;
        if (cachedInner(line))
            if (const char *why = staleForEngine(line, at - line, n))
                error(line, std::string("still dirty when the run ended (") + why +
                                "): the host reads memory's older bytes");
        done += n;
    }
    // Returns memory's view rather than the CPU's, so bytes never cleaned come back old, as the
    // errors above say.
    return memory(phys, size);
}

std::vector<uint8_t> DataCache::memory(uint32_t phys, uint32_t size) const
{
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; ++i) {
        const uint32_t at = phys + i;
        const Granule *g = shadowOf(at);
        out[i] = g == nullptr ? ram_[at] : (*g)[at & (kGranule - 1)];
    }
    return out;
}

}  // namespace sim

namespace sim {

std::optional<uint32_t> DataCache::staleLine(uint32_t phys, uint32_t size) const
{
    if (size == 0) return std::nullopt;
    for (uint32_t line = phys & ~(kLine - 1); line < phys + size && inRam(line); line += kLine)
        if (flags(line) & kInnerStale) return line;
    return std::nullopt;
}

}  // namespace sim
