#!/usr/bin/env python3
"""refuse_ioctls.py REQUEST=ERRNO... COMMAND [ARG...]

Runs COMMAND with every ioctl REQUEST it makes refused with ERRNO by a seccomp filter, as a kernel
that does not know the request (LOOP_CONFIGURE=ENOTTY: a kernel before 5.8), that refuses it
for now (LOOP_SET_STATUS64=EAGAIN), or a device that cannot tell its size (BLKGETSIZE64=EIO). The filter is inherited by everything COMMAND starts; strace
run as COMMAND is then free to inject other faults into the same system call.
"""
import ctypes
import errno
import os
import struct
import sys

# BLKGETSIZE64 is _IOR(0x12, 114, size_t): its size field is that of this machine's size_t.
REQUESTS = {"LOOP_SET_STATUS64": 0x4C04, "LOOP_CONFIGURE": 0x4C0A,
            "BLKGETSIZE64": 0x80001272 | ctypes.sizeof(ctypes.c_size_t) << 16}
# The audit architecture and the number of ioctl, by machine.
MACHINES = {
    "x86_64": (0xC000003E, 16),
    "aarch64": (0xC00000B7, 29),
    "armv7l": (0x40000028, 54),
    "armv8l": (0x40000028, 54),
}
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
LD_ABS_W, JEQ_K, RET_K = 0x20, 0x15, 0x06
ALLOW, RET_ERRNO = 0x7FFF0000, 0x00050000


def instruction(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)


def filter_for(refused):
    arch, ioctl = MACHINES[os.uname().machine]
    n = len(refused)
    # seccomp_data: nr at 0, arch at 4, args[1] (the request; its low half) at 24.
    program = [
        instruction(LD_ABS_W, 4),
        instruction(JEQ_K, arch, 0, 3 + n),  # another architecture: allowed
        instruction(LD_ABS_W, 0),
        instruction(JEQ_K, ioctl, 0, 1 + n),
        instruction(LD_ABS_W, 24),
    ]
    for request, _ in refused:
        # Matched: to its own return, n instructions on (the other tests and the allow between).
        program.append(instruction(JEQ_K, request, n, 0))
    program.append(instruction(RET_K, ALLOW))
    for _, code in refused:
        program.append(instruction(RET_K, RET_ERRNO | code))
    return program


def main():
    refused = []
    words = sys.argv[1:]
    while words and words[0].partition("=")[0] in REQUESTS:
        name, _, code = words.pop(0).partition("=")
        refused.append((REQUESTS[name], getattr(errno, code)))
    command = words
    program = b"".join(filter_for(refused))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = SockFprog(len(program) // 8, program)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit("refuse_ioctls.py: seccomp: " + os.strerror(ctypes.get_errno()))
    os.execvp(command[0], command)


main()
