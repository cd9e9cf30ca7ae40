/*
 * Tests the JSON readers and writers of the neural artifacts. These cover embedding table metadata
 * with its fallback strategy, embedding rows, the node2vec config and encoder with an optional
 * backend, the graphsage envelope whose model carries a kind tag, unit enumerations, and the
 * nesting limit. Records are read from an object with named keys or from an array of values in
 * field order. Most checks compare only the reader's message, cut before its " at line " position.
 * read_error turns a JsonError into its text, and the templated helpers apply it to each type.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "neural/artifact/embedding_table_artifact.hpp"
#include "neural/artifact/graphsage_envelope.hpp"
#include "neural/artifact/node2vec_artifact.hpp"

namespace ferrolinde::neural {
namespace {

// Parses the text as T and returns the JsonError's text, or "ok" when parsing succeeds. Other
// exception types are not caught.
template <class T>
std::string read_error(std::string_view text) {
    try {
        json::from_text<T>(text);
    } catch (const json::JsonError& error) {
        return error.what();
    }
    return "ok";
}

// A fixed 64-character checksum string, carried unchanged through reading and writing.
constexpr std::string_view kChecksum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An empty argument leaves the fallback key out. Any other text is pasted in as the raw JSON value
// of "fallback".
std::string metadata_with(std::string_view fallback) {
    std::string text = R"({"artifact_type":"ferrolinde.neural.embedding_table","artifact_version":1,"dim":2,)"
                       R"("id_type":"u64","row_count":1,"checksum":")" +
                       std::string(kChecksum) + "\"";
    if (!fallback.empty()) text += ",\"fallback\":" + std::string(fallback);
    return text + "}";
}

struct FallbackCase {
    const char* fallback;
    ArtifactFallbackKind expected;
};

class FallbackForms : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackForms, Read) {
    const auto metadata = json::from_text<EmbeddingTableMetadata>(metadata_with(GetParam().fallback));
    EXPECT_EQ(metadata.fallback, GetParam().expected);
}

// Accepted forms: an absent fallback defaults to the global mean vector. A strategy string works
// with params absent or null, with the keys in either order. The strategy can also be a one-key
// object with a null value. Unknown keys such as "note" are ignored. parent_resolution may go up
// to 255. params may be a one-element array, and the whole fallback may be a two-element
// [strategy, params] array.
INSTANTIATE_TEST_SUITE_P(
    Table, FallbackForms,
    ::testing::Values(FallbackCase{"", ArtifactFallbackKind::global_mean_vector()},
                      FallbackCase{R"({"strategy":"zero_vector"})", ArtifactFallbackKind::zero_vector()},
                      FallbackCase{R"({"strategy":"zero_vector","params":null})", ArtifactFallbackKind::zero_vector()},
                      FallbackCase{R"({"params":null,"strategy":"zero_vector"})", ArtifactFallbackKind::zero_vector()},
                      FallbackCase{R"({"strategy":{"zero_vector":null}})", ArtifactFallbackKind::zero_vector()},
                      FallbackCase{R"({"strategy":"parent_cell","params":{"parent_resolution":9},"note":1})",
                                   ArtifactFallbackKind::parent_cell(9)},
                      FallbackCase{R"({"params":{"parent_resolution":255},"strategy":"parent_cell"})",
                                   ArtifactFallbackKind::parent_cell(255)},
                      FallbackCase{R"({"params":[4],"strategy":"parent_cell"})", ArtifactFallbackKind::parent_cell(4)},
                      FallbackCase{R"(["global_mean_vector",null])", ArtifactFallbackKind::global_mean_vector()},
                      FallbackCase{R"(["parent_cell",{"parent_resolution":7}])", ArtifactFallbackKind::parent_cell(7)}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct RefusalCase {
    const char* fallback;
    const char* message;  // the reader's text without its position
};

class FallbackRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FallbackRefusals, Refused) {
    const std::string text = read_error<EmbeddingTableMetadata>(metadata_with(GetParam().fallback));
    // find returns npos when there is no position, and substr then keeps the whole text.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), GetParam().message) << text;
}

// parent_cell needs params holding a parent_resolution that fits in 0 to 255. zero_vector accepts
// only null params. Duplicate keys are refused. The array form needs exactly two elements, and a
// bare string is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, FallbackRefusals,
    ::testing::Values(
        RefusalCase{R"({"strategy":"parent_cell"})", "missing field `params`"},
        RefusalCase{R"({"params":null})", "missing field `strategy`"},
        RefusalCase{R"({"strategy":"parent_cell","params":{}})", "missing field `parent_resolution`"},
        RefusalCase{R"({"strategy":"parent_cell","params":{"parent_resolution":256}})",
                    "invalid value: integer `256`, expected u8"},
        RefusalCase{R"({"params":{"parent_resolution":-1},"strategy":"parent_cell"})",
                    "invalid value: integer `-1`, expected u8"},
        RefusalCase{R"({"strategy":"zero_vector","params":{}})", "invalid type: map, expected unit"},
        RefusalCase{R"({"params":{},"strategy":"zero_vector"})", "invalid type: map, expected unit"},
        RefusalCase{R"({"strategy":"zero_vector","strategy":"zero_vector"})", "duplicate field `strategy`"},
        RefusalCase{R"({"params":null,"params":null,"strategy":"zero_vector"})", "duplicate field `params`"},
        RefusalCase{R"(["global_mean_vector"])",
                    "invalid length 1, expected adjacently tagged enum ArtifactFallbackKind"},
        RefusalCase{R"([])", "invalid length 0, expected adjacently tagged enum ArtifactFallbackKind"},
        RefusalCase{R"(["zero_vector",null,1])", "trailing characters"},
        RefusalCase{R"({"strategy":"nearest"})",
                    "unknown variant `nearest`, expected one of `zero_vector`, `global_mean_vector`, `parent_cell`"},
        RefusalCase{R"("zero_vector")",
                    "invalid type: string \"zero_vector\", expected adjacently tagged enum ArtifactFallbackKind"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(EmbeddingTableArtifact, RoundTripAndRowForms) {
    EmbeddingTableArtifact table;
    table.metadata = {"ferrolinde.neural.embedding_table", 1, 2, EmbeddingIdType::U64, 2, std::string(kChecksum),
                      ArtifactFallbackKind::parent_cell(3)};
    table.rows = {{42, {0.5F, 0.25F}}, {7, {1e-7F, -2.0F}}};
    // The writer uses the object form with keys in field order, writes the fallback with both
    // strategy and params, and prints floats in short form such as 1e-7 and -2.0.
    const std::string text = json::to_text(table);
    EXPECT_EQ(text, R"({"metadata":{"artifact_type":"ferrolinde.neural.embedding_table","artifact_version":1,"dim":2,)"
                    R"("id_type":"u64","row_count":2,"checksum":")" +
                        std::string(kChecksum) +
                        R"(","fallback":{"strategy":"parent_cell","params":{"parent_resolution":3}}},)"
                        R"("rows":[{"id":42,"values":[0.5,0.25]},{"id":7,"values":[1e-7,-2.0]}]})");
    EXPECT_EQ(json::from_text<EmbeddingTableArtifact>(text), table);
    EXPECT_EQ(json::to_text(ArtifactFallbackKind::zero_vector()), R"({"strategy":"zero_vector"})");
    // A row is also read from a two-element [id, values] array.
    EXPECT_EQ(json::from_text<EmbeddingRow>("[42, [0.5, 0.25]]"), (EmbeddingRow{42, {0.5F, 0.25F}}));
    // Kind and version are checked when the table is rebuilt, not here.
    const auto other = json::from_text<EmbeddingTableMetadata>(
        R"(["something else",7,0,{"u64":null},0,"",["zero_vector",null]])");
    EXPECT_EQ(other.artifact_type, "something else");
    EXPECT_EQ(other.artifact_version, 7u);
    EXPECT_EQ(other.fallback, ArtifactFallbackKind::zero_vector());
    // Six values: the fallback takes its default.
    EXPECT_EQ(json::from_text<EmbeddingTableMetadata>(R"(["t",1,2,"u64",0,"c"])").fallback,
              ArtifactFallbackKind::global_mean_vector());
}

struct ArtifactRefusal {
    std::string text;
    const char* message;
};

template <class T>
void expect_refusals(std::initializer_list<ArtifactRefusal> cases) {
    for (const ArtifactRefusal& c : cases) {
        const std::string text = read_error<T>(c.text);
        EXPECT_EQ(text.substr(0, text.find(" at line ")), c.message) << c.text;
    }
}

TEST(EmbeddingTableArtifact, Refusals) {
    // The id_type name is case-sensitive, its object form needs a null value, and a number or a
    // two-key object is refused. 4294967296 is one past the largest u32. dim must be an integer.
    // Five values are too few and eight are too many. checksum is required even though the
    // fallback is optional.
    expect_refusals<EmbeddingTableMetadata>({
        {R"(["t",1,2,"U64",0,"c"])", "unknown variant `U64`, expected `u64`"},
        {R"(["t",1,2,{"u64":1},0,"c"])", "invalid type: integer `1`, expected unit"},
        {R"(["t",1,2,{"u64":null,"x":null},0,"c"])", "expected value"},
        {R"(["t",1,2,5,0,"c"])", "expected value"},
        {R"(["t",4294967296,2,"u64",0,"c"])", "invalid value: integer `4294967296`, expected u32"},
        {R"(["t",1,2.0,"u64",0,"c"])", "invalid type: floating point `2.0`, expected usize"},
        {R"(["t",1,2,"u64",0])", "invalid length 5, expected struct EmbeddingTableMetadata with 7 elements"},
        {R"(["t",1,2,"u64",0,"c",["zero_vector",null],1])", "trailing characters"},
        {R"({"artifact_type":"t","artifact_version":1,"dim":2,"id_type":"u64","row_count":0})",
         "missing field `checksum`"},
        {R"({"dim":1,"dim":1})", "duplicate field `dim`"},
    });
    expect_refusals<EmbeddingTableArtifact>({
        {R"([{}])", "missing field `artifact_type`"},
        {R"("table")", "invalid type: string \"table\", expected struct EmbeddingTableArtifact"},
    });
    expect_refusals<EmbeddingRow>({
        {R"([42])", "invalid length 1, expected struct EmbeddingRow with 2 elements"},
        {R"({"id":-1,"values":[]})", "invalid value: integer `-1`, expected u64"},
        {R"({"id":1,"values":[true]})", "invalid type: boolean `true`, expected f32"},
    });
}

// Builds a Node2VecConfig object with all 13 keys in a fixed order, leaving out the key named by
// skip. The empty default matches no key. The seed is the largest u64.
std::string config_json(std::string_view skip = {}) {
    static constexpr std::pair<const char*, const char*> members[] = {
        {"dim", "8"},        {"walk_length", "10"},      {"walks_per_node", "2"}, {"window_size", "3"},
        {"epochs", "10"},    {"learning_rate", "1"},     {"min_learning_rate", "0.0001"},
        {"negative_samples", "5"}, {"p", "1.0"},         {"q", "0.5"},            {"seed", "18446744073709551615"},
        {"l2_regularization", "0"}, {"normalize", "true"}};
    std::string text = "{";
    for (const auto& [key, value] : members) {
        // A const char* key converts to string_view here, so the keys' contents are compared, not
        // their pointers.
        if (key == skip) continue;
        if (text.size() > 1) text += ",";
        text += "\"" + std::string(key) + "\":" + value;
    }
    return text + "}";
}

TEST(Node2VecArtifact, ConfigNeedsEveryKey) {
    // The integer 1 is accepted for the float learning_rate, and the maximal seed is kept exactly.
    const auto config = json::from_text<Node2VecConfig>(config_json());
    EXPECT_EQ(config.learning_rate, 1.0F);
    EXPECT_EQ(config.seed, 18446744073709551615ULL);
    EXPECT_TRUE(config.normalize);
    // Every key is required. A float epochs is refused, and the array form needs all 13 values.
    const std::string missing = read_error<Node2VecConfig>(config_json("normalize"));
    EXPECT_EQ(missing.substr(0, missing.find(" at line ")), "missing field `normalize`");
    const std::string epochs = read_error<Node2VecConfig>(
        R"({"dim":8,"walk_length":10,"walks_per_node":2,"window_size":3,"epochs":10.0})");
    EXPECT_EQ(epochs.substr(0, epochs.find(" at line ")), "invalid type: floating point `10.0`, expected usize");
    const std::string short_array = read_error<Node2VecConfig>("[8,10,2,3,10,0.1,0.01,5,1,1,7,0]");
    EXPECT_EQ(short_array.substr(0, short_array.find(" at line ")),
              "invalid length 12, expected struct Node2VecConfig with 13 elements");
}

std::string encoder_json(std::string_view backend) {
    std::string text = R"({"artifact_type":"ferrolinde.neural.node2vec_encoder","artifact_version":1,"node_count":2,)"
                       R"("output_dim":2,"config":)" +
                       config_json() + R"(,"embeddings":[[0.5,1],[2,-0.25]],"loss_curve":[0.75])";
    // An empty argument leaves the backend key out; anything else is pasted in as raw JSON.
    if (!backend.empty()) text += ",\"backend\":" + std::string(backend);
    return text + "}";
}

TEST(Node2VecArtifact, OptionalBackend) {
    // An absent backend and a null backend both read as no value. An unknown key inside the
    // backend is ignored.
    EXPECT_FALSE(json::from_text<Node2VecEncoderArtifact>(encoder_json("")).backend.has_value());
    EXPECT_FALSE(json::from_text<Node2VecEncoderArtifact>(encoder_json("null")).backend.has_value());
    const auto with_backend = json::from_text<Node2VecEncoderArtifact>(
        encoder_json(R"({"selected":"cpu","requested":"auto","available":["cpu"],"extra":[1]})"));
    ASSERT_TRUE(with_backend.backend.has_value());
    // BackendSelection holds requested, selected and the available list, in that order.
    EXPECT_EQ(*with_backend.backend, (accelerator::BackendSelection{"auto", "cpu", {"cpu"}}));
    EXPECT_EQ(with_backend.embeddings, (std::vector<std::vector<float>>{{0.5F, 1.0F}, {2.0F, -0.25F}}));
    // requested, selected and available must all be present in the object form, and the array form
    // needs all three values.
    const std::string missing = read_error<Node2VecEncoderArtifact>(encoder_json(R"({"requested":"auto","selected":"cpu"})"));
    EXPECT_EQ(missing.substr(0, missing.find(" at line ")), "missing field `available`");
    const std::string short_backend =
        read_error<Node2VecEncoderArtifact>(encoder_json(R"(["auto","cpu"])"));
    EXPECT_EQ(short_backend.substr(0, short_backend.find(" at line ")),
              "invalid length 2, expected struct BackendSelection with 3 elements");
    // Seven values: no backend; the writer leaves an absent backend out rather than writing null.
    const auto artifact = json::from_text<Node2VecEncoderArtifact>(encoder_json(""));
    const auto seven = json::from_text<Node2VecEncoderArtifact>(
        R"(["k",1,2,2,)" + config_json() + R"(,[[0.5,1],[2,-0.25]],[0.75]])");
    EXPECT_FALSE(seven.backend.has_value());
    EXPECT_EQ(seven.config, artifact.config);
    const std::string written = json::to_text(artifact);
    // The written text ends with loss_curve, so the absent backend adds no key. The written text
    // also reads back to an equal artifact.
    EXPECT_TRUE(written.ends_with(R"("loss_curve":[0.75]})")) << written;
    EXPECT_EQ(json::from_text<Node2VecEncoderArtifact>(written), artifact);
}

std::string envelope_with(std::string_view model) {
    return R"({"artifact_type":"ferrolinde.neural.graphsage_encoder","artifact_version":1,"model":)" + std::string(model) +
           "}";
}

TEST(GraphSageEnvelope, TagMayStandAnywhere) {
    const auto artifact =
        json::from_text<GraphSageEncoderArtifact>(envelope_with(R"({"layers":[{"w":[1,2]}],"kind":"hin_sage","x":null})"));
    EXPECT_EQ(artifact.model.kind, GraphSageModelKind::HinSage);
    EXPECT_EQ(json::to_text(artifact), envelope_with(R"({"layers":[{"w":[1,2]}],"kind":"hin_sage","x":null})"));
    // In the array form of the envelope the model is the third value, and version 7 passes at read
    // time.
    EXPECT_EQ(json::from_text<GraphSageEncoderArtifact>(
                  R"(["t",7,{"kind":"hetero"}])").model.kind,
              GraphSageModelKind::Hetero);
    const std::string array_form = envelope_with(R"(["hin_sage",1,[2]])");
    // The model's own array form puts the kind first and is written back in the same form.
    EXPECT_EQ(json::from_text<GraphSageEncoderArtifact>(array_form).model.kind, GraphSageModelKind::HinSage);
    EXPECT_EQ(json::to_text(json::from_text<GraphSageEncoderArtifact>(array_form)), array_form);
    expect_refusals<GraphSageEncoderArtifact>({
        {envelope_with(R"({"kind":"heterogeneous"})"),
         "unknown variant `heterogeneous`, expected one of `homogeneous`, `hetero`, `hin_sage`"},
        {envelope_with(R"({"kind":{"hetero":null}})"), "invalid type: map, expected variant identifier"},
        {envelope_with(R"({"layers":[]})"), "missing field `kind`"},
        {envelope_with(R"({"kind":"hetero","kind":"hetero"})"), "duplicate field `kind`"},
        // The array form: the kind first, then the record's values.
        {envelope_with(R"([1])"), "invalid type: integer `1`, expected variant identifier"},
        {envelope_with(R"([])"), "missing field `kind`"},
        {envelope_with(R"(["hinsage"])"), "unknown variant `hinsage`, expected one of `homogeneous`, `hetero`, `hin_sage`"},
        {envelope_with(R"("hetero")"),
         "invalid type: string \"hetero\", expected internally tagged enum GraphSageModelArtifact"},
        {R"({"artifact_type":"t","artifact_version":1})", "missing field `model`"},
        {R"(["t",1])", "invalid length 2, expected struct GraphSageEncoderArtifact with 3 elements"},
    });
}

TEST(ArtifactNames, UnitEnumerationsByNameOrOneKeyObject) {
    // Unit enumerations are read from a lowercase name or from a one-key object with a null value,
    // and written as the name. The full message, including its position, is pinned here.
    EXPECT_EQ(json::from_text<EmbeddingRegressionMode>(R"("pair")"), EmbeddingRegressionMode::Pair);
    EXPECT_EQ(json::from_text<EmbeddingRegressionMode>(R"({"node":null})"), EmbeddingRegressionMode::Node);
    EXPECT_EQ(json::to_text(EmbeddingRegressionMode::Pair), R"("pair")");
    EXPECT_EQ(read_error<EmbeddingRegressionMode>(R"("Node")"),
              "unknown variant `Node`, expected `node` or `pair` at line 1 column 6");
    // The profile names spell the MoE suffix as "mo_e", in both reading and writing.
    EXPECT_EQ(json::from_text<GraphTransformerProfile>(R"("spatial_shift_graphon_mo_e")"),
              GraphTransformerProfile::SpatialShiftGraphonMoE);
    EXPECT_EQ(json::to_text(GraphTransformerProfile::HeterogeneousMoE), R"("heterogeneous_mo_e")");
    const std::string unknown = read_error<GraphTransformerProfile>(R"({"long_short":null})");
    EXPECT_EQ(unknown.substr(0, unknown.find(" at line ")),
              "unknown variant `long_short`, expected one of `heterogeneous_mo_e`, `efficient_high_order`, "
              "`long_short_fusion`, `gated_graph_temporal`, `spatial_shift_graphon_mo_e`");
    expect_refusals<EmbeddingIdType>({
        {R"({"u64" null})", "expected `:`"},
        {R"({"u64")", "EOF while parsing an object"},
        {R"({"u64":)", "EOF while parsing a value"},
        {R"({)", "EOF while parsing an object"},
        {R"({})", "expected value"},
        {R"({1:null})", "key must be a string"},
        {"", "EOF while parsing a value"},
    });
}

TEST(ArtifactReaders, NestingBudgetCoversTheWholeDocument) {
    // The envelope and the model object take two levels; 125 arrays inside make 127 open
    // containers, and one more is the 128th, which fails.
    const auto nested = [](int arrays) {
        // Wraps the given number of empty nested arrays in the model's unknown "x" key, so only
        // nesting depth changes between calls.
        return envelope_with(R"({"kind":"hetero","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
    };
    // 125 arrays are read; 126 exceed the limit.
    EXPECT_EQ(json::from_text<GraphSageEncoderArtifact>(nested(125)).model.kind, GraphSageModelKind::Hetero);
    const std::string text = read_error<GraphSageEncoderArtifact>(nested(126));
    EXPECT_EQ(text.substr(0, text.find(" at line ")), "recursion limit exceeded");
}

}  // namespace
}  // namespace ferrolinde::neural
