"""Ctrl-C during the graph and market forecasters' long calls, and during GraphSAGE-family fits whose
negative sampling alone runs for minutes (2^31 negatives per edge on a three-node graph): each runs
in a child process that fits a small model (or builds one), starts a call that would take well over
ten seconds, and sends itself SIGINT one second in. The call must raise KeyboardInterrupt within two seconds of the signal and leave the
object exactly as it was (same forecasts, same state), writing no file beyond the checkpoints of
the steps that finished."""
import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r"""
    import json, os, signal, sys, threading, time
    import numpy as np
    from ferrolinde import _native

    Frame = _native.GraphTemporalFrame
    case, folder = sys.argv[1], sys.argv[2]

    def frame(steps, nodes, horizon=2, frequency="hourly"):
        t = np.arange(steps)[:, None]
        n = np.arange(nodes)[None, :]
        target = 10.0 + 3.0 * np.sin(0.7 * t + n) + 0.5 * n
        return Frame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)), target,
                                list(range(nodes + 1)), [(i + 1) % nodes for i in range(nodes)], [1.0] * nodes,
                                horizon, frequency)

    SMALL = dict(lookback=3, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=2, epochs=2)
    FUSION = dict(lookback=6, hidden_size=4, attention_heads=2, experts=2, periodicity=4, recent_window=3, epochs=4,
                  batch_size=2)
    IDENTITY = json.dumps(dict(backbone_id="b", equipment_category="pump", target_unit="kW",
                               node_registry_fingerprint="shard-a", graph_cutoff="2024-01-01",
                               shard_policy_fingerprint="p", epoch=1))
    checkpoint = os.path.join(folder, "checkpoint.json")

    # Each case: the model fitted small, a view of it, and the long call.
    if case == "transformer_fit":
        model = _native.PaperGraphTransformerForecaster("gated_graph_temporal", **SMALL)
        model.fit(frame(10, 3))
        view = lambda: (model.predict(3), model.to_json())
        call = lambda: model.fit(frame(3000, 120))
    elif case == "transformer_shard_round":
        # A shard's first round: the model has no state yet, and must still have none afterwards.
        model = _native.PaperGraphTransformerForecaster("gated_graph_temporal", **SMALL)
        view = lambda: model.to_json()
        call = lambda: model.fit_shard_round(frame(3000, 120), os.path.join(folder, "base.json"), checkpoint,
                                             IDENTITY, 1.0)
    elif case == "transformer_fit_checkpointed":
        model = _native.PaperGraphTransformerForecaster("long_short_fusion", **FUSION)
        model.fit(frame(12, 3, frequency="weekly"))
        view = lambda: (model.predict(3), model.to_json())
        call = lambda: model.fit_checkpointed(frame(200, 60, frequency="weekly"), checkpoint)
    elif case == "graph_wavenet":
        model = _native.GraphWaveNetForecaster(dilation_depth=40)
        model.fit(frame(30, 5, horizon=5))
        view = lambda: (model.predict(3), model.to_json())
        call = lambda: model.fit(frame(2000, 200, horizon=5))
    elif case == "market":
        lanes, times = 8, 60
        rng = np.random.default_rng(0)
        days = np.arange(times)
        logs = 4.0 + 0.1 * np.arange(lanes)[None, :] + 0.05 * np.sin(2 * np.pi * days / 7)[:, None] \
            + rng.normal(0, 0.03, (times, lanes))
        panel = _native.MarketPanelFrame(
            lane_ids=[f"L{i}" for i in range(lanes)], timestamps=[int(d) for d in days], target_names=["p", "v"],
            primary=np.exp(logs).tolist(), secondary=(10 + rng.random((times, lanes))).tolist(),
            origin_ids=[f"O{i % 3}" for i in range(lanes)], destination_ids=[f"D{i % 4}" for i in range(lanes)],
            coordinates=[[float(i), 0.0, float(i) + 1.0, 1.0] for i in range(lanes)],
            calendar=[[float(d % 7 >= 5)] for d in days], hierarchy_groups=None, mix=None,
            expert_priors_json="[]", expert_labels_json="[]", horizon=3, frequency="daily")
        small = _native.MarketStructureForecaster(neural_epochs=0, head_epochs=5, calibrate_intervals=False)
        small.fit(panel)
        # The same fitted state with heads that train for ages: the long call refits it.
        state = json.loads(small.to_json())
        state["config"]["head_epochs"] = 10 ** 9
        model = _native.MarketStructureForecaster.from_json(json.dumps(state))
        view = lambda: (model.predict_json(3, [[0.0]] * 3), model.to_json())
        call = lambda: model.fit(panel)
    elif case.endswith("_negatives"):
        rows = [[0.1, 0.2], [0.3, -0.1], [0.5, 0.4]]
        many = dict(hidden_dims=[2], epochs=1, negative_samples=2**31, backend="cpu")
        if case == "graphsage_negatives":
            model = _native.GraphSageEncoder(2, **many)
            call = lambda: model.fit(3, [(0, 1), (1, 2)], rows)
        elif case == "hetero_graphsage_negatives":
            model = _native.HeteroGraphSageEncoder(2, 1, **many)
            call = lambda: model.fit(3, [(0, 1, 0), (1, 2, 0)], rows)
        elif case == "hinsage_negatives":
            model = _native.HinSageEncoder(2, 1, [(0, 0, 0)], **many)
            call = lambda: model.fit([0, 0, 0], [(0, 1, 0), (1, 2, 0)], rows)
        if case == "link_predictor_negatives":
            model = _native.StandaloneGraphSageLinkPredictor(2, **many)
            call = lambda: model.fit(rows, [(0, 1), (1, 2)])
            def view():
                try:
                    return model.predict_scores(rows, [(0, 1)])
                except ValueError as error:
                    return str(error)
        else:
            view = lambda: model.to_artifact_json()
    before = view()

    sent = []
    def interrupt():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(1.0, interrupt).start()
    start = time.perf_counter()
    try:
        call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    stopped = time.perf_counter()
    complete = None
    if os.path.exists(checkpoint):
        with open(checkpoint) as handle:
            complete = json.load(handle)["complete"]
    print(json.dumps({"outcome": outcome, "after_signal": stopped - sent[0] if sent else None,
                      "elapsed": stopped - start, "unchanged": view() == before, "complete": complete,
                      "files": sorted(os.listdir(folder))}))
""")


@pytest.mark.parametrize("case", ["transformer_fit", "transformer_fit_checkpointed", "transformer_shard_round",
                                  "graph_wavenet", "market", "graphsage_negatives", "hetero_graphsage_negatives",
                                  "hinsage_negatives", "link_predictor_negatives"])
def test_ctrl_c_stops_the_call_and_leaves_the_object_as_it_was(case, tmp_path):
    run = subprocess.run([sys.executable, "-c", CHILD, case, str(tmp_path)], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    result = json.loads(run.stdout)
    assert result["outcome"] == "interrupted", result
    assert result["after_signal"] < 2.0, result
    assert result["unchanged"], result
    # A checkpoint of a finished step may stay; the complete one of a finished fit is never written.
    assert result["complete"] in (None, False), result
    assert set(result["files"]) <= {"checkpoint.json"}, result
