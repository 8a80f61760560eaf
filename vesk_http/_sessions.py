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


def take_slot(entry: Entry, task: Optional[asyncio.Task[Any]], own_timeout: bool) -> bool:
    """Take a free slot for a request of ``entry``; False when there is
    none and the request is to :func:`wait_for_slot` (under the read
    watch's clock) instead.  A request with a ClientTimeout of its own
    (``own_timeout``), or on a watch that does not queue, takes its slot
    here and any wait is in aiohttp's connector."""
    watch = entry.watch
    if (
        watch is not None
        and watch.waits_for_slots
        and entry.limit
        and entry.in_flight >= entry.limit
        and task is not None
        and not own_timeout
    ):
        return False
    entry.in_flight += 1
    return True


def release_slot(entry: Entry) -> None:
    """A request ends: its slot goes to the first waiter, if any (taken
    with take_slot or wait_for_slot)."""
    waiters = entry.waiters
    while waiters:
        waiter = waiters.popleft()
        if not waiter.done():
            waiter.set_result(None)  # in_flight unchanged: the slot passes on
            return
    entry.in_flight -= 1


async def wait_for_slot(entry: Entry, task: asyncio.Task[Any], timeout: Any) -> Optional[float]:
    """Wait for one of the session's CONNECTION_LIMIT slots; what is left
    of the request's total limit (``timeout``, else TOTAL_TIMEOUT) after
    the wait, None for no limit.

    The session's connector would make such a request wait too; waiting
    here instead means every request that reaches aiohttp has a connection
    free, so the read watch's clock starts when its request can be sent.
    The wait counts against the total limit: the watch enforces it here.
    """
    watch = entry.watch
    assert watch is not None
    total = _settings.TOTAL_TIMEOUT if timeout is None else float(timeout)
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
    if total is None:
        return None
    return max(total - (loop.time() - start), 0.001)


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
