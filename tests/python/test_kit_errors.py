import pytest


@pytest.mark.parametrize(
    "kind, message, exception, text",
    [
        ("core_invalid_input", "x must not be empty", ValueError, "invalid input: x must not be empty"),
        # Outside the model-file operations an I/O failure of the core library is a ValueError.
        ("core_io", "disk full", ValueError, "model IO error: disk full"),
        ("core_serialization", "bad json at line 1 column 2", ValueError,
         "serialization error: bad json at line 1 column 2"),
        ("core_io_file", "No such file or directory", OSError, "model IO error: No such file or directory"),
        ("core_invalid_input_file", "bad", ValueError, "invalid input: bad"),
        ("accelerator", "unknown compute backend \"x\"", ValueError,
         "invalid argument: unknown compute backend \"x\""),
        ("unmapped", "some library text", ValueError, "some library text"),
        ("value_error", "coords must be a two-column array with shape (n, 2)", ValueError,
         "coords must be a two-column array with shape (n, 2)"),
        ("python", "kept", KeyError, "'kept'"),
        # A MemoryError says that memory ran out and in which call.
        ("bad_alloc", "", MemoryError, "out of memory in raise_error()"),
        # A request too large to allocate, never a broken invariant: std::vector's "larger than
        # max_size()" and an array size that overflows are MemoryError, as a failed allocation is.
        ("length_error", "", MemoryError, "out of memory in raise_error()"),
        ("bad_array_new_length", "", MemoryError, "out of memory in raise_error()"),
        # The interpreter's own MemoryError, which has no text, gets the same; one with a text keeps it.
        ("python_no_memory", "", MemoryError, "out of memory in raise_error()"),
        ("python_memory_text", "pool exhausted", MemoryError, "pool exhausted"),
    ],
)
def test_library_errors_map_to_python_exceptions(testing, kind, message, exception, text):
    with pytest.raises(exception) as caught:
        testing.raise_error(kind, message)
    assert type(caught.value) is exception
    assert str(caught.value) == text
    if kind != "python":
        assert caught.value.args == (text,)
        assert caught.value.__cause__ is None


def test_memory_error_of_an_entry_without_parameters_names_it(testing):
    with pytest.raises(MemoryError) as caught:
        testing.out_of_memory()
    assert caught.value.args == ("out of memory in out_of_memory()",)


@pytest.mark.parametrize("kind", ["fault", "stray"])
def test_faults_and_stray_exceptions_become_the_fault_exception(testing, kind):
    fault = testing.fault_type()
    with pytest.raises(fault) as caught:
        testing.raise_error(kind, "invariant")
    assert "invariant" in str(caught.value)
    assert len(caught.value.args) == 1


def test_fault_carries_the_place_of_the_failed_check(testing):
    with pytest.raises(testing.fault_type()) as caught:
        testing.raise_error("fault", "broken")
    assert str(caught.value).startswith("internal fault: broken (")
    assert "testing_module.cpp:" in str(caught.value)


def test_exactly_one_exception_after_a_failure(testing):
    with pytest.raises(ValueError):
        testing.raise_error("core_invalid_input", "first")
    # Nothing is left pending: the next call succeeds.
    assert testing.no_arguments() == "nothing"


def test_an_exception_already_set_wins_over_a_library_error(testing):
    with pytest.raises(KeyError):
        testing.raise_error("python_then_library", "pending")


def test_an_unknown_kind_lists_the_kinds(testing):
    with pytest.raises(ValueError) as caught:
        testing.raise_error("bogus")
    assert str(caught.value).startswith("unknown error kind bogus; expected one of core_invalid_input, core_io, ")
    assert str(caught.value).endswith(", python, value_error, python_then_library")
