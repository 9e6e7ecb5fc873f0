# Cross build for 32-bit Arm Linux with hardware floating point (Raspberry Pi OS 32-bit,
# Debian armhf) with Debian's cross compiler (package g++-arm-linux-gnueabihf). Debian's
# armhf libraries are ARMv7 code, so the program runs on a Pi 2, 3, 4, 5 or Zero 2 W, not
# on the ARMv6 Pi 1 and Zero. Tests run under qemu-user (package qemu-user-static) when it
# is installed.
set(KELVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(KELVANE_QEMU qemu-arm-static)
set(KELVANE_DEBIAN_ARCH armhf)  # what dpkg calls the target
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
