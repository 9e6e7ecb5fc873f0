# The build flags a distribution package gets: the hardening Debian applies to its packages
# (dpkg-buildflags with hardening=+all) and no build folder's path in what is built, so that
# two builds of one commit in different folders give the same bytes.
#
# Included before any target is defined: the flags below apply to every target after them.
option(KELVANE_HARDENING
  "Build with the hardening and reproducibility flags of distribution packages" OFF)
if(NOT KELVANE_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

# -D_FORTIFY_SOURCE checks buffer sizes in the C library's calls; it needs an optimised build.
# -U first: some compilers define it themselves, and a second definition would warn.
add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
  -fstack-protector-strong -Wformat -Werror=format-security)
# Not every target has these (-fcf-protection is for x86 only).
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KELVANE_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

if(KELVANE_STATIC)
  message(STATUS "KELVANE_STATIC is on: the executable is linked statically, not as PIE")
else()
  # A position-independent executable, and the relocations read-only before main starts.
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# Paths the compiler would write into the objects (__FILE__, debug information) are made
# relative to the source and the build folder. The build folder may lie inside the source
# folder: GCC applies the last map that matches, so it comes second.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
