/* Test-only guard, linked into tarnwick.so by tools/thread-check.sh: every
 * call from the package into R's C API (each function that tarnwick.so
 * imports from libR.so, redirected with -Wl,--wrap=NAME) first checks that
 * it runs on the thread that loaded the library, R's main thread; on any
 * other thread it names the function on stderr and aborts.
 *
 * The wrappers are tail jumps written in assembly, so they work for every
 * signature, variadic ones included: they use only %r11 (a scratch register
 * that carries no argument) and the flags. x86-64 Linux (glibc) only. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The thread pointer (%fs:0x10 is glibc's pthread_self()). */
__attribute__((visibility("hidden"))) void* tarnwick_guard_main_thread = 0;

__attribute__((constructor)) static void tarnwick_guard_init(void) {
    void* self;
    __asm__("mov %%fs:0x10, %0" : "=r"(self));
    tarnwick_guard_main_thread = self;
}

__attribute__((noreturn, used, visibility("hidden"))) void tarnwick_guard_fail(const char* name) {
    static const char head[] = "\ntarnwick thread guard: R API function ";
    static const char tail[] = " called off R's main thread\n";
    ssize_t ignored = write(2, head, sizeof head - 1);
    ignored = write(2, name, strlen(name));
    ignored = write(2, tail, sizeof tail - 1);
    (void)ignored;
    abort();
}

#define GUARD(name)                                              \
    __asm__(".text\n"                                            \
            ".globl __wrap_" #name "\n"                          \
            ".type __wrap_" #name ", @function\n"                \
            "__wrap_" #name ":\n"                                \
            "  mov %fs:0x10, %r11\n"                             \
            "  cmp tarnwick_guard_main_thread(%rip), %r11\n"     \
            "  jne 1f\n"                                         \
            "  jmp __real_" #name "@PLT\n"                       \
            "1:\n"                                               \
            "  sub $8, %rsp\n"                                   \
            "  lea .Lname_" #name "(%rip), %rdi\n"               \
            "  call tarnwick_guard_fail\n"                   \
            ".section .rodata\n"                                 \
            ".Lname_" #name ": .asciz \"" #name "\"\n"           \
            ".text\n");

/* One GUARD(name) line per wrapped function, written by thread-check.sh. */
#include "guarded.h"
