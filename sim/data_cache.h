// The data caches as the flash DMA engine meets them: the Cortex-A9's
// write-back inner data cache and the L2C-310 outer cache, per 32-byte line
// of physical RAM.
//
// Three views of a line exist: what the CPU sees (the emulator's RAM), what
// the outer cache holds (when it holds the line) and what memory holds (the
// engine's view). They differ only where the caches make them differ:
// - a CPU store leaves its line newer in the inner cache than below it
//   until an inner clean moves it one level down (into the outer cache when
//   that caches the line, else into memory) and an outer clean moves it on;
// - an inner invalidate discards the CPU's copy: the CPU then sees the level
//   below (dirty bytes are lost, as on the chip);
// - the engine reads and writes memory only. Reading bytes that the CPU or
//   the outer cache holds newer gives memory's (stale) bytes and a guest
//   error;
//   writing a line leaves the cached copies as they were, so the CPU goes on
//   seeing the old bytes until the line is invalidated at the outer level
//   and then at the inner one (an inner invalidate first refills from the
//   outer cache's old copy). Writing a line the CPU holds dirty is a guest
//   error too.
//
// Stated choices where the hardware leaves it open:
// - Capacity is not modelled: a dirty line stays dirty until maintenance
//   reaches it, and any cacheable line may be (re)filled at any time, as
//   speculative fills allow, so a line the engine wrote is stale for the CPU
//   until invalidated.
// - A CPU store that leaves the bytes as they were is not told from no
//   store: a byte counts dirty when the CPU's byte differs from the level
//   below, a line when any of its bytes does. CPU stores are seen a 1 MiB granule at a time through write
//   protection: the first store into a granule gives it its own memory
//   view; from then on the views are compared line by line.
// - Tracking starts at load. The loader is taken to leave the caches on and
//   holding nothing dirty (memory holds the image, the caches agree), so
//   every CPU store from the program's first instruction counts. RAM below
//   the load address (the loader's own tables) is outside the model.
// - After a cold reset (the caches off) every set/way slot holds a valid,
//   dirty line of garbage: slot (set S, way W) is tagged with the line at
//   W x 8 KiB + S x 32 in a 32 KiB window the machine names (the top of the
//   program's heap, below the result area), and its bytes read
//   kColdGarbage. A clean by set/way writes such a line to memory; an
//   invalidate by set/way discards it.
// - An invalidate (by set/way or by address) that discards a line the CPU
//   holds dirty is a guest error naming the line; the CPU then reads the
//   level below. What one sweep's set/way operations do wrong (dirty lines
//   discarded, garbage lines written) is one guest error at its barrier,
//   naming the first and the last line and counting them.
// - A whole-cache sweep that misses a set or a way is a guest error naming
//   the slot.
// - An inner clean of an outer-cached line reaches the outer cache only at
//   the next DSB: an outer operation on the line before it finds the outer
//   copy as it was (a guest error says so).
// - Only the bytes the engine reads count: a read of bytes that memory holds
//   as the CPU last wrote them is right even when other bytes of the line are
//   dirty. A write into a line the CPU holds dirty anywhere is an error (an
//   invalidate after it would lose the CPU's bytes).
// - Set/way operations place a line of set S in way (address >> 13) & 3.
// - A DMA start checks every line of its descriptors, buffers and status
//   words: one with an inner maintenance operation after the last barrier
//   (DSB) is a guest error, and so are outer line operations not yet ended
//   by a Cache Sync.
// - The host reads what memory holds (the result record after a run); a
//   line of what it reads that a cache still holds dirty is a guest error.
// - Inner cacheability: all RAM while the MMU and the data cache are on (the
//   loader's tables map RAM inner write-back). Outer cacheability: only the
//   physical ranges the machine is told of (the loader's tables make RAM
//   outer non-cacheable, as the program's own memory map says).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mmio_model.h"

namespace sim {

class DataCache {
public:
    static constexpr uint32_t kLine = 32;
    static constexpr uint32_t kGranule = 0x100000;
    static constexpr uint32_t kSets = 256;
    static constexpr uint32_t kWays = 4;
    static constexpr uint8_t kColdGarbage = 0x5A;  // the bytes of a line after a cold reset

    enum class InnerOp { Invalidate, Clean, CleanInvalidate };
    enum class OuterOp { Invalidate, Clean, CleanInvalidate };

    // ram: the CPU's view of physical RAM from address 0.
    explicit DataCache(std::span<uint8_t> ram)
        : ram_(ram), shadow_(ram.size() / kGranule), flags_(ram.size() / kLine),
          outerCopy_(ram.size() / kGranule), staleCpu_(ram.size() / kGranule),
          pending_(ram.size() / kGranule)
    {
    }

    // Whether the inner level caches RAM (MMU and data cache on) and whether
    // the outer controller is on; asked as the operations come.
    std::function<bool()> innerOn;
    std::function<bool()> outerOn;
    // Write protection of whole granules (true: CPU stores fault into the model).
    std::function<void(uint32_t base, uint32_t size, bool protect)> protect;

    // A start as the loader leaves it, caches on: caches and memory agree,
    // nothing is dirty, and tracking starts at once.
    void reset();
    // A start after a cold reset, caches off: every slot holds a dirty line
    // of garbage; nothing is tracked.
    void resetCold();
    void setOuterCacheable(uint32_t physBase, uint32_t size);
    bool outerCacheable(uint32_t phys) const;
    // Whether CPU stores are tracked (from a start with the caches on).
    bool tracking() const { return tracking_; }
    // The lowest address whose stores are tracked (the load address).
    void setTrackedFrom(uint32_t address) { trackedFrom_ = address & ~(kGranule - 1); }
    // Where the garbage lines of a cold reset lie: the 32 KiB from base
    // (rounded down to a multiple of 32 KiB).
    void setColdWindow(uint32_t base) { coldBase_ = base & ~(kColdSpan - 1); }
    // The line a set/way slot holds after a cold reset.
    uint32_t coldLine(uint32_t set, uint32_t way) const { return coldBase_ + way * kWaySpan + set * kLine; }

    // --- the CPU side ---
    void inner(InnerOp op, uint32_t phys);
    // DCISW, DCCSW, DCCISW with a set/way operand (way << 30 | set << 5).
    void setWay(InnerOp op, uint32_t operand);
    void invalidateSetWay(uint32_t operand) { setWay(InnerOp::Invalidate, operand); }
    void barrier();
    // The first CPU store into a protected granule.
    void storeFault(uint32_t phys);
    // A granule the CPU reaches through a remapped page: it gets its memory
    // view when tracking starts (or at once) instead of write protection,
    // whose change under a remapped translation the CPU emulator does not
    // follow reliably.
    void viewWithoutProtection(uint32_t phys);
    // Host writes (loading, test set-up): memory and the CPU agree.
    void hostWrite(uint32_t phys, std::span<const uint8_t> bytes);

    // --- the outer controller ---
    void outer(OuterOp op, uint32_t phys);
    void outerSync() { outerUnsynced_ = false; }
    void outerInvalidateAll();

    // --- the flash DMA engine ---
    void engineRead(uint32_t phys, std::span<uint8_t> out);
    void engineWrite(uint32_t phys, std::span<const uint8_t> bytes);
    // Checks made when the engine starts on the given [begin, begin + size) ranges.
    void engineStart(std::span<const std::pair<uint32_t, uint32_t>> ranges);

    // What memory holds (the engine's view), for tests.
    std::vector<uint8_t> memory(uint32_t phys, uint32_t size) const;
    // The host's read of memory after a run: memory's bytes, and a guest
    // error for each line whose bytes read a cache still holds dirty.
    // (What a sweep found is reported at its barrier, or here at the latest.)
    std::vector<uint8_t> hostRead(uint32_t phys, uint32_t size);
    // The first line of [phys, phys + size) that the engine wrote and the CPU
    // has not invalidated since (its bytes for the CPU are stale), if any.
    std::optional<uint32_t> staleLine(uint32_t phys, uint32_t size) const;

    const std::vector<GuestError> &guestErrors() const { return errors_.kept(); }
    const GuestErrorLog &guestErrorLog() const { return errors_; }

private:
    enum : uint8_t {
        kInnerStale = 1,  // the CPU's copy is older than the level below
        kOuterHeld = 2,
        kOuterDirty = 4,  // the outer copy is newer than memory
        kOuterStale = 8,  // the outer copy is older than memory
        kInnerPending = 16,  // an inner clean on its way to the outer cache (until the next DSB)
    };
    static constexpr uint32_t kWaySpan = kSets * kLine;  // 8 KiB: the lines of one way
    static constexpr uint32_t kColdSpan = kWays * kWaySpan;
    using Granule = std::array<uint8_t, kGranule>;

    bool inRam(uint32_t phys) const { return phys < ram_.size(); }
    bool cachedInner(uint32_t line) const;
    bool cachedOuter(uint32_t line) const;
    uint8_t *cpu(uint32_t line) { return ram_.data() + line; }
    uint8_t *mem(uint32_t line);
    const uint8_t *below(uint32_t line);
    bool innerDirty(uint32_t line);
    // Whether the CPU's bytes [offset, offset + n) of the line are newer
    // than memory's, and why (nullptr when they are not).
    const char *staleForEngine(uint32_t line, uint32_t offset, uint32_t n);
    bool outerDirty(uint32_t line) const;
    uint8_t &flags(uint32_t line) { return flags_[line / kLine]; }
    uint8_t flags(uint32_t line) const { return flags_[line / kLine]; }
    Granule &shadowFor(uint32_t line);
    void innerClean(uint32_t line);
    void innerInvalidate(uint32_t line);
    void discardDirty(uint32_t line, const char *how);
    void reportSweepFindings();
    void landPendingCleans();
    void startTracking();
    void error(uint32_t line, std::string what);

    std::span<uint8_t> ram_;
    Granule *shadowOf(uint32_t phys) const { return shadow_[phys / kGranule].get(); }

    std::vector<std::unique_ptr<Granule>> shadow_;  // memory's view, by granule
    std::vector<uint8_t> flags_;  // per line
    // A 32-byte copy of each line that has one, kept in place within its
    // granule (allocated on first use, so a transfer costs no allocation);
    // which lines hold a copy is told by their flags.
    class LineCopies {
    public:
        explicit LineCopies(size_t granules) : granules_(granules) {}
        uint8_t *at(uint32_t line)
        {
            auto &g = granules_[line / kGranule];
            if (!g) g = std::make_unique<Granule>();
            return g->data() + (line & (kGranule - 1));
        }
        bool inUse(uint32_t granule) const { return granules_[granule] != nullptr; }
        size_t granules() const { return granules_.size(); }
        void clear()
        {
            for (auto &g : granules_) g.reset();
        }

    private:
        std::vector<std::unique_ptr<Granule>> granules_;
    };
    LineCopies outerCopy_;  // lines the outer cache holds
    // The CPU's bytes of each stale line when the engine wrote it: a CPU
    // store since makes the line dirty again.
    LineCopies staleCpu_;
    // The bytes of each inner clean not yet completed by a DSB.
    LineCopies pending_;
    std::vector<uint32_t> pendingLines_;
    std::vector<std::pair<uint32_t, uint32_t>> outerRanges_;
    // Lines with an inner operation since the last barrier, as [first, last] runs.
    static constexpr size_t kMaxUnbarrieredRuns = 4096;
    std::vector<std::pair<uint32_t, uint32_t>> unbarriered_;
    std::array<bool, kSets * kWays> swept_{};
    std::array<bool, kSets * kWays> garbage_{};  // slots holding a cold reset's garbage line
    // Lines a sweep's set/way operations found, reported at its barrier.
    struct SweepFinding {
        uint32_t first = 0, last = 0, count = 0;
        void note(uint32_t line)
        {
            if (count++ == 0) first = line;
            last = line;
        }
    };
    SweepFinding discardedBySweep_;
    SweepFinding garbageWritten_;
    uint32_t coldBase_ = 0;
    uint32_t sweepOps_ = 0;
    bool tracking_ = false;
    bool sweepError_ = false;
    bool outerUnsynced_ = false;
    uint32_t trackedFrom_ = 0;
    std::vector<uint32_t> unprotected_;  // granules viewed without protection
    GuestErrorLog errors_;
};

}  // namespace sim
