/*
 * Adds to the CPU emulator what the machine needs to observe or correct: cache maintenance, MPIDR
 * reads on other cores, and CP15 writes that need a context synchronisation. watch() scans the
 * image's code and hooks the matching instructions, dropping the hooks of an earlier image. A
 * hooked CP15 write joins waiting_ and opens a window, in which step() inspects the instructions
 * that follow and reports those that depend on the write too early. synchronise() ends the window
 * and puts a CPACR write into effect, by way of FPEXC. reset() returns this state to no
 * coprocessor access.
 */
#include "cpu_system.h"

#include <unicorn/arm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "machine.h"

namespace sim {

namespace {

// The CPU's registers R0-R12 by number.
constexpr int kCoreRegs[13] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12};

// mcr p15, 0, Rt, c7, CRm, opc2 (always): the cache and barrier operations.
bool isMcrC7(uint32_t w) { return (w & 0xFFFF0F10u) == 0xEE070F10u; }
bool isDsb(uint32_t w) { return (w & 0xFFFFFFF0u) == 0xF57FF040u; }
// mrc p15, 0, Rd, c0, c0, 5 (always): MPIDR.
bool isMpidrRead(uint32_t w) { return (w & 0xFFFF0FFFu) == 0xEE100FB0u; }

// The kinds of instruction that can depend on a CP15 write.
enum : unsigned { kVfpSimd = 1, kMemory = 2, kTakesException = 4 };

// Columns are name, opc1, CRn, CRm, opc2 and the kinds of instruction that depend on the register.
// CPACR must stay first, because kCpacr is bound to entry 0 and other code recognises it by
// address.
constexpr CpuSystem::SystemRegister kWatched[] = {
    {"CPACR", 0, 1, 0, 2, kVfpSimd},
    {"SCTLR", 0, 1, 0, 0, kMemory | kTakesException},
    {"TTBR0", 0, 2, 0, 0, kMemory},
    {"TTBR1", 0, 2, 0, 1, kMemory},
    {"TTBCR", 0, 2, 0, 2, kMemory},
    {"DACR", 0, 3, 0, 0, kMemory},
    {"PRRR", 0, 10, 2, 0, kMemory},
    {"NMRR", 0, 10, 2, 1, kMemory},
    {"VBAR", 0, 12, 0, 0, kTakesException},
    {"MVBAR", 0, 12, 0, 1, kTakesException},
    {"CONTEXTIDR", 0, 13, 0, 1, kMemory},
};
const CpuSystem::SystemRegister &kCpacr = kWatched[0];

// mcr p15, opc1, Rt, CRn, CRm, opc2 (always), Rt left 0.
constexpr uint32_t mcrP15(const CpuSystem::SystemRegister &r)
{
    // For CPACR (CRn 1, opc2 2) this gives 0xEE010F50. The caller masks out the Rt field before
    // comparing.
    return 0xEE000F10u | r.opc1 << 21 | r.crn << 16 | r.opc2 << 5 | r.crm;
}
bool isMcrP15(uint32_t w) { return (w & 0xFF100F10u) == 0xEE000F10u; }

// vmrs Rt, REG / vmsr REG, Rt (any condition) of FPSID (0), MVFR1 (6),
// MVFR0 (7) or FPEXC (8): the accesses FPEXC.EN does not govern.
bool isFpSystemAccess(uint32_t w)
{
    // Bit 20 is left out of the mask, so both directions match. FPSCR (1) is not in the list below
    // because FPEXC.EN does govern it.
    if ((w >> 28) == 0xF || (w & 0x0FE00FFFu) != 0x0EE00A10u) return false;
    const uint32_t reg = (w >> 16) & 0xF;
    return reg == 0 || reg == 6 || reg == 7 || reg == 8;
}

bool isIsb(uint32_t w)
{
    return (w & 0xFFFFFFF0u) == 0xF57FF060u ||  // ISB, any option
           (w & 0x0FFF0FFFu) == 0x0E070F95u;    // mcr p15, 0, Rt, c7, c5, 4
}

// The decoders test this first, since the remaining bits mean other instructions when the
// condition field is 0xF.
bool unconditional(uint32_t w) { return (w >> 28) == 0xF; }

// A VFP or Advanced SIMD instruction (ARM state).
bool isVfpSimd(uint32_t w)
{
    if (unconditional(w))
        return (w >> 25) == 0x79u ||                               // Advanced SIMD data processing
               ((w >> 24) == 0xF4u && (w & (1u << 20)) == 0);       // element and structure loads and stores
    const uint32_t cp = (w >> 8) & 0xF;
    if (cp != 10 && cp != 11) return false;
    return ((w >> 24) & 0xF) == 0xE ||  // CDP, MCR, MRC: data processing, VMOV, VMRS, VMSR
           ((w >> 25) & 7) == 6;        // LDC, STC, MCRR, MRRC: VLDR, VSTR, VLDM, VSTM, VMOV
}

// An instruction that accesses data memory (ARM state).
bool isLoadStore(uint32_t w)
{
    const uint32_t op = (w >> 25) & 7;
    if (unconditional(w)) {
        if (op == 4) return true;                                     // SRS, RFE
        // 0x62 in bits 27-21 marks the two-register coprocessor transfers, which share this space
        // with loads and stores but touch no memory.
        if (op == 6) return ((w >> 21) & 0x7F) != 0x62;              // LDC2, STC2 (not MCRR2, MRRC2)
        return (w >> 24) == 0xF4u && (w & (1u << 20)) == 0;          // Advanced SIMD element and structure
    }
    switch (op) {
    case 2: return true;                                             // LDR, STR, LDRB, STRB (immediate)
    case 3: return (w & 0x10u) == 0;                                 // the same, register (else media)
    case 4: return true;                                             // LDM, STM
    case 6: return ((w >> 21) & 0x7F) != 0x62;                       // LDC, STC (not MCRR, MRRC)
    case 0: {
        const uint32_t low = (w >> 4) & 0xF;
        if (low == 0xB || low == 0xD || low == 0xF) return true;     // halfword, signed, doubleword
        // With bit 24 clear, the same low bits encode multiplies.
        return low == 0x9 && (w & (1u << 24)) != 0;                  // SWP, LDREX, STREX
    }
    default: return false;
    }
}

// SVC, SMC, BKPT or UDF: an instruction that always takes an exception.
bool takesException(uint32_t w)
{
    if (unconditional(w)) return false;
    return ((w >> 24) & 0xF) == 0xF ||               // SVC
           (w & 0x0FF000F0u) == 0x01600070u ||        // SMC
           (w & 0x0FF000F0u) == 0x01200070u ||        // BKPT
           (w & 0xFFF000F0u) == 0xE7F000F0u;          // UDF
}

// MOVS/SUBS ... pc, LDM ... {..., pc}^ or RFE.
bool isExceptionReturn(uint32_t w)
{
    if (unconditional(w)) return (w & 0xFE50FFFFu) == 0xF8100A00u;  // RFE
    const uint32_t op = (w >> 25) & 7;
    if (op == 4) return (w & (1u << 22)) && (w & (1u << 20)) && (w & (1u << 15));
    // Bit 4 must be clear when op is 0, which keeps out multiplies and halfword transfers.
    const bool dataProcessing = op == 1 || (op == 0 && (w & 0x10u) == 0);
    const uint32_t opcode = (w >> 21) & 0xF;
    // Opcodes 8 to 11 are TST, TEQ, CMP and CMN, which have no destination and so cannot return.
    return dataProcessing && (w & (1u << 20)) && ((w >> 12) & 0xF) == 15 && (opcode < 8 || opcode > 11);
}

bool conditionPassed(uint32_t cond, uint32_t cpsr)
{
    // After comparing 1 with 2, N is 1 and V is 0, so condition 10 (GE) fails and 11 (LT) passes.
    const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;  // always, and the unconditional space
    }
}

unsigned dependentKinds(uint32_t w)
{
    // One instruction can be of two kinds: VLDR is both a VFP instruction and a load, so it
    // depends on CPACR and on TTBR0.
    return (isVfpSimd(w) ? kVfpSimd : 0u) | (isLoadStore(w) ? kMemory : 0u) |
           (takesException(w) ? kTakesException : 0u);
}

const char *kindName(unsigned kinds)
{
    if (kinds & kVfpSimd) return "VFP or Advanced SIMD instruction";
    if (kinds & kMemory) return "load or store";
    return "instruction that takes an exception";
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

const char *accessName(uint32_t field)
{
    static const char *const names[] = {"0b00", "0b01", "0b10", "0b11"};
    return names[field & 3];
}

// Coprocessor 10 and 11 access as a CPACR value gives it.
bool grants(uint32_t cpacr)
{
    // 0x00F00000 gives both fields 3 and grants access; 0x00300000 gives 3 and 0, and unequal
    // fields grant none.
    const uint32_t cp10 = (cpacr >> 20) & 3, cp11 = (cpacr >> 22) & 3;
    return cp10 == cp11 && (cp10 == 1 || cp10 == 3);
}

}  // namespace

void CpuSystem::at(uint32_t address, std::function<void(uint32_t address)> fn)
{
    // The emulator keeps the Hook's address as user data, so each Hook has its own allocation and
    // stays in place when the vector grows.
    hooks_.push_back(std::make_unique<Hook>(Hook{std::move(fn)}));
    Hook &hook = *hooks_.back();
    if (uc_hook_add(machine_.engine(), &hook.handle, UC_HOOK_CODE, reinterpret_cast<void *>(&onHook), &hook,
                    address, address) != UC_ERR_OK)
        throw std::runtime_error("emulator: code hook");
}

void CpuSystem::onHook(uc_engine *, uint64_t address, uint32_t, void *user)
{
    static_cast<Hook *>(user)->fn(static_cast<uint32_t>(address));
}

void CpuSystem::watch(const ProgramImage &image)
{
    closeWindow();
    waiting_.clear();
    // The hooks must leave the emulator before clear() frees the objects they point to.
    for (const auto &hook : hooks_) uc_hook_del(machine_.engine(), hook->handle);
    hooks_.clear();
    const uint32_t textSize = image.sectionSize(".text");
    const bool otherCore = machine_.core() != 0;
    for (const auto &seg : image.segments()) {
        if (seg.address != ProgramImage::kLoadAddress) continue;
        // Without a .text size the whole segment is scanned. A constant that happens to look like
        // an instruction gets a hook too, but it fires only if that address is executed.
        const size_t codeEnd = textSize != 0 ? std::min<size_t>(seg.bytes.size(), textSize) : seg.bytes.size();
        const size_t mpidrEnd = std::min<size_t>(seg.bytes.size(), textSize != 0 ? textSize : 0x100000u);
        for (size_t i = 0; i + 4 <= codeEnd; i += 4) {
            uint32_t w;
            std::memcpy(&w, &seg.bytes[i], 4);
            const uint32_t address = seg.address + static_cast<uint32_t>(i);
            if (isMcrC7(w) || isDsb(w)) cacheInstruction(address, w);
            // Core 0 keeps the emulator's own MPIDR value.
            if (otherCore && i + 4 <= mpidrEnd && isMpidrRead(w)) answerMpidrRead(address, w);
            if (isMcrP15(w))
                for (const SystemRegister &reg : kWatched)
                    if ((w & 0xFFFF0FFFu) == mcrP15(reg)) watchWrite(address, reg, (w >> 12) & 0xF);
            if (isFpSystemAccess(w)) watchFpSystemAccess(address);
        }
    }
}

void CpuSystem::reset()
{
    closeWindow();
    waiting_.clear();
    cpacr_ = 0;
    // With nothing held, the first CPACR write that grants access brings FPEXC back as 0, so the
    // guest still has to set FPEXC.EN itself.
    fpexcHeld_ = 0;
    // The emulator's order is coprocessor, 64-bit flag, security state, CRn, CRm, opc1, opc2,
    // value; unlike SystemRegister, opc1 comes after CRm.
    uc_arm_cp_reg cpacr{15, 0, 1, kCpacr.crn, kCpacr.crm, kCpacr.opc1, kCpacr.opc2, 0};
    if (uc_reg_write(machine_.engine(), UC_ARM_REG_CP_REG, &cpacr) != UC_ERR_OK)
        throw std::runtime_error("emulator: CPACR write");
    machine_.setReg(UC_ARM_REG_FPEXC, 0);
}

uint32_t CpuSystem::codeWord(uint32_t pc) const
{
    const uint32_t phys = machine_.translate(pc);
    // The limit keeps the whole word inside RAM. The 0 returned otherwise decodes as a plain AND,
    // which none of the decoders here picks out.
    if (phys > Machine::kRamSize - 4) return 0;
    return machine_.readWord(phys);
}

uint32_t CpuSystem::coreReg(uint32_t n, uint32_t pc) const
{
    if (n <= 12) return machine_.reg(kCoreRegs[n]);
    if (n == 13) return machine_.reg(UC_ARM_REG_SP);
    if (n == 14) return machine_.reg(UC_ARM_REG_LR);
    // In ARM state R15 reads as the instruction's address plus 8.
    return pc + 8;
}

// "pc 0x... (function)", the function when the image names one.
std::string CpuSystem::codePlace(uint32_t pc) const
{
    const std::string name = machine_.image().nameAt(pc);
    return "pc " + hex(pc) + (name.empty() ? "" : " (" + name + ")");
}

// Goes by the CPACR value last synchronised, so a write still waiting does not count.
bool CpuSystem::vfpAccess() const { return grants(cpacr_); }

std::string CpuSystem::undefinedReason(uint32_t pc)
{
    std::string what = "undefined instruction";
    // The decoders know only ARM state, so a Thumb instruction gets the general text.
    if (machine_.reg(UC_ARM_REG_CPSR) & (1u << 5)) return what;
    const uint32_t w = codeWord(pc);
    if (!isVfpSimd(w)) return what;
    // CPACR has to be tested before FPEXC: synchronise() clears FPEXC.EN when access is withdrawn,
    // so the other order would name the wrong cause.
    if (!vfpAccess())
        return what + " (VFP or Advanced SIMD while CPACR " + hex(cpacr_) +
               " grants no access to coprocessors 10 and 11)";
    if (!isFpSystemAccess(w) && (machine_.reg(UC_ARM_REG_FPEXC) & kFpexcEnable) == 0)
        return what + " (VFP or Advanced SIMD while FPEXC.EN is clear)";
    return what;
}

void CpuSystem::checkCpacrFields(uint32_t pc, uint32_t value)
{
    // 0x00300000 gives 0b11 and 0b00, the unequal case; 0x00A00000 gives 0b10 twice, the reserved
    // one.
    const uint32_t cp10 = (value >> 20) & 3, cp11 = (value >> 22) & 3;
    const std::string where = "CPACR write at " + codePlace(pc) + " ";
    if (cp10 != cp11)
        errors_.add({"cpu", pc, value,
                     where + "gives coprocessor 10 access " + accessName(cp10) + " and coprocessor 11 access " +
                         accessName(cp11) + ": the two must be equal (otherwise unpredictable); taken as no access"});
    else if (cp10 == 2)
        errors_.add({"cpu", pc, value,
                     where + "gives coprocessors 10 and 11 the reserved access 0b10 (unpredictable); taken as "
                             "no access"});
}

void CpuSystem::watchWrite(uint32_t address, const SystemRegister &reg, uint32_t rt)
{
    at(address, [this, &reg, rt](uint32_t address) {
        // The hook runs before the instruction, so the value is taken from Rt and not from the
        // system register.
        const uint32_t value = coreReg(rt, address);
        if (&reg == &kCpacr) checkCpacrFields(address, value);
        waiting_.push_back({&reg, address, value});
        // A further write restarts the window for all waiting writes. Clearing lastNoted_ lets an
        // instruction already reported for an earlier write be reported for this one as well.
        windowSteps_ = 0;
        lastNoted_ = ~0u;
        if (windowOpen_) return;
        // A start address above the end address makes the hook cover all code.
        if (uc_hook_add(machine_.engine(), &window_, UC_HOOK_CODE, reinterpret_cast<void *>(&onWindow), this, 1,
                        0) != UC_ERR_OK)
            throw std::runtime_error("emulator: code hook");
        // A code hook reaches only code translated after it was added: code
        // that ran before the write (a loop, a function called again) is
        // translated anew. The write ends its block, so the block running
        // now is not needed again.
        uc_ctl_remove_cache(machine_.engine(), 0, Machine::kRamSize);
        windowOpen_ = true;
    });
}

void CpuSystem::watchFpSystemAccess(uint32_t address)
{
    // Withdrawn access is imitated by clearing FPEXC.EN, which does not stop these instructions,
    // so the undefined instruction exception has to be raised here.
    at(address, [this](uint32_t address) {
        // The window's own hook may come after this one, which may stop.
        const uint32_t w = codeWord(address), cpsr = machine_.reg(UC_ARM_REG_CPSR);
        noteDependent(address, w, cpsr);
        if (!vfpAccess() && conditionPassed(w >> 28, cpsr))
            machine_.requestStop({StopKind::Exception, address, 0, undefinedReason(address)});
    });
}

void CpuSystem::onWindow(uc_engine *, uint64_t address, uint32_t, void *user)
{
    static_cast<CpuSystem *>(user)->step(static_cast<uint32_t>(address));
}

void CpuSystem::step(uint32_t pc)
{
    if (!windowOpen_) return;
    // After kWindowInstructions instructions without a synchronising event the waiting writes take
    // effect anyway, which bounds the cost of stepping. Thumb instructions count too.
    if (++windowSteps_ > kWindowInstructions) {
        if (synchronise()) machine_.setReg(UC_ARM_REG_PC, pc);
        return;
    }
    const uint32_t cpsr = machine_.reg(UC_ARM_REG_CPSR);
    if (cpsr & (1u << 5)) return;  // Thumb state: not inspected
    const uint32_t w = codeWord(pc);
    // This has to come before synchronise(), which empties waiting_: an SVC straight after a VBAR
    // write is itself a dependent instruction and must be reported.
    noteDependent(pc, w, cpsr);
    const bool passes = conditionPassed(w >> 28, cpsr);
    if (passes && (isIsb(w) || takesException(w) || isExceptionReturn(w))) {
        // The event itself runs as before; what follows it sees the writes.
        // A changed FPEXC reaches the CPU emulator's next block only when
        // it looks the block up again: resume at this instruction.
        if (synchronise()) machine_.setReg(UC_ARM_REG_PC, pc);
    }
}

void CpuSystem::noteDependent(uint32_t pc, uint32_t w, uint32_t cpsr)
{
    // An FP system access in an open window can arrive from its own hook and from the window's;
    // lastNoted_ keeps it to one report.
    if (waiting_.empty() || pc == lastNoted_ || !conditionPassed(w >> 28, cpsr)) return;
    const unsigned kinds = dependentKinds(w);
    if (kinds == 0) return;
    for (const Write &write : waiting_) {
        // The overlap also picks the wording: a VLDR is called a load or store after a TTBR0
        // write, but a VFP instruction after a CPACR write.
        const unsigned common = kinds & write.reg->dependents;
        if (common == 0) continue;
        lastNoted_ = pc;
        errors_.add({"cpu", write.pc, pc,
                     std::string(write.reg->name) + " write at " + codePlace(write.pc) + " is followed by the " +
                         kindName(common) + " at " + codePlace(pc) +
                         " with no context synchronisation (ISB) between: the write is not guaranteed to reach it"});
    }
}

// Applies the waiting writes in program order and returns whether FPEXC changed, in which case the
// caller must set the PC again. Registers other than CPACR are only dropped from the list, since
// their writes were watched just for reporting.
bool CpuSystem::synchronise()
{
    bool fpexcChanged = false;
    for (const Write &write : waiting_) {
        if (write.reg != &kCpacr) continue;
        const bool was = grants(cpacr_), now = grants(write.value);
        cpacr_ = write.value;
        // Withdrawing access saves FPEXC and clears its enable bit; granting it again restores the
        // saved value, so the guest finds FPEXC.EN as it left it. A write that leaves the access
        // unchanged touches nothing.
        if (was && !now) {
            fpexcHeld_ = machine_.reg(UC_ARM_REG_FPEXC);
            machine_.setReg(UC_ARM_REG_FPEXC, fpexcHeld_ & ~kFpexcEnable);
            fpexcChanged = true;
        } else if (!was && now) {
            machine_.setReg(UC_ARM_REG_FPEXC, fpexcHeld_);
            fpexcChanged = true;
        }
    }
    waiting_.clear();
    closeWindow();
    return fpexcChanged;
}

void CpuSystem::closeWindow()
{
    if (windowOpen_) uc_hook_del(machine_.engine(), window_);
    windowOpen_ = false;
    windowSteps_ = 0;
    // No ARM instruction can have this unaligned address, so it stands for none noted.
    lastNoted_ = ~0u;
}

void CpuSystem::cacheInstruction(uint32_t address, uint32_t w)
{
    CacheTraceOp op;
    if (isDsb(w)) {
        op = CacheTraceOp::Barrier;
    } else {
        const uint32_t crm = w & 0xF, opc2 = (w >> 5) & 7;
        // CRm and opc2 select the operation: 0xEE070F3A has CRm 10 and opc2 1, which is DCCMVAC of
        // R0. Other c7 operations get no hook.
        if (crm == 6 && opc2 == 2) op = CacheTraceOp::InvalidateSetWay;
        else if (crm == 10 && opc2 == 2) op = CacheTraceOp::CleanSetWay;
        else if (crm == 14 && opc2 == 2) op = CacheTraceOp::CleanInvalidateSetWay;
        else if (crm == 6 && opc2 == 1) op = CacheTraceOp::InvalidateLine;
        else if (crm == 10 && opc2 == 1) op = CacheTraceOp::CleanLine;
        else if (crm == 14 && opc2 == 1) op = CacheTraceOp::CleanInvalidateLine;
        else if (crm == 10 && opc2 == 4) op = CacheTraceOp::Barrier;  // the CP15 form of DSB
        else return;
    }
    const uint32_t rt = (w >> 12) & 0xF;
    at(address, [this, op, rt](uint32_t) {
        Bus &bus = machine_.bus();
        DataCache &cache = machine_.dataCache();
        // The DSB encoding has no Rt field, and its bits 15-12 would read as 15. Registers above
        // R12 are taken as 0.
        const uint32_t operand = (op == CacheTraceOp::Barrier || rt > 12) ? 0 : machine_.reg(kCoreRegs[rt]);
        switch (op) {
        case CacheTraceOp::Barrier:
            bus.noteCacheOp(op, 0, 0);
            cache.barrier();
            break;
        case CacheTraceOp::InvalidateSetWay:
        case CacheTraceOp::CleanSetWay:
        case CacheTraceOp::CleanInvalidateSetWay:
            // A set/way operand is not an address, so it goes into the trace untranslated.
            bus.noteCacheOp(op, operand, operand);
            cache.setWay(op == CacheTraceOp::InvalidateSetWay ? DataCache::InnerOp::Invalidate
                         : op == CacheTraceOp::CleanSetWay    ? DataCache::InnerOp::Clean
                                                              : DataCache::InnerOp::CleanInvalidate,
                         operand);
            break;
        default: {
            // The instruction names a virtual address while the cache model works on physical
            // ones; the trace keeps both.
            const uint32_t phys = machine_.translate(operand);
            bus.noteCacheOp(op, operand, phys);
            cache.inner(op == CacheTraceOp::InvalidateLine ? DataCache::InnerOp::Invalidate
                        : op == CacheTraceOp::CleanLine    ? DataCache::InnerOp::Clean
                                                           : DataCache::InnerOp::CleanInvalidate,
                        phys);
        }
        }
    });
}

void CpuSystem::answerMpidrRead(uint32_t address, uint32_t w)
{
    const uint32_t rd = (w >> 12) & 0xF;
    if (rd > 12) return;
    at(address, [this, rd](uint32_t address) {
        machine_.setReg(kCoreRegs[rd], machine_.mpidr());
        // Moving the PC past the 4-byte instruction skips the emulator's own read, which would
        // overwrite the answer in Rd.
        machine_.setReg(UC_ARM_REG_PC, address + 4);
    });
}

}  // namespace sim
