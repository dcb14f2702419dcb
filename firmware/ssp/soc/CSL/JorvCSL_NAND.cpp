// NAND controller register layer. Each recipe composes and writes registers
// in a fixed order; a single-field change is a read-modify-write of the
// whole register. No state, no checks.
#include "JorvCSL_NAND.h"

#include "JorvCSL_DMA.h"
#include "JorvCSL_FIO.h"

// Descriptor-mode jump sizes (base-2 logarithms of the per-sector steps).
static constexpr UINT32 kMainJump512 = 9;
static constexpr UINT32 kSpareJump16 = 4;
static constexpr UINT32 kSpareJump32 = 5;

// Run before a new operation is set up: a done flag left from the previous one would let
// JorvCSL_NandWaitInt return at once.
static void NandClearCmdDone(void)
{
    JORV_NAND_INT_REG_u Int;

    Int.Data = pJorvNAND_Reg->Interrupt.Data;
    Int.Bits.CmdDoneInt = 0;
    pJorvNAND_Reg->Interrupt.Data = Int.Data;
}

// Replaces only the 4-bit code and writes the Address bits back as they were read. Good for
// commands that need no new address; the erase composes the whole word itself.
static void NandSetCommand(UINT32 Code)
{
    JORV_NAND_CMD_REG_u Cmd;

    Cmd.Data = pJorvNAND_Reg->Command.Data;
    Cmd.Bits.Command = Code;
    pJorvNAND_Reg->Command.Data = Cmd.Data;
}

// Composes all three control words in locals and writes them at the end. With EccBits 0 or 1 the
// BCH part is skipped: FioCtrl goes back unchanged and both descriptor-mode words keep DsmEnable
// 0, which turns descriptor mode off.
void JorvCSL_NandEnableBch(UINT32 EccBits, UINT32 SpareSize)
{
    JORV_FIO_CTRL_REG_u FioCtrl;
    JORV_FIO_DSM_CTRL_REG_u FioDsm;
    JORV_DMA_DSM_CTRL_REG_u FdmaDsm;

    FioCtrl.Data = pJorvFIO_Reg->FioCtrl.Data;
    FioDsm.Data = 0;
    FdmaDsm.Data = 0;

    if (EccBits > 1) {
        FioDsm.Bits.DsmEnable = 1;
        FioDsm.Bits.MainJumpSize = kMainJump512;
        FdmaDsm.Bits.DsmEnable = 1;
        FdmaDsm.Bits.MainJumpSize = kMainJump512;
        FioCtrl.Bits.EccEnable = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        FioCtrl.Bits.BchEnable = 1;
        // Strength 6 fits a 16-byte spare share (2^4). Any other value above 1, such as 8, steps
        // by 32 bytes (2^5).
        if (EccBits == 6) {
            FioDsm.Bits.SpareJumpSize = kSpareJump16;
            FdmaDsm.Bits.SpareJumpSize = kSpareJump16;
            FioCtrl.Bits.Bch8Bits = 0;
        } else {
            // Every other strength runs the 8-bit engine.
            FioDsm.Bits.SpareJumpSize = kSpareJump32;
            FdmaDsm.Bits.SpareJumpSize = kSpareJump32;
            FioCtrl.Bits.Bch8Bits = 1;
        }
    }

    // Comes after the choice by strength because it overrides it: EccBits 6 with 128 spare bytes
    // ends with jump size 5, not 4, while Bch8Bits stays 0. The controller is told of the doubled
    // share through SpareDouble.
    if (SpareSize == 128) {
        JORV_NAND_EXT_CTRL_REG_u ExtCtrl;

        FioDsm.Bits.SpareJumpSize = kSpareJump32;
        FdmaDsm.Bits.SpareJumpSize = kSpareJump32;
        ExtCtrl.Data = pJorvNAND_Reg->ExtCtrl.Data;
        ExtCtrl.Bits.SpareDouble = 1;
        pJorvNAND_Reg->ExtCtrl.Data = ExtCtrl.Data;
    }

    // The flash I/O jump sizes are written before FioCtrl switches BCH on. The flash DMA engine
    // gets the same sizes, so both step through main and spare data alike.
    pJorvFIO_Reg->DsmCtrl.Data = FioDsm.Data;
    pJorvFIO_Reg->FioCtrl.Data = FioCtrl.Data;
    _pJorvFDMA_Reg->DsmCtrl.Data = FdmaDsm.Data;
}

// Touches FioCtrl alone, and by read-modify-write, so fields such as RandomReadMode survive. The
// DsmCtrl registers and SpareDouble keep what JorvCSL_NandEnableBch gave them.
void JorvCSL_NandDisableBch(void)
{
    JORV_FIO_CTRL_REG_u FioCtrl;

    FioCtrl.Data = pJorvFIO_Reg->FioCtrl.Data;
    FioCtrl.Bits.SpareReadEnable = 1;
    FioCtrl.Bits.EccEnable = 0;
    FioCtrl.Bits.StopOnError = 0;
    FioCtrl.Bits.BchEnable = 0;
    FioCtrl.Bits.Bch8Bits = 0;
    pJorvFIO_Reg->FioCtrl.Data = FioCtrl.Data;
}

void JorvCSL_NandWaitInt(void)
{
    JORV_NAND_INT_REG_u Int;

    Int.Data = pJorvNAND_Reg->Interrupt.Data;
    // Spins for as long as the flag stays 0, so call it only after an operation has been started.
    // Delay is volatile to keep the compiler from dropping the empty loop, which makes 11 passes,
    // 10 down to 0.
    while (Int.Bits.CmdDoneInt == 0) {
        // A short pause between polls.
        for (volatile int Delay = 10; Delay >= 0; Delay--) {
        }
        Int.Data = pJorvNAND_Reg->Interrupt.Data;
    }
    NandClearCmdDone();
}

void JorvCSL_NandReset(void)
{
    NandClearCmdDone();
    NandSetCommand(JORV_NAND_CMD_RESET);
}

void JorvCSL_NandReadID4Cmd(void)
{
    JORV_NAND_CTRL_REG_u Ctrl;

    Ctrl.Data = pJorvNAND_Reg->Ctrl.Data;
    Ctrl.Bits.ReadIDFour = 1;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;

    NandSetCommand(JORV_NAND_CMD_READ_ID);
}

// ReadIDFour has to be cleared here because JorvCSL_NandReadID4Cmd leaves it set. The fifth byte
// arrives in the separate ID5 register, not in the word JorvCSL_NandReadID4Result returns.
void JorvCSL_NandReadID5Cmd(void)
{
    JORV_NAND_EXT_CTRL_REG_u ExtCtrl;
    JORV_NAND_CTRL_REG_u Ctrl;

    ExtCtrl.Data = pJorvNAND_Reg->ExtCtrl.Data;
    ExtCtrl.Bits.ReadIDFive = 1;
    pJorvNAND_Reg->ExtCtrl.Data = ExtCtrl.Data;

    Ctrl.Data = pJorvNAND_Reg->Ctrl.Data;
    Ctrl.Bits.ReadIDFour = 0;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;

    NandSetCommand(JORV_NAND_CMD_READ_ID);
}

// The first ID byte is the top one: a word of 0x11223344 means MakerID 0x11, DeviceID 0x22, ID3
// 0x33 and ID4 0x44.
UINT32 JorvCSL_NandReadID4Result(void)
{
    return pJorvNAND_Reg->ID.Data;
}

UINT32 JorvCSL_NandReadStatusResult(void)
{
    JORV_NAND_CMD_REG_u Cmd;

    // The Command field falls back to 0 when the controller is idle; a Status read before that
    // could still be the old one. The loop has no time-out.
    do {
        Cmd.Data = pJorvNAND_Reg->Command.Data;
    } while (Cmd.Bits.Command != 0);
    return pJorvNAND_Reg->Status.Data;
}

// Unlike the page recipes, this one starts the operation itself, with its last write. For byte
// address 0x123456780, AddrHi is 1 and Addr is 0x23456780, and the command word becomes
// 0x23456789: address bits 4-31 plus code 9.
void JorvCSL_NandErase(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr)
{
    JORV_NAND_CTRL_REG_u Ctrl;
    JORV_NAND_INT_REG_u Int;
    JORV_NAND_CMD_REG_u Cmd;

    // Each setting is written until it reads back, so the erase never starts
    // on a stale address or control word.
    do {
        pJorvFIO_Reg->DmaAddr = Addr;
    } while (pJorvFIO_Reg->DmaAddr != Addr);

    // The flag must read 0 before the erase starts, so that a later wait sees the end of this
    // erase and not of an earlier operation.
    do {
        NandClearCmdDone();
        Int.Data = pJorvNAND_Reg->Interrupt.Data;
    } while (Int.Bits.CmdDoneInt == 1);

    // Built from the caller's default word, not from the register, so area and ECC bits of the
    // previous operation do not carry over.
    Ctrl.Data = DefaultNandCtrl;
    Ctrl.Bits.AddressHi = AddrHi & 3;
    Ctrl.Bits.WriteStatusUpdate = 1;
    Ctrl.Bits.WriteProtect = 0;
    // Compares the whole word: a bit in DefaultNandCtrl that the register does not read back as
    // written would keep this loop running forever.
    do {
        pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;
    } while (pJorvNAND_Reg->Ctrl.Data != Ctrl.Data);

    // Address bits 4-31 of the byte address and the code in one write.
    Cmd.Data = Addr & 0xFFFFFFF0u;
    Cmd.Bits.Command = JORV_NAND_CMD_ERASE;
    pJorvNAND_Reg->Command.Data = Cmd.Data;
}

// Only prepares the controller; nothing moves until JorvCSL_FioDmaDsmSetup writes the flash I/O
// DmaCtrl word.
void JorvCSL_NandReadDsm(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr)
{
    JORV_NAND_CTRL_REG_u Ctrl;

    (void)Addr;  // the flash I/O DmaAddr carries it
    NandClearCmdDone();

    Ctrl.Data = DefaultNandCtrl;
    Ctrl.Bits.AddressHi = AddrHi & 3;
    Ctrl.Bits.SpareEnable = 1;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;
}

void JorvCSL_NandProgramDsm(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr)
{
    JORV_NAND_CTRL_REG_u Ctrl;

    (void)Addr;  // the flash I/O DmaAddr carries it
    NandClearCmdDone();

    Ctrl.Data = DefaultNandCtrl;
    Ctrl.Bits.AddressHi = AddrHi & 3;
    Ctrl.Bits.SpareEnable = 1;
    // Lets the device status land in Status, where JorvCSL_NandReadStatusResult picks up the
    // outcome of the program.
    Ctrl.Bits.WriteStatusUpdate = 1;
    Ctrl.Bits.WriteProtect = 0;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;
}

void JorvCSL_NandReadNormal(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr, UINT32 Area)
{
    JORV_NAND_CTRL_REG_u Ctrl;
    JORV_FIO_CTRL_REG_u FioCtrl;

    (void)Addr;
    Ctrl.Data = DefaultNandCtrl;
    Ctrl.Bits.AddressHi = AddrHi & 3;
    FioCtrl.Data = pJorvFIO_Reg->FioCtrl.Data;

    // The ECC check code is 2 for the main area and 1 for the spare area;
    // JorvCSL_NandProgramNormal uses the same codes in EccGenEnable.
    switch (Area) {
    case NAND_AREA_SPARE:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.SpareAddr = 1;
        Ctrl.Bits.EccCheckEnable = 0;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    case NAND_AREA_MAIN_ECC:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.SpareAddr = 0;
        Ctrl.Bits.EccCheckEnable = 2;
        FioCtrl.Bits.EccEnable = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    case NAND_AREA_SPARE_ECC:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.SpareAddr = 1;
        Ctrl.Bits.EccCheckEnable = 1;
        FioCtrl.Bits.EccEnable = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    // Takes NAND_AREA_MAIN, and also NAND_AREA_MAIN_SPARE_ECC and unknown values: ECC check off,
    // with SpareEnable as DefaultNandCtrl has it and FioCtrl unchanged.
    default:
        Ctrl.Bits.SpareAddr = 0;
        Ctrl.Bits.EccCheckEnable = 0;
        break;
    }

    NandClearCmdDone();
    pJorvFIO_Reg->FioCtrl.Data = FioCtrl.Data;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;
}

void JorvCSL_NandProgramNormal(UINT32 DefaultNandCtrl, UINT32 AddrHi, UINT32 Addr, UINT32 Area)
{
    JORV_NAND_CTRL_REG_u Ctrl;
    JORV_FIO_CTRL_REG_u FioCtrl;

    (void)Addr;
    Ctrl.Data = DefaultNandCtrl;
    Ctrl.Bits.AddressHi = AddrHi & 3;
    // Lifted for every area, before the switch, since no program can work on a protected device.
    Ctrl.Bits.WriteProtect = 0;
    FioCtrl.Data = pJorvFIO_Reg->FioCtrl.Data;

    switch (Area) {
    case NAND_AREA_SPARE:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.SpareAddr = 1;
        Ctrl.Bits.EccGenEnable = 0;
        Ctrl.Bits.WriteStatusUpdate = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    case NAND_AREA_MAIN_ECC:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.EccGenEnable = 2;
        Ctrl.Bits.WriteStatusUpdate = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    case NAND_AREA_SPARE_ECC:
        Ctrl.Bits.SpareEnable = 1;
        Ctrl.Bits.SpareAddr = 1;
        Ctrl.Bits.EccGenEnable = 1;
        Ctrl.Bits.WriteStatusUpdate = 1;
        FioCtrl.Bits.SpareReadEnable = 1;
        break;
    default:
        Ctrl.Bits.EccGenEnable = 0;
        break;
    }

    // Both control words are in place before the caller starts the transfer with
    // JorvCSL_FioDmaSetup.
    NandClearCmdDone();
    pJorvFIO_Reg->FioCtrl.Data = FioCtrl.Data;
    pJorvNAND_Reg->Ctrl.Data = Ctrl.Data;
}

// Takes ready-packed words, four 8-bit fields each with the first field in the low byte: Timing0 =
// 0x04030201 sets TDS to 1 and TCls to 4.
void JorvCSL_NandSetTiming(UINT32 Timing0, UINT32 Timing1, UINT32 Timing2, UINT32 Timing3,
                           UINT32 Timing4, UINT32 Timing5)
{
    pJorvNAND_Reg->Timing0.Data = Timing0;
    pJorvNAND_Reg->Timing1.Data = Timing1;
    pJorvNAND_Reg->Timing2.Data = Timing2;
    pJorvNAND_Reg->Timing3.Data = Timing3;
    pJorvNAND_Reg->Timing4.Data = Timing4;
    pJorvNAND_Reg->Timing5.Data = Timing5;
}
