# The Python binding's pytest suite and the installed-tree consumer test.
# Neither runs under the sanitizer presets: an instrumented shared object
# cannot be loaded into an uninstrumented Python, nor linked by a plain
# consumer build.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  return()
endif()

set(VOK_PYTHON /usr/bin/python3)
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
                 -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DCC=${CMAKE_C_COMPILER} -DPYTHON=${VOK_PYTHON}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.cmake)
set_tests_properties(installed_consumer PROPERTIES TIMEOUT 600)
