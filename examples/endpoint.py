"""Command-line settings of the recipe scripts: which endpoint to talk to.

Every recipe takes the chat-completions URL as ``--url`` or from the
environment variable ``LLM_URL``, the model as ``--model`` (or
``LLM_MODEL``), and reads the API key from ``LLM_API_KEY``, which is never
printed::

    LLM_API_KEY=... python examples/retries.py --url https://api.example.com/v1/chat/completions

With neither ``--url`` nor ``LLM_URL`` a recipe starts the local stand-in
endpoint (examples/standin.py) in its own process, says so in one line on
standard error, and talks to that: every recipe runs offline as it is.
"""

import os
import sys


def add_endpoint_arguments(parser):
    parser.add_argument(
        "--url",
        default=os.environ.get("LLM_URL"),
        help="chat-completions URL (default: $LLM_URL, else a local stand-in endpoint)",
    )
    parser.add_argument(
        "--model",
        default=os.environ.get("LLM_MODEL", "qwen3.7-plus"),
        help="model name (default: $LLM_MODEL, else qwen3.7-plus)",
    )
    return parser


def chat_options(args, standin=None):
    """The keyword arguments of async_chat that say where to send a chat.

    Without a URL the stand-in endpoint is started with the Behaviour
    `standin` (what the recipe wants to show) and stopped at exit.
    """
    url = args.url
    if not url:
        from standin import start_standin

        url = start_standin(standin).url
        print(f"No --url or LLM_URL given: using the local stand-in endpoint at {url}",
              file=sys.stderr, flush=True)
    return {
        "llm_url": url,
        "model_name": args.model,
        "api_key": os.environ.get("LLM_API_KEY"),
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
