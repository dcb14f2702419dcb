@ Start-up: the first code of the program image.
@
@ The host loads the image at 0x00100000 and starts it at its first word in
@ ARM state. This gives each processor mode a stack with IRQ and FIQ masked,
@ enables the VFP unit, parks every core but core 0, clears the BSS and
@ branches to main, which never returns.

    .syntax unified
    .arm

    .equ MODE_FIQ, 0x11
    .equ MODE_IRQ, 0x12
    .equ MODE_SVC, 0x13
    .equ MODE_ABT, 0x17
    .equ MODE_UND, 0x1B
    .equ MODE_SYS, 0x1F
    .equ MODE_MASK, 0x1F
    .equ IRQ_FIQ_MASKED, 0xC0

    @ Offsets of the mode stacks in one row of the stack-top table.
    .equ ROW_UND, 0
    .equ ROW_ABT, 4
    .equ ROW_IRQ, 8
    .equ ROW_FIQ, 12
    .equ ROW_SVC, 16
    .equ ROW_SYS, 20
    .equ ROW_SIZE, 24

    .equ CORE1_RELEASE_WORD, 0xDEADBEAF
    .equ CORE1_RELEASE_VALUE, 0xA5

    .section .vectors, "ax", %progbits
    .global __vector
    .global __BEGIN_FIRMWARE_IMAGE__
__vector:
__BEGIN_FIRMWARE_IMAGE__:
    b       _JorvResetHandler           @ 0x00 reset
    b       Undefined_Addr              @ 0x04 undefined instruction
    b       SWI_Addr                    @ 0x08 supervisor call
    b       Prefetch_Addr               @ 0x0C prefetch abort
    b       Abort_Addr                  @ 0x10 data abort
    b       .                           @ 0x14 reserved
    ldr     pc, IrqVectorWord           @ 0x18 IRQ
    ldr     pc, FiqVectorWord           @ 0x1C FIQ
    .rept 8
    nop                                 @ 0x20-0x3C
    .endr
    .global memfwprog_result_address
memfwprog_result_address:
    .word   __memfwprog_result          @ 0x40 read by the host
    .rept 3
    nop                                 @ 0x44-0x4C
    .endr
    .global memfwprog_command_address
memfwprog_command_address:
    .word   __memfwprog_command         @ 0x50 published for the host
    .rept 3
    nop                                 @ 0x54-0x5C
    .endr

    .global _JorvResetHandler
    .global __JorvProgramStart
_JorvResetHandler:                      @ 0x60
__JorvProgramStart:
    @ r0 = core number, r1 = this core's row of the stack-top table.
    mrc     p15, 0, r0, c0, c0, 5       @ MPIDR
    and     r0, r0, #3
    mov     r2, #ROW_SIZE
    mul     r2, r0, r2
    ldr     r1, =JorvStackTopTable
    add     r1, r1, r2

    @ Enter each mode with IRQ and FIQ masked; only core 0 has a row.
    mrs     r3, cpsr
    bic     r3, r3, #MODE_MASK

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_FIQ)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_FIQ]

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_IRQ)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_IRQ]

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_ABT)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_ABT]

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_UND)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_UND]

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_SYS)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_SYS]

    orr     r2, r3, #(IRQ_FIQ_MASKED | MODE_SVC)
    msr     cpsr_c, r2
    cmp     r0, #0
    ldreq   sp, [r1, #ROW_SVC]

    bl      init_vfpv3

    cmp     r0, #0
    beq     ContinueCore0Init

    @ Other cores wait for a release value that this program never writes.
    @ The release word sits at an odd address: poll it with byte loads.
Core1Waiting:
    ldr     r1, =CORE1_RELEASE_WORD
1:  ldrb    r2, [r1]
    cmp     r2, #CORE1_RELEASE_VALUE
    bne     1b
    mov     r1, #0
    ldr     r1, [r1]
    bx      r1

ContinueCore0Init:
    @ Clear every word from __bss_start up to __bss_end rounded up to 4.
    ldr     r0, =__bss_start
    ldr     r1, =__bss_end
    add     r1, r1, #3
    bic     r1, r1, #3
    sub     r12, r1, r0
    mov     r2, #0
    mov     r3, #0
    mov     r4, #0
    mov     r5, #0
    mov     r6, #0
    mov     r7, #0
    mov     r8, #0
    mov     r9, #0
    mov     r10, #0
    mov     r11, #0
BssZeroInit:
    cmp     r12, #40
    blo     BssZeroInitRemain
    stmia   r0!, {r2-r11}
    sub     r12, r12, #40
    b       BssZeroInit
BssZeroInitRemain:
    cmp     r12, #0
    beq     BssInitDone
    str     r2, [r0], #4
    sub     r12, r12, #4
    b       BssZeroInitRemain
BssInitDone:
    b       main

    @ init_vfpv3: full access to coprocessors 10 and 11, then enable the
    @ VFP unit with flush-to-zero and default NaN. Keeps r0 (core number).
    .global init_vfpv3
init_vfpv3:
    mrc     p15, 0, r1, c1, c0, 2       @ CPACR
    orr     r1, r1, #(0xF << 20)
    mcr     p15, 0, r1, c1, c0, 2
    isb
    mov     r1, #0x40000000
    vmsr    fpexc, r1
    mov     r1, #0x03000000
    vmsr    fpscr, r1
    bx      lr

IrqVectorWord:
    .word   IRQ_Addr
FiqVectorWord:
    .word   FIQ_Addr

    .ltorg

    @ stop: halts whatever reaches it, falling into the exception stubs.
    .global stop
stop:
    .rept 12
    bkpt    #0
    .endr
    .global Undefined_Addr
    .global SWI_Addr
    .global Prefetch_Addr
    .global Abort_Addr
    .global IRQ_Addr
    .global FIQ_Addr
Undefined_Addr:
    bkpt    #0
SWI_Addr:
    bkpt    #0
Prefetch_Addr:
    bkpt    #0
Abort_Addr:
    bkpt    #0
IRQ_Addr:
    bkpt    #0
FIQ_Addr:
    bkpt    #0

    @ Stack tops, one row per core: undefined, abort, IRQ, FIQ, supervisor,
    @ system. Only core 0 has a row.
    .section .rodata.stacktops, "a", %progbits
    .balign 4
    .global JorvStackTopTable
JorvStackTopTable:
Core0UndStack:  .word __und_stack_end
Core0AbtStack:  .word __abt_stack_end
Core0IrqStack:  .word __irq_stack_end
Core0FiqStack:  .word __fiq_stack_end
Core0SvcStack:  .word __svc_stack_end
Core0SysStack:  .word __sys_stack_end
