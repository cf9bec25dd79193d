/* Memory map of the resident updater.
 *
 * Flash: the first two 4 KiB sectors (0x0000-0x1FFF) with the exception
 * vectors at 0; the application's image starts at 0x2000 and its vector
 * table at __app_vectors, behind its 32-byte header (updater/image.h).
 * RAM: the smallest part's 8 KiB without its top 32 bytes, which IAP uses:
 * initialised data, zero-initialised data, the 1024-byte stack area (the
 * same carving as the application's, crt0.S; IAP takes up to 128 bytes of
 * the System stack), then the heap for the storage handles up to the end.
 * Both regions are budgets the linker enforces.
 */
ENTRY(updater_vectors)

__flash_start = 0;
__flash_budget = 8K;
__ram_budget = 8K - 32;
__chip_flash = 500K;
__chip_ram = 32K;
__app_vectors = 0x2020;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = __flash_budget
  RAM   (rwx) : ORIGIN = 0x40000000, LENGTH = __ram_budget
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

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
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

  ASSERT(__heap_start + 512 <= __ram_end, "the storage handles need 512 bytes of heap")

  /DISCARD/ : { *(.comment) *(.note.*) }
}
