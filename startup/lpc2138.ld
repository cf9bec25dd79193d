/* Memory map of the LPC2138 for the logger.
 *
 * Flash starts at 0 with the exception vectors; the boot loader occupies
 * the top 12 KiB of the 512 KiB, so user code gets 500 KiB. RAM is 32 KiB
 * at 0x40000000. For another member of the family only the two LENGTHs
 * below change (the boot loader's 12 KiB come off the flash size).
 *
 * RAM from its start: initialised data, zero-initialised data, the
 * 1024-byte stack area (crt0.S carves the mode stacks from its top down),
 * then the C library's heap, which grows up to the end of RAM.
 */
ENTRY(reset_vector)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 500K
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = 32K
}

STACK_AREA_SIZE = 1024;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text.crt0)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH

  __data_load = LOADADDR(.data);
  __flash_end = __data_load + SIZEOF(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    __stack_start = .;
    . += STACK_AREA_SIZE;
    __stack_top = .;
  } > RAM

  __heap_start = __stack_top;
  __ram_end = ORIGIN(RAM) + LENGTH(RAM);
  end = __heap_start;

  ASSERT(__heap_start <= __ram_end, "data, bss and stacks do not fit in RAM")

  /DISCARD/ : { *(.comment) *(.note.*) }
}
