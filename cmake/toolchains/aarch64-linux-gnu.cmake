# Cross build for 64-bit Arm Linux (Raspberry Pi OS 64-bit, Debian arm64) with Debian's
# cross compiler (package g++-aarch64-linux-gnu). Tests run under qemu-user
# (package qemu-user-static) when it is installed.
set(KELVANE_TARGET_TRIPLET aarch64-linux-gnu)
set(KELVANE_QEMU qemu-aarch64-static)
set(KELVANE_DEBIAN_ARCH arm64)  # what dpkg calls the target
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
