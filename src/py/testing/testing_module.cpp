// The test-only submodule `ferrolinde._native._testing`: small entries that exercise the binding
// kit where no public name does (a dummy signature for the argument matcher, borrow conflicts
// between threads, faults inside sections). It is created only when FERROLINDE_TESTING=1 at import
// and is never listed among the public names.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "accelerator/error.hpp"
#include "base/error.hpp"
#include "base/interrupt.hpp"
#include "base/parallel.hpp"
#include "core/core_error.hpp"
#include "core/forecasting/kriging/config.hpp"
#include "core/forecasting/piecewise/config.hpp"
#include "accelerator/workload.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "py/kit/backend_json.hpp"
#include "py/families.hpp"
#include "py/forecasting/ensemble_family.hpp"
#include "py/forecasting/evaluation_family.hpp"
#include "py/forecasting/lag_family.hpp"
#include "py/forecasting/selection_family.hpp"
#include "py/kit/arrays.hpp"
#include "py/kit/error_mappers.hpp"
#include "py/kit/gil.hpp"
#include "py/kit/options.hpp"
#include "py/kit/splitter_label.hpp"
#include "py/boosting/thread_pools.hpp"

namespace ferrolinde::py {

namespace {

using kit::Borrowed;
using kit::Call;
using kit::Owned;
using kit::to_py;

// A latch that sections wait on, so that tests can hold a borrow for as long as they need without
// sleeping: a section counts itself as waiting until the gate is opened.
struct Gate {
    // Guards both opened and waiting; every read or write of them in this file takes this mutex
    // first.
    std::mutex mutex;
    std::condition_variable opened_signal;
    // Starts closed, so a section that calls pass() blocks until gate_open runs.
    bool opened = false;
    // Number of threads blocked inside pass() right now. Tests poll it through gate_waiting to
    // learn that a section has reached the gate and is holding its borrow.
    int waiting = 0;

    // The count goes up before the wait and down after it, both under the lock. The predicate form
    // makes a spurious wakeup wait again, and if the gate is already open the call returns at
    // once.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        opened_signal.wait(lock, [this] { return opened; });
        --waiting;
    }
};

// A function-local static, so there is one gate per process, built on first use and shared by
// every section and by the gate_* entries.
Gate& gate() {
    static Gate instance;
    return instance;
}

// --- Argument matching -------------------------------------------------------------------------

Owned echo_arguments(Call& call) {
    // One tuple slot per declared parameter, in declaration order. Tests can then see how the
    // matcher filled each slot from positional, keyword or default values. PyTuple_SET_ITEM takes
    // over the reference it is given, hence the incref followed by release.
    Owned tuple = kit::check(PyTuple_New(static_cast<Py_ssize_t>(call.signature().params().size())));
    for (std::size_t index = 0; index < call.signature().params().size(); ++index) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Owned::incref(call.value(index).get()).release());
    }
    return tuple;
}

// Both entries have the same body. They differ only in the signature text given at registration
// ("a, b, c" against "values, bucket_count=5").
Owned required_three(Call& call) { return echo_arguments(call); }
Owned optional_tail(Call& call) { return echo_arguments(call); }

// Each argument passes through its own converter, so an argument of the wrong type raises in that
// converter. The optional converters let None through for maybe and values.
Owned typed(Call& call) {
    return kit::to_py_tuple(call.get("number", kit::to_f64), call.get("count", kit::to_i64),
                            call.get("text", kit::to_str), call.get("flag", kit::to_bool),
                            call.get("maybe", kit::optional(kit::to_f64)), call.get("values", kit::optional(kit::to_f64_list)));
}

Owned mapping_items(Call& call) {
    Owned list = kit::check(PyList_New(0));
    for (const auto& [key, value] : call.get("mapping", kit::dict_of(kit::to_str, kit::to_f64))) {
        // PyList_Append adds its own reference, so the temporary tuple keeps its reference and
        // drops it at the end of the statement.
        kit::check_status(PyList_Append(list.get(), kit::to_py_tuple(key, value).get()));
    }
    return list;
}

Owned no_arguments() { return to_py("nothing"); }

// An entry without parameters whose allocation fails.
Owned out_of_memory() { throw std::bad_alloc(); }

// --- Errors and faults -------------------------------------------------------------------------

Owned fault_type() { return Owned::incref(kit::fault_exception_type()); }

// Every kind that raise_error recognises. Here it serves only to build the message for an unknown
// kind, so it has to be kept in step with the checks in raise_error.
constexpr std::string_view kErrorKinds[] = {
    "core_invalid_input", "core_io", "core_serialization", "core_io_file", "core_invalid_input_file", "accelerator",
    "json", "json_without_position", "unmapped", "bad_alloc", "bad_array_new_length", "length_error", "fault", "stray",
    "python_no_memory", "python_memory_text", "python", "value_error", "python_then_library"};

// Each kind leaves through a different exception type or path, so tests can check how each one
// becomes a Python exception. The message defaults to the empty string in the registered
// signature.
Owned raise_error(Call& call) {
    const std::string kind = call.get("kind", kit::to_str);
    const std::string message = call.get("message", kit::to_str);
    if (kind == "core_invalid_input") throw core::CoreError::invalid_input(message);
    if (kind == "core_io") throw core::CoreError::io(message);
    if (kind == "core_serialization") throw core::CoreError::serialization(message);
    // The two file kinds throw inside with_error_mapper, so core_file_error_to_pyerr maps the core
    // error instead of the default mapping. The lambda is typed to return int only to give the
    // mapper a result type; it always throws.
    if (kind == "core_io_file" || kind == "core_invalid_input_file") {
        kit::with_error_mapper<core::CoreError, kit::core_file_error_to_pyerr>([&]() -> int {
            if (kind == "core_io_file") throw core::CoreError::io(message);
            throw core::CoreError::invalid_input(message);
        });
    }
    if (kind == "accelerator") accelerator::throw_invalid_argument(message);
    // A syntax error at a fixed position (3, 14), so tests can compare the mapped message against
    // known numbers. The next kind carries no position at all.
    if (kind == "json") throw json::JsonError(json::JsonError::Kind::Syntax, message, 3, 14);
    if (kind == "json_without_position") throw json::JsonError(json::JsonError::Kind::Data, message);
    if (kind == "unmapped") throw base::Error(message);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_array_new_length") throw std::bad_array_new_length();
    // The text is fixed and does not use the message argument.
    if (kind == "length_error") throw std::length_error("cannot create std::vector larger than max_size()");
    // Goes through FL_ENSURE with a false condition, the fault path, rather than throwing an
    // exception here.
    if (kind == "fault") FL_ENSURE(false, message);
    if (kind == "stray") throw std::runtime_error(message);
    // PyErr_NoMemory sets a MemoryError in the interpreter. ErrorAlreadySet then tells the kit
    // that a Python error is already pending and must be passed on as it is.
    if (kind == "python_no_memory") {
        PyErr_NoMemory();
        throw kit::ErrorAlreadySet();
    }
    // A MemoryError set with the caller's own text, unlike the bare PyErr_NoMemory kind above.
    if (kind == "python_memory_text") {
        PyErr_SetString(PyExc_MemoryError, message.c_str());
        throw kit::ErrorAlreadySet();
    }
    if (kind == "python") {
        PyErr_SetString(PyExc_KeyError, message.c_str());
        throw kit::ErrorAlreadySet();
    }
    if (kind == "value_error") kit::throw_value_error(message);
    // Sets a Python error and then throws a library error, leaving both pending at once. Tests use
    // this to see which of the two reaches the caller.
    if (kind == "python_then_library") {
        PyErr_SetString(PyExc_KeyError, message.c_str());
        throw core::CoreError::invalid_input(message);
    }
    // Reached only when no kind matched. The message names the bad kind and joins every entry of
    // kErrorKinds with ", ".
    kit::throw_value_error(fmt::format("unknown error kind {}; expected one of {}", kind, fmt::join(kErrorKinds, ", ")));
}

// With in_worker set, parallel_for runs 64 items in chunks of one, and the chunk starting at 37
// fails inside the parallel job. The final FL_ENSURE runs only when parallel_for returns normally,
// so without in_worker the fault comes from the calling thread.
void fault_in_section(bool in_worker) {
    if (in_worker) {
        base::parallel_for(64, 1, [](std::size_t begin, std::size_t) {
            FL_ENSURE(begin != 37, "fault in a worker");
        });
    }
    FL_ENSURE(false, "fault in a section");
}

// The fault happens with the interpreter lock released, so tests can check that it still comes
// back as a Python exception once the lock is retaken.
Owned fault_without_gil(Call& call) {
    const bool in_worker = call.get("in_worker", kit::to_bool);
    kit::without_gil([&] { fault_in_section(in_worker); });
    return Owned::none();
}

// PyGILState_Check returns 1 when the calling thread holds the interpreter lock.
Owned gil_held() { return to_py(PyGILState_Check() == 1); }

// A section that works through `seconds` of checks on the default pool, as a long loop of a model
// does; it ends early only when interrupted.
Owned work_until_interrupted(Call& call) {
    // The argument is read before the section starts, because reading from the call touches Python
    // objects.
    const double seconds = call.get("seconds", kit::to_f64);
    kit::without_gil([&] {
        // The deadline is fixed once. Every one of the 256 one-item chunks then spins on
        // check_interrupt until that deadline, so the work ends early only if check_interrupt
        // throws.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        base::parallel_for(256, 1, [&](std::size_t, std::size_t) {
            while (std::chrono::steady_clock::now() < until) base::check_interrupt();
        });
    });
    return Owned::none();
}

// The default pool as parallel work started in a section sees it: its size and the number of
// distinct threads that ran the chunks of a job long enough to reach every worker.
Owned default_pool_workers() {
    // Both size and threads are filled inside the section. The mutex guards the set because chunks
    // run at the same time on different threads.
    std::size_t size = 0;
    std::set<std::thread::id> threads;
    std::mutex lock;
    kit::without_gil([&] {
        size = base::current_parallelism();
        base::parallel_for(512, 1, [&](std::size_t, std::size_t) {
            // Each chunk sleeps about 1 ms, so 512 chunks keep the job busy long enough for idle
            // workers to take chunks. That lets threads.size() reach the pool size instead of one
            // thread running everything.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
        });
    });
    // Returns (pool size, distinct threads seen). Both values are cast to int64 for the Python
    // conversion.
    return kit::to_py_tuple(static_cast<std::int64_t>(size), static_cast<std::int64_t>(threads.size()));
}

// Number of worker pools the boosting estimators have built so far in this process.
Owned boosting_pool_count() { return to_py(static_cast<std::int64_t>(boosting::cached_thread_pool_count())); }

// --- Arrays and options ------------------------------------------------------------------------

Owned array2_rows(Call& call) {
    // An element of "bool" selects the bool array converter; any other text falls through to the
    // f64 path. The name is passed to the kit helper together with the array.
    const std::string name = call.get("name", kit::to_str);
    if (call.get("element", kit::to_str) == "bool") {
        return to_py(kit::array2_rows_bool(call.get("array", kit::bool_array), name));
    }
    return to_py(kit::array2_rows_f64(call.get("array", kit::f64_array), name));
}

Owned coordinate_pairs(Call& call) {
    // Each coordinate pair becomes an (x, y) tuple, in the order coordinate_pairs_from_array
    // returns them.
    auto pairs = kit::coordinate_pairs_from_array(call.get("coords", kit::f64_array));
    Owned list = kit::check(PyList_New(0));
    for (const kit::CoordinatePair& pair : pairs) kit::check_status(PyList_Append(list.get(), kit::to_py_tuple(pair.x, pair.y).get()));
    return list;
}

Owned vector_f64(Call& call) { return to_py(kit::array1_f64(call.get("values", kit::f64_array), "values")); }

Owned logical_values(Call& call) {
    // The values produced by logical_f64 are returned as a new float array rather than as a list.
    auto values = kit::logical_f64(call.get("array", kit::f64_array));
    return kit::new_f64_array(values);
}

Owned matrix_copy(Call& call) {
    const kit::ArrayView view = call.get("array", kit::f64_array);
    // Checked here before shape()[1] is read, since a one-dimensional array has no second extent.
    if (view.ndim() != 2) kit::throw_value_error("array must be two-dimensional");
    return kit::new_f64_array_2d(view.shape()[0], view.shape()[1], kit::logical_f64(view));
}

Owned covariate_blocks(Call& call) { return to_py(kit::covariate_blocks(call.get("covariates", kit::f64_array))); }

Owned encoded_rows(Call& call) {
    const auto values = call.get("values", kit::to_f64_list);
    // values is read first, then rows and columns, all of them before rows_from_row_major runs.
    return to_py(kit::rows_from_row_major(values, call.get("rows", kit::to_usize), call.get("columns", kit::to_usize)));
}

Owned lane_rows(Call& call) {
    auto values = call.get("values", kit::to_f64_list);
    Owned list = kit::check(PyList_New(0));
    // Each LaneRow becomes a four-element tuple of its entries 0 to 3. The width argument defaults
    // to 4 in the registered signature.
    for (const kit::LaneRow& lane : kit::collect_lane_rows(values, call.get("width", kit::to_usize))) {
        kit::check_status(PyList_Append(list.get(), kit::to_py_tuple(lane[0], lane[1], lane[2], lane[3]).get()));
    }
    return list;
}

Owned numeric_parameters(Call& call) {
    const std::string text = call.get("text", kit::to_str);
    const std::string name = call.get("name", kit::to_str);
    json::Reader reader(text);
    json::Value value = reader.read_value();
    reader.finish();
    // Parse errors leave from the reader as JSON errors. A value that parses but is not an array
    // is refused here, before numeric_parameter_list sees it.
    if (value.type() != json::Value::Type::Array) kit::throw_value_error("not a JSON array");
    return to_py(kit::numeric_parameter_list(value.as_array(), name));
}

Owned normalize_option_name(Call& call) { return to_py(kit::normalize_option_name(call.get("text", kit::to_str))); }
Owned trim_lower_option_name(Call& call) { return to_py(kit::trim_lower_option_name(call.get("text", kit::to_str))); }
// Parses the text into a model and then prints that model's canonical name, so tests see the
// normalised spelling rather than the input text. The next entry does the same for component
// modes.
Owned variogram_model(Call& call) {
    return to_py(core::variogram_model_name(kit::parse_variogram_model(call.get("text", kit::to_str))));
}
Owned component_mode(Call& call) {
    return to_py(core::piecewise_component_mode_text(kit::parse_component_mode(call.get("text", kit::to_str))));
}

// --- Accelerator records as JSON -------------------------------------------------------------

accelerator::BackendSelection selection_from(Call& call) {
    // Shared by the two entries that take requested, selected and available.
    return accelerator::BackendSelection{call.get("requested", kit::to_str), call.get("selected", kit::to_str),
                                         call.get("available", kit::to_str_list)};
}

Owned backend_selection_json(Call& call) {
    // indented picks the indented style; the default of False gives compact JSON.
    const auto style = call.get("indented", kit::to_bool) ? json::Style::Indented : json::Style::Compact;
    return to_py(kit::backend_selection_json(selection_from(call), style));
}

Owned workload_decision_json(Call& call) {
    const std::string name = call.get("operation", kit::to_str);
    auto operation = accelerator::parse_accelerator_operation(name);
    // An unknown operation name becomes a ValueError before any selection is read or any decision
    // is built.
    if (!operation) kit::throw_value_error("unknown accelerator operation");
    return to_py(kit::workload_decision_json(accelerator::workload_decision(
        selection_from(call), *operation, call.get("workload_size", kit::to_u64),
        call.get("minimum_accelerated_size", kit::to_u64))));
}

Owned dispatch_report_json(Call& call) {
    // Both arguments are read in the capture initialisers, while the interpreter lock is still
    // held. Only vector_dispatch_report runs inside the section; len defaults to 4096.
    auto report = kit::without_gil([&, backend = call.get("backend", kit::optional(kit::to_str)),
                                     length = call.get("len", kit::to_u64)] {
        return accelerator::vector_dispatch_report(backend, length);
    });
    return to_py(kit::dispatch_report_json(report));
}

Owned capabilities_json(Call& call) {
    // When available is None, the no-argument overload builds the capabilities.
    auto available = call.get("available", kit::optional(kit::to_str_list));
    return to_py(available ? kit::accelerator_capabilities_json(*available) : kit::accelerator_capabilities_json());
}

Owned splitter_labels(Call& call) {
    // Each item is (tag, number): the number is the bin count or the period where the tag has one.
    const auto items = call.get("splitters", kit::list_of([](Borrowed item) {
        // Each item must be a sequence; item 0 is read as the tag and item 1 as a float.
        return std::make_pair(kit::to_str(kit::sequence_item(item, 0).borrow()), kit::to_f64(kit::sequence_item(item, 1).borrow()));
    }));
    std::vector<std::string> labels;
    for (const auto& [tag, number] : items) {
        core::SplitterKind splitter;
        if (tag == "auto") splitter = core::SplitterKind::auto_();
        if (tag == "axis") splitter = core::SplitterKind::axis();
        // The number is truncated to an integer bin count, so 32.7 gives 32. The periodic tag
        // below keeps the float as it is.
        if (tag == "axis_histogram") splitter = core::SplitterKind::axis_histogram(static_cast<std::uint64_t>(number));
        if (tag == "diagonal_2d") splitter = core::SplitterKind::diagonal_2d();
        if (tag == "gaussian_2d") splitter = core::SplitterKind::gaussian_2d();
        if (tag == "periodic") splitter = core::SplitterKind::periodic(number);
        if (tag == "sparse_set") splitter = core::SplitterKind::sparse_set();
        labels.push_back(kit::splitter_option_label(splitter));
    }
    return to_py(labels);
}

// --- Class documentation -----------------------------------------------------------------------

// A class carrying the documentation a module class gets from the constructor table, so that the
// table can be checked through `inspect` before the class's family exists.
Owned documented_class(Call& call) {
    // Names that are not module classes are refused. basic_size is a bare PyObject, since the type
    // carries no native value.
    const std::string name = call.get("name", kit::to_str);
    if (!kit::is_module_class(name)) kit::throw_value_error("not a class of the module");
    kit::TypeDescription description;
    description.name = name;
    description.basic_size = static_cast<int>(sizeof(PyObject));
    // Documentation is set only when the constructor table has parameters for this name; otherwise
    // the type gets none.
    if (auto parameters = kit::constructor_parameters(name)) {
        description.documentation = kit::Signature(name, "__new__", *parameters).documentation(name, kit::Receiver::None);
    }
    // Owned::steal takes over the reference to the type that create_type returns.
    return Owned::steal(reinterpret_cast<PyObject*>(kit::create_type(std::move(description))));
}

// --- The gate ----------------------------------------------------------------------------------

Owned gate_open() {
    {
        // The flag is set under the lock, and notify_all runs after the lock is released. Every
        // thread blocked in pass() then wakes and finds opened true.
        std::lock_guard lock(gate().mutex);
        gate().opened = true;
    }
    gate().opened_signal.notify_all();
    return Owned::none();
}

// Closes the gate again so that later sections block. No notify is needed, because no thread waits
// for the gate to close.
Owned gate_close() {
    std::lock_guard lock(gate().mutex);
    gate().opened = false;
    return Owned::none();
}

Owned gate_waiting() {
    std::lock_guard lock(gate().mutex);
    return to_py(gate().waiting);
}

// --- Classes -----------------------------------------------------------------------------------

struct Cell {
    double value = 0.0;
};

// No constructor is registered for Sealed. Its instances come only from Cell.seal through
// kit::wrap.
struct Sealed {
    double value = 0.0;
};

// Registered as thread_bound; touches counts calls to touch on one instance.
struct Bound {
    int touches = 0;
};

Cell make_cell(Call& call) { return Cell{call.get("value", kit::to_f64)}; }

Owned cell_get(const Cell& cell) { return to_py(cell.value); }

Owned cell_set(Cell& cell, Call& call) {
    cell.value = call.get("value", kit::to_f64);
    return Owned::none();
}

// Blocks in the section at the gate while holding a shared (const) borrow of the cell. Meanwhile
// tests can try conflicting borrows from other threads and watch gate_waiting.
Owned cell_hold_shared(const Cell& cell) {
    kit::without_gil([] { gate().pass(); });
    return to_py(cell.value);
}

// The increment runs inside the section after the gate opens, while the exclusive borrow is held.
// A cell holding 2.0 returns 3.0.
Owned cell_hold_exclusive(Cell& cell) {
    kit::without_gil([&] {
        gate().pass();
        cell.value += 1.0;
    });
    return to_py(cell.value);
}

// The value is set to -1.0 before the fault, so tests can see whether a write made under an
// exclusive borrow stays visible after the fault.
Owned cell_fault_exclusive(Cell& cell, Call& call) {
    const bool in_worker = call.get("in_worker", kit::to_bool);
    kit::without_gil([&] {
        cell.value = -1.0;
        fault_in_section(in_worker);
    });
    return Owned::none();
}

Owned cell_plus(const Cell& cell, Call& call) {
    // The other cell is taken as a shared borrow through the converter, and only its value is
    // read.
    auto other = call.get("other", kit::shared<Cell>);
    return to_py(cell.value + other->value);
}

// Scales in place and returns the same Python object with one more reference, so calls can be
// chained. Value 2.0 scaled by 3.0 returns the cell holding 6.0.
Owned cell_scaled(kit::Exclusive<Cell>& cell, Call& call) {
    cell->value *= call.get("factor", kit::to_f64);
    return Owned::incref(cell.object());
}

// Copies the current value into a new Sealed object; later changes to the cell do not reach it.
Owned cell_seal(const Cell& cell) { return kit::wrap(Sealed{cell.value}); }

// Same body as cell_make. The two are registered as a static method and a class method, so tests
// can compare the two kinds of binding.
Owned cell_from_value(Call& call) { return kit::wrap(Cell{call.get("value", kit::to_f64)}); }
Owned cell_make(Call& call) { return kit::wrap(Cell{call.get("value", kit::to_f64)}); }

Owned sealed_value(const Sealed& sealed) { return to_py(sealed.value); }

Bound make_bound(Call&) { return Bound{}; }

// Pre-increment, so the first touch returns 1 and the second returns 2.
Owned bound_touch(Bound& bound) { return to_py(++bound.touches); }

}  // namespace

// Testing entries of other families are registered first. The signature strings give parameter
// names and defaults, and the matcher and echo entries rely on them.
void register_testing(kit::ModuleBuilder& module) {
    register_graph_st_testing(module);
    register_neural_panel_testing(module);
    register_graph_transformer_testing(module);
    module.function<required_three>("required_three", "a, b, c");
    module.function<optional_tail>("optional_tail", "values, bucket_count=5");
    module.function<typed>("typed", "number, count, text, flag=False, maybe=None, values=None");
    module.function<no_arguments>("no_arguments");
    module.function<out_of_memory>("out_of_memory");
    module.function<mapping_items>("mapping_items", "mapping");
    module.function<fault_type>("fault_type");
    module.function<raise_error>("raise_error", "kind, message=\"\"");
    module.function<fault_without_gil>("fault_without_gil", "in_worker=False");
    module.function<gil_held>("gil_held");
    module.function<work_until_interrupted>("work_until_interrupted", "seconds");
    module.function<default_pool_workers>("default_pool_workers");
    module.function<boosting_pool_count>("boosting_pool_count");
    module.function<array2_rows>("array2_rows", "array, name=\"target\", element=\"f64\"");
    module.function<coordinate_pairs>("coordinate_pairs", "coords");
    module.function<vector_f64>("vector_f64", "values");
    module.function<logical_values>("logical_values", "array");
    module.function<matrix_copy>("matrix_copy", "array");
    module.function<covariate_blocks>("covariate_blocks", "covariates");
    module.function<lane_rows>("lane_rows", "values, width=4");
    module.function<encoded_rows>("encoded_rows", "values, rows, columns");
    module.function<numeric_parameters>("numeric_parameters", "text, name");
    module.function<normalize_option_name>("normalize_option_name", "text");
    module.function<trim_lower_option_name>("trim_lower_option_name", "text");
    module.function<variogram_model>("variogram_model", "text");
    module.function<component_mode>("component_mode", "text");
    module.function<backend_selection_json>("backend_selection_json", "requested, selected, available, indented=False");
    module.function<workload_decision_json>(
        "workload_decision_json", "requested, selected, available, operation, workload_size, minimum_accelerated_size");
    module.function<dispatch_report_json>("dispatch_report_json", "backend=None, len=4096");
    module.function<capabilities_json>("capabilities_json", "available=None");
    module.function<splitter_labels>("splitter_labels", "splitters");
    module.function<documented_class>("documented_class", "name");
    module.function<gate_open>("gate_open");
    module.function<gate_close>("gate_close");
    module.function<gate_waiting>("gate_waiting");

    // The value getter reuses cell_get, the same function as the get method.
    module.add_class(kit::ClassBuilder<Cell>("Cell")
                         .constructor<make_cell>("value=0.0")
                         .method<cell_get>("get")
                         .method<cell_set>("set", "value")
                         .method<cell_hold_shared>("hold_shared")
                         .method<cell_hold_exclusive>("hold_exclusive")
                         .method<cell_fault_exclusive>("fault_exclusive", "in_worker=False")
                         .method<cell_plus>("plus", "other")
                         .method<cell_seal>("seal")
                         .method<cell_scaled>("scaled", "factor")
                         .static_method<cell_from_value>("from_value", "value")
                         .class_method<cell_make>("make", "value")
                         .getter<cell_get>("value"));
    module.add_class(kit::ClassBuilder<Sealed>("Sealed").getter<sealed_value>("value"));
    // The empty constructor signature means Bound takes no arguments.
    module.add_class(kit::ClassBuilder<Bound>("Bound")
                         .constructor<make_bound>("")
                         .method<bound_touch>("touch")
                         .thread_bound("_native::NativeBound"));
    forecasting::register_evaluation_testing(module);
    forecasting::register_selection_testing(module);
    forecasting::register_lag_testing(module);
    forecasting::register_ensemble_testing(module);
}

}  // namespace ferrolinde::py
