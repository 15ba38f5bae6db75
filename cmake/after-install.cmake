# SPDX-License-Identifier: GPL-2.0-or-later
# Runs after every other install rule. The directories the install made
# (before-install.cmake noted them missing) are 0755 whatever the umask,
# which narrowed the mode CMake made them with. The full paths of what the
# install put in place, DESTDIR included, are recorded for uninstall.
foreach(dir IN LISTS made_directories)
  if(IS_DIRECTORY "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
set(record "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(APPEND record "$ENV{DESTDIR}${file}\n")
endforeach()
file(WRITE "${install_record}" "${record}")
