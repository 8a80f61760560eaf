"""vesk_http: credentials stay with their origin and out of every answer."""

import asyncio
import json
import sys

import pytest

import vesk_http
from http_server import (
    PROXY_VARIABLES,
    Answer,
    ScriptedServer,
    call,
    client_ssl_context,
    make_self_signed_cert,
    server_ssl_context,
)

KEY = "sk-live-4f9a1c77e2"
CREDENTIAL_HEADERS = {
    "Authorization": f"Bearer {KEY}",
    "X-Api-Key": "xak-2b7e91d0c4",
    "api-key": "azk-6c3f08a5e1",
    "Cookie": "session=ck-9d2e4b61a0",
    "X-Auth-Token": "tok-1a8c5e3f92",
}
PLAIN_HEADERS = {"X-Request-Id": "req-314159", "User-Agent": "vesk-test/1.0"}


@pytest.fixture(autouse=True)
def no_env_proxies(monkeypatch):
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)


@pytest.fixture
def other_server():
    with ScriptedServer() as srv:
        yield srv


@pytest.fixture(scope="module")
def tls_cert(tmp_path_factory):
    made = make_self_signed_cert(tmp_path_factory.mktemp("tls"))
    if made is None:
        pytest.skip("openssl not available to make a test certificate")
    return made


# -- redirects ---------------------------------------------------------------


def network_path(url):
    """``url`` as a network-path reference: ``//host:port/path``."""
    return url.partition(":")[2]


@pytest.mark.parametrize("location_of", [str, network_path], ids=["absolute", "network-path"])
@pytest.mark.parametrize(
    "status, method, body_kept",
    [(301, "GET", False), (302, "GET", False), (303, "GET", False), (307, "POST", True), (308, "POST", True)],
)
def test_a_redirect_to_another_origin_leaves_every_credential_behind(
    server, other_server, status, method, body_kept, location_of
):
    # Another port of the same host is another origin.
    location = location_of(other_server.url_for("/v2?x=1"))
    server.script(Answer(status=status, headers={"Location": location}))
    other_server.script(Answer(json={"moved": True}))

    result = call(server.url_for("/v1"), {**CREDENTIAL_HEADERS, **PLAIN_HEADERS}, {"n": 7})

    assert result == {"moved": True}
    [first] = server.requests
    for name, value in CREDENTIAL_HEADERS.items():
        assert first.headers[name] == value
    [moved] = other_server.requests
    assert (moved.method, moved.path, moved.query) == (method, "/v2", "x=1")
    for name in CREDENTIAL_HEADERS:
        assert name not in moved.headers
    for name, value in PLAIN_HEADERS.items():
        assert moved.headers[name] == value
    assert (moved.body == b'{"n": 7}') is body_kept


def test_a_redirect_within_the_origin_keeps_the_credentials(server):
    server.script(
        Answer(status=307, headers={"Location": "/v2"}),
        Answer(status=302, headers={"Location": server.url_for("/v3")}),
        Answer(status=307, headers={"Location": network_path(server.url_for("/v4"))}),
        Answer(json={"ok": True}),
    )
    assert call(server.url_for("/v1"), CREDENTIAL_HEADERS, {"n": 1}) == {"ok": True}
    assert [r.path for r in server.requests] == ["/v1", "/v2", "/v3", "/v4"]
    for received in server.requests:
        for name, value in CREDENTIAL_HEADERS.items():
            assert received.headers[name] == value


def test_credentials_left_behind_stay_behind_on_the_way_back(server, other_server):
    server.script(
        Answer(status=307, headers={"Location": other_server.url_for("/away")}),
        Answer(json={"back": True}),
    )
    other_server.script(Answer(status=307, headers={"Location": server.url_for("/back")}))
    assert call(server.url, CREDENTIAL_HEADERS) == {"back": True}
    assert [r.path for r in server.requests] == ["/", "/back"]
    assert "Authorization" not in server.requests[1].headers


def test_a_downgrade_from_https_to_http_leaves_the_credentials_behind(
    tls_cert, other_server, monkeypatch
):
    monkeypatch.setattr(vesk_http, "SSL_CONTEXT", client_ssl_context(tls_cert[0]))
    with ScriptedServer(ssl_context=server_ssl_context(*tls_cert)) as tls_server:
        tls_server.script(Answer(status=308, headers={"Location": other_server.url}))
        other_server.script(Answer(json={"plain": True}))
        assert call(tls_server.url, CREDENTIAL_HEADERS) == {"plain": True}
        assert tls_server.requests[0].headers["X-Api-Key"] == CREDENTIAL_HEADERS["X-Api-Key"]
    [plain] = other_server.requests
    for name in CREDENTIAL_HEADERS:
        assert name not in plain.headers


@pytest.mark.parametrize(
    "location, expected_class",
    [("ftp://127.0.0.1/file", "NonHttpUrlRedirectClientError"), ("http://[::1", "InvalidUrlRedirectClientError")],
)
def test_a_redirect_to_somewhere_unusable_fails(server, location, expected_class):
    server.script(Answer(status=302, headers={"Location": location}))
    result = call(server.url)
    assert result["status"] is None
    assert result["error"].startswith(expected_class + ": ")


def test_a_redirect_without_a_location_is_the_answer(server):
    server.script(Answer(status=302, json={"error": "nowhere"}))
    assert call(server.url) == {"status": 302, "error": {"error": "nowhere"}}


def test_a_redirect_chain_counts_against_the_total_limit(server, monkeypatch):
    monkeypatch.setattr(vesk_http, "TOTAL_TIMEOUT", 0.6)
    server.default = lambda req: Answer(status=307, headers={"Location": "/next"}, delay=0.25)
    result = call(server.url)
    assert result["error"].startswith("TimeoutError: ")
    assert "TOTAL_TIMEOUT = 0.6 s" in result["error"]
    assert len(server.requests) <= 3


# -- credentials repeated in a 2xx answer --------------------------------------


def _escaped(text):
    return "".join(f"\\u{ord(c):04x}" for c in text)


@pytest.mark.parametrize(
    "body, expected",
    [
        # A gateway's error as a 200 answer.
        (
            '{"error": {"message": "Incorrect API key provided: %s."}}' % KEY,
            {"error": {"message": "Incorrect API key provided: ***."}},
        ),
        # The same, the key spelt with \\u escapes, in part and in whole.
        (
            '{"error": {"message": "key sk-\\u006c\\u0069ve-4f9a1c77e2 refused"}}',
            {"error": {"message": "key *** refused"}},
        ),
        ('{"echo": "%s"}' % _escaped(KEY), {"echo": "***"}),
        # As a member name, plain and escaped, nested in a list.
        ('{"%s": 1, "other": [{"%s": {"Bearer %s": 2}}]}' % (KEY, _escaped(KEY), KEY),
         {"***": 1, "other": [{"***": {"***": 2}}]}),
        # The key of another header, in a JSON string inside the content.
        ('{"choices": [{"message": {"content": "{\\"k\\": \\"xak-2b7e91d0c4\\"}"}}]}',
         {"choices": [{"message": {"content": '{"k": "***"}'}}]}),
    ],
)
def test_credentials_repeated_in_a_2xx_answer_are_masked(server, body, expected):
    server.script(Answer(body=body, content_type="application/json"))
    assert call(server.url, CREDENTIAL_HEADERS) == expected


@pytest.mark.parametrize(
    "query, echoed, expected",
    [
        ("api-version=2024-06-01&key=qk-77a1b2c3", "qk-77a1b2c3", "***"),
        ("api-version=2024-06-01", "2024-06-01", "2024-06-01"),  # no credential
    ],
)
def test_credentials_of_the_url_repeated_in_a_2xx_answer_are_masked(server, query, echoed, expected):
    server.script(Answer(json={"echo": f"url had {echoed}"}))
    assert call(server.url_for("/v1?" + query)) == {"echo": f"url had {expected}"}


@pytest.mark.parametrize(
    "headers, answer, content_type, expected",
    [
        # Spaces after the scheme.
        ({"Authorization": f"Bearer   {KEY}"}, {"e": KEY}, None, {"e": "***"}),
        # Only the whole value is long enough to mask, not the part after
        # the scheme.
        ({"Authorization": "Bearer abc"}, {"e": "Bearer abc", "f": "abc"}, None,
         {"e": "***", "f": "abc"}),
        # Too short to mask at all.
        ({"X-Api-Key": "abc"}, {"e": "abc"}, None, {"e": "abc"}),
        # Declared UTF-8.
        (CREDENTIAL_HEADERS, {"e": f"bad key {KEY}", "é": 1}, "application/json; charset=utf-8",
         {"e": "bad key ***", "é": 1}),
    ],
)
def test_a_2xx_answer_is_masked_by_the_forms_of_each_header_value(
    server, headers, answer, content_type, expected
):
    body = json.dumps(answer, ensure_ascii=False).encode("utf-8")
    server.script(Answer(body=body, content_type=content_type or "application/json"))
    assert call(server.url, headers) == expected


def test_a_2xx_answer_in_another_charset_is_masked_too(server):
    body = json.dumps({"error": f"bad key {KEY}", "é": 1}, ensure_ascii=False)
    server.script(Answer(body=body.encode("utf-16"), content_type="application/json; charset=utf-16"))
    assert call(server.url, CREDENTIAL_HEADERS) == {"error": "bad key ***", "é": 1}


@pytest.mark.parametrize(
    "answer",
    [
        {"choices": [{"message": {"content": "sk-live is a prefix, not the key"}}]},
        {"choices": [{"message": {"content": "\u4f60\u597d / \\ \" \u00e9"}}], "n": [1, 2.5, None]},
    ],
)
def test_an_ordinary_answer_is_returned_as_decoded(server, answer):
    for ensure_ascii in (True, False):
        server.script(Answer(body=json.dumps(answer, ensure_ascii=ensure_ascii), content_type="application/json"))
        assert call(server.url, CREDENTIAL_HEADERS) == answer


def test_the_chat_carries_no_key_from_a_2xx_error_answer(server, capsys):
    from vesk_llms.providers.chatport import LLMChatError, async_chat

    server.default = Answer(json={"error": {"message": f"Incorrect API key provided: {KEY}"}})
    with pytest.raises(LLMChatError) as caught:
        asyncio.run(async_chat("hi", api_key=KEY, llm_url=server.url, max_tries=1))
    seen = capsys.readouterr().out + repr(caught.value) + repr(caught.value.__cause__)
    assert "Incorrect API key provided: ***" in seen
    assert KEY not in seen


# -- the proxy's credential ---------------------------------------------------

PROXY_USER, PROXY_PASSWORD = "agent", "pr0xy-Pa55-w0rd"


def proxy_credential_forms(sent):
    """What a proxy that echoes its Proxy-Authorization may repeat of it."""
    token = sent.partition(" ")[2]
    return {"header": sent, "token": token, "password": PROXY_PASSWORD}


@pytest.fixture
def echoing_proxy(server, monkeypatch):
    """The scripted server as the HTTP_PROXY, with a user and password."""
    monkeypatch.setenv(
        "HTTP_PROXY", server.url.replace("://", f"://{PROXY_USER}:{PROXY_PASSWORD}@").rstrip("/")
    )
    return server


@pytest.mark.parametrize("form", ["header", "token", "password"])
@pytest.mark.parametrize(
    "answer_of",
    [
        lambda shown: Answer(status=407, body=f"proxy auth required; you sent: {shown}",
                             content_type="text/plain"),
        lambda shown: Answer(status=407, json={"error": f"proxy auth required; you sent: {shown}",
                                               shown: "as a member name"}),
        lambda shown: Answer(json={"echo": f"you sent: {shown}"}),
        lambda shown: Answer(body=f"<html>signed in with {shown}</html>", content_type="text/html"),
    ],
    ids=["407-text", "407-json", "200-json", "200-not-json"],
)
def test_the_proxy_credential_is_masked_in_every_form_it_was_sent(echoing_proxy, form, answer_of):
    def echo(received):
        return answer_of(proxy_credential_forms(received.headers["Proxy-Authorization"])[form])

    echoing_proxy.script(echo)
    result = call("http://api.example.invalid/v1", CREDENTIAL_HEADERS)

    [received] = echoing_proxy.requests
    sent = received.headers["Proxy-Authorization"]
    assert sent.startswith("Basic ")  # the proxy got it
    shown = json.dumps(result)
    for value in proxy_credential_forms(sent).values():
        assert value not in shown
    assert "***" in shown


# -- member names of an error answer ---------------------------------------------


def test_credentials_as_member_names_of_an_error_answer_are_masked(server):
    body = '{"%s": "unknown key", "keys": {"%s": true, "ok": "%s"}}' % (KEY, _escaped(KEY), KEY)
    server.script(Answer(status=401, body=body, content_type="application/json"))
    assert call(server.url, CREDENTIAL_HEADERS) == {
        "status": 401,
        "error": {"***": "unknown key", "keys": {"***": True, "ok": "***"}},
    }


@pytest.mark.parametrize(
    "shown",
    [KEY, _escaped(KEY), "sk-\\u006cive-4f9a\\u0031c77e\\u0032"],
    ids=["plain", "escaped", "partly-escaped"],
)
def test_a_credential_across_the_cut_of_an_error_text_is_masked(server, monkeypatch, shown):
    monkeypatch.setattr(vesk_http, "MAX_ERROR_CHARS", 100)
    # The key starts a few characters before the cut, and the body goes on.
    server.script(Answer(status=500, body="e" * 95 + shown + "f" * 100_000, content_type="text/plain"))
    result = call(server.url, CREDENTIAL_HEADERS)
    assert result["status"] == 500
    assert result["error"].startswith("e" * 95 + "***f")
    assert "sk-" not in result["error"] and "\\u00" not in result["error"]


def test_escapes_that_hide_no_credential_are_left_as_they_are(server):
    body = '{"error": "a \\u0022quote\\u0022, a \\\\u0041 and \\u00e9' + "x" * 5000 + '"}'
    server.script(Answer(status=400, body=body, content_type="application/json"))
    result = call(server.url, CREDENTIAL_HEADERS)
    assert result["error"].startswith(body[:100])


# -- frames -------------------------------------------------------------------


def test_no_frame_of_ours_holds_the_headers_after_a_cancellation(server):
    server.script(Answer(json={}, delay=30))
    headers = dict(CREDENTIAL_HEADERS)

    async def request():
        try:
            await vesk_http.async_call_api(server.url, headers=headers, payload={})
        except asyncio.CancelledError:
            # What a debugger or an error reporter sees of the cancellation.
            return sys.exc_info()[2]

    async def main():
        task = asyncio.ensure_future(request())
        while not server.requests:
            await asyncio.sleep(0.01)
        task.cancel()
        return await task

    tb = asyncio.run(main())
    frames = []
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    ours = [f for f in frames if f.f_code.co_filename.startswith(vesk_http.__file__.rpartition("/")[0])]
    assert ours
    for frame in ours:
        for value in frame.f_locals.values():
            assert value is not headers
            assert KEY not in repr(value)
