"""Command-line settings of the recipe scripts: which endpoint to talk to.

Every recipe takes the chat-completions URL as ``--url`` or from the
environment variable ``LLM_URL``, the model as ``--model`` (or
``LLM_MODEL``), and reads the API key from ``LLM_API_KEY``, which is never
printed::

    LLM_API_KEY=... python examples/retries.py --url http://127.0.0.1:8000/v1/chat/completions
"""

import os


def add_endpoint_arguments(parser):
    parser.add_argument(
        "--url",
        default=os.environ.get("LLM_URL"),
        help="chat-completions URL (default: $LLM_URL)",
    )
    parser.add_argument(
        "--model",
        default=os.environ.get("LLM_MODEL", "qwen3.7-plus"),
        help="model name (default: $LLM_MODEL, else qwen3.7-plus)",
    )
    return parser


def chat_options(parser, args):
    """The keyword arguments of async_chat that say where to send a chat."""
    if not args.url:
        parser.error("give the endpoint with --url or in LLM_URL")
    return {
        "llm_url": args.url,
        "model_name": args.model,
        "api_key": os.environ.get("LLM_API_KEY"),
    }
