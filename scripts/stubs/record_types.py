"""A pytest plugin that records the types of the arguments and results of every call into
ferrolinde._native while the test suite runs, as material for drafting the type stub.

    PYTHONPATH=scripts/stubs .venv/bin/python -m pytest -q -p record_types tests/python \
        --ignore=tests/python/test_module.py --ignore=tests/python/test_kit_signatures.py \
        --ignore=tests/python/test_kit_objects.py
    .venv/bin/python scripts/stubs/generate_stubs.py --observed build/stub-observations.json > draft.pyi

The plugin swaps the native module for a proxy before the tests import it: every class becomes a
wrapper that forwards to the native object and notes what went in and came out (the tests that
inspect the native objects themselves are left out above, and a few tests that check exact types
fail under the proxy; neither matters for the record). Only calls that return normally are
recorded, so the refusals of the bad-input tests do not widen the types. The record is a JSON map
from "Class.member", "Class.member(parameter" or "function(parameter" to the described types and
how often each was seen.
"""

import atexit
import collections
import inspect
import json
import os
import sys
import types

import numpy as np

import ferrolinde._native as native

OUTPUT = os.environ.get("FERROLINDE_STUB_OBSERVATIONS", "build/stub-observations.json")
NATIVE_CLASSES = {obj: name for name in native.__all__ if isinstance(obj := getattr(native, name), type)}
observed = collections.defaultdict(collections.Counter)
proxies = {}
signatures = {}


class Proxy:
    __slots__ = ("_obj",)


def describe(value, depth=0):
    """A short type text: int, list[float], ndarray[float64,2d], tuple[str, int], a class name…"""
    if depth > 3:
        return "..."
    kind = type(value)
    if value is None:
        return "None"
    if isinstance(value, Proxy):
        return NATIVE_CLASSES[type(value._obj)]
    if kind in NATIVE_CLASSES:
        return NATIVE_CLASSES[kind]
    if kind in (bool, int, float, str, bytes):
        return kind.__name__
    if kind is np.ndarray:
        return f"ndarray[{value.dtype},{value.ndim}d]"
    if kind is tuple and len(value) <= 6:
        return "tuple[" + ", ".join(describe(item, depth + 1) for item in value) + "]"
    if kind in (list, tuple):
        inner = sorted({describe(item, depth + 1) for item in list(value)[:50]})
        return f"{kind.__name__}[{'|'.join(inner)}]"
    if kind is dict:
        keys = sorted({describe(key, depth + 1) for key in list(value)[:50]})
        values = sorted({describe(item, depth + 1) for item in list(value.values())[:50]})
        return f"dict[{'|'.join(keys)}: {'|'.join(values)}]"
    return f"{kind.__module__}.{kind.__name__}"


def unwrap(value):
    if isinstance(value, Proxy):
        return value._obj
    if type(value) is list:
        return [unwrap(item) for item in value]
    if type(value) is tuple:
        return tuple(unwrap(item) for item in value)
    if type(value) is dict:
        return {key: unwrap(item) for key, item in value.items()}
    return value


def wrap(value):
    kind = type(value)
    if kind in NATIVE_CLASSES:
        return proxies[NATIVE_CLASSES[kind]]._from(value)
    if kind is list and value and type(value[0]) in NATIVE_CLASSES:
        return [wrap(item) for item in value]
    if kind is tuple and any(type(item) in NATIVE_CLASSES for item in value):
        return tuple(wrap(item) for item in value)
    return value


def note_arguments(key, callable_, args, kwargs):
    try:
        if key not in signatures:
            signatures[key] = inspect.signature(callable_)
        bound = signatures[key].bind(*args, **kwargs)
    except (TypeError, ValueError):
        return
    for name, value in bound.arguments.items():
        observed[f"{key}({name}"][describe(value)] += 1


def recorded(key, callable_):
    def call(*args, **kwargs):
        result = callable_(*unwrap(args), **unwrap(kwargs))
        observed[key][describe(result)] += 1
        note_arguments(key, callable_, args, kwargs)
        return wrap(result)

    call.__name__ = getattr(callable_, "__name__", key)
    return call


def make_proxy(name, cls):
    class Meta(type):
        def __getattr__(self, attr):
            value = getattr(cls, attr)
            return recorded(f"{name}.{attr}", value) if callable(value) else value

        def __instancecheck__(self, instance):
            return (isinstance(instance, Proxy) and type(instance._obj) is cls) or type(instance) is cls

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "_obj", cls(*unwrap(args), **unwrap(kwargs)))
        note_arguments(f"{name}.__init__", cls, args, kwargs)

    def __getattr__(self, attr):
        value = getattr(self._obj, attr)
        if callable(value) and not isinstance(value, type):
            return recorded(f"{name}.{attr}", value)
        observed[f"{name}.{attr}"][describe(value)] += 1
        return wrap(value)

    def __setattr__(self, attr, value):
        setattr(self._obj, attr, unwrap(value))

    def __copy__(self):
        import copy

        return wrap(copy.copy(self._obj))

    def __deepcopy__(self, memo):
        import copy

        return wrap(copy.deepcopy(self._obj, memo))

    proxy = Meta(name, (Proxy,), {
        "__init__": __init__, "__getattr__": __getattr__, "__setattr__": __setattr__,
        "__eq__": lambda self, other: self._obj == unwrap(other), "__hash__": lambda self: hash(self._obj),
        "__repr__": lambda self: repr(self._obj), "__copy__": __copy__, "__deepcopy__": __deepcopy__,
        "__module__": "builtins", "__slots__": ()})

    def _from(obj):
        instance = object.__new__(proxy)
        object.__setattr__(instance, "_obj", obj)
        return instance

    proxy._from = staticmethod(_from)
    return proxy


def install():
    module = types.ModuleType("ferrolinde._native")
    module.__file__ = native.__file__
    module.__all__ = list(native.__all__)
    for name in native.__all__:
        obj = getattr(native, name)
        if isinstance(obj, type):
            proxies[name] = make_proxy(name, obj)
            setattr(module, name, proxies[name])
        else:
            setattr(module, name, recorded(name, obj))
    sys.modules["ferrolinde._native"] = module
    import ferrolinde

    ferrolinde._native = module
    for name in native.__all__:
        setattr(ferrolinde, name, getattr(module, name))


def dump():
    """Adds what was seen since the last dump to the file (the run may end in a crash)."""
    merged = json.load(open(OUTPUT)) if os.path.exists(OUTPUT) else {}
    for key, counts in observed.items():
        entry = merged.setdefault(key, {})
        for text, count in counts.items():
            entry[text] = entry.get(text, 0) + count
    os.makedirs(os.path.dirname(OUTPUT) or ".", exist_ok=True)
    with open(OUTPUT, "w") as handle:
        json.dump(merged, handle, indent=1, sort_keys=True)
    observed.clear()


def pytest_runtest_teardown(item):
    dump()


install()
atexit.register(dump)
