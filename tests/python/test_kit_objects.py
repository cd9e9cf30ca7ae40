import gc
import sys
import threading
import time

import pytest


@pytest.fixture
def gate(testing):
    testing.gate_close()
    yield testing
    testing.gate_open()


def wait_for_waiters(testing, count):
    # Polls the native gate until the other thread's section is parked on it; the result does not
    # depend on how long that takes.
    while testing.gate_waiting() < count:
        time.sleep(0.001)


class Holder(threading.Thread):
    """Runs one method in a thread and keeps its outcome."""

    def __init__(self, method):
        super().__init__()
        self.method = method
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = self.method()
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            self.error = error


@pytest.mark.parametrize(
    "holding, conflicting, message",
    [
        ("hold_exclusive", lambda cell: cell.get(), "Already mutably borrowed"),
        ("hold_exclusive", lambda cell: cell.value, "Already mutably borrowed"),
        ("hold_exclusive", lambda cell: cell.set(1.0), "Already borrowed"),
        ("hold_shared", lambda cell: cell.set(1.0), "Already borrowed"),
        ("hold_shared", lambda cell: cell.fault_exclusive(), "Already borrowed"),
    ],
)
def test_borrow_conflicts_between_threads(gate, holding, conflicting, message):
    cell = gate.Cell(1.0)
    holder = Holder(getattr(cell, holding))
    holder.start()
    wait_for_waiters(gate, 1)
    with pytest.raises(RuntimeError) as caught:
        conflicting(cell)
    assert str(caught.value) == message
    assert caught.value.args == (message,)
    gate.gate_open()
    holder.join()
    assert holder.error is None
    # The holder finished undisturbed and the flag is free again for every kind of borrow.
    cell.set(5.0)
    assert cell.get() == 5.0


def test_shared_borrows_run_side_by_side(gate):
    cell = gate.Cell(2.0)
    holders = [Holder(cell.hold_shared) for _ in range(3)]
    for holder in holders:
        holder.start()
    wait_for_waiters(gate, 3)
    assert cell.get() == 2.0
    assert cell.plus(cell) == 4.0
    gate.gate_open()
    for holder in holders:
        holder.join()
    assert [holder.result for holder in holders] == [2.0, 2.0, 2.0]


def test_exclusive_borrow_of_one_object_leaves_others_free(gate):
    busy, free = gate.Cell(1.0), gate.Cell(7.0)
    holder = Holder(busy.hold_exclusive)
    holder.start()
    wait_for_waiters(gate, 1)
    free.set(8.0)
    assert free.get() == 8.0
    gate.gate_open()
    holder.join()
    assert holder.result == 2.0


def test_fault_exception_is_not_an_exception(testing):
    fault = testing.fault_type()
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    assert fault.__bases__ == (BaseException,)
    caught_by_exception = False
    with pytest.raises(fault):
        try:
            testing.raise_error("fault", "broken invariant")
        except Exception:  # noqa: BLE001 - must not catch the fault
            caught_by_exception = True
    assert not caught_by_exception


@pytest.mark.parametrize("in_worker", [False, True])
def test_fault_in_a_section_releases_the_borrow_and_takes_the_lock_back(testing, in_worker):
    fault = testing.fault_type()
    cell = testing.Cell(3.0)
    with pytest.raises(fault) as caught:
        cell.fault_exclusive(in_worker)
    assert len(caught.value.args) == 1
    assert ("fault in a worker" if in_worker else "fault in a section") in str(caught.value)
    assert testing.gil_held()
    # The exclusive borrow was given back: shared and exclusive calls are accepted again.
    assert cell.get() == -1.0
    cell.set(4.0)
    assert cell.value == 4.0


def test_fault_in_a_section_lets_other_threads_go_on(testing):
    fault = testing.fault_type()
    counter = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter.append(1)
            time.sleep(0.0005)

    worker = threading.Thread(target=count)
    worker.start()
    for in_worker in (False, True, False):
        with pytest.raises(fault):
            testing.fault_without_gil(in_worker)
    before = len(counter)
    while len(counter) == before:
        time.sleep(0.001)
    stop.set()
    worker.join()
    assert testing.gil_held()


def test_thread_bound_object_refuses_other_threads(testing):
    fault = testing.fault_type()
    bound = testing.Bound()
    assert bound.touch() == 1
    holder = Holder(bound.touch)
    holder.start()
    holder.join()
    assert isinstance(holder.error, fault)
    assert not isinstance(holder.error, Exception)
    assert "_native::NativeBound is unsendable, but sent to another thread" in str(holder.error)
    assert bound.touch() == 2


def test_thread_bound_object_dropped_on_another_thread_is_reported(testing, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(report))
    box = [testing.Bound()]
    dropper = threading.Thread(target=box.clear)
    dropper.start()
    dropper.join()
    gc.collect()
    assert len(reports) == 1
    assert type(reports[0].exc_value) is RuntimeError
    assert str(reports[0].exc_value) == "_native::NativeBound is unsendable, but is being dropped on another thread"


def test_getters_have_no_setters(testing):
    cell = testing.Cell(1.0)
    with pytest.raises(AttributeError):
        cell.value = 2.0
    assert cell.value == 1.0
    assert type(testing.Cell.__dict__["value"]).__name__ == "getset_descriptor"
    assert testing.Cell.__dict__["value"].__doc__ == ""


def test_method_can_return_its_receiver(testing):
    cell = testing.Cell(2.0)
    assert cell.scaled(3.0) is cell
    assert cell.value == 6.0
