/* Integer division. The ARM7TDMI has no divide instruction: the compiler
 * calls these helpers for / and % on 32-bit values. They answer as the
 * compiler's own library does, including for a zero divisor, in under a
 * third of its flash: one bit of the quotient per pass instead of unrolled
 * steps, at most some 350 instructions. The logger divides
 * a few times per card transfer or console line, never in the receive
 * interrupt.
 *
 * __aeabi_uidivmod(n, d): r0 = n / d, r1 = n % d (unsigned)
 * __aeabi_idivmod(n, d):  r0 = n / d, r1 = n % d (signed; the quotient is
 *                         rounded towards zero, the remainder has n's sign)
 * __aeabi_uidiv, __udivsi3 and __aeabi_idiv, __divsi3 are the same entries
 * for callers that only take the quotient.
 * With d = 0: the unsigned quotient is 0xFFFFFFFF (0 when n = 0), the signed
 * one 0x7FFFFFFF, 0x80000000 or 0 by n's sign; r1 is 0.
 */
    .syntax unified
    .arm
    .section .text.divide, "ax", %progbits

    .global __aeabi_uidivmod, __aeabi_uidiv, __udivsi3
    .type __aeabi_uidivmod, %function
    .type __aeabi_uidiv, %function
    .type __udivsi3, %function
__aeabi_uidivmod:
__aeabi_uidiv:
__udivsi3:
    cmp     r1, #0
    beq     3f
    mov     r2, r1                  /* the divisor, shifted up */
    mov     r3, #1                  /* the quotient bit it stands for */
1:  cmp     r2, #0x80000000         /* up to the dividend, or to the top bit */
    cmpcc   r2, r0
    movcc   r2, r2, lsl #1
    movcc   r3, r3, lsl #1
    bcc     1b
    mov     ip, #0                  /* the quotient */
2:  cmp     r0, r2                  /* then down again, one bit per pass */
    subcs   r0, r0, r2
    orrcs   ip, ip, r3
    movs    r3, r3, lsr #1
    movne   r2, r2, lsr #1
    bne     2b
    mov     r1, r0
    mov     r0, ip
    bx      lr
3:  cmp     r0, #0
    mvnne   r0, #0
    bx      lr
    .size __aeabi_uidivmod, . - __aeabi_uidivmod
    .size __aeabi_uidiv, . - __aeabi_uidiv
    .size __udivsi3, . - __udivsi3

    .global __aeabi_idivmod, __aeabi_idiv, __divsi3
    .type __aeabi_idivmod, %function
    .type __aeabi_idiv, %function
    .type __divsi3, %function
__aeabi_idivmod:
__aeabi_idiv:
__divsi3:
    cmp     r1, #0
    beq     4f
    push    {r4, lr}
    eor     r4, r0, r1              /* bit 31: the quotient is negative */
    and     r4, r4, #0x80000000
    orr     r4, r4, r0, lsr #31     /* bit 0: the dividend (and remainder) is */
    cmp     r0, #0                  /* divide the magnitudes */
    rsblt   r0, r0, #0
    cmp     r1, #0
    rsblt   r1, r1, #0
    bl      __aeabi_uidivmod
    tst     r4, #0x80000000
    rsbne   r0, r0, #0
    tst     r4, #1
    rsbne   r1, r1, #0
    pop     {r4, lr}
    bx      lr
4:  cmp     r0, #0
    mvngt   r0, #0x80000000
    movlt   r0, #0x80000000
    bx      lr
    .size __aeabi_idivmod, . - __aeabi_idivmod
    .size __aeabi_idiv, . - __aeabi_idiv
    .size __divsi3, . - __divsi3
