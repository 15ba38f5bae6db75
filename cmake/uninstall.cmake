# SPDX-License-Identifier: GPL-2.0-or-later
# Removes what the last "cmake --install" put in place, where it put it (the
# list holds the full paths, DESTDIR included), then the list itself.
set(record "${CMAKE_CURRENT_BINARY_DIR}/last_install.txt")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "nothing installed from this build: no ${record}")
endif()
file(STRINGS "${record}" files)
foreach(file IN LISTS files)
  message(STATUS "Removing ${file}")
  file(REMOVE "${file}")
endforeach()
file(REMOVE "${record}")
