// System calls made without the C library, for a child process that shares this process's
// memory and, with it, the calling thread's storage: every wrapper of the C library (syscall()
// too) writes errno on failure, and that errno would be the parent's. These hand back what the
// kernel returned in its register, a negative errno on failure, and write nothing anywhere.
#pragma once

#if defined(__x86_64__) || defined(__aarch64__) || defined(__arm__)
#define KELVANE_RAW_SYSCALLS 1
#endif

#ifdef KELVANE_RAW_SYSCALLS

namespace kelvane::raw {

// The system call `number` with up to five arguments.
inline long syscall5(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#else  // 32-bit Arm, EABI: the number in r7
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
#ifdef __thumb__
  // In Thumb code r7 is the frame pointer, which cannot be named as an operand: it is swapped
  // out through ip (clobbered, so no operand sits there) around the call, as musl does.
  __asm__ volatile("mov ip, r7\n\tmov r7, %[number]\n\tsvc 0\n\tmov r7, ip"
                   : "+r"(r0)
                   : [number] "r"(number), "r"(r1), "r"(r2), "r"(r3), "r"(r4)
                   : "ip", "memory");
#else
  register long r7 __asm__("r7") = number;
  __asm__ volatile("svc 0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4) : "memory");
#endif
  return r0;
#endif
}

}  // namespace kelvane::raw

#endif  // KELVANE_RAW_SYSCALLS
