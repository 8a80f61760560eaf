# Type stub for the native module vesk_llms.providers.chatport.
#
# Parameter names, kinds and defaults are those the functions bind with at
# run time (tests/test_stubs.py holds the two against each other). Where a
# function accepts more than its own annotation text says, the stub says
# what it accepts:
#   temperature  any object with __float__ or __index__, as float() takes it
#                (float, int, bool, Decimal, Fraction, ...);
#   api_key,     None is accepted (and is the default);
#   llm_url
# The flags (enable_thinking, is_format) are reduced to their truth value at
# run time but are typed bool, as flags are. max_tries is typed int: other
# numbers are truncated with int() at run time, which is rarely what a
# caller of an attempt count means.

import ast as ast
import asyncio as asyncio
import json as json
from collections.abc import Mapping as Mapping
from typing import Any as Any
from typing import Literal, SupportsFloat, SupportsIndex, overload

from vesk_http import async_call_api as async_call_api

class LLMChatError(RuntimeError):
    """大模型聊天接口调用或响应解析失败。"""

def _build_chat_payload(
    prompt: str,
    *,
    model: str,
    temperature: SupportsFloat | SupportsIndex,
    enable_thinking: bool,
) -> dict[str, Any]:
    """构造 OpenAI 兼容的聊天请求参数。"""

def _extract_chat_content(response: Any) -> str:
    """从 OpenAI 兼容响应中提取文本内容。"""

# The parsed structure (ast.literal_eval, else json.loads) or the cleaned
# text when neither parser accepts it.
def llm_postprocess(response: str) -> Any: ...

# Returns (answer, response): the answer is the str that _extract_chat_content
# returned or, with is_format true, whatever llm_postprocess made of it; the
# response is the object the HTTP call produced, unchanged (vesk_http decodes
# it to a dict; a transport plugged in as async_call_api may return another
# mapping). The overloads tell the answer's type from is_format: a str
# unless is_format may be true.
@overload
async def async_chat(
    prompt: str,
    *,
    temperature: SupportsFloat | SupportsIndex = 0.1,
    enable_thinking: bool = False,
    max_tries: int = 3,
    api_key: str | None = None,
    llm_url: str | None = None,
    model_name: str = "qwen3.7-plus",
    is_format: Literal[False] = False,
) -> tuple[str, dict[str, Any]]:
    """异步调用 OpenAI 兼容的聊天接口。"""
@overload
async def async_chat(
    prompt: str,
    *,
    temperature: SupportsFloat | SupportsIndex = 0.1,
    enable_thinking: bool = False,
    max_tries: int = 3,
    api_key: str | None = None,
    llm_url: str | None = None,
    model_name: str = "qwen3.7-plus",
    is_format: Literal[True],
) -> tuple[Any, dict[str, Any]]:
    """异步调用 OpenAI 兼容的聊天接口。"""
@overload
async def async_chat(
    prompt: str,
    *,
    temperature: SupportsFloat | SupportsIndex = 0.1,
    enable_thinking: bool = False,
    max_tries: int = 3,
    api_key: str | None = None,
    llm_url: str | None = None,
    model_name: str = "qwen3.7-plus",
    is_format: bool = False,
) -> tuple[Any, dict[str, Any]]:
    """异步调用 OpenAI 兼容的聊天接口。"""
