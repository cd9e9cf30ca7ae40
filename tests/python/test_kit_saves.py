"""Every `save` onto awkward targets: a folder, a path whose folder is missing or is a plain file, a
place nobody may create files in, a full device, and symbolic links. Each family raises its one
exception class for every file-system failure (the boosted estimators: OSError when the file cannot
be created, ValueError "serialization error" when writing it fails), leaves nothing behind, and
writes through a link, live or dangling, to the file it names."""

import os
import stat

import pytest
from ferrolinde import _native as native

import kit_models

# The exception and message prefix of a file-system failure, by family.
BOOSTER_OPEN = (OSError, "model IO error: ")
BOOSTER_WRITE = (ValueError, "serialization error: ")
SPATIAL = (OSError, "io error: ")
GRAPH = (ValueError, "io error: ")
NEURAL = (ValueError, "io error: ")


def naive(name):
    return (RuntimeError, f"failed to write {name} artifact: ")


def booster_saves():
    for name, make in [("FerrolindeRegressor", kit_models.regressor), ("FerrolindeClassifier", kit_models.classifier),
                       ("FerrolindeRanker", kit_models.ranker)]:
        for method in ("save", "save_weights"):
            yield f"{name}.{method}", (lambda make=make, method=method: getattr(make(), method)), BOOSTER_OPEN, BOOSTER_WRITE


def other_saves():
    for name in ["SpatialLagRegressor", "SpatialErrorRegressor", "SpatialDurbinRegressor",
                 "SpatialTwoStageLeastSquares"]:
        yield f"{name}.save", (lambda name=name: kit_models.spatial(name).save), SPATIAL, SPATIAL
    yield "NaiveForecaster.save", (lambda: native.NaiveForecaster().save), naive("NaiveForecaster"), \
        naive("NaiveForecaster")
    yield "SeasonalNaiveForecaster.save", (lambda: native.SeasonalNaiveForecaster(2).save), \
        naive("SeasonalNaiveForecaster"), naive("SeasonalNaiveForecaster")
    for name in ["DCRNNForecaster", "STAEformerForecaster", "GraphWaveNetForecaster",
                 "PropagationDelayGraphForecaster", "MarketStructureForecaster"]:
        yield f"{name}.save", (lambda name=name: getattr(native, name)().save), GRAPH, GRAPH
    yield "PaperGraphTransformerForecaster.save", (lambda: kit_models.graph_transformer().save), GRAPH, GRAPH
    yield "PaperGraphTransformerForecaster.save_local", (lambda: kit_models.graph_transformer().save_local), \
        GRAPH, GRAPH
    yield "NeuralEmbeddingFeatures.export", (lambda: lambda path: kit_models.embedding_features().export(str(path))), \
        NEURAL, NEURAL
    for name, make in kit_models.ARTIFACT_OWNERS.items():
        yield f"{name}.save_artifact_json", (lambda make=make: lambda path: make().save_artifact_json(str(path))), \
            NEURAL, NEURAL


SAVES = {name: (make, on_open, on_write) for name, make, on_open, on_write in [*booster_saves(), *other_saves()]}


def expect_failure(save, path, expected):
    error, prefix = expected
    with pytest.raises(Exception) as caught:
        save(path)
    assert type(caught.value) is error, caught.value
    assert str(caught.value).startswith(prefix), caught.value


def contents(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("name", SAVES)
def test_a_failed_save_raises_the_family_exception_and_leaves_nothing(name, tmp_path):
    make, on_open, on_write = SAVES[name]
    save = make()
    (tmp_path / "folder").mkdir()
    (tmp_path / "plain").write_text("kept")
    before = contents(tmp_path)
    for target in [tmp_path / "folder", tmp_path / "missing" / "model.json", tmp_path / "plain" / "model.json"]:
        expect_failure(save, target, on_open)
        assert contents(tmp_path) == before, target
        assert contents(tmp_path / "folder") == []
    assert (tmp_path / "plain").read_text() == "kept"
    # A place where no file can be created, even by root.
    expect_failure(save, "/proc/ferrolinde-model.json", on_open)
    assert not os.path.exists("/proc/ferrolinde-model.json")
    # A full disk: the device stays a device.
    expect_failure(save, "/dev/full", on_write)
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write into a read-only folder")
@pytest.mark.parametrize("name", SAVES)
def test_a_save_into_a_read_only_folder_fails_and_leaves_nothing(name, tmp_path):
    make, on_open, _ = SAVES[name]
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        expect_failure(make(), folder / "model.json", on_open)
        assert contents(folder) == []
    finally:
        folder.chmod(0o755)


@pytest.mark.parametrize("name", SAVES)
def test_links_are_written_through_whether_their_file_exists_or_not(name, tmp_path):
    make, _, _ = SAVES[name]
    save = make()
    save(tmp_path / "plain.json")
    expected = (tmp_path / "plain.json").read_bytes()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "live.json").write_text("old")
    os.symlink("sub/live.json", tmp_path / "live")
    os.symlink("sub/absent.json", tmp_path / "dangling")
    for link, target in [("live", "live.json"), ("dangling", "absent.json")]:
        save(tmp_path / link)
        assert os.path.islink(tmp_path / link), link
        assert (tmp_path / "sub" / target).read_bytes() == expected, link
    assert contents(tmp_path) == ["dangling", "live", "plain.json", "sub"]
    assert contents(tmp_path / "sub") == ["absent.json", "live.json"]
