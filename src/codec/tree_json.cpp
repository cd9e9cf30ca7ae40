#include "codec/tree_json.hpp"

namespace ferrolinde::codec {
namespace {

// Levels of child nodes being read on this thread. A reader reads one document at a time on its
// thread, and nested documents are read one after another, so a per-thread count is exact.
thread_local std::uint32_t child_node_depth = 0;

class ChildDepth {
public:
    ChildDepth() { ++child_node_depth; }
    ~ChildDepth() { --child_node_depth; }
    ChildDepth(const ChildDepth&) = delete;
    ChildDepth& operator=(const ChildDepth&) = delete;
};

}  // namespace

void ChildNodeKind::write(json::Writer& writer, const core::Box<core::Node>& node) {
    json::EnumKind<core::Node>::write(writer, *node);
}

core::Box<core::Node> ChildNodeKind::read(json::Reader& reader) {
    ChildDepth depth;
    if (child_node_depth > max_unbudgeted_tree_depth) {
        return core::Box<core::Node>(json::EnumKind<core::Node>::read(reader));
    }
    // The node's one-key object and its payload object.
    json::Reader::DepthGrant grant(reader, 2);
    return core::Box<core::Node>(json::EnumKind<core::Node>::read(reader));
}

core::Box<core::Node> ChildNodeKind::read(const json::Value& value) {
    return core::Box<core::Node>(json::EnumKind<core::Node>::read(value));
}

}  // namespace ferrolinde::codec
