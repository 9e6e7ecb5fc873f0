# Install layout, the uninstall target and the Debian package.
#
# `cmake --install BUILD` puts the program, its man page, the shell completions, the licence
# and the changelog under the prefix (DESTDIR is honoured), and `cmake --build BUILD --target
# uninstall` takes away again what it put there. `cpack` turns the same tree into
# kelvane_<version>_<arch>.deb in the build folder, with its dependencies computed by
# dpkg-shlibdeps; the `package` presets make the build a distribution wants.
include(GNUInstallDirs)

# zsh looks in share/zsh/site-functions under /usr/local; Debian's zsh reads the completions
# of its packages from /usr/share/zsh/vendor-completions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
set(KELVANE_ZSH_COMPLETION_DIR ${zsh_dir} CACHE STRING
  "Folder, under the prefix, for the zsh completion")
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kelvane)

# The time every generated date is taken from: the last commit's, as SOURCE_DATE_EPOCH says
# in reproducible builds, so that a build of one commit gives the same package wherever and
# whenever it runs. A SOURCE_DATE_EPOCH set by the caller wins.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    # A new commit changes the date: configure again then.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
    endif()
  endif()
  if(NOT source_date_epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP source_date_epoch "%s" UTC)
    message(WARNING "No git history and no SOURCE_DATE_EPOCH: the package gets today's date "
      "and will not be reproducible")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
endif()

# Compressed copies as Debian wants them: gzip -9n stores no name and no time.
find_program(KELVANE_GZIP gzip REQUIRED)
function(kelvane_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DGZIP=${KELVANE_GZIP} -DINPUT=${source} -DOUTPUT=${output}
      -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake VERBATIM)
endfunction()

# The licence as a machine-readable Debian copyright file, made from LICENSE: its copyright
# line, then its permission text indented by one space, an empty line written " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright "${licence}")
set(copyright ${CMAKE_MATCH_1})
string(FIND "${licence}" "Permission is hereby granted" permission)
if(NOT copyright OR permission EQUAL -1)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line or no permission text")
endif()
string(SUBSTRING "${licence}" ${permission} -1 licence_text)
string(STRIP "${licence_text}" licence_text)
string(REGEX REPLACE "\n" "\n " licence_text " ${licence_text}")
string(REGEX REPLACE "\n \n" "\n .\n" licence_text "${licence_text}")
file(CONFIGURE OUTPUT debian/copyright @ONLY CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kelvane

Files: *
Copyright: @copyright@
License: Expat
@licence_text@
]])

# The package's changelog: one entry for the version in project(), dated by the last commit.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(maintainer "kelvane developers <kelvane@example.invalid>")
file(CONFIGURE OUTPUT debian/changelog @ONLY CONTENT [[
kelvane (@PROJECT_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@.

 -- @maintainer@  @changelog_date@
]])

kelvane_gzip(${PROJECT_SOURCE_DIR}/docs/kelvane.1 ${PROJECT_BINARY_DIR}/kelvane.1.gz)
kelvane_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_target(kelvane_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/kelvane.1.gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)

# What an install puts in place, folder by folder.
set(install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${KELVANE_ZSH_COMPLETION_DIR}
  ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d ${doc_dir})

# An install first notes which of those folders it is about to make, for the uninstall.
set(install_record ${PROJECT_BINARY_DIR}/install_record.txt)
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_record.cmake\")
  kelvane_note_new_dirs(\"${install_dirs}\")")

install(TARGETS kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped program keeps the compilers' version strings in .comment; Debian's strip of
# packages drops them too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:kelvane>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${PROJECT_BINARY_DIR}/kelvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion on demand from a file named after it.
install(FILES completions/kelvane.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kelvane)
install(FILES completions/_kelvane DESTINATION ${KELVANE_ZSH_COMPLETION_DIR})
install(FILES completions/kelvane.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${doc_dir})

# Last, the install writes down the files and folders it made (cpack's installs excepted).
install(CODE "kelvane_write_install_record(\"${install_record}\")")

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DRECORD=${install_record} -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what cmake --install put in place" VERBATIM)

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
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build packages for its target, whose Debian architecture its toolchain file names;
# dpkg-shlibdeps then reads the dependencies from the target's libraries (libc6:arm64 ...).
if(KELVANE_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KELVANE_DEBIAN_ARCH})
  set(CPACK_KELVANE_DEBIAN_ARCH ${KELVANE_DEBIAN_ARCH})
endif()
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
# Packages land in the build folder, wherever cpack is started.
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# Installed programs carry no debug information.
set(CPACK_STRIP_FILES ON)
# Read by cpack itself: the archives' times come from the same SOURCE_DATE_EPOCH.
set(CPACK_KELVANE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_config.cmake)

include(CPack)
