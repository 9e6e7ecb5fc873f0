# Read by cpack before it builds a package of this project.

# The archives' file times: SOURCE_DATE_EPOCH if the caller set one, otherwise the time the
# build took its dates from (the last commit's), so that every build of a commit gives the
# same package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_KELVANE_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KELVANE_SOURCE_DATE_EPOCH})
endif()

# cpack installs into its own staging folder: that install must not replace the record the
# uninstall target works from.
set(ENV{KELVANE_CPACK_STAGING} 1)

# dpkg-shlibdeps looks up the libraries of the architecture that DEB_HOST_ARCH names.
if(CPACK_KELVANE_DEBIAN_ARCH)
  set(ENV{DEB_HOST_ARCH} ${CPACK_KELVANE_DEBIAN_ARCH})
endif()
