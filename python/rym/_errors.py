"""Exceptions raised by rym.

A refused input raises :class:`Refused` (a ``ValueError``) carrying the library's dotted
code, kind and fixed message; a computation that overflowed raises
:class:`NumericalFailure`; a stop or a deadline raises :class:`Cancelled` or
:class:`DeadlineExpired`, both :class:`Interrupted`. Verdicts of an analysis (a tube, a
robust violation, an empty reach) are returned, never raised.
"""

from typing import NamedTuple, Sequence

__all__ = ["Diagnostic", "Refused", "NumericalFailure", "Interrupted", "Cancelled",
           "DeadlineExpired"]


class Diagnostic(NamedTuple):
    """One refusal: dotted ``code``, ``kind`` ("Invalid" or "Unsupported") and ``message``."""

    code: str
    kind: str
    message: str


class Refused(ValueError):
    """The library refused an input; ``str()`` reads ``"code: message"``."""

    def __init__(self, code: str, kind: str, message: str,
                 diagnostics: Sequence[Diagnostic] = ()):
        super().__init__(code, kind, message)
        self.code = code
        self.kind = kind
        self.message = message
        self.diagnostics = tuple(diagnostics) or (Diagnostic(code, kind, message),)

    def __str__(self) -> str:
        return f"{self.code}: {self.message}"

    def __repr__(self) -> str:
        return f"Refused(code={self.code!r}, kind={self.kind!r}, message={self.message!r})"


class NumericalFailure(ArithmeticError):
    """An accepted computation met a non-finite value; ``message`` says where."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


class Interrupted(RuntimeError):
    """An analysis ended early through a stop or a deadline."""

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message


class Cancelled(Interrupted):
    """A stop was requested on the analysis's StopSource."""


class DeadlineExpired(Interrupted):
    """The analysis's deadline passed before it finished."""


# Shown as rym.Refused and so on in tracebacks and reprs.
for _error in (Diagnostic, Refused, NumericalFailure, Interrupted, Cancelled, DeadlineExpired):
    _error.__module__ = "rym"
del _error
