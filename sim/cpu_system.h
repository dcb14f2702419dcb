// The Cortex-A9's system instructions, as the machine keeps them where the
// CPU emulator does not: the data cache's maintenance instructions and the
// barriers (handed to the data cache model and the bus trace) and the
// processor-id register (MPIDR). Each is found in the image's code at load
// and seen by a code hook on that one instruction; the rest of the program
// runs at the CPU emulator's full speed.
//
// Stated choices where the hardware leaves it open:
// - Only the unconditional forms are seen (those the compiler and start-up
//   emit). The code searched is the image's .text, or the whole loaded
//   segment of a raw image (its first MiB for MPIDR reads).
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
#include <vector>

#include "elf_image.h"

namespace sim {

class Machine;

class CpuSystem {
public:
    explicit CpuSystem(Machine &machine) : machine_(machine) {}
    CpuSystem(const CpuSystem &) = delete;
    CpuSystem &operator=(const CpuSystem &) = delete;

    // Finds the system instructions in the image's code and hooks each one,
    // in place of those of an earlier image.
    void watch(const ProgramImage &image);

private:
    struct Hook {
        std::function<void(uint32_t address)> fn;
        uc_hook handle = 0;
    };
    // Calls fn before the CPU runs the instruction at address.
    void at(uint32_t address, std::function<void(uint32_t address)> fn);
    static void onHook(uc_engine *uc, uint64_t address, uint32_t size, void *user);

    void cacheInstruction(uint32_t address, uint32_t instruction);
    void answerMpidrRead(uint32_t address, uint32_t instruction);

    Machine &machine_;
    std::vector<std::unique_ptr<Hook>> hooks_;
};

}  // namespace sim
