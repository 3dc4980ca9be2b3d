"""vok_native from Python: ctypes over libvok_native.so and libvok_formats.so.

One function per C export (gemv_bf16_rows, ..., read_direct, version, isa)
and per weight format tool (f32_to_bf16, p12_encode, f32_to_mxfp4, ...),
taking and returning numpy arrays. vok_native.open is not exported by
`from vok_native import *`, so the builtin open stays visible. Arguments are
checked before each call; a refused one, or a non-zero status, raises:
  VokArgumentError (a ValueError)   -1, -6, and arguments the binding refuses
  VokInternalError (a RuntimeError) -7
  VokIOError       (an OSError)     -8, -9
each with .status and .function. The libraries are found through
VOK_NATIVE_LIB / VOK_FORMATS_LIB (a file or a directory), next to this
package, or by the system loader.
"""

from ._errors import (STATUS_MEANINGS, VokArgumentError, VokError, VokInternalError, VokIOError,
                      error_for)
from .formats import *  # noqa: F401,F403
from .formats import __all__ as _formats_all
from .kernels import *  # noqa: F401,F403
from .kernels import __all__ as _kernels_all
from .kernels import open  # noqa: F401  (not in __all__: it would shadow the builtin)

__all__ = (["STATUS_MEANINGS", "VokError", "VokArgumentError", "VokInternalError", "VokIOError",
            "error_for"] + _formats_all + _kernels_all)
# The package carries the library's version (a test keeps the two equal);
# pyproject.toml reads it from here.
__version__ = "0.1.0"
