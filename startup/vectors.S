/* The exception vector table at address 0 and the stubs behind it.
 *
 * The boot loader sums the eight words and expects the reserved word at
 * 0x14 to make the sum zero; it is left 0 here (a no-operation) and the
 * programming tool fills it in. IRQ goes straight to the handler that the
 * interrupt controller names: LDR PC, [PC, #-0xFF0] at 0x18 reads
 * 0x18 + 8 - 0xFF0 = 0xFFFFF030, VICVectAddr. Every other exception ends
 * in a stub of its own that branches to itself, so a debugger shows which
 * one was taken.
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
    ldr     pc, [pc, #-0xFF0]       /* 0x18 IRQ through VICVectAddr */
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
