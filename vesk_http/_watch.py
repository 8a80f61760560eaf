"""The read watch: READ_TIMEOUT for the requests of one loop, on one timer.

aiohttp's own read limit (``sock_read``) arms a timer for every request and
again for every chunk received, and cancels it after: on a plain asyncio
loop that costs more than the rest of vesk_http's work for a request.  Here
one timer per loop looks at every watched request a few times per limit (at
least once a second) and stops a request whose server has sent nothing for
the limit: no complete headers since its clock started, or no body bytes
since the last look.  How it stops one, and when the clock starts, is up to
the two kinds: :class:`CancellingWatch` (from Python 3.11) and
:class:`ClosingWatch` (3.10).
"""

from __future__ import annotations

import asyncio
import time
from typing import TYPE_CHECKING, Any, Callable, Optional

from . import _compat

if TYPE_CHECKING:
    from ._sessions import Entry

# The watch's clock and the redirect chain's: a C call on every loop
# (asyncio's loop.time() is a Python method around it).
clock = time.monotonic

# Which watch a loop's session gets: see CancellingWatch and ClosingWatch.
CAN_UNCANCEL = hasattr(asyncio.Task, "uncancel")


def _tick_for(limit: float) -> float:
    return min(1.0, max(0.005, limit / 4))


def read_timed_out() -> Exception:
    """What aiohttp's own read limit raises: for a request the watch stopped."""
    import aiohttp

    return aiohttp.SocketTimeoutError("Timeout on reading data from socket")


class ReadWatch:
    """The watch of one loop (see the module's text); the kinds below stop
    a silent request each in its own way.

    A request is a task in ``pending`` with (since, limit): when its clock
    last started, and its limit.  Bodies still arriving after the headers
    are in ``readers``, with the byte count seen last.  The request
    coroutine calls :meth:`watch` and then :meth:`unwatch` when it ends
    normally, or :meth:`ended` with the exception that ends it.
    """

    __slots__ = ("loop", "pending", "readers", "fired", "handle", "tick", "connections")

    #: Whether requests over CONNECTION_LIMIT wait for a slot in
    #: _sessions.wait_for_slot (under this watch's clock) rather than in
    #: aiohttp's connector.
    waits_for_slots = False
    #: Whether every request can be watched; if not, :meth:`takes` says
    #: which (asked only then: a request's start is spared the call).
    takes_all = True

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.pending: dict[asyncio.Task[Any], tuple[float, float]] = {}
        self.readers: dict[asyncio.Task[Any], tuple[Any, int]] = {}
        self.fired: set[asyncio.Task[Any]] = set()
        self.handle: Optional[asyncio.TimerHandle] = None
        self.tick = 1.0
        # For a watch that closes connections (ClosingWatch), the ones each
        # request was sent on and how many of them the last look saw; kept
        # here, where every request's start and end pass anyway.
        self.connections: Optional[dict[asyncio.Task[Any], tuple[list[Any], int]]] = None

    def arm(self, limit: float) -> None:
        """Make sure the timer runs, often enough for ``limit``."""
        if self.handle is not None:
            if limit / 4 >= self.tick:
                return
            self.handle.cancel()
        self.tick = _tick_for(limit)
        self.handle = self.loop.call_later(self.tick, self._check)

    def takes(self, entry: Entry) -> bool:
        """Whether a request of ``entry`` starting now can be watched."""
        return True

    def watch(self, task: asyncio.Task[Any], limit: float) -> None:
        self.pending[task] = (clock(), limit)
        if self.connections is not None:
            self.connections[task] = ([], 0)
        if self.handle is None or limit < 4 * self.tick:
            self.arm(limit)

    def alive(self, task: asyncio.Task[Any]) -> None:
        """The server answered (a redirect): the clock starts again."""
        self.pending[task] = (clock(), self.pending[task][1])

    def reading(self, task: asyncio.Task[Any], reader: Any) -> None:
        """The headers are in and the body is still coming: from now on
        its bytes show life."""
        self.readers[task] = (reader, 0)
        self.pending[task] = (clock(), self.pending[task][1])

    def unwatch(self, task: asyncio.Task[Any]) -> bool:
        """Forget a finished request; whether the watch stopped it."""
        del self.pending[task]
        if self.connections is not None:
            del self.connections[task]
        if self.readers:
            self.readers.pop(task, None)
        if self.fired and task in self.fired:
            self.fired.discard(task)
            return True
        return False

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        """Forget a request that ``exc`` ends; whether that was the watch's
        doing, that is whether the call ran out of its read limit."""
        raise NotImplementedError

    def close(self) -> None:
        if self.handle is not None:
            self.handle.cancel()
            self.handle = None

    def _look(self, now: float) -> None:
        """Restart the clocks of the requests that showed life."""
        pending = self.pending
        byte_count = _compat.raw_byte_count
        for task, (reader, seen) in list(self.readers.items()):
            got = byte_count(reader)
            if got != seen and task in pending:
                self.readers[task] = (reader, got)
                pending[task] = (now, pending[task][1])

    def _stop(self, task: asyncio.Task[Any]) -> None:
        raise NotImplementedError

    def _check(self) -> None:
        self.handle = None
        pending = self.pending
        if not pending:
            return
        now = clock()
        self._look(now)
        shortest = None
        silent = []
        for task, (since, limit) in pending.items():
            if now - since >= limit and task not in self.fired:
                silent.append(task)
            if shortest is None or limit < shortest:
                shortest = limit
        assert shortest is not None
        for task in silent:
            self._stop(task)
        self.tick = _tick_for(shortest)
        self.handle = self.loop.call_later(self.tick, self._check)


class CancellingWatch(ReadWatch):
    """From Python 3.11: a silent request's task is cancelled.

    Task.uncancel() tells that cancel from one of the caller's that comes in
    the same loop turn.  The clock of a request starts when it has a
    connection slot (see _sessions.wait_for_slot), so no wait for a pooled
    connection counts as silence.
    """

    __slots__ = ()
    waits_for_slots = True
    takes_all = False

    def takes(self, entry: Entry) -> bool:
        # Over the limit a request would wait in aiohttp's connector, under
        # this clock: such a request keeps aiohttp's own read limit.
        return entry.in_flight <= (entry.limit or entry.in_flight)

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        if not self.unwatch(task):
            return False
        return not _cancelled_from_outside(task) and isinstance(exc, asyncio.CancelledError)

    def _stop(self, task: asyncio.Task[Any]) -> None:
        self.fired.add(task)
        task.cancel()


class ClosingWatch(ReadWatch):
    """Python 3.10: a silent request's connection is closed.

    Without Task.uncancel a caller's cancel could be taken for the watch's
    and lost, so the task is never cancelled: its connection is closed (and
    its body's reader failed), the request's read fails and the call turns
    that into the read time-out.  The connections come from the session's
    request class (_compat.sending_request_class), which appends each one
    a request is sent on (a redirect adds one) to its list in
    ``connections``; a request's clock starts at the first look after it
    is sent, so no wait for a connection counts as silence.  Waits for a
    connection stay with the session's connector.
    """

    __slots__ = ()

    connections: dict[asyncio.Task[Any], tuple[list[Any], int]]

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        super().__init__(loop)
        self.connections = {}

    def ended(self, task: asyncio.Task[Any], exc: BaseException) -> bool:
        return self.unwatch(task) and isinstance(exc, Exception)

    def _look(self, now: float) -> None:
        super()._look(now)
        pending = self.pending
        connections = self.connections
        for task, (sent_on, seen) in list(connections.items()):
            if len(sent_on) != seen and task in pending:
                connections[task] = (sent_on, len(sent_on))
                pending[task] = (now, pending[task][1])

    def _stop(self, task: asyncio.Task[Any]) -> None:
        sending = self.connections.get(task)
        if sending is None or not sending[0]:
            # Not sent yet: waiting for a connection or connecting, under
            # CONNECT_TIMEOUT and TOTAL_TIMEOUT.
            return
        self.fired.add(task)
        reading = self.readers.get(task)
        if reading is not None:
            # A body under way: closing the connection alone would leave
            # its reader waiting.
            reading[0].set_exception(read_timed_out())
        sending[0][-1].close()  # the request's read fails; its task runs on


def watch_reads(
    watch: Optional[ReadWatch], task: Optional[asyncio.Task[Any]], entry: Entry,
    limit: Optional[float], own_timeout: bool,
) -> bool:
    """Give a request of ``entry`` its READ_TIMEOUT (``limit``) to keep, if
    its loop's watch takes it; whether it did (if not, aiohttp's own read
    limit keeps it).  A request with a ClientTimeout of its own
    (``own_timeout``) keeps aiohttp's."""
    if (
        limit is None
        or watch is None
        or task is None
        or own_timeout
        or task in watch.pending  # a request inside a request of the same task
        or not (watch.takes_all or watch.takes(entry))
    ):
        return False
    watch.watch(task, limit)
    return True


def new_watch(http: Any, loop: asyncio.AbstractEventLoop) -> Optional[ReadWatch]:
    """The read watch for a loop's session; None leaves READ_TIMEOUT to
    aiohttp's own read limit."""
    if CAN_UNCANCEL:
        return CancellingWatch(loop)
    if _compat.request_send_takes_connection(http.ClientRequest):
        return ClosingWatch(loop)
    return None


def _cancelled_from_outside(task: asyncio.Task[Any]) -> bool:
    """After a cancel of our own: undo it, and tell if another is pending."""
    uncancel: Callable[[], int] = getattr(task, "uncancel")
    return uncancel() > 0
