"""The server fixture's failure: a model the hub cannot give stops the
start at once with a message that says so and shows the server's log."""

import pytest

import serving


def test_a_model_that_cannot_be_downloaded_fails_with_the_reason(tmp_path):
    log = tmp_path / "serve.log"
    with pytest.raises(serving.ServerError) as caught:
        serving.start("HuggingFaceTB/no-such-model-for-these-tests", log_path=str(log),
                      timeout=300)
    message = str(caught.value)
    assert "could not be downloaded" in message
    assert "no-such-model-for-these-tests" in message
    assert str(log) in message
