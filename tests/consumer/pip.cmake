# `pip install --no-build-isolation ./python` into a virtual environment
# made with --system-site-packages, offline (no package index), then imports
# the installed package from outside the source tree and asks the library
# for its version and level. The python folder is copied first, so the
# in-place build pip does leaves nothing in the source tree and concurrent
# runs do not share a build folder.
# Arguments: SOURCE_DIR (the repository), WORK, PYTHON, NATIVE_LIB, VERSION.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${WORK})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/src/python)
file(COPY ${SOURCE_DIR}/LICENSE DESTINATION ${WORK}/src)
file(COPY ${SOURCE_DIR}/python/pyproject.toml ${SOURCE_DIR}/python/LICENSE
          ${SOURCE_DIR}/python/vok_native
     DESTINATION ${WORK}/src/python PATTERN __pycache__ EXCLUDE)

execute_process(COMMAND ${PYTHON} -c "import ensurepip, venv, setuptools"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PYTHON} cannot make a virtual environment with setuptools (install "
                      "python3-venv and python3-setuptools; ./scripts/test-all.sh does):\n${err}")
endif()

set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
set(ENV{PIP_NO_CACHE_DIR} 1)
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
unset(ENV{PYTHONPATH})
unset(ENV{VOK_FORMATS_LIB})
run(${PYTHON} -m venv --system-site-packages ${WORK}/env)
run(${WORK}/env/bin/python -m pip install --no-build-isolation ${WORK}/src/python)

# (Scripts in files: a ";" would split a CMake argument.)
file(WRITE ${WORK}/import.py [[
import vok_native
print(vok_native.version(), vok_native.isa())
print(vok_native.__file__)
]])
file(WRITE ${WORK}/metadata.py [[
import importlib.metadata as m
d = m.distribution("vok_native")
print(d.version, d.metadata["License"])
print(any(f.name == "LICENSE" for f in d.files))
]])
set(ENV{VOK_NATIVE_LIB} ${NATIVE_LIB})
run(${WORK}/env/bin/python ${WORK}/import.py)
if(NOT OUT MATCHES "^${VERSION} [013]\n${WORK}/env/lib/[^\n]*/site-packages/vok_native/__init__.py\n$")
  message(FATAL_ERROR "the installed package printed:\n${OUT}")
endif()
string(REGEX MATCH "^[^\n]*" line "${OUT}")
run(${WORK}/env/bin/python ${WORK}/metadata.py)
if(NOT OUT STREQUAL "${VERSION} MIT\nTrue\n")
  message(FATAL_ERROR "the installed metadata says:\n${OUT}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "pip installed vok_native offline: ${line}")
