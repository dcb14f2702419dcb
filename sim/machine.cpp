#include "machine.h"

#include <unicorn/arm.h>

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kRamRegion = DataCache::kGranule;  // RAM is mapped a granule at a time

uint8_t *allocateRam()
{
    void *p = mmap(nullptr, Machine::kRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        throw OutOfMemory("emulator: too little memory for the emulated RAM (" +
                          std::to_string(Machine::kRamSize >> 20) + " MiB): " + std::strerror(errno));
    return static_cast<uint8_t *>(p);
}

// The CPU emulator reserves the buffer for its translated code (1 GiB of
// address space) when it starts, and ends the whole process when the system
// refuses it. The same room, with a margin for what it allocates besides,
// is asked for first and given back at once: without it no machine is made.
constexpr size_t kEngineAddressSpace = (1024u + 16u) << 20;

void checkEngineRoom()
{
    void *p = mmap(nullptr, kEngineAddressSpace, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw OutOfMemory("emulator: too little memory for the CPU emulator, which needs " +
                          std::to_string(kEngineAddressSpace >> 20) + " MiB of address space for its translated code: " +
                          std::strerror(errno));
    munmap(p, kEngineAddressSpace);
}

// Short-descriptor section entries of the loader's identity map.
constexpr uint32_t kSectionRam = 0x4C06;        // TEX 100, C 0, B 1, AP 11: inner WB, outer NC
constexpr uint32_t kSectionStrong = 0xC02;      // TEX 000, C 0, B 0, AP 11: strongly ordered

// ARM exception numbers as the CPU emulator reports them.
const char *exceptionName(uint32_t intno)
{
    switch (intno) {
    case 1: return "undefined instruction";
    case 2: return "supervisor call";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 5: return "IRQ";
    case 6: return "FIQ";
    case 7: return "breakpoint";
    default: return "exception";
    }
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The CPU emulator translates guest code into one buffer of host code (an
// anonymous mapping that is readable, writable and executable, 1 GiB in this
// build) and gains room in it only by a flush of all translations. When the
// buffer fills while the guest runs, this build goes on chaining a block to
// code it has given up and crashes the process (SIGSEGV in its block
// chaining), which a guest running through fresh memory reaches after about
// 10 s. So the machine watches how much of the buffer holds code and clears
// the translations, between two blocks, while the buffer is at most half
// full. The library fills the buffer from its start, so the resident pages
// tell how much holds code; a flush writes every page of the buffer, so the
// machine gives back what lies past the first huge page (the fixed entry
// and exit code lives there; the rest is zero and unused until the next
// translations), and the resident pages count again from there.
constexpr size_t kCodeBufferKept = 2u << 20;
constexpr size_t kCodeBufferMin = 64u << 20;  // smaller mappings are not the code buffer
// Without the buffer in view, the translations are cleared this often.
constexpr auto kBlindClearInterval = std::chrono::seconds(4);
// How often the watchdog looks at the buffer: at the fastest this host
// translates (about 110 MB of host code a second) far less than half the
// buffer fills in between.
constexpr auto kCodeBufferPoll = std::chrono::milliseconds(250);

std::vector<std::pair<uintptr_t, uintptr_t>> executableMappings()
{
    std::vector<std::pair<uintptr_t, uintptr_t>> out;
    std::ifstream maps("/proc/self/maps");
    std::string range, perms, rest;
    while (maps >> range >> perms && std::getline(maps, rest)) {
        const size_t dash = range.find('-');
        if (perms != "rwxp" || dash == std::string::npos) continue;
        out.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                         std::stoull(range.substr(dash + 1), nullptr, 16));
    }
    return out;
}

// Engines make their code buffers one at a time, so each finds its own.
std::mutex engineStart;

}  // namespace

std::string StopReason::describe() const
{
    switch (kind) {
    case StopKind::EndAtZero: return "normal end: branch to address 0";
    case StopKind::ReachedMain: return "reached main at " + hex(pc);
    case StopKind::CallReturned: return "function returned";
    case StopKind::Exception: return "exception: " + detail + " at " + hex(pc);
    case StopKind::Unclaimed: return "unclaimed address " + hex(address) + " (" + detail +
                                     ") at pc " + hex(pc);
    case StopKind::Watchdog: return "hung: watchdog expired at pc " + hex(pc) +
                                    (detail.empty() ? "" : " (" + detail + ")");
    case StopKind::HungPoll: return "hung: " + detail;
    case StopKind::CpuError: return "CPU error: " + detail + " at pc " + hex(pc);
    }
    return "unknown";
}

void Machine::RamDeleter::operator()(uint8_t *p) const
{
    munmap(p, kRamSize);
}

Machine::Machine() : ram_(allocateRam()), cache_(std::span(ram_.get(), kRamSize))
{
    {
        // The engine starts (and makes its code buffer) at its first mapping.
        std::lock_guard lock(engineStart);
        checkEngineRoom();
        const auto before = executableMappings();
        check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_A9), "cpu model");
        check(uc_mem_map_ptr(uc_, 0, kRamRegion, UC_PROT_ALL, ram_.get()), "RAM");
        findCodeBuffer(before);
    }
    for (uint32_t a = kRamRegion; a < kRamSize; a += kRamRegion)
        check(uc_mem_map_ptr(uc_, a, kRamRegion, UC_PROT_ALL, ram_.get() + a), "RAM");
    check(uc_ctl_exits_enable(uc_), "exits");
    enterSecureState();

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&onUnmapped),
                      this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&onInterrupt), this, 1,
                      0),
          "interrupt hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE_PROT,
                      reinterpret_cast<void *>(&onWriteProtected), this, 1, 0),
          "write protection hook");
    cache_.innerOn = [this] { return mmuOn_ && dataCacheOn_; };
    cache_.protect = [this](uint32_t base, uint32_t size, bool on) {
        check(uc_mem_protect(uc_, base, size,
                             on ? (UC_PROT_READ | UC_PROT_EXEC) : UC_PROT_ALL),
              "write protection");
    };

    bus_.onUnclaimed = [this](uint32_t address, bool write) {
        if (stopRequested_) return;
        stopRequested_ = true;
        pending_ = {StopKind::Unclaimed, 0, address, write ? "write" : "read"};
        uc_emu_stop(uc_);
    };
    bus_.onHungPoll = [this](uint32_t address, uint32_t value, uint64_t reads) {
        if (stopRequested_) return;
        stopRequested_ = true;
        uint32_t offset = 0;
        const MmioModel *model = bus_.route(address, offset);
        char what[160];
        std::snprintf(what, sizeof what, "%llu reads in a row of register %s (%.*s +0x%X) gave 0x%08X with no change",
                      static_cast<unsigned long long>(reads), hex(address).c_str(),
                      static_cast<int>(model->name().size()), model->name().data(), offset, value);
        pending_ = {StopKind::HungPoll, reg(UC_ARM_REG_PC), address, what};
        uc_emu_stop(uc_);
    };
}

// The chip comes out of reset in the secure state, where the F bit of the
// status register can be written; the emulated CPU starts non-secure. Clear
// SCR (NS = 0) so the program runs as it does on the chip.
void Machine::enterSecureState()
{
    uc_arm_cp_reg scr{};
    scr.cp = 15;
    scr.crn = 1;
    scr.crm = 1;
    scr.opc1 = 0;
    scr.opc2 = 0;
    scr.sec = 1;
    scr.val = 0;
    check(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &scr), "SCR write");
}

void Machine::findCodeBuffer(const std::vector<std::pair<uintptr_t, uintptr_t>> &before)
{
    for (const auto &m : executableMappings()) {
        if (m.second - m.first < kCodeBufferMin ||
            std::find(before.begin(), before.end(), m) != before.end())
            continue;
        codeBuffer_ = m.first;
        codeBufferSize_ = m.second - m.first;
        codeResidency_.resize(codeBufferSize_ / kPageSize);
        return;
    }
}

// Asked by the watchdog's thread while the CPU runs.
bool Machine::codeBufferFilling()
{
    if (codeBuffer_ == 0)
        return std::chrono::steady_clock::now().time_since_epoch().count() - lastClear_ >
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(kBlindClearInterval).count();
    if (mincore(reinterpret_cast<void *>(codeBuffer_), codeBufferSize_, codeResidency_.data()) != 0)
        return false;
    size_t resident = 0;
    for (unsigned char page : codeResidency_) resident += page & 1;
    return resident * kPageSize > codeBufferSize_ / 2;
}

// With the CPU stopped between two blocks.
void Machine::clearTranslations()
{
    check(uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)), "translation flush");
    lastClear_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (codeBuffer_ != 0 && codeBufferSize_ > kCodeBufferKept)
        madvise(reinterpret_cast<void *>(codeBuffer_ + kCodeBufferKept), codeBufferSize_ - kCodeBufferKept,
                MADV_DONTNEED);
}

Machine::~Machine()
{
    if (uc_ != nullptr) uc_close(uc_);
}

void Machine::check(uc_err err, const char *what) const
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

void Machine::attach(uint32_t base, MmioModel &model)
{
    bus_.attach(base, model);
    const uint32_t first = base & ~(kPageSize - 1);
    const uint32_t last = (base + model.size() - 1) & ~(kPageSize - 1);
    for (uint32_t page = first;; page += kPageSize) {
        const bool mapped = std::any_of(pages_.begin(), pages_.end(),
                                        [page](const auto &p) { return p->base == page; });
        if (!mapped) {
            pages_.push_back(std::make_unique<Page>(Page{this, page}));
            check(uc_mmio_map(uc_, page, kPageSize, &mmioRead, pages_.back().get(), &mmioWrite,
                              pages_.back().get()),
                  "mmio map");
        }
        if (page == last) break;
    }
}

uint64_t Machine::mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    auto *page = static_cast<Page *>(user);
    return page->machine->bus_.read(page->base + static_cast<uint32_t>(offset),
                                    static_cast<uint8_t>(size));
}

void Machine::mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    auto *page = static_cast<Page *>(user);
    page->machine->bus_.write(page->base + static_cast<uint32_t>(offset),
                              static_cast<uint32_t>(value), static_cast<uint8_t>(size));
}

bool Machine::onUnmapped(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t,
                         void *user)
{
    auto *m = static_cast<Machine *>(user);
    if (!m->stopRequested_) {
        m->stopRequested_ = true;
        const char *what = type == UC_MEM_FETCH_UNMAPPED ? "fetch"
                           : type == UC_MEM_WRITE_UNMAPPED ? "write"
                                                           : "read";
        m->pending_ = {StopKind::Unclaimed, 0, static_cast<uint32_t>(address), what};
    }
    return false;
}

void Machine::onInterrupt(uc_engine *uc, uint32_t intno, void *user)
{
    auto *m = static_cast<Machine *>(user);
    if (!m->stopRequested_) {
        m->stopRequested_ = true;
        m->pending_ = {StopKind::Exception, 0, 0, exceptionName(intno)};
    }
    uc_emu_stop(uc);
}

// The first CPU store into a write-protected granule: the data cache takes
// the granule (giving it a memory view of its own and lifting the
// protection) and the store lands in the CPU's view here: the CPU emulator
// goes on behind the faulting store without making it. RAM is mapped a
// granule per region, so the protection change never splits a region under
// the running CPU.
bool Machine::onWriteProtected(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value,
                               void *user)
{
    auto *m = static_cast<Machine *>(user);
    const uint32_t virt = static_cast<uint32_t>(address);
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    for (int i = 0; i < size && i < 8; ++i) {
        const uint32_t phys = m->translate(virt + static_cast<uint32_t>(i));
        if (phys >= kRamSize) return false;
        m->cache_.storeFault(phys);
        m->ram_.get()[phys] = bytes[i];
    }
    return true;
}

uint32_t Machine::translate(uint32_t virt) const
{
    if (!mmuOn_) return virt;
    auto entry = [this](uint32_t at) {
        uint32_t e = 0;
        if (at <= kRamSize - 4) std::memcpy(&e, ram_.get() + at, 4);
        return e;
    };
    const uint32_t first = entry((ttbr0_ & ~0x3FFFu) + (virt >> 20) * 4);
    switch (first & 3) {
    case 2: return (first & 0xFFF00000u) | (virt & 0xFFFFFu);
    case 1: {
        const uint32_t second = entry((first & ~0x3FFu) + ((virt >> 12) & 0xFF) * 4);
        if (second & 2) return (second & 0xFFFFF000u) | (virt & 0xFFFu);
        if (second & 1) return (second & 0xFFFF0000u) | (virt & 0xFFFFu);
        return virt;
    }
    default: return virt;
    }
}

void Machine::readControlState()
{
    uc_arm_cp_reg r{15, 0, 1, 1, 0, 0, 0, 0};
    uc_reg_read(uc_, UC_ARM_REG_CP_REG, &r);
    mmuOn_ = (r.val & 1u) != 0;
    dataCacheOn_ = (r.val & 4u) != 0;
    uc_arm_cp_reg t{15, 0, 1, 2, 0, 0, 0, 0};
    uc_reg_read(uc_, UC_ARM_REG_CP_REG, &t);
    ttbr0_ = static_cast<uint32_t>(t.val);
}

// What the loader leaves when it starts the program.
void Machine::startFromReset()
{
    cpu_.reset();
    if (!cachesOnAtStart_) {
        readControlState();
        cache_.resetCold();
        return;
    }
    std::vector<uint8_t> table(16 * 1024);
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint32_t section = i << 20 | ((i << 20) < kRamSize ? kSectionRam : kSectionStrong);
        std::memcpy(&table[4 * i], &section, 4);
    }
    writeMemory(kLoaderTable, table);
    auto cp15 = [this](uint32_t crn, uint32_t crm, uint32_t opc2, uint64_t value) {
        uc_arm_cp_reg r{15, 0, 1, crn, crm, 0, opc2, value};
        check(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &r), "CP15 write");
    };
    cp15(3, 0, 0, 0x3);            // DACR: domain 0 manager
    cp15(2, 0, 2, 0);              // TTBCR: TTBR0 only
    cp15(2, 0, 0, kLoaderTable);   // TTBR0
    uc_arm_cp_reg sctlr{15, 0, 1, 1, 0, 0, 0, 0};
    uc_reg_read(uc_, UC_ARM_REG_CP_REG, &sctlr);
    cp15(1, 0, 0, sctlr.val | 0x5);  // SCTLR: M and C
    readControlState();
    nextPageTable_ = kLoaderPageTables;
    for (const auto &[virt, phys] : remaps_) applyRemap(virt, phys);
    // The caches agree with memory: tracking starts with the first instruction.
    cache_.reset();
}

void Machine::remapPage(uint32_t virt, uint32_t phys)
{
    remaps_.emplace_back(virt, phys);
    cache_.viewWithoutProtection(phys);
    if (mmuOn_) applyRemap(virt, phys);
}

void Machine::applyRemap(uint32_t virt, uint32_t phys)
{
    const uint32_t firstAt = (ttbr0_ & ~0x3FFFu) + (virt >> 20) * 4;
    uint32_t first = readWord(firstAt);
    if ((first & 3) == 2) {
        // Split the section into small pages with the same attributes:
        // TEX, C, B and AP move to their small-page positions.
        const uint32_t table = nextPageTable_;
        nextPageTable_ += 0x400;
        const uint32_t tex = (first >> 12) & 7, cb = (first >> 2) & 3, ap = (first >> 10) & 3;
        const uint32_t attrs = tex << 6 | ap << 4 | cb << 2 | 2;
        for (uint32_t p = 0; p < 256; ++p)
            writeWord(table + 4 * p, ((first & 0xFFF00000u) + (p << 12)) | attrs);
        first = table | 1;
        writeWord(firstAt, first);
    }
    const uint32_t secondAt = (first & ~0x3FFu) + ((virt >> 12) & 0xFF) * 4;
    const uint32_t old = readWord(secondAt);
    writeWord(secondAt, (phys & 0xFFFFF000u) | (old & 0xFFFu));
    // The CPU emulator's TLB keeps the old translation until its memory map
    // changes: a protection change of the first region (which the data
    // cache never protects) flushes it.
    check(uc_mem_protect(uc_, 0, kRamRegion, UC_PROT_READ), "TLB flush");
    check(uc_mem_protect(uc_, 0, kRamRegion, UC_PROT_ALL), "TLB flush");
}

std::vector<uint8_t> Machine::engineRead(uint32_t phys, uint32_t size)
{
    std::vector<uint8_t> out(size);
    if (uint64_t{phys} + size <= kRamSize)
        cache_.engineRead(phys, out);
    else
        check(uc_mem_read(uc_, phys, out.data(), size), "engine read");
    return out;
}

void Machine::engineWrite(uint32_t phys, std::span<const uint8_t> bytes)
{
    if (uint64_t{phys} + bytes.size() <= kRamSize)
        cache_.engineWrite(phys, bytes);
    else
        check(uc_mem_write(uc_, phys, bytes.data(), bytes.size()), "engine write");
}

void Machine::engineWriteWord(uint32_t phys, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    engineWrite(phys, bytes);
}

void Machine::onReach(uint32_t address, std::function<void()> fn)
{
    watches_.push_back(std::make_unique<Watch>(Watch{address, std::move(fn)}));
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&onCode),
                      watches_.back().get(), address, address),
          "code hook");
}

void Machine::onCode(uc_engine *, uint64_t, uint32_t, void *user)
{
    static_cast<Watch *>(user)->fn();
}

void Machine::requestStop(StopReason reason)
{
    if (stopRequested_) return;
    stopRequested_ = true;
    pending_ = std::move(reason);
    uc_emu_stop(uc_);
}

void Machine::setCore(uint32_t core)
{
    if (core >= kClusterCores) throw std::runtime_error("no core " + std::to_string(core) + " in the cluster");
    core_ = core;
}

void Machine::load(const ProgramImage &image)
{
    image_ = image;
    const uint32_t end = std::min(image.loadedEnd(), kProgramEnd);
    fillMemory(end, kProgramEnd - end, kUntouchedByte);
    for (const auto &seg : image.segments()) writeMemory(seg.address, seg.bytes);
    if (auto main = image.symbol("main")) mainAddress_ = *main;
    if (core_ != 0) {
        if (!releasePageMapped_) {
            check(uc_mem_map(uc_, kReleaseWord & ~(kPageSize - 1), kPageSize, UC_PROT_READ | UC_PROT_WRITE),
                  "release word");
            releasePageMapped_ = true;
        }
    }
    cache_.setTrackedFrom(ProgramImage::kLoadAddress);
    cache_.setColdWindow(kResultArea - 0x8000);
    cpu_.watch(image_);
}

namespace {
// The time a thread has run: its CPU time, which stands still while the
// process is stopped (SIGSTOP, Ctrl-Z) or waits for a core.
std::chrono::nanoseconds ranFor(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The time limit of one emulation, counted in the time the emulating thread
// ran (`runClock`), so a process stopped for a while is not taken for a
// hung guest: a thread that sleeps until the limit could be reached (or
// until the run ends first) and then stops the CPU. A thread's CPU time goes
// no faster than the wall clock, so a sleep of what is left cannot overshoot.
// The CPU emulator's own timeout polls every few microseconds, which costs a
// core's share on a machine running many emulations at once; this one wakes
// a few times a second, to ask whether the CPU's translated code needs
// clearing (`filling`), and then stops the CPU for it.
class Watchdog {
public:
    Watchdog(uc_engine *uc, clockid_t runClock, std::chrono::milliseconds limit, std::function<bool()> filling)
        : thread_([this, uc, runClock, limit, filling = std::move(filling)] {
              const auto deadline = ranFor(runClock) + limit;
              std::unique_lock lock(mutex_);
              for (;;) {
                  const auto left = deadline - ranFor(runClock);
                  if (left <= std::chrono::nanoseconds::zero()) break;
                  const auto wait = std::min<std::chrono::nanoseconds>(left, kCodeBufferPoll);
                  if (wake_.wait_for(lock, wait, [this] { return done_; })) return;
                  if (ranFor(runClock) >= deadline) break;
                  if (!clearDue_ && filling()) clearDue_ = true;
                  // Asked again until the run takes it, in case the CPU
                  // emulator was between two starts.
                  while (clearDue_ && !done_) {
                      uc_emu_stop(uc);
                      wake_.wait_for(lock, std::chrono::milliseconds(10),
                                     [this] { return done_ || !clearDue_; });
                  }
              }
              fired_ = true;
              clearDue_ = false;
              // Asked again until the run ends, in case the first request
              // came before the CPU emulator had started.
              do
                  uc_emu_stop(uc);
              while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return done_; }));
          })
    {
    }
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // After the CPU stopped: true when the stop was this watch's, for the
    // translated code to be cleared; the watch asks for no more stops.
    bool takeClearStop()
    {
        std::lock_guard lock(mutex_);
        const bool due = clearDue_;
        clearDue_ = false;
        wake_.notify_one();
        return due;
    }

    // Ends the watch; true when the limit was reached first.
    bool finish()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool fired_ = false;
    bool clearDue_ = false;
    std::thread thread_;
};
}  // namespace

StopReason Machine::execute(uint32_t begin, std::chrono::milliseconds timeout)
{
    stopRequested_ = false;
    pending_ = {};
    executed_ = true;
    bus_.restartPollCount();
    check(uc_ctl_set_exits(uc_, exits_.data(), exits_.size()), "set exits");
    lastClear_ = std::chrono::steady_clock::now().time_since_epoch().count();
    clockid_t runClock = CLOCK_MONOTONIC;  // the wall clock, should the thread's own be unknown
    if (pthread_getcpuclockid(pthread_self(), &runClock) != 0) runClock = CLOCK_MONOTONIC;
    Watchdog watchdog(uc_, runClock, timeout, [this] { return codeBufferFilling(); });
    uc_err err;
    for (;;) {
        err = uc_emu_start(uc_, begin, 0, 0, 0);
        if (err != UC_ERR_OK || stopRequested_ || !watchdog.takeClearStop()) break;
        // Stopped only to clear the translated code: on from where it stopped.
        const uint32_t at = reg(UC_ARM_REG_PC);
        if (std::find(exits_.begin(), exits_.end(), at) != exits_.end()) break;
        clearTranslations();
        begin = at | ((reg(UC_ARM_REG_CPSR) >> 5) & 1);  // the T bit: a Thumb instruction
    }
    const bool timedOut = watchdog.finish();

    StopReason stop;
    const uint32_t pc = reg(UC_ARM_REG_PC);
    if (stopRequested_) {
        stop = pending_;
        if (stop.kind != StopKind::HungPoll) stop.pc = pc;  // a hung poll names its read's pc
    } else if (err != UC_ERR_OK) {
        stop = {StopKind::CpuError, pc, 0, uc_strerror(err)};
    } else {
        const bool atExit = std::find(exits_.begin(), exits_.end(), pc) != exits_.end();
        if (timedOut && !atExit) {
            stop = {StopKind::Watchdog, pc, 0, image_.nameAt(pc)};
        } else if (pc == 0) {
            stop = {StopKind::EndAtZero, pc, 0, {}};
        } else if (pc == kCallReturnAddress) {
            stop = {StopKind::CallReturned, pc, 0, {}};
        } else if (mainAddress_ != 0 && pc == mainAddress_) {
            stop = {StopKind::ReachedMain, pc, 0, {}};
        } else {
            stop = {StopKind::CpuError, pc, 0, "stopped for no known reason"};
        }
    }
    // The CPU emulator ends the run at an Undefined instruction, not entering its handler.
    if (stop.kind == StopKind::CpuError && err == UC_ERR_INSN_INVALID)
        stop = {StopKind::Exception, pc, 0, cpu_.undefinedReason(pc)};
    if (stop.kind == StopKind::Exception) {
        const std::string where = image_.nameAt(stop.pc);
        if (!where.empty()) stop.detail += " in " + where;
    }
    if (stop.kind == StopKind::HungPoll) {
        const std::string where = image_.nameAt(stop.pc);
        stop.detail += ", read at pc " + hex(stop.pc) + (where.empty() ? "" : " in " + where);
    }
    return stop;
}

StopReason Machine::run(std::chrono::milliseconds timeout)
{
    setReg(UC_ARM_REG_CPSR, kHostStartCpsr);
    startFromReset();
    exits_ = {0};
    return execute(ProgramImage::kLoadAddress, timeout);
}

StopReason Machine::bootToMain(std::chrono::milliseconds timeout)
{
    if (mainAddress_ == 0) throw std::runtime_error("the image has no symbol main");
    setReg(UC_ARM_REG_CPSR, kHostStartCpsr);
    startFromReset();
    exits_ = {0, mainAddress_};
    StopReason stop = execute(ProgramImage::kLoadAddress, timeout);
    if (stop.kind == StopKind::ReachedMain) {
        booted_ = true;
        mainSp_ = reg(UC_ARM_REG_SP);
        mainCpsr_ = reg(UC_ARM_REG_CPSR);
    }
    return stop;
}

uint32_t Machine::symbol(const std::string &name) const
{
    auto address = image_.symbol(name);
    if (!address) throw std::runtime_error("no symbol " + name + " in the image");
    return *address;
}

CallResult Machine::call(const std::string &function, std::span<const uint32_t> args,
                         std::chrono::milliseconds timeout)
{
    return callAt(symbol(function), args, timeout);
}

CallResult Machine::callAt(uint32_t address, std::span<const uint32_t> args,
                           std::chrono::milliseconds timeout)
{
    if (!booted_) throw std::runtime_error("call before boot to main");
    setReg(UC_ARM_REG_CPSR, mainCpsr_);
    readControlState();
    uint32_t sp = mainSp_;
    if (args.size() > 4) {
        const uint32_t stackArgs = static_cast<uint32_t>(args.size() - 4);
        sp -= (stackArgs * 4 + 7) & ~7u;
        for (uint32_t i = 0; i < stackArgs; ++i) writeWord(sp + 4 * i, args[4 + i]);
    }
    static constexpr int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                        UC_ARM_REG_R3};
    for (size_t i = 0; i < 4; ++i) setReg(kArgRegs[i], i < args.size() ? args[i] : 0);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, kCallReturnAddress);
    exits_ = {0, kCallReturnAddress};
    CallResult result;
    result.stop = execute(address, timeout);
    result.r0 = reg(UC_ARM_REG_R0);
    return result;
}

// Host accesses go to the CPU's view of RAM; a host write is one that
// memory and the caches agree on (loading, test set-up).
void Machine::writeMemory(uint32_t address, std::span<const uint8_t> bytes)
{
    if (uint64_t{address} + bytes.size() > kRamSize) {
        check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "memory write");
        return;
    }
    cache_.hostWrite(address, bytes);
    // Code the host writes after a run replaces what was translated there.
    if (executed_ && !bytes.empty()) uc_ctl_remove_cache(uc_, address, address + bytes.size());
}

std::vector<uint8_t> Machine::readAsHost(uint32_t address, uint32_t size)
{
    if (uint64_t{address} + size <= kRamSize) return cache_.hostRead(address, size);
    return readMemory(address, size);
}

std::vector<uint8_t> Machine::readMemory(uint32_t address, uint32_t size) const
{
    std::vector<uint8_t> out(size);
    if (uint64_t{address} + size <= kRamSize)
        std::memcpy(out.data(), ram_.get() + address, size);
    else
        check(uc_mem_read(uc_, address, out.data(), size), "memory read");
    return out;
}

void Machine::fillMemory(uint32_t address, uint32_t size, uint8_t value)
{
    std::vector<uint8_t> chunk(std::min<uint32_t>(size, 1u << 20), value);
    while (size > 0) {
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(chunk.size()));
        writeMemory(address, std::span(chunk.data(), n));
        address += n;
        size -= n;
    }
}

uint32_t Machine::readWord(uint32_t address) const
{
    uint32_t v = 0;
    const auto bytes = readMemory(address, 4);
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

void Machine::writeWord(uint32_t address, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    writeMemory(address, bytes);
}

std::string Machine::readString(uint32_t address, uint32_t maxLen) const
{
    std::string out;
    for (uint32_t i = 0; i < maxLen && address + i < kRamSize; ++i) {
        const char c = static_cast<char>(ram_.get()[address + i]);
        if (c == '\0') break;
        out.push_back(c);
    }
    return out;
}

uint32_t Machine::reg(int ucReg) const
{
    uint32_t v = 0;
    check(uc_reg_read(uc_, ucReg, &v), "register read");
    return v;
}

void Machine::setReg(int ucReg, uint32_t value)
{
    check(uc_reg_write(uc_, ucReg, &value), "register write");
}

uint32_t Machine::bankedSp(uint32_t mode)
{
    const uint32_t cpsr = reg(UC_ARM_REG_CPSR);
    setReg(UC_ARM_REG_CPSR, (cpsr & ~0x1Fu) | (mode & 0x1Fu));
    const uint32_t sp = reg(UC_ARM_REG_SP);
    setReg(UC_ARM_REG_CPSR, cpsr);
    return sp;
}

}  // namespace sim
