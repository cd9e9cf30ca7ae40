import pytest


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  Exponential ", "exponential"),
        ("universal-linear", "universal_linear"),
        ("\u00a0\u3000MIXED-Case\u2029", "mixed_case"),
        ("spher ical", "spher ical"),
        ("\u00c9xponential", "\u00c9xponential"),
        ("", ""),
        ("  \t\n ", ""),
    ],
)
def test_normalize_option_name(testing, text, expected):
    assert testing.normalize_option_name(text) == expected


def test_shorter_normalisation_keeps_hyphens(testing):
    assert testing.trim_lower_option_name("  FIXED-Mode ") == "fixed-mode"


@pytest.mark.parametrize(
    "text, expected",
    [
        (" Gaussian ", "gaussian"),
        ("GAUSS", "gaussian"),
        ("exp", "exponential"),
        ("Exponential", "exponential"),
        ("Spherical", "spherical"),
        ("sphere", "spherical"),
        ("linear\n", "linear"),
    ],
)
def test_variogram_model_names(testing, text, expected):
    assert testing.variogram_model(text) == expected


@pytest.mark.parametrize(
    "text, shown",
    [
        ("exp-onential", "exp_onential"),
        (" Cubic-Spline ", "cubic_spline"),
        (" Matern-3", "matern_3"),
        ("spher ical", "spher ical"),
        ("\u00c9xponential", "\u00c9xponential"),
        ("", ""),
        ('a"b\\c', 'a"b\\c'),
        ("tab\there", "tab\there"),
    ],
)
def test_variogram_model_refusals_show_the_normalised_text(testing, text, shown):
    with pytest.raises(ValueError) as caught:
        testing.variogram_model(text)
    assert str(caught.value) == (
        f"unsupported kriging variogram_model {shown}; expected exponential, gaussian, spherical, or linear"
    )


@pytest.mark.parametrize(
    "text, expected",
    [("Multiplicative", "multiplicative"), ("additive\n", "additive"), ("", "additive"), ("   ", "additive")],
)
def test_component_modes(testing, text, expected):
    assert testing.component_mode(text) == expected


def test_component_mode_refusal(testing):
    with pytest.raises(ValueError) as caught:
        testing.component_mode("multi-plicative")
    assert str(caught.value) == "component_mode must be 'additive' or 'multiplicative', got \"multi_plicative\""
