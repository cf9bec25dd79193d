/* The application's exception vector table and the stubs behind it.
 *
 * The table follows the application's header (startup/lpc2138.ld); the
 * vectors at address 0 are the updater's, which branch to the entries here
 * (startup/updater_vectors.S). Reset starts the application. IRQ never
 * comes here: the updater's vector at 0x18 goes straight to the handler
 * that the interrupt controller names (VICVectAddr), which only works at
 * 0x18 itself; this table's IRQ entry leads to a stub. The reserved word
 * stays 0. Every other exception ends in a stub of its own that branches
 * to itself, so a debugger shows which one was taken.
 */
    .syntax unified
    .arm
    .section .vectors, "ax", %progbits
    .global reset_vector
reset_vector:
    b       reset_handler           /* 0x00 reset */
    ldr     pc, undef_target        /* 0x04 undefined instruction */
    ldr     pc, swi_target          /* 0x08 software interrupt */
    ldr     pc, prefetch_target     /* 0x0C prefetch abort */
    ldr     pc, data_abort_target   /* 0x10 data abort */
    .word   0                       /* 0x14 reserved: vector checksum */
    ldr     pc, irq_target          /* 0x18 IRQ: taken at 0x18 of the updater */
    ldr     pc, fiq_target          /* 0x1C FIQ */

undef_target:       .word undef_stub
swi_target:         .word swi_stub
prefetch_target:    .word prefetch_abort_stub
data_abort_target:  .word data_abort_stub
irq_target:         .word irq_stub          /* not used: IRQ goes through the VIC */
fiq_target:         .word fiq_stub

    .global undef_stub, swi_stub, prefetch_abort_stub, data_abort_stub, irq_stub, fiq_stub
undef_stub:          b undef_stub
swi_stub:            b swi_stub
prefetch_abort_stub: b prefetch_abort_stub
data_abort_stub:     b data_abort_stub
irq_stub:            b irq_stub
fiq_stub:            b fiq_stub
