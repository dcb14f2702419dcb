/* Memory map and image layout of the programmer.
 *
 * One image, run in place at the load address. The host loads the bytes from
 * 0x00100000 up to __END_FIRMWARE_IMAGE__; everything above is neither loaded
 * nor cleared, except .bss. The regions follow each other in this order:
 * .text, .data, .fwdata, .bss.noinit, .bss, the six mode stacks, the heap,
 * and at fixed addresses the result area and the command area.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(__vector)

MEMORY
{
    PROGRAM (rwx) : ORIGIN = 0x00100000, LENGTH = 0x04330000 - 0x00100000
    HOSTAREA (rw) : ORIGIN = 0x04330000, LENGTH = 0x00020000
}

SECTIONS
{
    .text 0x00100000 :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        KEEP(*(.fwimage_words))
        . = ALIGN(4);
    } > PROGRAM

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > PROGRAM

    .data :
    {
        KEEP(*(.data.boardpins))
        *(.data .data.*)
        . = ALIGN(4);
    } > PROGRAM

    /* Embedded images: each slot starts at a multiple of 2048, the bytes
     * between and behind the slots are zero. */
    .fwdata :
    {
        __fwdata_start = .;
        KEEP(*(.fwdata))
        . = ALIGN(2048);
        __END_FIRMWARE_IMAGE__ = .;
    } > PROGRAM

    /* The flash bounce buffer: never cleared by start-up. */
    .bss.noinit (NOLOAD) : ALIGN(512)
    {
        __noinit_start = .;
        *(.bss.noinit .bss.noinit.*)
        . = ALIGN(512);
        __noinit_end = .;
    } > PROGRAM

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    } > PROGRAM

    .stacks (NOLOAD) : ALIGN(64)
    {
        __svc_stack_start = .;
        . += 0x8000;
        __svc_stack_end = .;
        __irq_stack_start = .;
        . += 0x100;
        __irq_stack_end = .;
        __fiq_stack_start = .;
        . += 0x100;
        __fiq_stack_end = .;
        __und_stack_start = .;
        . += 0x100;
        __und_stack_end = .;
        __abt_stack_start = .;
        . += 0x100;
        __abt_stack_end = .;
        __sys_stack_start = .;
        . += 0x8000;
        __sys_stack_end = .;
    } > PROGRAM

    /* The standard library's heap runs from here to the result area. */
    end = .;
    _end = .;
    __heap_limit = 0x04330000;

    .memfwprog 0x04330000 (NOLOAD) :
    {
        __memfwprog_result = .;
        . += 0x10000;
        __memfwprog_command = .;
        . += 0x10000;
        __memfwprog_end = .;
    } > HOSTAREA

    /* Start-up runs no constructors: there must be none. */
    .init_array :
    {
        __init_array_start = .;
        KEEP(*(.init_array* .ctors*))
        __init_array_end = .;
    } > PROGRAM
}

ASSERT(__memfwprog_result == 0x04330000, "result area must be at 0x04330000")
ASSERT(__memfwprog_command == 0x04340000, "command area must be at 0x04340000")
ASSERT(end <= 0x04330000, "program does not fit below the result area")
ASSERT(__init_array_end == __init_array_start, "global constructors are not run by start-up")
