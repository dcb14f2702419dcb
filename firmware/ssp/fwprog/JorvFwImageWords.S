@ The begin and end addresses of the embedded image slots, in the order the
@ main flow reads them. An image the build does not carry has no symbols: its
@ weak references resolve to 0, so both of its words are 0.
    .syntax unified
    .section .fwimage_words, "a", %progbits
    .balign 4

    .weak __BEGIN_BST_IMAGE__
    .weak __END_BST_IMAGE__
    .weak __BEGIN_BLD_IMAGE__
    .weak __END_BLD_IMAGE__
    .weak __BEGIN_PBA_IMAGE__
    .weak __END_PBA_IMAGE__
    .weak __BEGIN_SYS_IMAGE__
    .weak __END_SYS_IMAGE__
    .weak __BEGIN_ROM_IMAGE__
    .weak __END_ROM_IMAGE__
    .weak __BEGIN_DSP_IMAGE__
    .weak __END_DSP_IMAGE__
    .weak __BEGIN_LNX_IMAGE__
    .weak __END_LNX_IMAGE__
    .weak __BEGIN_DTB_IMAGE__
    .weak __END_DTB_IMAGE__
    .weak __BEGIN_RFS_IMAGE__
    .weak __END_RFS_IMAGE__

    .global begin_bst_image
begin_bst_image:
    .word __BEGIN_BST_IMAGE__
    .global begin_bld_image
begin_bld_image:
    .word __BEGIN_BLD_IMAGE__
    .global begin_pba_image
begin_pba_image:
    .word __BEGIN_PBA_IMAGE__
    .global begin_sys_image
begin_sys_image:
    .word __BEGIN_SYS_IMAGE__
    .global begin_rom_image
begin_rom_image:
    .word __BEGIN_ROM_IMAGE__
    .global begin_dsp_image
begin_dsp_image:
    .word __BEGIN_DSP_IMAGE__
    .global begin_lnx_image
begin_lnx_image:
    .word __BEGIN_LNX_IMAGE__
    .global begin_dtb_image
begin_dtb_image:
    .word __BEGIN_DTB_IMAGE__
    .global begin_rfs_image
begin_rfs_image:
    .word __BEGIN_RFS_IMAGE__
    .global end_bst_image
end_bst_image:
    .word __END_BST_IMAGE__
    .global end_bld_image
end_bld_image:
    .word __END_BLD_IMAGE__
    .global end_pba_image
end_pba_image:
    .word __END_PBA_IMAGE__
    .global end_sys_image
end_sys_image:
    .word __END_SYS_IMAGE__
    .global end_rom_image
end_rom_image:
    .word __END_ROM_IMAGE__
    .global end_dsp_image
end_dsp_image:
    .word __END_DSP_IMAGE__
    .global end_lnx_image
end_lnx_image:
    .word __END_LNX_IMAGE__
    .global end_dtb_image
end_dtb_image:
    .word __END_DTB_IMAGE__
    .global end_rfs_image
end_rfs_image:
    .word __END_RFS_IMAGE__
