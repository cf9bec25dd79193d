/* The exception vectors at address 0, the updater's.
 *
 * Reset enters the updater. IRQ goes straight to the handler the interrupt
 * controller names (LDR PC, [PC, #-0xFF0] at 0x18 reads VICVectAddr), so
 * the application's interrupts work wherever the application lies; the
 * updater itself never takes one. Every other exception branches to the
 * application's own vector of the same number (its table follows its
 * header, at __app_vectors), so the application's stubs are what a
 * debugger shows. The word at 0x14 makes the eight words sum to 0 for the
 * boot loader; the build fills it in (tools/boot_image.py).
 */
    .syntax unified
    .arm
    .section .vectors, "ax", %progbits
    .global updater_vectors
updater_vectors:
    b       reset_handler           /* 0x00 reset: the updater */
    b       __app_vectors + 0x04    /* 0x04 undefined instruction */
    b       __app_vectors + 0x08    /* 0x08 software interrupt */
    b       __app_vectors + 0x0C    /* 0x0C prefetch abort */
    b       __app_vectors + 0x10    /* 0x10 data abort */
    .word   0                       /* 0x14 reserved: vector checksum */
    ldr     pc, [pc, #-0xFF0]       /* 0x18 IRQ through VICVectAddr */
    b       __app_vectors + 0x1C    /* 0x1C FIQ */
