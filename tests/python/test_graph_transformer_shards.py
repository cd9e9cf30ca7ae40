"""Shard training of PaperGraphTransformerForecaster: rounds, their reduction, warm starts, local-state
files and shard pairs bound by a commit manifest."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from ferrolinde import _native

Model = _native.PaperGraphTransformerForecaster
Frame = _native.GraphTemporalFrame
NOT_FIT = "model must be fit before prediction"
SMALL = dict(lookback=3, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=2, epochs=2)
INCOMPLETE = "invalid graph temporal frame: LSTTN shard pair is incomplete or does not match its commit manifest"


def invalid(message):
    return "invalid graph temporal frame: " + message


def frame(steps=9, nodes=3, horizon=2, offset=0.0):
    time = np.arange(steps)[:, None]
    node = np.arange(nodes)[None, :]
    target = offset + 10.0 + 3.0 * np.sin(0.7 * time + node) + 0.5 * node
    indices = [(i + 1) % nodes for i in range(nodes)]
    return Frame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)), target, list(range(nodes + 1)),
                            indices, [0.5 + 0.25 * i for i in range(nodes)], horizon, "hourly")


def identity(shard, epoch=1, cutoff="2024-01-01", unit="kW"):
    return json.dumps(dict(backbone_id="backbone-1", equipment_category="pump", target_unit=unit,
                           node_registry_fingerprint=shard, graph_cutoff=cutoff, shard_policy_fingerprint="policy-1",
                           epoch=epoch))


def small():
    return Model("gated_graph_temporal", **SMALL)


HASH_CHILD = """
import struct, sys
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    print(hash(struct.pack("<Q", len(data)) + data) % 2**64)
"""


def python_hashes(*paths):
    """The interpreter's own SipHash-1-3 (zero key when hash randomisation is off) of each file's bytes,
    length-prefixed as the content hash is."""
    env = dict(os.environ, PYTHONHASHSEED="0")
    completed = subprocess.run([sys.executable, "-c", HASH_CHILD, *map(str, paths)], env=env, capture_output=True,
                               text=True, check=True)
    return [int(line) for line in completed.stdout.split()]


def round_of(model, data, folder, shard, weight=1.0, base="base.json", checkpoint=None, **options):
    return model.fit_shard_round(data, folder / base, folder / (checkpoint or f"{shard}.ck"), identity(shard), weight,
                                 **options)


def shard_model(folder, shard="a"):
    model = small()
    round_of(model, frame(), folder, shard, normalization_mean=10.0, normalization_scale=2.0)
    return model


# --- Surface ------------------------------------------------------------------------------------


def test_signatures():
    assert Model.fit_shard_round.__text_signature__ == (
        "($self, frame, shared_state_path, checkpoint_path, identity_json, objective_weight, phase=\"supervised\", "
        "normalization_mean=None, normalization_scale=None)")
    assert Model.reduce_shard_rounds.__text_signature__ == "(rounds, expected_base_hash)"
    assert Model.prepare_shard_warm_start.__text_signature__ == "($self, identity_json)"
    assert Model.save_local.__text_signature__ == "($self, path)"
    assert Model.load_shard.__text_signature__ == "($cls, local_path, shared_state_path)"
    assert Model.save_shard_pair.__text_signature__ == "($self, local_path, shared_path, manifest_path)"
    assert Model.load_shard_pair.__text_signature__ == "($cls, local_path, shared_path, manifest_path)"


def test_round_arguments_are_checked_before_any_work(tmp_path):
    model = small()
    data = frame()
    before = model.to_json()
    with pytest.raises(ValueError) as error:
        round_of(model, data, tmp_path, "a", normalization_mean=0.5)
    assert str(error.value) == "normalization_mean and normalization_scale must be supplied together"
    for weight in [0.0, -1.0, float("inf"), float("nan")]:
        with pytest.raises(ValueError) as error:
            round_of(model, data, tmp_path, "a", weight, phase="Supervised")
        assert str(error.value) == invalid("LSTTN shard round objective weight must be finite and positive")
    with pytest.raises(ValueError) as error:
        round_of(model, data, tmp_path, "a", phase="Supervised")
    assert str(error.value) == invalid('unknown LSTTN shard training phase "Supervised"')
    with pytest.raises(ValueError, match=r"^invalid graph temporal frame: invalid LSTTN shard identity: "):
        model.fit_shard_round(data, tmp_path / "base.json", tmp_path / "a.ck", "{}", 1.0)
    with pytest.raises(ValueError) as error:
        model.fit_shard_round(data, tmp_path / "base.json", "", identity("a"), 1.0)
    assert str(error.value) == invalid("LSTTN shard round requires a non-empty checkpoint_path")
    with pytest.raises(TypeError, match="argument 'phase'"):
        round_of(model, data, tmp_path, "a", phase=None)
    with pytest.raises(TypeError, match="argument 'frame'"):
        model.fit_shard_round("frame", "base.json", "a.ck", identity("a"), 1.0)
    assert model.to_json() == before
    assert list(tmp_path.iterdir()) == []


def test_first_round_without_base(tmp_path):
    (tmp_path / "folder").mkdir()
    for base in ["base.json", "folder"]:
        model = small()
        record = json.loads(round_of(model, frame(), tmp_path, "a", 2.5, base=base, checkpoint=f"{base}.ck"))
        assert list(record) == ["version", "shard_id", "objective_weight", "base_shared_hash", "shared"]
        assert (record["version"], record["shard_id"], record["objective_weight"], record["base_shared_hash"]) == (
            1, "a", 2.5, 0)
        assert [segment["name"] for segment in record["shared"]["segments"]] == [
            "input_time", "attention", "routing_temporal", "periodic_fusion", "decoder"]
        assert len(model.predict(2)) == 2


# --- The protocol -------------------------------------------------------------------------------


def test_two_shards_train_reduce_and_continue(tmp_path):
    a, b = small(), small()
    data_a, data_b = frame(nodes=3), frame(nodes=5, offset=1.0)
    global_scale = dict(normalization_mean=10.5, normalization_scale=2.5)
    round_a = round_of(a, data_a, tmp_path, "a", 1.0, **global_scale)
    round_b = round_of(b, data_b, tmp_path, "b", 3.0, **global_scale)
    merged = Model.reduce_shard_rounds([round_b, round_a], 0)
    assert merged == Model.reduce_shard_rounds((round_a, round_b), 0)
    shared_a = json.loads(round_a)["shared"]
    shared_b = json.loads(round_b)["shared"]
    reduced = json.loads(merged)
    for index, segment in enumerate(reduced["segments"]):
        for key in ["parameters", "first_moment", "second_moment"]:
            expected = (np.array(shared_a["segments"][index][key]) * 1.0 / 4.0
                        + np.array(shared_b["segments"][index][key]) * 3.0 / 4.0)
            np.testing.assert_allclose(segment[key], expected, rtol=1e-14, atol=1e-300)
    assert reduced["steps"] == shared_a["steps"]
    (tmp_path / "base.json").write_text(merged)

    [expected_hash] = python_hashes(tmp_path / "base.json")
    next_a = json.loads(round_of(a, data_a, tmp_path, "a", checkpoint="a2.ck"))
    next_b = json.loads(round_of(b, data_b, tmp_path, "b", phase="local_adaptation", checkpoint="b2.ck"))
    assert next_a["base_shared_hash"] == next_b["base_shared_hash"] == expected_hash
    # Local adaptation trains the local ranges only.
    assert [s["parameters"] for s in next_b["shared"]["segments"]] == [s["parameters"] for s in reduced["segments"]]
    assert next_a["shared"]["segments"][1]["parameters"] != reduced["segments"][1]["parameters"]
    nxt = Model.reduce_shard_rounds([json.dumps(next_a), json.dumps(next_b)], expected_hash)
    assert json.loads(nxt)["target_scale"] == 2.5
    with pytest.raises(ValueError) as error:
        Model.reduce_shard_rounds([json.dumps(next_a), json.dumps(next_b)], 0)
    assert str(error.value) == invalid("LSTTN shared rounds do not share a valid frozen base")


def test_reduction_arithmetic_and_refusals(tmp_path):
    template = json.loads(round_of(small(), frame(), tmp_path, "t"))

    def made(shard, weight, value, **changes):
        record = json.loads(json.dumps(template))
        record.update(shard_id=shard, objective_weight=weight, base_shared_hash=2**64 - 1)
        for segment in record["shared"]["segments"]:
            for key in ["parameters", "first_moment", "second_moment"]:
                segment[key] = [value] * len(segment[key])
        record["shared"].update(changes)
        return json.dumps(record)

    for order in [(0, 1), (1, 0)]:
        rounds = [made("a", 1.0, 2.0), made("b", 3.0, 6.0)]
        merged = json.loads(Model.reduce_shard_rounds([rounds[i] for i in order], 2**64 - 1))
        for segment in merged["segments"]:
            assert set(segment["parameters"]) == set(segment["second_moment"]) == {5.0}
    cases = [
        ([], "LSTTN shared round reduction requires at least one round"),
        ([made("a", 1.0, 2.0), made("a", 3.0, 6.0)], "LSTTN shared round contains duplicate shard identities"),
        ([made("a", 1.0, 2.0), made("b", 1.0, 2.0, backbone_fingerprint=1)],
         "LSTTN shared rounds are architecturally incompatible"),
        ([made("a", 1.0, 2.0), made("b", 1.0, 2.0, target_scale=7.0)],
         "LSTTN shared rounds were trained with different target normalisations"),
        ([made("a", 1e308, 2.0), made("b", 1e308, 2.0)], "LSTTN shared round objective weights must have a finite sum"),
    ]
    for rounds, message in cases:
        with pytest.raises(ValueError) as error:
            Model.reduce_shard_rounds(rounds, 2**64 - 1)
        assert str(error.value) == invalid(message)
    with pytest.raises(ValueError, match=r"^serialization error: "):
        Model.reduce_shard_rounds(["{}"], 0)
    with pytest.raises(TypeError, match="argument 'rounds'"):
        Model.reduce_shard_rounds(made("a", 1.0, 2.0), 0)
    with pytest.raises(OverflowError):
        Model.reduce_shard_rounds([made("a", 1.0, 2.0)], 2**64)


def test_warm_start(tmp_path):
    fitted = small()
    fitted.fit(frame())
    with pytest.raises(ValueError) as error:
        fitted.prepare_shard_warm_start(identity("a"))
    assert str(error.value) == invalid("LSTTN warm start rejects an objective or node-policy mismatch")
    with pytest.raises(ValueError) as error:
        small().prepare_shard_warm_start(identity("a"))
    assert str(error.value) == NOT_FIT
    with pytest.raises(ValueError, match="invalid LSTTN shard identity"):
        small().prepare_shard_warm_start("[]")
    model = shard_model(tmp_path)
    with pytest.raises(ValueError, match="warm start rejects"):
        model.prepare_shard_warm_start(identity("a", unit="MW"))
    assert model.prepare_shard_warm_start(identity("a", epoch=2, cutoff="2024-02-01")) is None
    state = json.loads(model.to_json())["trainable_state"]
    assert set(state["first_moment"]) == set(state["second_moment"]) == {0.0}
    assert (state["steps"], state["shared_steps"], state["local_steps"], state["shard_data_fingerprint"]) == (0, 0, 0, 0)
    # The next round may now train the same shard on later data.
    model.fit_shard_round(frame(steps=10), tmp_path / "none", tmp_path / "later.ck",
                          identity("a", epoch=2, cutoff="2024-02-01"), 1.0)


# --- Files --------------------------------------------------------------------------------------


def test_shard_pair_round_trip_between_two_objects(tmp_path):
    model = shard_model(tmp_path)
    folder = tmp_path / "out" / "p"
    paths = [folder / "local.json", folder / "shared.json", folder / "manifest.json"]
    model.save_shard_pair(*paths)
    assert sorted(p.name for p in folder.iterdir()) == ["local.json", "manifest.json", "shared.json"]
    manifest = json.loads(paths[2].read_text())
    assert list(manifest) == ["version", "local_hash", "shared_hash", "architecture_fingerprint",
                              "backbone_fingerprint", "shared_steps", "local_steps"]
    assert [manifest["local_hash"], manifest["shared_hash"]] == python_hashes(paths[0], paths[1])
    assert "\n" not in paths[0].read_text() and '"local_parameter_ranges":[[' in paths[0].read_text()

    restored = Model.load_shard_pair(*map(str, paths))
    assert type(restored) is Model
    assert restored.to_json() == model.to_json()
    assert restored.predict(3) == model.predict(3)
    assert Model.load_shard(paths[0], paths[1]).to_json() == model.to_json()

    shared = paths[1].read_bytes()
    paths[1].write_bytes(shared[:1] + b" " + shared[1:])
    with pytest.raises(ValueError) as error:
        Model.load_shard_pair(*paths)
    assert str(error.value) == INCOMPLETE
    assert Model.load_shard(paths[0], paths[1]).to_json() == model.to_json()
    flipped = bytearray(shared)
    flipped[len(flipped) // 2] ^= 1
    paths[1].write_bytes(bytes(flipped))
    with pytest.raises(ValueError) as error:
        Model.load_shard_pair(*paths)
    assert str(error.value) == INCOMPLETE
    paths[2].unlink()
    with pytest.raises(ValueError, match=r"^io error: "):
        Model.load_shard_pair(*paths)


@pytest.mark.parametrize("blocked", [0, 1, 2], ids=["local", "shared", "manifest"])
def test_a_pair_is_checked_before_any_file_is_written(tmp_path, blocked):
    """A folder at one of the three paths, or a regular file where a folder of a path would be made,
    is refused before the first file of the pair is written: no new file beside an older manifest."""
    model = shard_model(tmp_path)
    (tmp_path / "plain").write_text("not a folder")
    before = sorted(tmp_path.iterdir())
    out = tmp_path / "out"
    paths = [out / "local.json", out / "shared.json", out / "manifest.json"]
    paths[blocked].mkdir(parents=True)
    with pytest.raises(ValueError) as error:
        model.save_shard_pair(*paths)
    assert str(error.value) == f"io error: {paths[blocked]} is not a regular file"
    assert list(out.iterdir()) == [paths[blocked]] and list(paths[blocked].iterdir()) == []
    paths[blocked].rmdir()
    out.rmdir()
    paths[blocked] = tmp_path / "plain" / paths[blocked].name
    with pytest.raises(ValueError) as error:
        model.save_shard_pair(*paths)
    assert str(error.value) == f"io error: {tmp_path / 'plain'}: Not a directory"
    assert sorted(tmp_path.iterdir()) == before


def test_local_file(tmp_path):
    model = shard_model(tmp_path)
    model.save_local(tmp_path / "local.json")
    text = (tmp_path / "local.json").read_text()
    assert text.startswith('{\n  "config": {\n') and '"local_parameter_ranges": [' in text
    for load in [lambda: Model.load(tmp_path / "local.json"), lambda: Model.from_json(text)]:
        with pytest.raises(ValueError) as error:
            load()
        assert str(error.value) == invalid("compact shard-local LSTTN state holds no shared segments; use load_shard")
    model.save_shard_pair(tmp_path / "pair-local.json", tmp_path / "shared.json", tmp_path / "manifest.json")
    assert Model.load_shard(tmp_path / "local.json", tmp_path / "shared.json").to_json() == model.to_json()
    with pytest.raises(ValueError, match=r"^io error: "):
        model.save_local(tmp_path / "missing" / "local.json")
    for call in [lambda: small().save_local(tmp_path / "unfitted.json"),
                 lambda: small().save_shard_pair(tmp_path / "l", tmp_path / "s", tmp_path / "m")]:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == NOT_FIT
    assert not (tmp_path / "unfitted.json").exists() and not (tmp_path / "l").exists()
    shared = json.loads((tmp_path / "shared.json").read_text())
    shared["target_scale"] = 0
    (tmp_path / "zero.json").write_text(json.dumps(shared))
    with pytest.raises(ValueError) as error:
        Model.load_shard(tmp_path / "local.json", tmp_path / "zero.json")
    assert str(error.value) == invalid("shared LSTTN state normalization must be finite with positive scale")


def test_content_hash_matches_the_interpreters_siphash(tmp_path, testing):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "abc").write_bytes(b"abc")
    assert python_hashes(tmp_path / "empty", tmp_path / "abc") == [13646096770106105413, 5378393838603134665]
    assert testing.graph_transformer_hash("") == 13646096770106105413
