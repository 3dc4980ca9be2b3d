"""Status values of vok_native and vok_formats, and the exceptions they map to."""

STATUS_MEANINGS = {
    0: "success",
    -1: "a required pointer is null",
    -6: "invalid argument",
    -7: "internal fault caught at the library boundary",
    -8: "input/output failure",
    -9: "byte range extends beyond the end of the file",
}


class VokError(Exception):
    """A non-zero status. `status` holds the value, `function` the C function
    and `detail` what was wrong: the argument and the rule it broke, or the
    cause the library or the system gave."""

    def __init__(self, status, function, detail=None):
        self.status = status
        self.function = function
        self.detail = detail
        meaning = STATUS_MEANINGS.get(status, "unknown status")
        text = f"{function}: status {status} ({meaning})"
        if detail:
            text += f": {detail}"
        self._text = text
        super().__init__(text)

    def __str__(self):
        # OSError would print its errno fields instead of the whole story.
        return self._text


class VokArgumentError(VokError, ValueError):
    """Status -1 or -6: the arguments were refused; outputs are untouched."""


class VokInternalError(VokError, RuntimeError):
    """Status -7: an internal fault was caught inside the library."""


class VokIOError(VokError, OSError):
    """Status -8 or -9: a file could not be opened or read."""


def error_for(status, function, detail=None):
    """The exception for a non-zero status."""
    if status in (-1, -6):
        return VokArgumentError(status, function, detail)
    if status in (-8, -9):
        return VokIOError(status, function, detail)
    return VokInternalError(status, function, detail)


def check(status, function, explain=None):
    """Raises the matching exception unless status is 0; returns 0.
    `explain(status)` may give the detail of a status only the library can
    judge (an unknown handle, a range beyond the end of a file)."""
    if status != 0:
        raise error_for(status, function, explain(status) if explain else None)
    return status


def invalid(function, detail):
    """An argument refused by the binding itself, reported as the library would (-6)."""
    return VokArgumentError(-6, function, detail)


def null(function, detail):
    """A missing required argument, reported as the library would (-1)."""
    return VokArgumentError(-1, function, detail)
