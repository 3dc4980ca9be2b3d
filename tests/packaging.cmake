# Tests of what a host sees from outside: the version and level queries at
# each instruction-set level, the rendered reference staying current, the
# Python binding's pytest suite, the installed tree (CMake, pkg-config, the
# examples, Python) and an offline pip install of the Python package.

# The queries through the C header, with the level lowered by the variable.
foreach(level ${VOK_ISA_LEVELS})
  add_test(NAME native_queries.${level} COMMAND c_header_check)
  if(level STREQUAL "auto")
    set_tests_properties(native_queries.${level} PROPERTIES ENVIRONMENT_MODIFICATION "VOK_NATIVE_ISA=unset:")
  else()
    set_tests_properties(native_queries.${level} PROPERTIES ENVIRONMENT "VOK_NATIVE_ISA=${level}")
  endif()
endforeach()

# --version of the tools: their version, and for vok-generate the library's
# version and level.
set(_v "${PROJECT_VERSION}")
string(REPLACE "." "\\." _v "${_v}")
add_test(NAME tool_versions.convert COMMAND vok-convert --version)
set_tests_properties(tool_versions.convert PROPERTIES PASS_REGULAR_EXPRESSION "^vok-convert ${_v}\n$")
add_test(NAME tool_versions.generate COMMAND vok-generate --version)
set_tests_properties(tool_versions.generate PROPERTIES ENVIRONMENT "VOK_NATIVE_ISA=scalar"
  PASS_REGULAR_EXPRESSION "^vok-generate ${_v} \\(libvok_native ${_v}, level scalar\\)\n$")

set(VOK_PYTHON /usr/bin/python3)

# docs/api.md is rendered from the header; the test fails when it is stale or
# when a declaration's comment leaves a parameter unnamed.
add_test(NAME api_reference_current
         COMMAND ${VOK_PYTHON} ${PROJECT_SOURCE_DIR}/docs/render_api.py --check
                 ${PROJECT_SOURCE_DIR}/include/vok_native.h ${PROJECT_SOURCE_DIR}/docs/api.md)
set_tests_properties(api_reference_current PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
add_test(NAME readme_example_current
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/readme_example.cmake)

# Neither the Python tests nor the installed-tree tests run under the
# sanitizer presets: an instrumented shared object cannot be loaded into an
# uninstrumented Python, nor linked by a plain consumer build.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

foreach(level ${VOK_ISA_LEVELS})
  add_test(NAME python_binding.${level}
           COMMAND ${VOK_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
  set(env "VOK_NATIVE_LIB=$<TARGET_FILE:vok_native>" "VOK_FORMATS_LIB=$<TARGET_FILE:vok_formats>"
          "VOK_CONVERT=$<TARGET_FILE:vok-convert>" "PYTHONDONTWRITEBYTECODE=1")
  if(NOT level STREQUAL "auto")
    list(APPEND env "VOK_NATIVE_ISA=${level}")
  endif()
  set_tests_properties(python_binding.${level} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  if(level STREQUAL "auto")
    set_tests_properties(python_binding.${level} PROPERTIES ENVIRONMENT_MODIFICATION "VOK_NATIVE_ISA=unset:")
  endif()
endforeach()

add_test(NAME installed_consumer
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/installed-consumer
                 -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
                 -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER} -DPYTHON=${VOK_PYTHON}
                 -DVERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(installed_consumer PROPERTIES TIMEOUT 600)

add_test(NAME python_pip_install
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/pip-install -DPYTHON=${VOK_PYTHON}
                 -DNATIVE_LIB=$<TARGET_FILE:vok_native> -DVERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/pip.cmake)
set_tests_properties(python_pip_install PROPERTIES TIMEOUT 600)
