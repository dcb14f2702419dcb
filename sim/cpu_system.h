// The Cortex-A9's system rules, as the machine keeps them where the CPU
// emulator does not: the data cache's maintenance instructions and the
// barriers (handed to the data cache model and the bus trace), the
// processor-id register (MPIDR), coprocessor access for VFP and Advanced
// SIMD (CPACR, FPEXC), and the rule that a CP15 write reaches later
// instructions only after a context synchronisation event.
//
// The system instructions are found in the image's code at load and seen by
// a code hook on each one; the rest of the program runs at the CPU
// emulator's full speed.
//
// Coprocessor access. Out of reset CPACR grants nothing (cp10 and cp11
// fields 0b00) and FPEXC is 0 (EN clear), in both entry states the machine
// starts the program in. Without access every VFP and Advanced SIMD
// instruction is Undefined, VMRS and VMSR of FPSID, FPEXC, MVFR0 and MVFR1
// too; with access but FPEXC.EN clear, all but those four are Undefined. An
// Undefined instruction stops the run (StopKind::Exception) naming its pc.
// The CPU emulator honours FPEXC.EN but ignores CPACR, so while CPACR denies
// access the machine holds the CPU emulator's FPEXC.EN clear (the program's
// FPEXC is kept aside and given back with access) and stops the run at the
// four system register accesses itself.
//
// Context synchronisation. A write to one of these CP15 registers reaches
// later instructions only after the next context synchronisation event (an
// ISB, CP15 ISB, an exception entry or an exception return); an instruction
// that depends on the register and runs in between is a guest error naming
// the write's pc and its own:
//
//   register          written as (MCR p15)  later instructions that depend on it
//   CPACR             0, c1, c0, 2          VFP and Advanced SIMD instructions
//   SCTLR             0, c1, c0, 0          loads and stores; instructions that take an exception
//   TTBR0, TTBR1      0, c2, c0, 0 / 1      loads and stores
//   TTBCR             0, c2, c0, 2          loads and stores
//   DACR              0, c3, c0, 0          loads and stores
//   PRRR, NMRR        0, c10, c2, 0 / 1     loads and stores
//   CONTEXTIDR        0, c13, c0, 1         loads and stores
//   VBAR, MVBAR       0, c12, c0, 0 / 1     instructions that take an exception (SVC, SMC, BKPT, UDF)
//
// A load or store is any instruction that accesses data memory: LDR/STR and
// their byte, halfword, doubleword and exclusive forms, SWP, LDM/STM (PUSH,
// POP), SRS and RFE, the coprocessor loads and stores (VLDR, VSTR, VLDM,
// VSTM, VPUSH, VPOP) and the Advanced SIMD element and structure loads and
// stores. An exception return is MOVS or SUBS (any data-processing
// instruction with S) to the pc, LDM with the pc and ^, or RFE.
//
// Stated choices where the architecture leaves it open:
// - Only the unconditional forms of the system instructions are seen (those
//   the compiler and start-up emit), except VMRS and VMSR of FPSID, FPEXC,
//   MVFR0 and MVFR1, whose every form is seen: the CPU emulator would run
//   any it is not stopped at. The code searched is the image's
//   .text, or the whole loaded segment of a raw image (its first MiB for
//   MPIDR reads); code placed elsewhere is not seen.
// - Between a write and its synchronisation the machine applies the old
//   CPACR: an instruction there that depends on it is a guest error and runs
//   as if the write had not happened (so a grant not yet synchronised still
//   denies). The other registers take effect in the CPU emulator at once;
//   the guest error is what the machine shows.
// - The instructions after a write are inspected one by one (a short-lived
//   hook on every instruction) until the synchronisation, at most
//   kWindowInstructions of them, far more than the core holds in flight:
//   after that many the writes count as in effect. Instructions in Thumb
//   state are not inspected. An instruction whose condition fails does not
//   count as depending on a write, nor synchronises (a CP15 ISB, an
//   exception return). Code that ran before the write is inspected too:
//   opening the window drops the CPU emulator's translations, which a new
//   hook does not reach.
// - Instruction fetch does not count as depending on SCTLR or the
//   translation registers: the code around a write is taken to lie at the
//   same physical place before and after it (as an identity map makes it).
// - ACTLR, cache and TLB maintenance and the branch predictor change nothing
//   the machine models, and their writes are not watched here.
// - cp10 and cp11 must hold the same access: a CPACR write where they differ,
//   or where both hold the reserved value 0b10, is a guest error, and the
//   machine then takes access as denied.
// - Privileged-only access (0b01) counts as access in every mode: the
//   program runs privileged. ASEDIS and D32DIS (bits 31 and 30) are kept as
//   written and change nothing. The program runs in the secure state, where
//   NSACR restricts nothing.
// - An Undefined instruction stops the run at that instruction (the
//   machine does not enter the program's Undefined handler).
// - A VFP or Advanced SIMD instruction whose condition fails is not
//   Undefined for want of access (the architecture leaves that to the
//   implementation): it does nothing, as the CPU emulator takes it.
// - DCISW, DCCSW, DCCISW, DCIMVAC, DCCMVAC, DCCIMVAC, DSB and the CP15 form
//   of DSB (c7, c10, 4) reach the data cache model; the other c7 operations
//   (instruction cache, branch predictor, DMB) change nothing it models.
// - MPIDR: the CPU emulator's reads core 0 and takes no writes; each read is
//   answered with the machine's core (only when that is not core 0).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "elf_image.h"
#include "mmio_model.h"

namespace sim {

class Machine;

class CpuSystem {
public:
    static constexpr uint32_t kWindowInstructions = 4096;
    static constexpr uint32_t kFpexcEnable = 1u << 30;

    explicit CpuSystem(Machine &machine) : machine_(machine) {}
    CpuSystem(const CpuSystem &) = delete;
    CpuSystem &operator=(const CpuSystem &) = delete;

    // Finds the system instructions in the image's code and hooks each one,
    // in place of those of an earlier image.
    void watch(const ProgramImage &image);
    // The state out of reset, at each start from the load address: CPACR
    // grants nothing, FPEXC is 0, no write waits for its synchronisation.
    void reset();

    // The CPACR value later instructions see (the last one synchronised).
    uint32_t cpacrInEffect() const { return cpacr_; }
    // The detail of the stop at an Undefined instruction at pc: why it is
    // Undefined where the machine can tell.
    std::string undefinedReason(uint32_t pc);

    // CPACR fields that differ or hold the reserved value; an instruction
    // that depends on a CP15 write before its synchronisation.
    const std::vector<GuestError> &guestErrors() const { return errors_.kept(); }
    const GuestErrorLog &guestErrorLog() const { return errors_; }

    // One of the CP15 registers whose writes are watched.
    struct SystemRegister {
        const char *name;
        uint32_t opc1, crn, crm, opc2;
        unsigned dependents;  // the kinds of instruction that depend on it
    };

private:
    struct Hook {
        std::function<void(uint32_t address)> fn;
        uc_hook handle = 0;
    };
    // A CP15 write not yet synchronised.
    struct Write {
        const SystemRegister *reg;
        uint32_t pc;
        uint32_t value;
    };

    // Calls fn before the CPU runs the instruction at address.
    void at(uint32_t address, std::function<void(uint32_t address)> fn);
    static void onHook(uc_engine *uc, uint64_t address, uint32_t size, void *user);
    static void onWindow(uc_engine *uc, uint64_t address, uint32_t size, void *user);

    void cacheInstruction(uint32_t address, uint32_t instruction);
    void answerMpidrRead(uint32_t address, uint32_t instruction);
    void watchWrite(uint32_t address, const SystemRegister &reg, uint32_t rt);
    void watchFpSystemAccess(uint32_t address);

    uint32_t codeWord(uint32_t pc) const;
    std::string codePlace(uint32_t pc) const;
    uint32_t coreReg(uint32_t n, uint32_t pc) const;
    bool vfpAccess() const;
    void checkCpacrFields(uint32_t pc, uint32_t value);
    // Each instruction between a write and its synchronisation.
    void step(uint32_t pc);
    void noteDependent(uint32_t pc, uint32_t instruction, uint32_t cpsr);
    // The writes waiting reach later instructions; true when the CPU
    // emulator's FPEXC changed with them.
    bool synchronise();
    void closeWindow();

    Machine &machine_;
    std::vector<std::unique_ptr<Hook>> hooks_;
    uint32_t cpacr_ = 0;
    uint32_t fpexcHeld_ = 0;  // the program's FPEXC while CPACR denies access
    std::vector<Write> waiting_;
    uc_hook window_ = 0;
    bool windowOpen_ = false;
    uint32_t windowSteps_ = 0;
    uint32_t lastNoted_ = ~0u;
    GuestErrorLog errors_;
};

}  // namespace sim
