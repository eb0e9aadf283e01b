"""Exceptions raised by rym.

A refused input raises :class:`Refused` (a ``ValueError``) carrying the library's dotted
code, kind, fixed message and the detail saying where (empty when the message says it
all); a computation that overflowed raises :class:`NumericalFailure`, whose detail names
the stage; a stop or a deadline raises :class:`Cancelled` or
:class:`DeadlineExpired`, both :class:`Interrupted`. Verdicts of an analysis (a tube, a
robust violation, an empty reach) are returned, never raised.
"""

from typing import NamedTuple, Sequence

__all__ = ["Diagnostic", "Refused", "NumericalFailure", "Interrupted", "Cancelled",
           "DeadlineExpired"]


class Diagnostic(NamedTuple):
    """One refusal: dotted ``code``, ``kind`` ("Invalid" or "Unsupported"), ``message`` and
    ``detail`` (where and what was expected, or empty)."""

    code: str
    kind: str
    message: str
    detail: str = ""


def _with_detail(text: str, detail: str) -> str:
    return f"{text} ({detail})" if detail else text


class Refused(ValueError):
    """The library refused an input; ``str()`` reads ``"code: message"``, followed by
    ``" (detail)"`` when the refusal has a detail."""

    def __init__(self, code: str, kind: str, message: str,
                 diagnostics: Sequence[Diagnostic] = (), detail: str = ""):
        super().__init__(code, kind, message)
        self.code = code
        self.kind = kind
        self.message = message
        self.detail = detail
        self.diagnostics = tuple(diagnostics) or (Diagnostic(code, kind, message, detail),)

    def __str__(self) -> str:
        return _with_detail(f"{self.code}: {self.message}", self.detail)

    def __repr__(self) -> str:
        return (f"Refused(code={self.code!r}, kind={self.kind!r}, message={self.message!r}, "
                f"detail={self.detail!r})")


class NumericalFailure(ArithmeticError):
    """An accepted computation met a non-finite value; ``message`` names the term and row,
    ``detail`` the stage ("stage 2") or is empty; ``str()`` is ``"message (detail)"``, or the
    message alone without a detail."""

    def __init__(self, message: str, detail: str = ""):
        super().__init__(message)
        self.message = message
        self.detail = detail

    def __str__(self) -> str:
        return _with_detail(self.message, self.detail)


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
