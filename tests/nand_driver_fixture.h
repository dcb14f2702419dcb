// Fixture for the flash controller drivers: the real image, booted to main,
// with the flash blocks brought up and the NAND device configured through the
// firmware's own calls, plus helpers that run one erase, read or program in
// the callers' documented order of calls.
#pragma once

#include <string>
#include <vector>

#include "byte_pattern.h"
#include "cache_fixture.h"

namespace fwtest {

// Addresses of the register blocks the drivers touch.
constexpr uint32_t kFio = 0xE0001000;
constexpr uint32_t kFioCtrl = kFio + 0x00;
constexpr uint32_t kFioDmaCtrl = kFio + 0x80;
constexpr uint32_t kFioDmaAddr = kFio + 0x84;
constexpr uint32_t kFioDmaStatus = kFio + 0x8C;
constexpr uint32_t kFioDsmCtrl = kFio + 0xA0;
constexpr uint32_t kFioEccRpt = kFio + 0xA4;
constexpr uint32_t kNand = 0xE0001100;
constexpr uint32_t kNandCtrl = kNand + 0x20;
constexpr uint32_t kNandCommand = kNand + 0x24;
constexpr uint32_t kNandTiming0 = kNand + 0x28;
constexpr uint32_t kNandInterrupt = kNand + 0x50;
constexpr uint32_t kNandExtCtrl = kNand + 0x5C;
constexpr uint32_t kFdma = 0xE0012000;
constexpr uint32_t kFdmaSpareStatus = kFdma + 0x20C;
constexpr uint32_t kFdmaSpareDesc = kFdma + 0x280;
constexpr uint32_t kFdmaMainCtrl = kFdma + 0x300;
constexpr uint32_t kFdmaMainStatus = kFdma + 0x30C;
constexpr uint32_t kFdmaMainDesc = kFdma + 0x380;
constexpr uint32_t kFdmaDsmCtrl = kFdma + 0x3A0;
constexpr uint32_t kI2sBitmux = 0xE001A050;
constexpr uint32_t kSoftReset1 = 0xEC170074;

// Geometry of this build's part.
constexpr uint32_t kMainSize = 2048;
constexpr uint32_t kSpareSize = 64;
constexpr uint32_t kPagesPerBlock = 64;
constexpr uint32_t kBounceSpare = 0x20000;

// Offsets in the records the tests read.
constexpr uint32_t kDevCtrl = 4;
constexpr uint32_t kDevId = 8;
constexpr uint32_t kDevName = 12;
constexpr uint32_t kDevPresent = 140;
constexpr uint32_t kDevFormat = 144;
constexpr uint32_t kDevDsmDWAddr64 = 160;
constexpr uint32_t kDevLogic = 168;
constexpr uint32_t kDevTiming = 416;
constexpr uint32_t kHostDWriteMain = 444;
constexpr uint32_t kHostDWriteSpare = 448;
constexpr uint32_t kInfoSize = 52;
constexpr uint32_t kInfoPageSize = 6;
constexpr uint32_t kInfoSpareSize = 8;
constexpr uint32_t kInfoTotalPlanes = 17;
constexpr uint32_t kInfoIdCycles = 20;
constexpr uint32_t kInfoEccBits = 21;
constexpr uint32_t kInfoTWB = 38;
constexpr uint32_t kInfoTRHZ = 49;
constexpr uint32_t kFlashTx = 464;  // in g_JorvRTSL_FioCtrl

enum Area : uint32_t { kMain = 0, kSpare = 1, kMainEcc = 2, kSpareEcc = 3, kMainSpareEcc = 4 };

inline uint32_t pageAddress(uint32_t block, uint32_t page)
{
    return (block * kPagesPerBlock + page) * kMainSize;
}

// What a transfer's captured words decode to.
struct Judgement {
    int32_t ecc = 0;      // JorvRTSL_FioParseEccRpt
    int32_t fioDma = 0;   // JorvRTSL_FioDmaParseStatus
    int32_t fdma = 0;     // JorvRTSL_FDmaParseStatus
    uint32_t status = 0;  // the NAND Status register (programs)
};

class NandDriverTest : public CacheFixture {
protected:
    uint32_t dev = 0;
    uint32_t host = 0;
    uint32_t bounce = 0;

    // The core PLL output that the timing words are computed from.
    void setCorePll(uint32_t hz) { machine().writeWord(sym("JorvClkDomainCtrl") + 44 + 5 * 4, hz); }

    // Boot, core PLL at 432 MHz, the pins and the flash bring-up steps in
    // main's order.
    void bringUp()
    {
        boot();
        setCorePll(432000000);
        bringUpPins();
        callOk("JorvRTSL_I2sEnableFdma");
        callOk("JorvRTSL_FioResetAll");
        callOk("JorvRTSL_FioExitRandomMode");
        dev = static_cast<uint32_t>(callOk("JorvRTSL_NandGetDev"));
        host = static_cast<uint32_t>(callOk("JorvRTSL_NandGetHost"));
        bounce = static_cast<uint32_t>(callOk("JorvRTSL_FioGetBuf"));
    }

    // A writable copy of this build's description in scratch memory.
    uint32_t copyDescription()
    {
        return place(read(sym("JorvNAND_DevInfo"), kInfoSize), 8);
    }

    void configure(uint32_t info)
    {
        EXPECT_EQ(callOk("JorvRTSL_NandSetDevInfo", {dev, info}), 0);
        routeNandWriteProtect();
        EXPECT_EQ(callOk("JorvRTSL_NandInit", {host, dev}), 0);
    }

    // Bring-up, reset and this build's description.
    void bringUpConfigured()
    {
        bringUp();
        resetDevice();
        configure(sym("JorvNAND_DevInfo"));
    }

    void resetDevice()
    {
        callOk("JorvRTSL_NandReset");
        callOk("JorvRTSL_NandWaitInt");
        callOk("JorvRTSL_FioWaitCmdInt");
    }

    uint32_t readId()
    {
        callOk("JorvRTSL_NandReadIDCmd", {dev});
        callOk("JorvRTSL_NandWaitInt");
        callOk("JorvRTSL_FioWaitCmdInt");
        callOk("JorvRTSL_NandReadIDResult", {dev});
        return word(dev + kDevId);
    }

    // The Status register after the erase.
    uint32_t erase(uint32_t block)
    {
        callOk("JorvRTSL_NandErase", {dev, 0, pageAddress(block, 0)});
        callOk("JorvRTSL_NandWaitInt");
        callOk("JorvRTSL_FioWaitCmdInt");
        return static_cast<uint32_t>(callOk("JorvRTSL_NandReadStatusResult"));
    }

    // One program of Pages pages; a length of 0 leaves that half to the
    // bounce buffer.
    Judgement program(uint32_t block, uint32_t page, uint32_t pages, uint32_t mainBuf,
                      uint32_t spareBuf, bool withMain, bool withSpare, uint32_t area)
    {
        const uint32_t mainLen = withMain ? pages * kMainSize : 0;
        const uint32_t spareLen = withSpare ? pages * kSpareSize : 0;
        callOk("JorvRTSL_NandProgram",
               {host, 0, pageAddress(block, page), mainBuf, spareBuf, mainLen, spareLen, area});
        callOk("JorvRTSL_NandWaitInt");
        callOk("JorvRTSL_FioWaitCmdInt");
        callOk("JorvRTSL_FioWaitDmaInt");
        callOk("JorvRTSL_FDmaWaitInt");
        Judgement j = judge(withSpare ? spareBuf : bounce + kBounceSpare, pages);
        j.status = static_cast<uint32_t>(callOk("JorvRTSL_NandReadStatusResult"));
        return j;
    }

    Judgement read(uint32_t block, uint32_t page, uint32_t pages, uint32_t mainBuf,
                   uint32_t spareBuf, bool withMain, bool withSpare, uint32_t area)
    {
        const uint32_t mainLen = withMain ? pages * kMainSize : 0;
        const uint32_t spareLen = withSpare ? pages * kSpareSize : 0;
        callOk("JorvRTSL_NandRead",
               {host, 0, pageAddress(block, page), mainBuf, spareBuf, mainLen, spareLen, area});
        callOk("JorvRTSL_FDmaWaitInt");
        callOk("JorvRTSL_FioWaitCmdInt");
        callOk("JorvRTSL_FioWaitDmaInt");
        callOk("JorvRTSL_NandWaitInt");
        // As the read service does: the targets out of the data cache before
        // anything reads them.
        callOk("JorvRTSL_CacheInvalidateDataCacheRange", {withMain ? mainBuf : bounce, pages * kMainSize});
        const uint32_t spareTarget = withSpare ? spareBuf : bounce + kBounceSpare;
        callOk("JorvRTSL_CacheInvalidateDataCacheRange", {spareTarget, pages * kSpareSize});
        return judge(spareTarget, pages);
    }

    Judgement judge(uint32_t spareData, uint32_t pages)
    {
        Judgement j;
        j.ecc = callOk("JorvRTSL_FioParseEccRpt", {dev, spareData, pages});
        j.fioDma = callOk("JorvRTSL_FioDmaParseStatus");
        j.fdma = callOk("JorvRTSL_FDmaParseStatus");
        return j;
    }

    uint16_t logic(uint32_t offset)
    {
        const auto b = FirmwareTest::read(dev + kDevLogic + offset, 2);
        return static_cast<uint16_t>(b[0] | (b[1] << 8));
    }

    std::string guestErrorText()
    {
        std::string out;
        for (const auto &e : soc.guestErrors()) out += e.block + ": " + e.what + "\n";
        return out;
    }

    using FirmwareTest::read;
};

}  // namespace fwtest
