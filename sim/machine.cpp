#include "machine.h"

#include <unicorn/arm.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint32_t kPageSize = 0x1000;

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
    case StopKind::CpuError: return "CPU error: " + detail + " at pc " + hex(pc);
    }
    return "unknown";
}

Machine::Machine()
{
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_A9), "cpu model");
    check(uc_mem_map(uc_, 0, kRamSize, UC_PROT_ALL), "RAM");
    check(uc_ctl_exits_enable(uc_), "exits");
    enterSecureState();

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(&onUnmapped),
                      this, 1, 0),
          "unmapped hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&onInterrupt), this, 1,
                      0),
          "interrupt hook");

    bus_.onUnclaimed = [this](uint32_t address, bool write) {
        if (stopRequested_) return;
        stopRequested_ = true;
        pending_ = {StopKind::Unclaimed, 0, address, write ? "write" : "read"};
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

void Machine::setCore(uint32_t core)
{
    if (core >= kClusterCores) throw std::runtime_error("no core " + std::to_string(core) + " in the cluster");
    core_ = core;
}

// The CPU emulator's MPIDR always reads core 0 and takes no writes, so each
// MPIDR read in the program's code is answered here: a hook on the
// instruction sets its destination register and steps over it.
void Machine::answerMpidrReads()
{
    constexpr uint32_t kMrcMpidrMask = 0xFFFF0FFFu;
    constexpr uint32_t kMrcMpidr = 0xEE100FB0u;  // mrc p15, 0, Rd, c0, c0, 5 (always)
    const uint32_t textSize = image_.sectionSize(".text");
    for (const auto &seg : image_.segments()) {
        if (seg.address != ProgramImage::kLoadAddress) continue;
        const size_t limit = std::min<size_t>(seg.bytes.size(), textSize != 0 ? textSize : 0x100000u);
        for (size_t at = 0; at + 4 <= limit; at += 4) {
            const uint32_t insn = uint32_t{seg.bytes[at]} | (uint32_t{seg.bytes[at + 1]} << 8) |
                                  (uint32_t{seg.bytes[at + 2]} << 16) | (uint32_t{seg.bytes[at + 3]} << 24);
            if ((insn & kMrcMpidrMask) != kMrcMpidr) continue;
            const uint32_t address = seg.address + static_cast<uint32_t>(at);
            const int rd = UC_ARM_REG_R0 + static_cast<int>((insn >> 12) & 0xF);
            if (rd > UC_ARM_REG_R12) continue;
            onReach(address, [this, address, rd] {
                setReg(rd, mpidr());
                setReg(UC_ARM_REG_PC, address + 4);
            });
        }
    }
}

void Machine::load(const ProgramImage &image)
{
    image_ = image;
    const uint32_t end = std::min(image.loadedEnd(), kProgramEnd);
    fillMemory(end, kProgramEnd - end, kUntouchedByte);
    for (const auto &seg : image.segments()) writeMemory(seg.address, seg.bytes);
    if (auto main = image.symbol("main")) mainAddress_ = *main;
    if (core_ != 0) {
        answerMpidrReads();
        if (!releasePageMapped_) {
            check(uc_mem_map(uc_, kReleaseWord & ~(kPageSize - 1), kPageSize, UC_PROT_READ | UC_PROT_WRITE),
                  "release word");
            releasePageMapped_ = true;
        }
    }
}

StopReason Machine::execute(uint32_t begin, std::chrono::milliseconds timeout)
{
    stopRequested_ = false;
    pending_ = {};
    check(uc_ctl_set_exits(uc_, exits_.data(), exits_.size()), "set exits");
    const uint64_t us = static_cast<uint64_t>(timeout.count()) * 1000u;
    const uc_err err = uc_emu_start(uc_, begin, 0, us, 0);

    StopReason stop;
    const uint32_t pc = reg(UC_ARM_REG_PC);
    if (stopRequested_) {
        stop = pending_;
        stop.pc = pc;
    } else if (err != UC_ERR_OK) {
        stop = {StopKind::CpuError, pc, 0, uc_strerror(err)};
    } else {
        size_t timedOut = 0;
        uc_query(uc_, UC_QUERY_TIMEOUT, &timedOut);
        if (timedOut != 0) {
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
    if (stop.kind == StopKind::Exception) {
        const std::string where = image_.nameAt(stop.pc);
        if (!where.empty()) stop.detail += " in " + where;
    }
    return stop;
}

StopReason Machine::run(std::chrono::milliseconds timeout)
{
    setReg(UC_ARM_REG_CPSR, kHostStartCpsr);
    exits_ = {0};
    return execute(ProgramImage::kLoadAddress, timeout);
}

StopReason Machine::bootToMain(std::chrono::milliseconds timeout)
{
    if (mainAddress_ == 0) throw std::runtime_error("the image has no symbol main");
    setReg(UC_ARM_REG_CPSR, kHostStartCpsr);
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

void Machine::writeMemory(uint32_t address, std::span<const uint8_t> bytes)
{
    check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "memory write");
}

std::vector<uint8_t> Machine::readMemory(uint32_t address, uint32_t size) const
{
    std::vector<uint8_t> out(size);
    check(uc_mem_read(uc_, address, out.data(), size), "memory read");
    return out;
}

void Machine::fillMemory(uint32_t address, uint32_t size, uint8_t value)
{
    std::vector<uint8_t> chunk(std::min<uint32_t>(size, 1u << 20), value);
    while (size > 0) {
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(chunk.size()));
        check(uc_mem_write(uc_, address, chunk.data(), n), "memory fill");
        address += n;
        size -= n;
    }
}

uint32_t Machine::readWord(uint32_t address) const
{
    uint32_t v = 0;
    check(uc_mem_read(uc_, address, &v, 4), "word read");
    return v;
}

void Machine::writeWord(uint32_t address, uint32_t value)
{
    check(uc_mem_write(uc_, address, &value, 4), "word write");
}

std::string Machine::readString(uint32_t address, uint32_t maxLen) const
{
    std::string out;
    for (uint32_t i = 0; i < maxLen; ++i) {
        char c = 0;
        check(uc_mem_read(uc_, address + i, &c, 1), "string read");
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
