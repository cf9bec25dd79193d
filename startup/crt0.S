/* The reset path: mode stacks, RAM image, constructors, main.
 *
 * The stack area (1024 bytes after .bss, see lpc2138.ld) is carved from its
 * top down: Undefined 4, Abort 4, FIQ 4, IRQ 64, Supervisor 4 bytes, and
 * System mode, in which main and everything it calls run, takes the rest.
 * The first five modes are entered with IRQ and FIQ masked; System mode is
 * entered last with IRQ open and FIQ masked (CPSR 0x5F). FIQ stays masked
 * for the whole run. The System stack top stays 8-byte aligned.
 */
    .syntax unified
    .arm

#define MODE_FIQ 0x11
#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_ABT 0x17
#define MODE_UND 0x1B
#define MODE_SYS 0x1F
#define I_BIT 0x80
#define F_BIT 0x40

#define UND_STACK_SIZE 4
#define ABT_STACK_SIZE 4
#define FIQ_STACK_SIZE 4
#define IRQ_STACK_SIZE 64  /* the handler takes 32 (the emulator's figures) */
#define SVC_STACK_SIZE 4

/* Where the IRQ and System stacks lie below __stack_top, for the tools
 * that measure how deep each one goes (the emulator's figures). */
    .global __irq_stack_offset, __irq_stack_size, __sys_stack_offset
    .set __irq_stack_offset, UND_STACK_SIZE + ABT_STACK_SIZE + FIQ_STACK_SIZE
    .set __irq_stack_size, IRQ_STACK_SIZE
    .set __sys_stack_offset, __irq_stack_offset + IRQ_STACK_SIZE + SVC_STACK_SIZE

    .section .text.crt0, "ax", %progbits
    .global reset_handler
reset_handler:
    ldr     r0, =__stack_top

    msr     cpsr_c, #(MODE_UND | I_BIT | F_BIT)
    mov     sp, r0
    sub     r0, r0, #UND_STACK_SIZE

    msr     cpsr_c, #(MODE_ABT | I_BIT | F_BIT)
    mov     sp, r0
    sub     r0, r0, #ABT_STACK_SIZE

    msr     cpsr_c, #(MODE_FIQ | I_BIT | F_BIT)
    mov     sp, r0
    sub     r0, r0, #FIQ_STACK_SIZE

    msr     cpsr_c, #(MODE_IRQ | I_BIT | F_BIT)
    mov     sp, r0
    sub     r0, r0, #IRQ_STACK_SIZE

    msr     cpsr_c, #(MODE_SVC | I_BIT | F_BIT)
    mov     sp, r0
    sub     r0, r0, #SVC_STACK_SIZE

    msr     cpsr_c, #(MODE_SYS | F_BIT)     /* 0x5F */
    mov     sp, r0

    /* Initialised data: copy its load image from flash, word by word. */
    ldr     r1, =__data_load
    ldr     r2, =__data_start
    ldr     r3, =__data_end
1:  cmp     r2, r3
    ldrlo   r0, [r1], #4
    strlo   r0, [r2], #4
    blo     1b

    /* Zero-initialised data: clear word by word. */
    mov     r0, #0
    ldr     r2, =__bss_start
    ldr     r3, =__bss_end
2:  cmp     r2, r3
    strlo   r0, [r2], #4
    blo     2b

    /* Constructor table. ARMv4T has no BLX: set LR by hand, enter with BX. */
    ldr     r4, =__init_array_start
    ldr     r5, =__init_array_end
3:  cmp     r4, r5
    bhs     4f
    ldr     r3, [r4], #4
    mov     lr, pc
    bx      r3
    b       3b

4:  mov     r0, #0
    mov     r1, #0
    bl      main
5:  b       5b

    .ltorg
