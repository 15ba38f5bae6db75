# SPDX-License-Identifier: GPL-2.0-or-later
# Runs before every other install rule: notes which of the install's
# directories (install_directories, under the prefix) and of their parents
# do not exist yet, for after-install.cmake.
set(made_directories "")
foreach(dir IN LISTS install_directories)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(dir "$ENV{DESTDIR}${dir}")
  while(NOT dir STREQUAL "" AND NOT EXISTS "${dir}")
    list(APPEND made_directories "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
