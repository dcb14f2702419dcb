// Shared by the cache and translation tests: the machine starts with the MMU
// and the data cache on (the loader's identity map); pages remapped to other
// physical pages, a run-time memory map for the firmware's translation, and
// tiny guest hook functions.
#pragma once

#include <cstring>

#include "firmware_fixture.h"

namespace fwtest {

class CacheFixture : public FirmwareTest {
protected:
    uint32_t readCp15(uint32_t crn, uint32_t crm, uint32_t opc2)
    {
        uc_arm_cp_reg r{15, 0, 1, crn, crm, 0, opc2, 0};
        uc_reg_read(machine().engine(), UC_ARM_REG_CP_REG, &r);
        return static_cast<uint32_t>(r.val);
    }
    void writeCp15(uint32_t crn, uint32_t crm, uint32_t opc2, uint32_t value)
    {
        uc_arm_cp_reg r{15, 0, 1, crn, crm, 0, opc2, value};
        ASSERT_EQ(uc_reg_write(machine().engine(), UC_ARM_REG_CP_REG, &r), UC_ERR_OK);
    }

    // Gives the CPU the physical page phys at virtual page virt, outer
    // cacheable when asked, and tells the firmware through its run-time map.
    void remapPages(uint32_t virt, uint32_t phys, uint32_t size, bool outerCacheable)
    {
        for (uint32_t off = 0; off < size; off += 0x1000) machine().remapPage(virt + off, phys + off);
        if (outerCacheable) machine().dataCache().setOuterCacheable(phys, size);
        installUserMap({{virt, phys, size, outerCacheable ? 0x8u : 0x0u}});
    }

    struct MapEntry {
        uint32_t virt, phys, size, attr;
    };
    // Installs a run-time memory map (searched after the fixed one).
    void installUserMap(const std::vector<MapEntry> &entries)
    {
        std::vector<uint8_t> bytes(16 * entries.size());
        std::memcpy(bytes.data(), entries.data(), bytes.size());
        const uint32_t table = place(bytes, 16);
        const uint32_t ctrl = machine().translate(sym("JorvMmuUserCtrl"));  // where the CPU sees it
        machine().writeWord(ctrl, table);
        machine().writeWord(ctrl + 4, static_cast<uint32_t>(entries.size()));
    }

    // A guest function that counts its calls in a word of scratch memory and
    // returns Result: counter at the returned address + 28.
    uint32_t placeCountingHook(uint32_t result)
    {
        const uint32_t at = alloc(32, 32);
        const uint32_t code[8] = {
            0xE59F1010,             // ldr r1, [pc, #16]   (the counter's address)
            0xE5912000,             // ldr r2, [r1]
            0xE2822001,             // add r2, r2, #1
            0xE5812000,             // str r2, [r1]
            0xE3A00000 | result,    // mov r0, #result
            0xE12FFF1E,             // bx lr
            at + 28,                // the counter's address
            0,                      // the counter
        };
        for (uint32_t i = 0; i < 8; ++i) machine().writeWord(at + 4 * i, code[i]);
        return at;
    }
    uint32_t hookCalls(uint32_t hook) { return word(hook + 28); }
    void setEnterHook(uint32_t hook)
    {
        machine().writeWord(sym("_JorvRTSL_CacheEnterCriticalSectionCallBack"), hook);
    }
    void setExitHook(uint32_t hook)
    {
        machine().writeWord(sym("_JorvRTSL_CacheExitCriticalSectionCallBack"), hook);
    }
};

}  // namespace fwtest
