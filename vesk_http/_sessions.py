"""One aiohttp session per running event loop, and its connection slots.

Each loop gets an :class:`Entry`: its session (owned by a keeper, an async
generator that the loop's asyncgen hooks track, so that ``asyncio.run``'s
``shutdown_asyncgens()`` closes it on its loop), the proxy table read when
the session was made, the loop's read watch, and the count of requests
holding one of its ``CONNECTION_LIMIT`` slots with the queue of those
waiting for one.  A loop that cannot have a shared session gets none, and
each of its requests an entry of its own (:func:`own_entry`).
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import os
import threading
from typing import TYPE_CHECKING, Any, AsyncGenerator, Coroutine, Optional

import vesk_http as _settings

from . import _compat
from ._proxies import ProxyTable
from ._watch import ClosingWatch, ReadWatch, new_watch

if TYPE_CHECKING:
    import aiohttp


class Entry:
    """One loop's session, its keeper, proxy table, read watch and slots."""

    __slots__ = (
        "loop", "session", "keeper", "proxies", "watch", "limit", "in_flight", "waiters",
    )

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop,
        session: aiohttp.ClientSession,
        keeper: Optional[AsyncGenerator[aiohttp.ClientSession, None]],
        proxies: ProxyTable,
        watch: Optional[ReadWatch],
    ) -> None:
        self.loop = loop
        self.session = session
        self.keeper = keeper
        # None when the environment names no proxy: nothing to look up.
        self.proxies = proxies if proxies else None
        self.watch = watch
        self.limit = _settings.CONNECTION_LIMIT
        # Requests of this entry between their slot and their end, and the
        # ones waiting for a slot (see wait_for_slot).
        self.in_flight = 0
        self.waiters: collections.deque[asyncio.Future[None]] = collections.deque()


# Running loop -> its entry.  Plain dict: the session references its loop,
# so a weak map would never drop entries anyway.  Entries leave when the
# keeper finishes (shutdown_asyncgens, aclose) or, for loops closed without
# it, on the next call from any loop.
_sessions: dict[asyncio.AbstractEventLoop, Entry] = {}
_sessions_lock = threading.Lock()
# The entry found last: most programs run one loop, and this saves the lock.
# The keeper clears it when it closes the session, and a running loop is
# not closed: the entry found last for the running loop is usable.
last: Optional[Entry] = None


def new_session(http: Any, watch: Optional[ReadWatch] = None) -> aiohttp.ClientSession:
    # No cookie jar: every call stands alone, whether its session is shared
    # or not, and nothing one answer sets is sent with the next request.
    # The proxy variables are read here (ProxyTable) rather than by aiohttp
    # on every request (trust_env), which costs two thread hand-offs each.
    extra = {}
    if isinstance(watch, ClosingWatch):
        extra["request_class"] = _compat.sending_request_class(
            http.ClientRequest, watch.connections, watch.loop
        )
    session: aiohttp.ClientSession = http.ClientSession(
        connector=http.TCPConnector(limit=_settings.CONNECTION_LIMIT),
        cookie_jar=http.DummyCookieJar(),
        trust_env=False,
        **extra,
    )
    return session


def _run_closing(closing: Coroutine[Any, Any, Any]) -> None:
    """Run a closing coroutine to its end on no loop at all.

    For objects whose loop is closed: their close() has nothing to wait for
    then, so it ends without suspending; one that would wait is given up.
    """
    try:
        closing.send(None)
    except StopIteration:
        return
    except Exception:
        return
    closing.close()


async def _session_keeper(
    http: Any, loop: asyncio.AbstractEventLoop, watch: Optional[ReadWatch]
) -> AsyncGenerator[aiohttp.ClientSession, None]:
    """Own one loop's session: yield it, close it when the generator ends.

    The loop's asyncgen hooks track this generator, so shutdown_asyncgens()
    throws GeneratorExit in here and the session is closed on its loop.
    """
    global last
    session = new_session(http, watch)
    try:
        yield session
    finally:
        with _sessions_lock:
            entry = _sessions.get(loop)
            if entry is not None and entry.session is session:
                del _sessions[loop]
                if entry.watch is not None:
                    entry.watch.close()
            if last is not None and last.session is session:
                last = None
        if loop.is_closed():
            _run_closing(session.close())
        else:
            await session.close()


def _finish_keeper(keeper: AsyncGenerator[Any, None]) -> None:
    """Run a keeper's cleanup synchronously; its loop is closed."""
    _run_closing(keeper.aclose())


def _drop_closed_loops() -> None:
    with _sessions_lock:
        dead = [loop for loop in _sessions if loop.is_closed()]
        keepers = [_sessions.pop(loop).keeper for loop in dead]
    for keeper in keepers:
        if keeper is not None:
            _finish_keeper(keeper)


# A loop closed without shutdown_asyncgens() leaves its keeper suspended; if
# it were garbage-collected at exit, the closed loop's finalizer hook would
# fail.  Finish such keepers first.
atexit.register(_drop_closed_loops)


async def loop_entry(http: Any, loop: asyncio.AbstractEventLoop) -> Optional[Entry]:
    """The running loop's shared session, or None if it cannot have one."""
    global last
    with _sessions_lock:
        entry = _sessions.get(loop)
    if entry is not None and not entry.session.closed:
        last = entry
        return entry
    if _sessions:
        _drop_closed_loops()
    if not _compat.tracks_asyncgens(loop):
        return None
    watch = new_watch(http, loop)
    keeper = _session_keeper(http, loop, watch)
    # The keeper's body does not suspend before its yield, so no other task
    # can race us between the lookup above and the store below.
    session = await keeper.__anext__()
    entry = Entry(loop, session, keeper, ProxyTable(os.environ), watch)
    with _sessions_lock:
        _sessions[loop] = entry
    last = entry
    return entry


def own_entry(http: Any, loop: asyncio.AbstractEventLoop) -> Entry:
    """A short-lived session for one request, on a loop without a shared
    one; the request closes it when it ends."""
    return Entry(loop, new_session(http), None, ProxyTable(os.environ), None)


def release_slot(entry: Entry) -> None:
    """A request ends: its slot goes to the first waiter, if any."""
    waiters = entry.waiters
    while waiters:
        waiter = waiters.popleft()
        if not waiter.done():
            waiter.set_result(None)  # in_flight unchanged: the slot passes on
            return
    entry.in_flight -= 1


async def wait_for_slot(
    entry: Entry, watch: ReadWatch, task: asyncio.Task[Any], total: Optional[float]
) -> float:
    """Wait for one of the session's CONNECTION_LIMIT slots; seconds waited.

    The session's connector would make such a request wait too; waiting
    here instead means every request that reaches aiohttp has a connection
    free, so the read watch's clock starts when its request can be sent.
    The wait counts against the total limit: the watch enforces it here.
    """
    loop = entry.loop
    waiter: asyncio.Future[None] = loop.create_future()
    entry.waiters.append(waiter)
    start = loop.time()
    queued = total is not None and task not in watch.pending
    if queued:
        assert total is not None
        watch.watch(task, total)
    try:
        await waiter
    except asyncio.CancelledError as exc:
        if waiter.done() and not waiter.cancelled():
            release_slot(entry)  # granted, but this call ends here
        if queued and watch.ended(task, exc):
            raise asyncio.TimeoutError(
                f"no free connection: all CONNECTION_LIMIT = {entry.limit} were in use"
            ) from None
        raise
    if queued:
        watch.unwatch(task)
    return loop.time() - start


class Hold:
    """What one request holds of its loop's entry while it runs: one of the
    CONNECTION_LIMIT slots and, when the read watch keeps its READ_TIMEOUT,
    its place there.  The request takes a slot (:meth:`take`, else
    :meth:`wait`), starts the watch (:meth:`watch_reads`), tells it of the
    answers (:meth:`alive`, :meth:`reading`) and lets go (:meth:`end`)."""

    __slots__ = ("entry", "watch", "task", "watched")

    def __init__(self, entry: Entry) -> None:
        self.entry = entry
        self.watch = watch = entry.watch
        self.task = asyncio.current_task(entry.loop) if watch is not None else None
        self.watched = False

    def take(self, own_timeout: bool) -> bool:
        """Take a free slot; False when the request must :meth:`wait` for
        one instead (``own_timeout``: a ClientTimeout was given, and with
        it aiohttp's connector keeps the wait)."""
        entry = self.entry
        watch = self.watch
        if (
            watch is None
            or not watch.waits_for_slots
            or not entry.limit
            or entry.in_flight < entry.limit
            or self.task is None
            or own_timeout
        ):
            entry.in_flight += 1
            return True
        return False

    async def wait(self, total: Optional[float]) -> Optional[float]:
        """Wait for a slot; what is left of ``total`` after the wait."""
        assert self.watch is not None and self.task is not None
        waited = await wait_for_slot(self.entry, self.watch, self.task, total)
        return None if total is None else max(total - waited, 0.001)

    def watch_reads(self, read_limit: Optional[float], own_timeout: bool) -> Optional[float]:
        """Give the read watch the request's ``read_limit`` if it takes it;
        the read limit left for aiohttp to keep (None when watched)."""
        watch = self.watch
        task = self.task
        if (
            read_limit is not None
            and watch is not None
            and task is not None
            and not own_timeout
            and task not in watch.pending
            and (watch.takes_all or watch.takes(self.entry))
        ):
            watch.watch(task, read_limit)
            self.watched = True
            return None
        return read_limit

    def alive(self) -> None:
        """A redirect answer came: the read clock starts again."""
        if self.watched:
            assert self.watch is not None and self.task is not None
            self.watch.alive(self.task)

    def reading(self, resp: Any) -> None:
        """The headers of the answer are in; its body's bytes show life."""
        if self.watched and not resp.content.is_eof():
            assert self.watch is not None and self.task is not None
            self.watch.reading(self.task, resp.content)

    def stopped(self, exc: BaseException) -> bool:
        """The request ends with ``exc``: whether the read watch stopped it."""
        if not self.watched:
            return False
        self.watched = False
        assert self.watch is not None and self.task is not None
        return self.watch.ended(self.task, exc)

    def end(self) -> None:
        """The request is over: out of the watch, its slot given up."""
        if self.watched:
            self.watched = False
            assert self.watch is not None and self.task is not None
            self.watch.unwatch(self.task)
        entry = self.entry
        if entry.waiters:
            release_slot(entry)
        else:
            entry.in_flight -= 1


async def aclose() -> None:
    """Close the running loop's shared session and its connections.

    For applications that run and close their event loops themselves; with
    ``asyncio.run`` or ``uvloop.run`` the session is closed when the run
    ends anyway.  The next call on the loop makes a new session.
    """
    global last
    loop = asyncio.get_running_loop()
    with _sessions_lock:
        entry = _sessions.pop(loop, None)
        if last is not None and last.loop is loop:
            last = None
    if entry is not None:
        if entry.watch is not None:
            entry.watch.close()
        if entry.keeper is not None:
            await entry.keeper.aclose()
