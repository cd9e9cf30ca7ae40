"""The texts of the errors the tests expect."""

import pytest


def invalid(message):
    """The text of an invalid-input error with `message`."""
    return f"invalid input: {message}"


def raised(exception, call, *args, **kwargs):
    """The text of the `exception` that `call(*args, **kwargs)` must raise."""
    with pytest.raises(exception) as info:
        call(*args, **kwargs)
    return str(info.value)
