# SPDX-License-Identifier: GPL-2.0-or-later
# Runs after every other install rule. A stripped install (cpack's) also
# drops the compiler's .comment notes, which no program reads.
# "cmake --install" (run as a script, unlike cpack's install into its
# staging tree) records the full paths of what it put in place, DESTDIR
# included, for uninstall: cpack rewrites install_manifest.txt, this list it
# leaves alone.
if(CMAKE_INSTALL_DO_STRIP)
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    set(installed "$ENV{DESTDIR}${file}")
    if(NOT IS_SYMLINK "${installed}")
      file(READ "${installed}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        execute_process(COMMAND "${objcopy}" --remove-section=.comment "${installed}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endif()
  endforeach()
endif()
# The directories the install made (before-install.cmake noted them
# missing) are 0755 whatever the umask, which narrowed the mode CMake made
# them with.
foreach(dir IN LISTS made_directories)
  if(IS_DIRECTORY "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
if(DEFINED CMAKE_SCRIPT_MODE_FILE)
  set(record "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND record "$ENV{DESTDIR}${file}\n")
  endforeach()
  file(WRITE "${install_record}" "${record}")
endif()
