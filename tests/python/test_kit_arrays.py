import numpy as np
import pytest

NOT_CONTIGUOUS = "The given array is not contiguous"


@pytest.mark.parametrize("order", ["C", "F"])
def test_two_dimensional_arrays_are_read_in_logical_order(testing, order):
    values = np.arange(12, dtype=np.float64).reshape(3, 4)
    array = np.asarray(values, order=order)
    assert testing.array2_rows(array) == values.tolist()


def test_fortran_copy_of_a_small_matrix(testing):
    array = np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert not array.flags.c_contiguous
    assert testing.array2_rows(array) == [[1.0, 2.0], [3.0, 4.0]]


@pytest.mark.parametrize("order", ["C", "F"])
def test_boolean_rows(testing, order):
    mask = np.asarray(np.array([[True, False, True], [False, False, True]]), order=order)
    assert testing.array2_rows(mask, "target_mask", "bool") == mask.tolist()


@pytest.mark.parametrize(
    "array, name, exception, message",
    [
        (np.zeros(3), "target", ValueError, "target must be two-dimensional"),
        (np.zeros((2, 2, 2)), "distance_matrix", ValueError, "distance_matrix must be two-dimensional"),
        (np.zeros((3, 0)), "target", ValueError, "target must have at least one column"),
        (np.zeros((4, 6))[:, ::2], "target", TypeError, NOT_CONTIGUOUS),
        (np.zeros((6, 4))[::2, :], "target", TypeError, NOT_CONTIGUOUS),
    ],
)
def test_two_dimensional_refusals(testing, array, name, exception, message):
    with pytest.raises(exception) as caught:
        testing.array2_rows(array, name)
    assert str(caught.value) == message


def test_dimension_check_comes_before_contiguity(testing):
    with pytest.raises(ValueError, match="two-dimensional"):
        testing.array2_rows(np.zeros((4, 4, 4))[:, ::2, :])


def test_array_without_rows_gives_no_rows(testing):
    assert testing.array2_rows(np.zeros((0, 5))) == []


@pytest.mark.parametrize(
    "value, message",
    [
        ([[1.0, 2.0]], "argument 'array': 'list' object cannot be converted to 'ndarray'"),
        (np.zeros((2, 2), dtype=np.int64), "argument 'array': expected an array of dtype float64, got one of dtype int64"),
        (np.zeros((2, 2), dtype=np.float32),
         "argument 'array': expected an array of dtype float64, got one of dtype float32"),
        (np.zeros((2, 2), dtype=">f8"), "argument 'array': expected an array of dtype float64, got one of dtype >f8"),
    ],
)
def test_array_extraction_refusals_name_the_argument(testing, value, message):
    with pytest.raises(TypeError) as caught:
        testing.array2_rows(value)
    assert str(caught.value) == message


@pytest.mark.parametrize("order", ["C", "F"])
def test_coordinate_pairs(testing, order):
    coords = np.asarray(np.array([[0.5, 1.5], [2.0, -3.0], [4.0, 5.0]]), order=order)
    assert testing.coordinate_pairs(coords) == [(0.5, 1.5), (2.0, -3.0), (4.0, 5.0)]


@pytest.mark.parametrize("shape", [(3, 3), (3,), (2, 2, 2), (0, 1)])
def test_coordinate_shape_refusals(testing, shape):
    with pytest.raises(ValueError) as caught:
        testing.coordinate_pairs(np.zeros(shape))
    assert str(caught.value) == "coords must be a two-column array with shape (n, 2)"


def test_coordinates_must_be_contiguous(testing):
    with pytest.raises(TypeError) as caught:
        testing.coordinate_pairs(np.zeros((6, 2))[::2])
    assert str(caught.value) == NOT_CONTIGUOUS


def test_one_dimensional_arrays_must_be_contiguous(testing):
    values = np.arange(10, dtype=np.float64)
    assert testing.vector_f64(values) == values.tolist()
    with pytest.raises(TypeError) as caught:
        testing.vector_f64(values[::2])
    assert str(caught.value) == NOT_CONTIGUOUS
    with pytest.raises(TypeError) as caught:
        testing.vector_f64(np.zeros((2, 2)))
    assert str(caught.value) == "values must be one-dimensional"


@pytest.mark.parametrize("order", ["C", "F"])
def test_covariate_blocks_index_time_node_covariate(testing, order):
    values = np.arange(2 * 3 * 4, dtype=np.float64).reshape(2, 3, 4)
    assert testing.covariate_blocks(np.asarray(values, order=order)) == values.tolist()


@pytest.mark.parametrize("order", ["C", "F"])
def test_logical_values_of_any_contiguous_layout(testing, order):
    values = np.arange(24, dtype=np.float64).reshape(2, 3, 4)
    result = testing.logical_values(np.asarray(values, order=order))
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, values.ravel())


def test_lane_rows_take_four_values_and_drop_a_short_tail(testing):
    values = [float(v) for v in range(13)]
    assert testing.lane_rows(values, 6) == [(0.0, 1.0, 2.0, 3.0), (6.0, 7.0, 8.0, 9.0)]
    assert testing.lane_rows(values[:8]) == [(0.0, 1.0, 2.0, 3.0), (4.0, 5.0, 6.0, 7.0)]


@pytest.mark.parametrize(
    "values, rows, columns, expected",
    [
        ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 2, 3, [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        ([1.0, 2.0, 3.0], 3, 1, [[1.0], [2.0], [3.0]]),
        ([], 0, 4, []),
        # Every column dropped: the rows remain, each empty.
        ([], 3, 0, [[], [], []]),
    ],
)
def test_encoded_matrix_rows(testing, values, rows, columns, expected):
    assert testing.encoded_rows(values, rows, columns) == expected


@pytest.mark.parametrize(
    "text, expected",
    [("[1, 2.5, -3]", [1.0, 2.5, -3.0]), ("[]", []), ("[18446744073709551615, 1e300]", [1.8446744073709552e19, 1e300])],
)
def test_numeric_parameter_lists(testing, text, expected):
    assert testing.numeric_parameters(text, "theta_grid") == expected


@pytest.mark.parametrize("text", ['[1, "2"]', "[null]", "[true]", "[[1]]", '[{"a": 1}]'])
def test_numeric_parameter_list_refuses_other_values(testing, text):
    with pytest.raises(ValueError) as caught:
        testing.numeric_parameters(text, "theta_grid")
    assert str(caught.value) == "invalid input: parameter theta_grid must contain only numbers"


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("shape", [(3, 4), (1, 5), (5, 1), (0, 3)])
def test_new_matrices_are_row_major_copies(testing, order, shape):
    values = np.asarray(np.arange(np.prod(shape), dtype=np.float64).reshape(shape), order=order)
    copy = testing.matrix_copy(values)
    assert copy.flags.c_contiguous and copy.dtype == np.float64 and copy.shape == shape
    np.testing.assert_array_equal(copy, values)
    assert not np.shares_memory(copy, values)
