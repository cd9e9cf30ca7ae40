"""Independent references of the deep models, written from their definitions in plain Python
floats (IEEE binary64 with the C library's tanh and exp, as the native code uses them), so that
the CPU paths can be compared bit for bit."""

import math

MASK = (1 << 64) - 1


def plain_sum(values):
    """Left-to-right float addition (the built-in sum compensates rounding since Python 3.12)."""
    total = 0.0
    for value in values:
        total += value
    return total


def fingerprint(text):
    value = 0x14650FB0739D0383
    data = text.encode("utf-8")
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & MASK
    return value ^ len(set(data))


def unit_hash(text):
    return float(fingerprint(text)) * 2.0**-64


def schema_hash(name, count):
    return f"{name}:{count}:{fingerprint(name)}"


def lcg_next(state):
    return (state * 0x5851F42D4C957F2D + 0x14057B7EF767814F) & MASK


def random_uniform_matrix(rows, columns, state, scale):
    matrix = []
    for _ in range(rows):
        row = []
        for _ in range(columns):
            state = lcg_next(state)
            row.append(((state >> 11) * 2.0**-53 * 2.0 - 1.0) * scale)
        matrix.append(row)
    return matrix


def column_means(rows):
    width = len(rows[0])
    sums = [0.0] * width
    for row in rows:
        for k in range(width):
            sums[k] += row[k]
    return [value / len(rows) for value in sums]


def train_tanh_cpu(rows, targets, means, intercept, binary):
    """The f64 per-row trainer: 240 epochs, rows in order, decay 1e-4 on the weights only."""
    width = len(rows[0])
    hidden = min(max(width, 2), 8)
    weights = [[float(((j + 1) * (i + 3)) % 7 - 3) * 0.03 for i in range(width)] for j in range(hidden)]
    biases = [0.0] * hidden
    outputs = [0.05 if j % 2 == 0 else -0.05 for j in range(hidden)]
    rate = 0.05 if binary else 0.02
    for _ in range(240):
        for x, y in zip(rows, targets):
            xc = [x[k] - means[k] for k in range(width)]
            activations = []
            out = intercept
            for j in range(hidden):
                pre = 0.0
                for k in range(width):
                    pre += weights[j][k] * xc[k]
                h = math.tanh(pre + biases[j])
                activations.append(h)
                out += h * outputs[j]
            error = 1.0 / (1.0 + math.exp(-out)) - y if binary else 2.0 * (out - y)
            intercept -= rate * error
            for j in range(hidden):
                h = activations[j]
                v = outputs[j]
                outputs[j] = v - rate * (1e-4 * v + error * h)
                g = (1.0 - h * h) * (error * v)
                biases[j] -= rate * g
                for k in range(width):
                    weights[j][k] -= rate * (1e-4 * weights[j][k] + xc[k] * g)
    return {"hidden_weights": weights, "hidden_biases": biases, "output_weights": outputs, "intercept": intercept}


def linearised(weights, outputs, width):
    folded = [0.0] * width
    for j, row in enumerate(weights):
        for k in range(min(len(row), width)):
            folded[k] += outputs[j] * row[k]
    return folded


# --- Directional pair network -------------------------------------------------------------------


def pair_bucket(source, target, count):
    if count < 2:
        return 0
    return fingerprint(f"{source}->{target}") % (count - 1) + 1


def _power(base, exponent):
    result = base if exponent & 1 else 1.0
    while exponent > 1:
        base *= base
        exponent >>= 1
        if exponent & 1:
            result *= base
    return result


def _initial(rows, columns, state, fan):
    scale = 1.0 / math.sqrt(float(max(fan, 1)))
    return [[value * 0.1 for value in row] for row in random_uniform_matrix(rows, columns, state, scale)]


class PairNetwork:
    """The pair network trained by per-row decoupled AdamW, one moment pair and one update count per
    parameter, gradients at the forward-pass parameters, only the parameters a row reaches."""

    def __init__(self, rows, options):
        self.d = options["embedding_dim"]
        self.buckets = options["pair_bucket_count"]
        self.hidden = options["hidden_dim"]
        self.rate = options["learning_rate"]
        self.decay = options["weight_decay"]
        self.clip = options["gradient_clip"]
        seed = options["seed"]
        self.features = len(rows[0]["features"])
        self.means = column_means([row["features"] for row in rows]) if self.features else []
        self.projected = self.d if self.features else 0
        self.width = self.projected + 5 * self.d
        self.source_map = {"__unknown__": 0}
        self.target_map = {"__unknown__": 0}
        for row in rows:
            self.source_map.setdefault(row["source_id"], len(self.source_map))
            self.target_map.setdefault(row["target_id"], len(self.target_map))
        d = self.d
        self.tables = {
            "source": _initial(len(self.source_map), d, seed ^ 0x51, d),
            "target": _initial(len(self.target_map), d, seed ^ 0x71, d),
            "bucket": _initial(self.buckets, d, seed ^ 0x91, d),
            "projection": _initial(self.features, self.projected, seed ^ 0xB1, self.projected),
            "hidden": _initial(self.hidden, self.width, seed ^ 0xD1, self.width),
            "biases": [[0.0] * self.hidden],
            "output": _initial(1, self.hidden, seed ^ 0xF1, self.hidden),
            "intercept": [[plain_sum(row["target"] for row in rows) / len(rows)]],
        }
        self.first = {name: [[0.0] * len(row) for row in table] for name, table in self.tables.items()}
        self.second = {name: [[0.0] * len(row) for row in table] for name, table in self.tables.items()}
        self.steps = {}

    def forward(self, features, source, target, bucket):
        d = self.d
        s = self.tables["source"][source]
        t = self.tables["target"][target]
        b = self.tables["bucket"][bucket]
        z = list(s) + list(t) + list(b) + [s[k] - t[k] for k in range(d)] + [s[k] * t[k] for k in range(d)]
        for column in range(self.projected):
            total = 0.0
            for k, value in enumerate(features):
                total += (value - self.means[k]) * self.tables["projection"][k][column]
            z.append(total)
        hidden = []
        total = -0.0
        for j in range(self.hidden):
            pre = -0.0
            for i, weight in enumerate(self.tables["hidden"][j]):
                pre += weight * z[i]
            h = math.tanh(self.tables["biases"][0][j] + pre)
            hidden.append(h)
            total += h * self.tables["output"][0][j]
        return z, hidden, self.tables["intercept"][0][0] + total

    def _step(self, name, row, column, counter, gradient):
        tau = self.steps[counter]
        q = min(max(gradient, -10.0), 10.0)
        first = self.first[name][row][column] * 0.9 + q * (1.0 - 0.9)
        second = self.second[name][row][column] * 0.999 + q * (1.0 - 0.999) * q
        self.first[name][row][column] = first
        self.second[name][row][column] = second
        corrected = first / (1.0 - _power(0.9, tau))
        denominator = math.sqrt(second / (1.0 - _power(0.999, tau))) + 1e-8
        value = self.tables[name][row][column]
        self.tables[name][row][column] = value * (1.0 - self.rate * self.decay) - (corrected * self.rate) / denominator

    def update(self, row):
        d = self.d
        source = self.source_map[row["source_id"]]
        target = self.target_map[row["target_id"]]
        bucket = pair_bucket(row["source_id"], row["target_id"], self.buckets)
        z, hidden, predicted = self.forward(row["features"], source, target, bucket)
        g = min(max(2.0 * (predicted - row["target"]), -self.clip), self.clip)
        deltas = [(1.0 - h * h) * (self.tables["output"][0][j] * g) for j, h in enumerate(hidden)]
        a = [0.0] * self.width
        for j in range(self.hidden):
            for i in range(self.width):
                a[i] += deltas[j] * self.tables["hidden"][j][i]
        for counter in ("dense", ("source", source), ("target", target), ("bucket", bucket)):
            self.steps[counter] = self.steps.get(counter, 0) + 1
        self._step("intercept", 0, 0, "dense", g)
        for j in range(self.hidden):
            self._step("output", 0, j, "dense", hidden[j] * g)
            self._step("biases", 0, j, "dense", deltas[j])
            for i in range(self.width):
                self._step("hidden", j, i, "dense", z[i] * deltas[j])
        for k in range(d):
            s, t = z[k], z[d + k]
            self._step("source", source, k, ("source", source), t * a[4 * d + k] + (a[k] + a[3 * d + k]))
            self._step("target", target, k, ("target", target), (a[d + k] - a[3 * d + k]) + a[4 * d + k] * s)
            self._step("bucket", bucket, k, ("bucket", bucket), a[2 * d + k])
        for f in range(self.features):
            centred = row["features"][f] - self.means[f]
            for k in range(self.projected):
                self._step("projection", f, k, "dense", a[5 * d + k] * centred)

    def mean_squared_error(self, rows, indices):
        total = 0.0
        for index in indices:
            row = rows[index]
            source = self.source_map.get(row["source_id"], 0)
            target = self.target_map.get(row["target_id"], 0)
            bucket = pair_bucket(row["source_id"], row["target_id"], self.buckets)
            error = self.forward(row["features"], source, target, bucket)[2] - row["target"]
            total += error * error
        return total / max(len(indices), 1)


def train_pair_network(rows, options):
    network = PairNetwork(rows, options)
    count = len(rows)
    everything = list(range(count))
    training, monitoring = everything, everything
    if count >= 12:
        cut = 4 * count // 5
        training, monitoring = everything[:cut], everything[cut:]
    best, stall = math.inf, 0
    for epoch in range(max(options["epochs"], 1)):
        order = list(training)
        if len(order) >= 2:
            state = epoch ^ (options["seed"] ^ 0x9E3779B97F4A7C15)
            for k in range(len(order) - 1, 0, -1):
                state = lcg_next(state)
                j = state % (k + 1)
                order[k], order[j] = order[j], order[k]
        for index in order:
            network.update(rows[index])
        loss = network.mean_squared_error(rows, monitoring)
        if best > loss + 1e-10:
            best, stall = loss, 0
        else:
            stall += 1
            if stall >= options["early_stopping_rounds"]:
                break
    network.rmse = math.sqrt(network.mean_squared_error(rows, everything))
    return network
