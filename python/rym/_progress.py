"""The bar that ``progress=True`` draws on standard error while a long call runs: tqdm's when
tqdm is installed, else one line rewritten in place. The library calls ``update`` at most
every 250 ms and once at the end, from whichever thread does the work, with the GIL held."""

import sys

try:
    import tqdm as _tqdm
except ImportError:
    _tqdm = None


class Bar:
    """One bar per phase ("plan search", "reduced propagation", ...); ``close`` ends the last."""

    def __init__(self, stream=None, use_tqdm=None):
        self._stream = sys.stderr if stream is None else stream
        self._use_tqdm = _tqdm is not None if use_tqdm is None else use_tqdm
        self._phase = None
        self._bar = None
        self._line_open = False

    def update(self, phase, done, total):
        if phase != self._phase:
            self._end()
            self._phase = phase
            if self._use_tqdm:
                self._bar = _tqdm.tqdm(total=total or None, desc=phase, file=self._stream,
                                       leave=True)
        if self._bar is not None:
            self._bar.total = total or None
            self._bar.n = done
            self._bar.refresh()
            return
        if total:
            text = f"\r{phase}: {done}/{total} ({100.0 * done / total:.0f}%)"
        else:
            text = f"\r{phase}: {done}"
        self._stream.write(text)
        self._stream.flush()
        self._line_open = True

    def _end(self):
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._line_open:
            self._stream.write("\n")
            self._stream.flush()
            self._line_open = False

    def close(self):
        self._end()
        self._phase = None
