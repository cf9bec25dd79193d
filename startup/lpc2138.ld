/* Memory map of the LPC2138 for the logger's application.
 *
 * The resident updater holds the first two 4 KiB sectors of flash with the
 * exception vectors (startup/updater.ld); the application starts at 0x2000
 * with its 32-byte header (updater/image.h) and its own vector table behind
 * it. The boot loader occupies the top 12 KiB of the 512 KiB, so user code
 * gets 500 KiB. RAM is 32 KiB at 0x40000000.
 *
 * The regions are the image's budget, not the chip: the 24 KiB of flash
 * from 0x2000 to the end of the smallest part's 32 KiB for text and data,
 * and 6 KiB of RAM for .data, .bss and the stack area, so
 * that an image over budget fails to link. The heap's share of the 6 KiB is
 * measured on the emulator (tests/emu/ram_budget_test.py); the heap itself
 * may grow to the chip's end of RAM. Linking with --defsym=__full_chip=1
 * (the WAYFARIX_FULL_CHIP cache option) gives the regions the whole chip,
 * for a build that is allowed to be over budget. The budgets are symbols of
 * the image (__flash_budget, __ram_budget) for the tools that report on it.
 *
 * RAM from its start: initialised data, zero-initialised data, the
 * 1024-byte stack area (crt0.S carves the mode stacks from its top down),
 * then the C library's heap, which grows up to the end of RAM.
 */
ENTRY(reset_vector)

__app_start = 0x2000;
__flash_start = __app_start;
__flash_budget = 24K;
__ram_budget = 6K;
__chip_flash = 500K;
__chip_ram = 32K;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00002000, LENGTH = DEFINED(__full_chip) ? __chip_flash - 8K : __flash_budget
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = DEFINED(__full_chip) ? __chip_ram : __ram_budget
}

STACK_AREA_SIZE = 1024;

SECTIONS
{
  .app_header :
  {
    KEEP(*(.app_header))
  } > FLASH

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
  /* The header's length: the image from its header to its last byte. */
  __app_length = __flash_end - __app_start;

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
  __ram_end = ORIGIN(RAM) + __chip_ram;
  end = __heap_start;

  ASSERT(__heap_start <= __ram_end, "data, bss and stacks do not fit in RAM")
  ASSERT(app_header_words == __app_start, "the header starts the application")
  ASSERT(reset_vector == __app_start + 32, "the vectors follow the 32-byte header")

  /DISCARD/ : { *(.comment) *(.note.*) }
}
