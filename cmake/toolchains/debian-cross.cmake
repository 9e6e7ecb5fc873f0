# What the Debian cross toolchains share; included by the per-target files, which set
# KELVANE_TARGET_TRIPLET, KELVANE_QEMU and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KELVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVANE_TARGET_TRIPLET}-g++)

# The target's headers and libraries live under /usr/<triplet>; programs run on the host.
set(KELVANE_TARGET_ROOT /usr/${KELVANE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${KELVANE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the target's programs through qemu-user; -L lets the dynamically linked test
# programs find the target's loader and libraries.
find_program(KELVANE_QEMU_PROGRAM ${KELVANE_QEMU})
if(KELVANE_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_QEMU_PROGRAM} -L ${KELVANE_TARGET_ROOT})
endif()
