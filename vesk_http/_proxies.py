"""Proxies from the environment: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY.

Read as urllib reads them: the lowercase name wins over the uppercase one
(an empty lowercase value turns the variable off), and under CGI
(``REQUEST_METHOD`` set) the uppercase ``HTTP_PROXY`` is ignored, as a
request's ``Proxy:`` header may have set it.  ``NO_PROXY`` is matched with
urllib's rules: ``*`` for every host, else a comma-separated list of host
names or addresses, each matching itself and every name under it
(``example.com`` and ``.example.com`` both match ``api.example.com``),
optionally with ``:port``.

Only ``http://`` (and ``https://``) proxies can be used.  A URL that the
environment sends through any other kind (``socks5://``, ``socks5h://``,
...) fails with :class:`UnsupportedProxyError`: it is neither sent through
the proxy nor directly, since whoever set the proxy expects none of its
requests to go direct.
"""

from __future__ import annotations

from typing import Mapping, Optional, Union


class UnsupportedProxyError(ValueError):
    """The environment names a proxy that is not an ``http://`` one."""


def env_proxy_variables(environ: Mapping[str, str]) -> dict[str, tuple[str, str]]:
    """``{"http": (variable, value), ...}`` for "http", "https", "all" and
    "no", set ones only: the variable is the name the value was read from."""
    found: dict[str, tuple[str, str]] = {}
    for name in ("http", "https", "all", "no"):
        variable = name + "_proxy"
        value = environ.get(variable)
        if value is None and not (name == "http" and "REQUEST_METHOD" in environ):
            variable = name.upper() + "_PROXY"
            value = environ.get(variable)
        if value and value.strip():
            found[name] = (variable, value.strip())
    return found


def env_proxies(environ: Mapping[str, str]) -> dict[str, str]:
    """``{"http": ..., "https": ..., "all": ..., "no": ...}``, set ones only."""
    return {name: value for name, (_, value) in env_proxy_variables(environ).items()}


def _refusal(variable: str, scheme: str) -> str:
    return (
        f"{variable} names a {scheme}:// proxy, which vesk_http cannot use (it "
        "speaks to http:// proxies only), so the request was not sent, neither "
        "through the proxy nor directly; set an http:// proxy there, list the "
        "host in NO_PROXY, or set vesk_http.TRUST_ENV = False to connect "
        "directly"
    )


class ProxyTable:
    """Which proxy a URL goes through, for one reading of the environment."""

    __slots__ = ("_proxies", "_variables", "_by_origin")

    def __init__(self, environ: Mapping[str, str]) -> None:
        self._variables = env_proxy_variables(environ)
        self._proxies = {name: value for name, (_, value) in self._variables.items()}
        # The proxy URL, None for direct, or an UnsupportedProxyError's text.
        self._by_origin: dict[str, Union[str, None, _Refused]] = {}

    def __bool__(self) -> bool:
        return "http" in self._proxies or "https" in self._proxies or "all" in self._proxies

    def proxy_for(self, url: str) -> Optional[str]:
        """The proxy URL for ``url``, or None to connect directly.

        :raises UnsupportedProxyError: the proxy is not an http:// one.
        """
        scheme, _, rest = url.partition("://")
        netloc = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
        origin = scheme.lower() + "://" + netloc.rpartition("@")[2].lower()
        try:
            found = self._by_origin[origin]
        except KeyError:
            found = self._lookup(scheme.lower(), netloc.rpartition("@")[2].lower())
            if len(self._by_origin) < 256:
                self._by_origin[origin] = found
        if type(found) is _Refused:
            raise UnsupportedProxyError(str(found))
        return found

    def _lookup(self, scheme: str, hostport: str) -> Union[str, None, _Refused]:
        key = scheme if self._proxies.get(scheme) else "all"
        proxy = self._proxies.get(key)
        if not proxy:
            return None
        no_proxy = self._proxies.get("no")
        if no_proxy and bypassed(hostport, no_proxy):
            return None
        if "://" not in proxy:
            proxy = "http://" + proxy
        proxy_scheme = proxy.partition("://")[0].lower()
        if proxy_scheme not in ("http", "https"):
            # socks5:// and the like: aiohttp cannot speak them, and going
            # direct instead would surprise whoever set the proxy.
            shown = proxy_scheme if proxy_scheme.isalnum() else "non-http"
            return _Refused(_refusal(self._variables[key][0], shown))
        return proxy


class _Refused(str):
    """The text of the UnsupportedProxyError for a URL, kept in the table."""

    __slots__ = ()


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
