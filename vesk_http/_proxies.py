"""Proxies from the environment: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY.

Read as urllib reads them: the lowercase name wins over the uppercase one
(an empty lowercase value turns the variable off), and under CGI
(``REQUEST_METHOD`` set) the uppercase ``HTTP_PROXY`` is ignored, as a
request's ``Proxy:`` header may have set it.  ``NO_PROXY`` is matched with
urllib's rules: ``*`` for every host, else a comma-separated list of host
names or addresses, each matching itself and every name under it
(``example.com`` and ``.example.com`` both match ``api.example.com``),
optionally with ``:port``.
"""

from __future__ import annotations

from typing import Mapping, Optional


def env_proxies(environ: Mapping[str, str]) -> dict[str, str]:
    """``{"http": ..., "https": ..., "all": ..., "no": ...}``, set ones only."""
    found: dict[str, str] = {}
    for name in ("http", "https", "all", "no"):
        value = environ.get(name + "_proxy")
        if value is None and not (name == "http" and "REQUEST_METHOD" in environ):
            value = environ.get(name.upper() + "_PROXY")
        if value and value.strip():
            found[name] = value.strip()
    return found


class ProxyTable:
    """Which proxy a URL goes through, for one reading of the environment."""

    __slots__ = ("_proxies", "_by_origin")

    def __init__(self, environ: Mapping[str, str]) -> None:
        self._proxies = env_proxies(environ)
        self._by_origin: dict[str, Optional[str]] = {}

    def __bool__(self) -> bool:
        return "http" in self._proxies or "https" in self._proxies or "all" in self._proxies

    def proxy_for(self, url: str) -> Optional[str]:
        scheme, _, rest = url.partition("://")
        netloc = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
        origin = scheme.lower() + "://" + netloc.rpartition("@")[2].lower()
        try:
            return self._by_origin[origin]
        except KeyError:
            pass
        found = self._lookup(scheme.lower(), netloc.rpartition("@")[2].lower())
        if len(self._by_origin) < 256:
            self._by_origin[origin] = found
        return found

    def _lookup(self, scheme: str, hostport: str) -> Optional[str]:
        proxy = self._proxies.get(scheme) or self._proxies.get("all")
        if not proxy:
            return None
        if "://" not in proxy:
            proxy = "http://" + proxy
        if proxy.partition("://")[0].lower() not in ("http", "https"):
            # socks5:// and the like: not something aiohttp can speak.
            return None
        no_proxy = self._proxies.get("no")
        if no_proxy and bypassed(hostport, no_proxy):
            return None
        return proxy


def _split_port(hostport: str) -> tuple[str, str]:
    if hostport.startswith("["):  # [::1]:8080
        end = hostport.find("]")
        return hostport[1:end], hostport[end + 2 :]
    host, sep, port = hostport.rpartition(":")
    if sep and port.isdigit() and ":" not in host:
        return host, port
    return hostport, ""


def bypassed(hostport: str, no_proxy: str) -> bool:
    """Whether ``host[:port]`` (lowercase) is listed in ``no_proxy``."""
    host, port = _split_port(hostport)
    for entry in no_proxy.split(","):
        entry = entry.strip().lower()
        if entry == "*":
            return True
        if not entry:
            continue
        name, entry_port = _split_port(entry)
        name = name.lstrip(".")
        if entry_port and entry_port != port:
            continue
        if host == name or host.endswith("." + name):
            return True
    return False
