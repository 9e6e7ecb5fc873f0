# Run inside `cmake --install`: what the install makes is written to a record, from which
# cmake/uninstall.cmake takes it away again.
#
# Record lines: "file PATH" for each installed file, "dir PATH" for each folder the install
# made; paths are as installed, DESTDIR included. A record already there is extended, so that
# installs into several places are all undone.

# kelvane_note_new_dirs(DIRS): notes which of DIRS (relative to the prefix), and which of
# their parent folders, do not exist yet.
function(kelvane_note_new_dirs dirs)
  set(new_dirs "")
  foreach(dir IN LISTS dirs)
    if(IS_ABSOLUTE "${dir}")
      set(path "$ENV{DESTDIR}${dir}")
    else()
      set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    cmake_path(NORMAL_PATH path)
    while(NOT EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      list(APPEND new_dirs "${path}")
      cmake_path(GET path PARENT_PATH parent)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
    endwhile()
  endforeach()
  set(KELVANE_NEW_DIRS "${new_dirs}" PARENT_SCOPE)
endfunction()

# kelvane_write_install_record(RECORD): adds this install's files and new folders to RECORD.
function(kelvane_write_install_record record)
  if(DEFINED ENV{KELVANE_CPACK_STAGING})
    return()
  endif()
  set(lines "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
  endif()
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND lines "file ${path}")
  endforeach()
  foreach(path IN LISTS KELVANE_NEW_DIRS)
    list(APPEND lines "dir ${path}")
  endforeach()
  list(REMOVE_DUPLICATES lines)
  list(JOIN lines "\n" text)
  file(WRITE "${record}" "${text}\n")
endfunction()
