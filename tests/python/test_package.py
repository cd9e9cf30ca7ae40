import ferrolinde
from ferrolinde import _native


def test_package_exposes_exactly_the_registered_names():
    assert ferrolinde.__all__ == list(_native.__all__)
    for name in _native.__all__:
        assert getattr(ferrolinde, name) is getattr(_native, name)
