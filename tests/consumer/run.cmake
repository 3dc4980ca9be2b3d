# Installs the build tree into WORK/prefix, then builds and runs a consumer
# against it with find_package and with pkg-config, checks the SONAMEs the
# consumer records, and imports the installed Python package.
# Arguments: BUILD_DIR, SOURCE_DIR (this folder), WORK, LIBDIR, CC, PYTHON.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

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
run(${CC} ${SOURCE_DIR}/main.c ${flags} -Wl,-rpath,${libdir} -o ${WORK}/pc-consumer)
run(${WORK}/pc-consumer)
if(NOT OUT STREQUAL "ok\n")
  message(FATAL_ERROR "pkg-config consumer printed: ${OUT}")
endif()

# The installed tool and Python package find their libraries on their own.
run(${prefix}/bin/vok-convert --help)
unset(ENV{VOK_NATIVE_LIB})
unset(ENV{VOK_FORMATS_LIB})
set(ENV{PYTHONPATH} ${prefix}/${LIBDIR}/vok_native/python)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
file(WRITE ${WORK}/check.py [[
import numpy
import vok_native as v
assert v.f32_to_bf16(numpy.ones(1, "float32"))[0] == 0x3F80
print(v._loader.formats()._name)
]])
run(${PYTHON} ${WORK}/check.py)
if(NOT OUT MATCHES "^${prefix}/")
  message(FATAL_ERROR "the Python package loaded ${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "installed tree works with CMake, pkg-config and Python")
