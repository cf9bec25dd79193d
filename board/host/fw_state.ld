/* Partial link of the firmware for the simulator: every writable
   program-wide variable goes into fw_data or fw_bss, so that the host can
   save their start values and put them back on a watchdog reset. */
SECTIONS
{
  fw_data : { *(.data .data.* .gnu.linkonce.d.*) }
  fw_bss  : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }
}
