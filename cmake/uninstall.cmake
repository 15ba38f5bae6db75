# SPDX-License-Identifier: GPL-2.0-or-later
# Removes what the last install put in place, as its manifest lists it;
# DESTDIR is honoured as by the install.
set(manifest "${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing installed from this build: no ${manifest}")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  message(STATUS "Removing $ENV{DESTDIR}${file}")
  file(REMOVE "$ENV{DESTDIR}${file}")
endforeach()
