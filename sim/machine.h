// The emulated Cortex-A9 with its RAM and peripheral bus: loads a program
// image, runs it from the load address, calls firmware functions by name,
// and tells why a run stopped.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus.h"
#include "cpu_system.h"
#include "data_cache.h"
#include "elf_image.h"

namespace sim {

enum class StopKind {
    EndAtZero,      // branch to address 0: the program's normal end
    ReachedMain,    // boot stopped at the first instruction of main
    CallReturned,   // a called function returned to the harness
    Exception,      // a breakpoint stub or an exception the CPU raised
    Unclaimed,      // an access to an address no RAM or model claims
    Watchdog,       // time limit (the time the run ran): the firmware is hung
    HungPoll,       // one register read over and over with no change: the firmware is hung
    CpuError,       // anything else the CPU emulator reported
};

struct StopReason {
    StopKind kind = StopKind::CpuError;
    uint32_t pc = 0;
    uint32_t address = 0;  // the faulting address for Unclaimed, the register for HungPoll
    std::string detail;

    bool normalEnd() const { return kind == StopKind::EndAtZero; }
    std::string describe() const;
};

struct CallResult {
    StopReason stop;
    uint32_t r0 = 0;
    bool returned() const { return stop.kind == StopKind::CallReturned; }
    bool hung() const { return stop.kind == StopKind::Watchdog || stop.kind == StopKind::HungPoll; }
    int32_t value() const { return static_cast<int32_t>(r0); }
};

// The host gives the process too little memory (address space) for the
// emulated RAM or for the CPU emulator.
class OutOfMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Machine {
public:
    static constexpr uint32_t kRamSize = 0x05000000;       // 0 - 0x04FFFFFF
    static constexpr uint32_t kResultArea = 0x04330000;    // the result, then the command area
    static constexpr uint32_t kProgramEnd = 0x04350000;    // end of the program's memory
    static constexpr uint32_t kScratchBase = 0x04400000;   // test buffers, above the program
    static constexpr uint32_t kScratchEnd = kRamSize;
    static constexpr uint8_t kUntouchedByte = 0xCC;        // RAM the host never wrote
    static constexpr uint32_t kCallReturnAddress = 0x00000010;
    static constexpr uint32_t kHostStartCpsr = 0x00000113;  // SVC, IRQ and FIQ enabled
    // Where the loader's translation table lies when it leaves the MMU on
    // (below the program, 16 KiB aligned), and room for second-level tables.
    static constexpr uint32_t kLoaderTable = 0x000F8000;
    static constexpr uint32_t kLoaderPageTables = 0x000F0000;

    Machine();  // throws OutOfMemory
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    Bus &bus() { return bus_; }
    const Bus &bus() const { return bus_; }
    void attach(uint32_t base, MmioModel &model);

    // Loads the image as the host does, after filling RAM with the
    // untouched pattern from the image's end up to the end of the program's
    // memory.
    void load(const ProgramImage &image);
    const ProgramImage &image() const { return image_; }

    // Runs from the load address until the program stops.
    StopReason run(std::chrono::milliseconds timeout);
    // Runs through start-up to the first instruction of main.
    StopReason bootToMain(std::chrono::milliseconds timeout);
    // Calls a firmware function with integer or pointer arguments (AAPCS),
    // on the supervisor stack as main found it. Requires bootToMain first.
    CallResult call(const std::string &function, std::span<const uint32_t> args,
                    std::chrono::milliseconds timeout);
    CallResult callAt(uint32_t address, std::span<const uint32_t> args,
                      std::chrono::milliseconds timeout);

    uint32_t symbol(const std::string &name) const;  // throws when unknown

    // The core of the cluster that runs the program (0-3): the CPU ID its
    // processor-id register (MPIDR) gives. The machine models one CPU; a
    // core other than 0 is that CPU answering with another ID. For such a
    // core the machine also backs the word start-up's park loop polls for
    // its release (kReleaseWord) with RAM holding 0, which nothing in the
    // program writes, so the core stays parked unless a test writes the
    // release value there. Takes effect at the next load.
    static constexpr uint32_t kClusterCores = 4;
    static constexpr uint32_t kReleaseWord = 0xDEADBEAF;
    void setCore(uint32_t core);
    uint32_t core() const { return core_; }
    uint32_t mpidr() const { return 0x80000000u | core_; }  // multiprocessor format, cluster 0

    // Calls fn each time the CPU is about to run the instruction at an
    // address (a hook on that one address; the rest runs at full speed).
    void onReach(uint32_t address, std::function<void()> fn);
    // Ends the run before the instruction the CPU is about to run (asked
    // from a hook on it) for this reason; the first request of a run counts.
    void requestStop(StopReason reason);

    // The CPU's system rules: coprocessor access, context synchronisation,
    // the cache maintenance instructions and barriers, MPIDR.
    CpuSystem &cpuSystem() { return cpu_; }
    const CpuSystem &cpuSystem() const { return cpu_; }

    // Guest memory.
    void writeMemory(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> readMemory(uint32_t address, uint32_t size) const;
    // The host's read after a run (the result record): what memory holds,
    // behind the caches. Each line of it that a cache still holds dirty is
    // a guest error naming the line.
    std::vector<uint8_t> readAsHost(uint32_t address, uint32_t size);
    void fillMemory(uint32_t address, uint32_t size, uint8_t value);
    uint32_t readWord(uint32_t address) const;
    void writeWord(uint32_t address, uint32_t value);
    std::string readString(uint32_t address, uint32_t maxLen = 4096) const;

    // CPU registers.
    uint32_t reg(int ucReg) const;
    void setReg(int ucReg, uint32_t value);
    // The stack pointer of a processor mode (0x11 FIQ ... 0x1F system).
    uint32_t bankedSp(uint32_t mode);

    uc_engine *engine() { return uc_; }

    // The state the loader leaves: MMU on with an identity map (RAM normal
    // memory, inner write-back and outer non-cacheable; everything else
    // strongly ordered) and the data cache on, holding nothing dirty; or
    // both off, as after a cold reset, with garbage in the data cache's
    // lines. Taken at each start from the load address.
    void setCachesOnAtStart(bool on) { cachesOnAtStart_ = on; }
    bool cachesOnAtStart() const { return cachesOnAtStart_; }
    DataCache &dataCache() { return cache_; }
    const DataCache &dataCache() const { return cache_; }
    // Maps the 4 KiB page at virtual address virt to the physical page phys
    // for the CPU (a second-level table of small pages; the rest of the MiB
    // stays identity): part of the loader's map from the next start on, and
    // at once when the MMU is on (for a page the CPU has not used yet: the
    // CPU emulator may keep an old translation it holds).
    void remapPage(uint32_t virt, uint32_t phys);
    // The CPU's translation of a virtual address (identity with the MMU off).
    uint32_t translate(uint32_t virt) const;

    // The flash DMA engine's accesses: physical addresses, through the caches.
    std::vector<uint8_t> engineRead(uint32_t phys, uint32_t size);
    void engineWrite(uint32_t phys, std::span<const uint8_t> bytes);
    void engineWriteWord(uint32_t phys, uint32_t value);

private:
    void enterSecureState();
    StopReason execute(uint32_t begin, std::chrono::milliseconds timeout);
    void check(uc_err err, const char *what) const;

    static uint64_t mmioRead(uc_engine *uc, uint64_t offset, unsigned size, void *user);
    static void mmioWrite(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value,
                          void *user);
    static bool onUnmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int size,
                           int64_t value, void *user);
    static void onInterrupt(uc_engine *uc, uint32_t intno, void *user);

    static void onCode(uc_engine *uc, uint64_t address, uint32_t size, void *user);
    static bool onWriteProtected(uc_engine *uc, uc_mem_type type, uint64_t address, int size,
                                 int64_t value, void *user);
    void startFromReset();
    void readControlState();
    void applyRemap(uint32_t virt, uint32_t phys);
    struct Watch {
        uint32_t address;
        std::function<void()> fn;
    };
    std::vector<std::unique_ptr<Watch>> watches_;

    struct Page {
        Machine *machine;
        uint32_t base;
    };

    struct RamDeleter {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t, RamDeleter> ram_;
    uc_engine *uc_ = nullptr;
    Bus bus_;
    DataCache cache_;
    CpuSystem cpu_{*this};
    bool cachesOnAtStart_ = false;
    bool mmuOn_ = false;
    bool dataCacheOn_ = false;
    uint32_t ttbr0_ = 0;
    bool executed_ = false;
    uint32_t nextPageTable_ = kLoaderPageTables;
    std::vector<std::pair<uint32_t, uint32_t>> remaps_;
    ProgramImage image_;
    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<uint64_t> exits_;
    // The CPU emulator's buffer of translated host code, found when the
    // engine starts (null when it could not be found).
    void findCodeBuffer(const std::vector<std::pair<uintptr_t, uintptr_t>> &before);
    bool codeBufferFilling();
    void clearTranslations();
    uintptr_t codeBuffer_ = 0;
    size_t codeBufferSize_ = 0;
    std::vector<unsigned char> codeResidency_;
    std::atomic<std::chrono::steady_clock::rep> lastClear_{0};  // read by the watchdog's thread
    uint32_t core_ = 0;
    bool releasePageMapped_ = false;
    uint32_t mainAddress_ = 0;
    uint32_t mainSp_ = 0;
    uint32_t mainCpsr_ = 0;
    bool booted_ = false;
    // Set by callbacks during a run.
    bool stopRequested_ = false;
    StopReason pending_;
};

}  // namespace sim
