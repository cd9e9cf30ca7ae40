import pytest


def call(testing, name, *args, **kwargs):
    return getattr(testing, name)(*args, **kwargs)


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        # Too many positional arguments: all required, then some optional.
        ("required_three", (1, 2, 3, 4), {}, "required_three() takes 3 positional arguments but 4 were given"),
        ("optional_tail", (1, 2, 3), {}, "optional_tail() takes from 1 to 2 positional arguments but 3 were given"),
        ("optional_tail", (1, 2, 3, 4, 5), {},
         "optional_tail() takes from 1 to 2 positional arguments but 5 were given"),
        # Unknown and repeated keywords.
        ("optional_tail", ([1],), {"bucket": 2}, "optional_tail() got an unexpected keyword argument 'bucket'"),
        ("required_three", (1, 2, 3), {"d": 4}, "required_three() got an unexpected keyword argument 'd'"),
        ("optional_tail", ([1],), {"values": [2]}, "optional_tail() got multiple values for argument 'values'"),
        ("required_three", (1, 2), {"b": 3, "c": 4},
         "required_three() got multiple values for argument 'b'"),
        # Missing required arguments: one, two and three names.
        ("optional_tail", (), {}, "optional_tail() missing 1 required positional argument: 'values'"),
        ("optional_tail", (), {"bucket_count": 3},
         "optional_tail() missing 1 required positional argument: 'values'"),
        ("required_three", (1,), {}, "required_three() missing 2 required positional arguments: 'b' and 'c'"),
        ("required_three", (), {"b": 1},
         "required_three() missing 2 required positional arguments: 'a' and 'c'"),
        ("required_three", (), {},
         "required_three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ],
)
def test_matcher_refusals(testing, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        call(testing, name, *args, **kwargs)
    assert str(caught.value) == message
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2, 3), {}, (1, 2, 3)),
        ((), {"c": 3, "a": 1, "b": 2}, (1, 2, 3)),
        ((1,), {"c": 3, "b": 2}, (1, 2, 3)),
    ],
)
def test_positional_and_keyword_arguments_fill_the_parameters(testing, args, kwargs, expected):
    assert testing.required_three(*args, **kwargs) == expected


def test_optional_parameters_take_their_declared_default(testing):
    assert testing.optional_tail([1]) == ([1], 5)
    assert testing.optional_tail(values=[1], bucket_count=2) == ([1], 2)
    assert testing.optional_tail(bucket_count=7, values="x") == ("x", 7)


def test_keyword_names_built_at_run_time_match(testing):
    name = "".join(["bucket", "_", "count"])
    assert testing.optional_tail([1], **{name: 9}) == ([1], 9)


def test_methods_and_constructors_use_the_class_in_their_display_name(testing):
    cell = testing.Cell()
    with pytest.raises(TypeError) as caught:
        cell.set()
    assert str(caught.value) == "Cell.set() missing 1 required positional argument: 'value'"
    with pytest.raises(TypeError) as caught:
        testing.Cell(1.0, 2.0)
    assert str(caught.value) == "Cell.__new__() takes from 0 to 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as caught:
        testing.Cell(size=1)
    assert str(caught.value) == "Cell.__new__() got an unexpected keyword argument 'size'"
    with pytest.raises(TypeError) as caught:
        testing.Cell.make()
    assert str(caught.value) == "Cell.make() missing 1 required positional argument: 'value'"
    with pytest.raises(TypeError) as caught:
        testing.Bound(1)
    assert str(caught.value) == "Bound.__new__() takes 0 positional arguments but 1 was given"


def test_entry_without_parameters_refuses_arguments_with_the_interpreters_error(testing):
    with pytest.raises(TypeError):
        testing.no_arguments(1)
    assert testing.no_arguments() == "nothing"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"number": "x", "count": 1, "text": "t"}, "argument 'number': must be real number, not str"),
        ({"number": 1.0, "count": "1", "text": "t"},
         "argument 'count': 'str' object cannot be interpreted as an integer"),
        ({"number": 1.0, "count": 1, "text": 3}, "argument 'text': 'int' object cannot be converted to 'str'"),
        ({"number": 1.0, "count": 1, "text": "t", "flag": 1},
         "argument 'flag': 'int' object cannot be converted to 'bool'"),
        ({"number": 1.0, "count": 1, "text": "t", "maybe": "m"}, "argument 'maybe': must be real number, not str"),
        ({"number": 1.0, "count": 1, "text": "t", "values": "abc"}, "argument 'values': Can't extract `str` to `Vec`"),
        ({"number": 1.0, "count": 1, "text": "t", "values": [1.0, None]},
         "argument 'values': must be real number, not NoneType"),
    ],
)
def test_conversion_type_errors_name_the_argument(testing, kwargs, message):
    with pytest.raises(TypeError) as caught:
        testing.typed(**kwargs)
    assert str(caught.value) == message
    assert type(caught.value) is TypeError


def test_conversion_errors_other_than_type_error_pass_unchanged(testing):
    with pytest.raises(OverflowError) as caught:
        testing.typed(1.0, 2**70, "t")
    assert not str(caught.value).startswith("argument")


def test_conversions_accept_their_values(testing):
    assert testing.typed(1, 2, "é") == (1.0, 2, "é", False, None, None)
    assert testing.typed(0.5, True, "t", True, 2, (1, 2.5)) == (0.5, 1, "t", True, 2.0, [1.0, 2.5])


def test_class_typed_argument_is_checked_and_named(testing):
    with pytest.raises(TypeError) as caught:
        testing.Cell(1.0).plus([1])
    assert str(caught.value) == "argument 'other': 'list' object cannot be converted to 'Cell'"
    assert testing.Cell(1.0).plus(testing.Cell(2.0)) == 3.0


def test_foreign_receiver_is_refused(testing):
    with pytest.raises(TypeError):
        testing.Cell.get(testing.Cell(1.0).seal())


def test_dictionaries_convert_item_by_item(testing):
    # The result is ordered by key, whatever the dict's insertion order.
    assert testing.mapping_items({"b": 1, "a": 2.5, "ab": 0.5}) == [("a", 2.5), ("ab", 0.5), ("b", 1.0)]
    with pytest.raises(TypeError) as caught:
        testing.mapping_items([("a", 1.0)])
    assert str(caught.value) == "argument 'mapping': 'list' object cannot be converted to 'PyDict'"
    with pytest.raises(TypeError) as caught:
        testing.mapping_items({1: 1.0})
    assert str(caught.value) == "argument 'mapping': 'int' object cannot be converted to 'str'"
