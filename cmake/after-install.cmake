# SPDX-License-Identifier: GPL-2.0-or-later
# Runs after every other install rule. "cmake --install" (run as a script,
# unlike cpack's install into its staging tree) records the full paths of
# what it put in place, DESTDIR included, for uninstall: cpack rewrites
# install_manifest.txt, this list it leaves alone.
if(DEFINED CMAKE_SCRIPT_MODE_FILE)
  set(record "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND record "$ENV{DESTDIR}${file}\n")
  endforeach()
  file(WRITE "${install_record}" "${record}")
endif()
