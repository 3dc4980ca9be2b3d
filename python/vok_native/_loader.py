"""Finding and loading libvok_native.so and libvok_formats.so.

Each library is searched in this order:
  1. the environment variable (VOK_NATIVE_LIB or VOK_FORMATS_LIB), naming the
     shared object itself or the directory that holds it;
  2. next to this package: its own directory, its parent, and the library
     directory of an installed tree (<prefix>/lib/vok_native/python/vok_native
     -> <prefix>/lib);
  3. the system's dynamic loader (LD_LIBRARY_PATH, ld.so.cache), by SONAME.
"""

import ctypes
import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_cache = {}


def _candidates(env, name):
    value = os.environ.get(env)
    if value:
        if os.path.isdir(value):
            return [os.path.join(value, name), os.path.join(value, name + ".0")], True
        return [value], True
    dirs = [_HERE, os.path.dirname(_HERE), os.path.normpath(os.path.join(_HERE, "..", "..", ".."))]
    paths = []
    for d in dirs:
        paths += [os.path.join(d, name), os.path.join(d, name + ".0")]
    return paths, False


def load(env, name):
    """The ctypes handle of library `name` (e.g. "libvok_native.so")."""
    if name in _cache:
        return _cache[name]
    paths, explicit = _candidates(env, name)
    for p in paths:
        if os.path.exists(p):
            lib = ctypes.CDLL(p)
            break
    else:
        if explicit:
            raise OSError(f"{env}={os.environ[env]!r}: no {name} there")
        try:
            lib = ctypes.CDLL(name + ".0")
        except OSError as e:
            raise OSError(
                f"cannot find {name}: set {env} to the library or its directory, "
                f"or place it next to the vok_native package ({e})"
            ) from None
    _cache[name] = lib
    return lib


def native():
    return load("VOK_NATIVE_LIB", "libvok_native.so")


def formats():
    return load("VOK_FORMATS_LIB", "libvok_formats.so")
