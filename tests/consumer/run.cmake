# Installs the build tree into WORK/prefix, then, against that tree: builds
# and runs a consumer and the installed examples (a C program and a C++
# host) with find_package and with pkg-config, checks the SONAMEs the
# consumer records, runs the pkg-config builds once through their rpath and
# once through LD_LIBRARY_PATH, and imports the installed Python package.
# Arguments: BUILD_DIR, SOURCE_DIR (this folder), WORK, LIBDIR, DOCDIR, CC,
# CXX, PYTHON, VERSION.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

# Runs both examples from DIR and checks that they report this version.
function(run_examples dir how)
  foreach(example next_token decode_host)
    run(${ARGN} ${dir}/${example})
    if(NOT OUT MATCHES "^vok_native ${VERSION}")
      message(FATAL_ERROR "${example} (${how}) printed:\n${OUT}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f ${DOCDIR}/LICENSE ${DOCDIR}/examples/CMakeLists.txt ${LIBDIR}/vok_native/python/pyproject.toml)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the installed tree lacks ${f}")
  endif()
endforeach()

# find_package(vok_native) with the imported targets.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer)
if(NOT OUT STREQUAL "ok\n")
  message(FATAL_ERROR "CMake consumer printed: ${OUT}")
endif()
run(readelf -d ${WORK}/cmake-build/consumer)
foreach(soname libvok_native.so.0 libvok_formats.so.0)
  if(NOT OUT MATCHES "NEEDED[^\n]*\\[${soname}\\]")
    message(FATAL_ERROR "consumer does not record ${soname}:\n${OUT}")
  endif()
endforeach()

# The installed examples, as a project of their own.
run(${CMAKE_COMMAND} -S ${prefix}/${DOCDIR}/examples -B ${WORK}/examples-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/examples-build)
run_examples(${WORK}/examples-build "CMake")

# pkg-config, from a copy of the tree moved elsewhere: the .pc files find
# their prefix from their own location.
file(RENAME ${prefix} ${WORK}/moved)
set(prefix ${WORK}/moved)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs vok_native vok_formats)
string(STRIP "${OUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=libdir vok_formats)
string(STRIP "${OUT}" libdir)
run(pkg-config --modversion vok_native)
if(NOT OUT STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "pkg-config gives version ${OUT}")
endif()
run(${CC} ${SOURCE_DIR}/main.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pc-consumer)
run(${WORK}/pc-consumer)
if(NOT OUT STREQUAL "ok\n")
  message(FATAL_ERROR "pkg-config consumer printed: ${OUT}")
endif()

# The examples as the README builds them: found at run time through the
# rpath, and, built without one, through LD_LIBRARY_PATH.
set(ex ${prefix}/${DOCDIR}/examples)
foreach(kind rpath env)
  set(out ${WORK}/pc-${kind})
  file(MAKE_DIRECTORY ${out})
  set(link ${flags})
  if(kind STREQUAL "rpath")
    list(APPEND link -Wl,-rpath,${libdir})
  endif()
  run(${CC} -std=c11 -Wall -Wextra -Werror ${ex}/next_token.c ${link} -o ${out}/next_token)
  run(${CXX} -std=c++17 -Wall -Wextra -Werror ${ex}/decode_host.cpp ${link} -o ${out}/decode_host)
endforeach()
run_examples(${WORK}/pc-rpath "pkg-config, rpath")
run_examples(${WORK}/pc-env "pkg-config, LD_LIBRARY_PATH" ${CMAKE_COMMAND} -E env
             LD_LIBRARY_PATH=${libdir})
run(readelf -d ${WORK}/pc-env/next_token)
if(OUT MATCHES "R(UN)?PATH")
  message(FATAL_ERROR "next_token built without an rpath records one:\n${OUT}")
endif()

# The installed tool and Python package find their libraries on their own.
run(${prefix}/bin/vok-convert --help)
run(${prefix}/bin/vok-convert --version)
if(NOT OUT MATCHES "${VERSION}")
  message(FATAL_ERROR "vok-convert --version printed: ${OUT}")
endif()
unset(ENV{VOK_NATIVE_LIB})
unset(ENV{VOK_FORMATS_LIB})
set(ENV{PYTHONPATH} ${prefix}/${LIBDIR}/vok_native/python)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
file(WRITE ${WORK}/check.py [[
import numpy
import vok_native as v
assert v.f32_to_bf16(numpy.ones(1, "float32"))[0] == 0x3F80
print(v._loader.formats()._name)
print(v.version())
]])
run(${PYTHON} ${WORK}/check.py)
if(NOT OUT MATCHES "^${prefix}/[^\n]*\n${VERSION}\n$")
  message(FATAL_ERROR "the Python package loaded ${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "installed tree works with CMake, pkg-config (rpath and LD_LIBRARY_PATH) and Python")
