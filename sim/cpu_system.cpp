#include "cpu_system.h"

#include <unicorn/arm.h>

#include <algorithm>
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

}  // namespace

void CpuSystem::at(uint32_t address, std::function<void(uint32_t address)> fn)
{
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
    for (const auto &hook : hooks_) uc_hook_del(machine_.engine(), hook->handle);
    hooks_.clear();
    const uint32_t textSize = image.sectionSize(".text");
    const bool otherCore = machine_.core() != 0;
    for (const auto &seg : image.segments()) {
        if (seg.address != ProgramImage::kLoadAddress) continue;
        const size_t codeEnd = textSize != 0 ? std::min<size_t>(seg.bytes.size(), textSize) : seg.bytes.size();
        const size_t mpidrEnd = std::min<size_t>(seg.bytes.size(), textSize != 0 ? textSize : 0x100000u);
        for (size_t i = 0; i + 4 <= codeEnd; i += 4) {
            uint32_t w;
            std::memcpy(&w, &seg.bytes[i], 4);
            const uint32_t address = seg.address + static_cast<uint32_t>(i);
            if (isMcrC7(w) || isDsb(w)) cacheInstruction(address, w);
            if (otherCore && i + 4 <= mpidrEnd && isMpidrRead(w)) answerMpidrRead(address, w);
        }
    }
}

void CpuSystem::cacheInstruction(uint32_t address, uint32_t w)
{
    CacheTraceOp op;
    if (isDsb(w)) {
        op = CacheTraceOp::Barrier;
    } else {
        const uint32_t crm = w & 0xF, opc2 = (w >> 5) & 7;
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
        const uint32_t operand = (op == CacheTraceOp::Barrier || rt > 12) ? 0 : machine_.reg(kCoreRegs[rt]);
        switch (op) {
        case CacheTraceOp::Barrier:
            bus.noteCacheOp(op, 0, 0);
            cache.barrier();
            break;
        case CacheTraceOp::InvalidateSetWay:
        case CacheTraceOp::CleanSetWay:
        case CacheTraceOp::CleanInvalidateSetWay:
            bus.noteCacheOp(op, operand, operand);
            cache.setWay(op == CacheTraceOp::InvalidateSetWay ? DataCache::InnerOp::Invalidate
                         : op == CacheTraceOp::CleanSetWay    ? DataCache::InnerOp::Clean
                                                              : DataCache::InnerOp::CleanInvalidate,
                         operand);
            break;
        default: {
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
        machine_.setReg(UC_ARM_REG_PC, address + 4);
    });
}

}  // namespace sim
