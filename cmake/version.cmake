# The version is written once, in include/vok_native.h
# (VOK_NATIVE_VERSION_MAJOR/MINOR/PATCH): the header must stay usable on its
# own, without a configure step, so the build reads the numbers from there.
# Sets VOK_NATIVE_VERSION ("MAJOR.MINOR.PATCH") for project().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/vok_native.h _vok_version_lines
     REGEX "^#define VOK_NATIVE_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
set(_vok_parts "")
foreach(_part MAJOR MINOR PATCH)
  set(_vok_found "")
  foreach(_line ${_vok_version_lines})
    if(_line MATCHES "^#define VOK_NATIVE_VERSION_${_part} ([0-9]+)$")
      set(_vok_found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_vok_found STREQUAL "")
    message(FATAL_ERROR "include/vok_native.h defines no VOK_NATIVE_VERSION_${_part}")
  endif()
  list(APPEND _vok_parts ${_vok_found})
endforeach()
string(JOIN "." VOK_NATIVE_VERSION ${_vok_parts})
