import os

# The extension adds its test-only submodule `_testing` only when this is set at import, so it must
# be set before any test module imports ferrolinde.
os.environ["FERROLINDE_TESTING"] = "1"

import pytest  # noqa: E402


@pytest.fixture(scope="session")
def testing():
    from ferrolinde import _native

    return _native._testing
