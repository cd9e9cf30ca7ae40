// WebGPU dense layer, affine scores, pair sigmoid scores and the vector-add
// probe. These four build their own pipelines with exact-size buffers and a
// fresh output buffer that the shader fills completely.

// Built only when the WebGPU headers were found at configure time.
#if defined(FERROLINDE_HAVE_WGPU_HEADERS)

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>

#include "accelerator/webgpu/webgpu_backend.hpp"
#include "accelerator/webgpu/webgpu_runtime.hpp"

namespace ferrolinde::accelerator {

namespace {

using namespace webgpu_detail;

// Dense layer: one invocation per (row, output unit), with x as the row and y as the unit; threads
// past either edge of the 8 by 8 groups return early. Features are rows by cols row-major and
// weights are cols by out_dim row-major, so with cols 2 and out_dim 3 the weight from input column
// 1 to unit 2 sits at index 1 * 3 + 2 = 5.
constexpr std::string_view kDenseSource = R"wgsl(
struct Params {
    rows: u32,
    cols: u32,
    out_dim: u32,
}

@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> biases: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let row = id.x;
    let unit = id.y;
    if (row >= params.rows || unit >= params.out_dim) {
        return;
    }
    var value = biases[unit];
    for (var col = 0u; col < params.cols; col = col + 1u) {
        value = value + features[row * params.cols + col] * weights[col * params.out_dim + unit];
    }
    output[row * params.out_dim + unit] = value;
}
)wgsl";

// Affine score: one invocation per row computes intercepts[row] plus the sum over columns of
// (feature minus column mean) times the column weight. The intercept is indexed by row, so the
// intercept buffer needs an entry per row, while means and weights need one per column.
constexpr std::string_view kAffineSource = R"wgsl(
struct Params {
    rows: u32,
    cols: u32,
}

@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> means: array<f32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> intercepts: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let row = id.x;
    if (row >= params.rows) {
        return;
    }
    var score = intercepts[row];
    for (var col = 0u; col < params.cols; col = col + 1u) {
        score = score + (features[row * params.cols + col] - means[col]) * weights[col];
    }
    output[row] = score;
}
)wgsl";

// Pair score: one invocation per pair reads the two row numbers stored side by side in
// pair_indices, takes the dot product of those embedding rows over dim columns and returns its
// logistic sigmoid, so a dot product of 0 gives 0.5.
constexpr std::string_view kPairSource = R"wgsl(
struct Params {
    pairs: u32,
    dim: u32,
}

@group(0) @binding(0) var<storage, read> embeddings: array<f32>;
@group(0) @binding(1) var<storage, read> pair_indices: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let pair = id.x;
    if (pair >= params.pairs) {
        return;
    }
    let first_row = pair_indices[2u * pair];
    let second_row = pair_indices[2u * pair + 1u];
    var score = 0.0;
    for (var col = 0u; col < params.dim; col = col + 1u) {
        score = score + embeddings[first_row * params.dim + col] * embeddings[second_row * params.dim + col];
    }
    output[pair] = 1.0 / (1.0 + exp(-score));
}
)wgsl";

// Probe kernel: element-wise sum of two equal-length vectors, one invocation per element, with the
// length check covering the partly filled last group of 64.
constexpr std::string_view kVectorAddSource = R"wgsl(
struct Params {
    len: u32,
}

@group(0) @binding(0) var<storage, read> left: array<f32>;
@group(0) @binding(1) var<storage, read> right: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let index = id.x;
    if (index >= params.len) {
        return;
    }
    output[index] = left[index] + right[index];
}
)wgsl";

// Debug labels for the shader module, layouts, pipeline, bind group, encoder and pass that
// dispatch_compute creates for each kernel.
constexpr PipelineLabels kDenseLabels{
    "webgpu-dense",           "webgpu-dense-layout",     "webgpu-dense-pipeline-layout",
    "webgpu-dense-pipeline",  "webgpu-dense-bind-group", "webgpu-dense-encoder",
    "webgpu-dense-pass"};
constexpr PipelineLabels kAffineLabels{
    "webgpu-affine",          "webgpu-affine-layout",     "webgpu-affine-pipeline-layout",
    "webgpu-affine-pipeline", "webgpu-affine-bind-group", "webgpu-affine-encoder",
    "webgpu-affine-pass"};
constexpr PipelineLabels kPairLabels{
    "webgpu-pair",          "webgpu-pair-layout",     "webgpu-pair-pipeline-layout",
    "webgpu-pair-pipeline", "webgpu-pair-bind-group", "webgpu-pair-encoder",
    "webgpu-pair-pass"};
constexpr PipelineLabels kVectorLabels{
    "webgpu-vector-add",      "webgpu-vector-layout",     "webgpu-vector-pipeline-layout",
    "webgpu-vector-pipeline", "webgpu-vector-bind-group", "webgpu-vector-encoder",
    "webgpu-vector-pass"};

// Concatenates the rows in order into one row-major vector; the reservation assumes every row is
// as long as the first, and an empty span yields an empty vector.
template <class Row>
auto flatten(std::span<const Row> rows) {
    std::vector<typename Row::value_type> flat;
    flat.reserve(rows.empty() ? 0 : rows.size() * rows.front().size());
    for (const auto& row : rows) {
        flat.insert(flat.end(), row.begin(), row.end());
    }
    return flat;
}

// Host f64 values are rounded to the nearest f32 before upload.
std::vector<float> narrow(std::span<const double> values) {
    return std::vector<float>(values.begin(), values.end());
}

// Each f32 result is exactly representable as a double, so widening loses nothing.
std::vector<double> widen(const std::vector<float>& values) {
    return std::vector<double>(values.begin(), values.end());
}

}  // namespace

std::vector<std::vector<float>> webgpu_dense_layer(std::span<const std::vector<float>> features,
                                                   std::span<const float> weights,
                                                   std::span<const float> biases) {
    const std::size_t rows = features.size();
    // The column count comes from the first row only and every row is taken to have that length;
    // out_dim comes from the bias count.
    const std::size_t cols = features.front().size();
    const std::size_t out_dim = biases.size();
    const std::vector<float> flat = flatten(features);

    DeviceCall call;
    // Refused here, before any buffer is made, when the software adapter could not run the
    // cols-iteration loop in one invocation.
    require_loop_budget(call, "webgpu-dense", cols + 1);
    Buffer features_buffer = input_buffer<float>(call, "webgpu-dense-features", flat, false);
    Buffer weights_buffer = input_buffer<float>(call, "webgpu-dense-weights", weights, false);
    Buffer biases_buffer = input_buffer<float>(call, "webgpu-dense-biases", biases, false);
    // Four bytes per f32 result, computed in 64 bits; rows 3 and out_dim 5 give 60 bytes.
    const std::uint64_t output_bytes = std::uint64_t{4} * rows * out_dim;
    Buffer output = fresh_output_buffer(call, "webgpu-dense-output", output_bytes);
    // The words must follow the WGSL Params field order: rows, cols, out_dim.
    Buffer params = parameter_buffer(call, "webgpu-dense-params",
                                     ParamRecord().u32(rows).u32(cols).u32(out_dim));
    // Each entry's position is its binding number in dispatch_compute, so this order must match
    // the @binding indices in kDenseSource; only the output is writable.
    const KernelBinding bindings[] = {{&features_buffer, true},
                                      {&weights_buffer, true},
                                      {&biases_buffer, true},
                                      {&output, false},
                                      {&params, true}};
    // x spans rows and y spans output units in groups of 8, matching @workgroup_size(8, 8).
    dispatch_compute(call, kDenseLabels, kDenseSource, bindings, workgroups_for(rows, 8),
                     workgroups_for(out_dim, 8), 1);
    const std::vector<float> values = read_webgpu_buffer(call, output, output_bytes);

    std::vector<std::vector<float>> result;
    result.reserve(rows);
    // Splits the flat rows * out_dim result back into one vector of out_dim values per row.
    for (std::size_t row = 0; row < rows; ++row) {
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>(row * out_dim);
        result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(out_dim));
    }
    return result;
}

std::vector<double> webgpu_affine_scores(std::span<const std::vector<double>> features,
                                         std::span<const double> means,
                                         std::span<const double> weights,
                                         std::span<const double> intercepts) {
    const std::size_t rows = features.size();
    // The column count comes from the weights, not the feature rows; means needs that many entries
    // and intercepts one per row.
    const std::size_t cols = weights.size();
    // All inputs are narrowed, so the device computes in f32 and only the final scores are widened
    // back.
    const std::vector<float> flat = narrow(flatten(features));
    const std::vector<float> means32 = narrow(means);
    const std::vector<float> weights32 = narrow(weights);
    const std::vector<float> intercepts32 = narrow(intercepts);

    DeviceCall call;
    require_loop_budget(call, "webgpu-affine", cols + 1);
    Buffer features_buffer = input_buffer<float>(call, "webgpu-affine-features", flat, false);
    Buffer means_buffer = input_buffer<float>(call, "webgpu-affine-means", means32, false);
    Buffer weights_buffer = input_buffer<float>(call, "webgpu-affine-weights", weights32, false);
    Buffer intercepts_buffer =
        input_buffer<float>(call, "webgpu-affine-intercepts", intercepts32, false);
    const std::uint64_t output_bytes = std::uint64_t{4} * rows;
    Buffer output = fresh_output_buffer(call, "webgpu-affine-output", output_bytes);
    Buffer params =
        parameter_buffer(call, "webgpu-affine-params", ParamRecord().u32(rows).u32(cols));
    const KernelBinding bindings[] = {{&features_buffer, true},  {&means_buffer, true},
                                      {&weights_buffer, true},   {&intercepts_buffer, true},
                                      {&output, false},          {&params, true}};
    // A one-dimensional dispatch: one invocation per row in groups of 64.
    dispatch_compute(call, kAffineLabels, kAffineSource, bindings, workgroups_for(rows, 64), 1, 1);
    return widen(read_webgpu_buffer(call, output, output_bytes));
}

std::vector<double> webgpu_pair_sigmoid_scores(
    std::span<const std::vector<float>> embeddings,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
    // No pairs returns before a DeviceCall is made, so this succeeds even when no device is
    // available.
    if (pairs.empty()) {
        return {};
    }
    const std::size_t dim = embeddings.front().size();
    const std::vector<float> flat = flatten(embeddings);
    // Pair members are interleaved as first, second, matching pair_indices[2 * pair] and [2 * pair
    // + 1] in the shader.
    std::vector<std::uint32_t> indices;
    indices.reserve(2 * pairs.size());
    for (const auto& [first, second] : pairs) {
        indices.push_back(static_cast<std::uint32_t>(first));
        indices.push_back(static_cast<std::uint32_t>(second));
    }

    DeviceCall call;
    // dim comes from the first embedding row and bounds the shader's per-invocation loop.
    require_loop_budget(call, "webgpu-pair", dim + 1);
    Buffer embeddings_buffer = input_buffer<float>(call, "webgpu-pair-embeddings", flat, false);
    Buffer indices_buffer =
        input_buffer<std::uint32_t>(call, "webgpu-pair-indices", indices, false);
    const std::uint64_t output_bytes = std::uint64_t{4} * pairs.size();
    Buffer output = fresh_output_buffer(call, "webgpu-pair-output", output_bytes);
    Buffer params =
        parameter_buffer(call, "webgpu-pair-params", ParamRecord().u32(pairs.size()).u32(dim));
    const KernelBinding bindings[] = {
        {&embeddings_buffer, true}, {&indices_buffer, true}, {&output, false}, {&params, true}};
    dispatch_compute(call, kPairLabels, kPairSource, bindings, workgroups_for(pairs.size(), 64), 1,
                     1);
    return widen(read_webgpu_buffer(call, output, output_bytes));
}

// Runs the vector-add probe and reports its sum next to the value it must equal, with the time
// taken on the device path.
DispatchReport webgpu_vector_add_report(const BackendSelection& selection, std::uint64_t len) {
    {
        // The inputs are built on the host first: a length no device buffer can take is refused
        // before they are.
        const DeviceCall limits;
        std::uint64_t bytes = 0;
        // A byte count that overflows 64 bits saturates to the maximum so the size check below
        // refuses it: len 2^62 gives 2^64, which becomes the maximum. Only the left size is
        // checked, the right having the same size.
        if (__builtin_mul_overflow(len, std::uint64_t{4}, &bytes)) bytes = std::numeric_limits<std::uint64_t>::max();
        require_buffer_size(limits, "webgpu-vector-left", bytes);
    }
    std::vector<float> left(len);
    std::vector<float> right(len);
    // left is half of index and right is three halves of index, so each sum is 2 * index; len 4
    // gives sums 0, 2, 4 and 6.
    for (std::uint64_t index = 0; index < len; ++index) {
        const float value = static_cast<float>(index);
        left[index] = value * 0.5F;
        right[index] = value * 1.5F;
    }

    // The timing covers opening the device call, upload, dispatch, readback and the checksum loop,
    // not building the host inputs.
    const auto start = std::chrono::steady_clock::now();
    DeviceCall call;
    Buffer left_buffer = input_buffer<float>(call, "webgpu-vector-left", left, false);
    Buffer right_buffer = input_buffer<float>(call, "webgpu-vector-right", right, false);
    const std::uint64_t output_bytes = std::uint64_t{4} * len;
    Buffer output = fresh_output_buffer(call, "webgpu-vector-output", output_bytes);
    Buffer params = parameter_buffer(call, "webgpu-vector-params", ParamRecord().u32(len));
    const KernelBinding bindings[] = {
        {&left_buffer, true}, {&right_buffer, true}, {&output, false}, {&params, true}};
    dispatch_compute(call, kVectorLabels, kVectorAddSource, bindings, workgroups_for(len, 64), 1,
                     1);
    const std::vector<float> sums = read_webgpu_buffer(call, output, output_bytes);
    // With len 0 nothing is added and the checksum stays -0.0, which compares equal to the
    // expected 0.
    double checksum = -0.0;
    for (const float value : sums) {
        checksum += static_cast<double>(value);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed).count();

    DispatchReport report;
    report.requested = selection.requested;
    report.selected = selection.selected;
    report.operation = "vector_add_f32";
    report.len = len;
    report.checksum = checksum;
    // The sum of 2 * index over every index below len is len * (len - 1): len 4 gives 12. With len
    // 0, len - 1 wraps to the largest u64 but the product is still 0.
    report.expected_checksum = static_cast<double>(len) * static_cast<double>(len - 1);
    report.elapsed_ms = elapsed_ms;
    report.accelerated = true;
    return report;
}

}  // namespace ferrolinde::accelerator

#endif  // FERROLINDE_HAVE_WGPU_HEADERS
