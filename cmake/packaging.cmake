# Install layout and the Debian package.
#
# `cmake --install BUILD` puts the program, its man page and the shell completions under
# the prefix (DESTDIR is honoured); `cpack -G DEB` in the build folder turns the same tree
# into kelvane_<version>_<arch>.deb with its dependencies computed by dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/kelvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion on demand from a file named after it.
install(FILES completions/kelvane.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvane)
install(FILES completions/_kelvane DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# The version comes from project() alone.
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inspect and mount Raspberry Pi disk images")
# One line of the package's long description per list element, as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kelvane reads the partition table of a Raspberry Pi disk image and accepts"
  "it only if it has the usual layout: a bootable FAT32-LBA boot partition and"
  "a Linux root partition in an MBR table. It prints both partitions' byte"
  "offsets and lengths, and mounts either or both on directories through"
  "kernel loop devices, without copying anything.")
set(CPACK_PACKAGE_CONTACT "kelvane developers <kelvane@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Installed programs carry no debug information.
set(CPACK_STRIP_FILES ON)

include(CPack)
