"""Command-line settings of the recipe scripts: which endpoint to talk to.

Every recipe takes the chat-completions URL as ``--url`` or from the
environment variable ``LLM_URL``, the model as ``--model`` (or
``LLM_MODEL``), and reads the API key from ``LLM_API_KEY``, which is never
printed (a local server that wants no key needs none)::

    LLM_API_KEY=... python examples/retries.py --url https://api.example.com/v1/chat/completions

``--omit-field NAME`` (repeatable) leaves a member out of every request
body, for servers that refuse a member they do not know (vesk_http's
OMIT_FIELDS; the body the run builds is not changed).

With neither ``--url`` nor ``LLM_URL`` a recipe starts the local stand-in
endpoint (examples/standin.py) in its own process, says so in one line on
standard error, and talks to that: every recipe runs offline as it is.
"""

import os
import sys

DEFAULT_MODEL = "qwen3.7-plus"


def _quiet_interrupt(kind, value, traceback):
    # Ctrl-C before run() catches it (every recipe imports this module
    # first, then the package and its HTTP stack): the same one line, no
    # traceback; Python then ends the process by SIGINT (status 130).
    if issubclass(kind, KeyboardInterrupt):
        print("Interrupted", file=sys.stderr)
    else:
        sys.__excepthook__(kind, value, traceback)


if sys.excepthook is sys.__excepthook__:
    sys.excepthook = _quiet_interrupt


def add_endpoint_arguments(parser):
    parser.add_argument(
        "--url",
        default=os.environ.get("LLM_URL"),
        help="chat-completions URL (default: $LLM_URL, else a local stand-in endpoint)",
    )
    parser.add_argument(
        "--model",
        default=os.environ.get("LLM_MODEL") or DEFAULT_MODEL,
        help=f"model name (default: $LLM_MODEL, else {DEFAULT_MODEL})",
    )
    parser.add_argument(
        "--omit-field", action="append", default=[], metavar="NAME",
        help="leave this member out of the request body (repeatable), for a server that "
             "refuses it, e.g. --omit-field enable_thinking",
    )
    return parser


def url_problem(url):
    """Why `url` cannot be a chat-completions URL, or None."""
    scheme, sep, rest = url.partition("://")
    if not sep or scheme.lower() not in ("http", "https") or not rest.strip("/"):
        shown = url if len(url) <= 100 else url[:100] + "…"
        if "@" in shown:  # never show a user or password given in it
            shown = "***" + shown[shown.rindex("@"):]
        return (f"the URL {shown!r} is not an http:// or https:// URL "
                f"(e.g. http://127.0.0.1:8000/v1/chat/completions)")
    return None


def chat_options(args, standin=None):
    """The keyword arguments of async_chat that say where to send a chat.

    Without a URL the stand-in endpoint is started with the Behaviour
    `standin` (what the recipe wants to show) and stopped at exit. A URL
    that cannot work ends the recipe here, before any request, with one
    line on standard error (exit status 2). The --omit-field names are set
    as vesk_http.OMIT_FIELDS.
    """
    url = args.url
    if url:
        problem = url_problem(url)
        if problem:
            print(f"Cannot use the endpoint: {problem}", file=sys.stderr)
            sys.exit(2)
    else:
        from standin import start_standin

        url = start_standin(standin).url
        print(f"No --url or LLM_URL given: using the local stand-in endpoint at {url}",
              file=sys.stderr, flush=True)
    omitted = getattr(args, "omit_field", None)
    if omitted:
        import vesk_http

        vesk_http.OMIT_FIELDS = (*vesk_http.OMIT_FIELDS,
                                 *(n for n in omitted if n not in vesk_http.OMIT_FIELDS))
    return {
        "llm_url": url,
        "model_name": args.model,
        "api_key": os.environ.get("LLM_API_KEY") or None,
    }


def uses_standin(args):
    return not args.url


def run(main):
    """main()'s exit status; a chat whose every attempt failed, or Ctrl-C,
    ends the recipe with one clear line on standard error, no traceback."""
    from vesk_llms.providers.chatport import LLMChatError

    try:
        return main()
    except LLMChatError as exc:
        print(f"Chat failed: {exc} (last failure: {exc.__cause__})", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("Interrupted", file=sys.stderr)
        return 130
