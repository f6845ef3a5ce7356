/*
 * Splits a pose graph into its connected components and rebuilds each as a graph of its own.
 * ConnectedNodes starts with one set per node and merges two sets whenever an edge joins them.
 * ConnectedGraphs then walks the sets, copies poses and edges under local numbers, and records the
 * original indices in nodeIndices. The stream operators print index lists and edge lists as nested
 * brackets.
 */
#include "Kor/Geometry/ConnectedGraph.h"

#include <algorithm>
#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry::Registration {
namespace {

using Component = std::list<std::set<int>>::iterator;

// Searches the sets one by one. The throw for an unknown node also means that, once ConnectedNodes
// is built, both ends of every edge are valid indices for the lookup in ConnectedGraphs.
Component FindComponent(ConnectedNodes& components, int node) {
    const auto found = std::find_if(components.begin(), components.end(),
                                    [node](const std::set<int>& nodes) { return nodes.count(node) > 0; });
    if (found == components.end()) {
        KOR_THROW("Node " + std::to_string(node) + " not found.");
    }
    return found;
}

} // namespace

ConnectedNodes::ConnectedNodes(const open3d::pipelines::registration::PoseGraph& graph) {
    const int count = static_cast<int>(graph.nodes_.size());
    for (int i = 0; i < count; ++i) {
        push_back({i});
    }
    for (const auto& edge : graph.edges_) {
        const Component source = FindComponent(*this, edge.source_node_id_);
        const Component target = FindComponent(*this, edge.target_node_id_);
        // An edge inside one component must be skipped, or the set would be merged with itself and
        // then erased.
        if (source != target) {
            source->insert(target->begin(), target->end());
            // Erasing from a std::list leaves the other sets in place: with four nodes, a first
            // edge 3 to 0 gives {1}, {2}, {0,3}.
            erase(target);
        }
    }
}

std::vector<ConnectedGraph> ConnectedGraphs(const open3d::pipelines::registration::PoseGraph& graph) {
    const ConnectedNodes components(graph);
    std::vector<ConnectedGraph> graphs;
    graphs.reserve(components.size());
    // Maps full-graph indices to local ones. One table serves all components because each node
    // belongs to exactly one.
    std::vector<int> lookup(graph.nodes_.size(), -1);
    for (const std::set<int>& nodes : components) {
        ConnectedGraph component;
        component.nodes_.resize(nodes.size());
        component.nodeIndices.resize(nodes.size());
        std::size_t local = 0;
        // The set iterates in ascending order, so nodes {2,5,7} become 0, 1, 2 and nodeIndices
        // stays sorted.
        for (const int node : nodes) {
            component.nodes_[local].pose_ = graph.nodes_[static_cast<std::size_t>(node)].pose_;
            component.nodeIndices[local] = node;
            lookup[static_cast<std::size_t>(node)] = static_cast<int>(local);
            ++local;
        }
        // Both ends of an edge lie in one component, so testing the source alone would do; the
        // target test keeps an edge whose source somehow lies elsewhere from being lost.
        component.edges_.reserve(graph.edges_.size());
        for (const auto& edge : graph.edges_) {
            if (nodes.count(edge.source_node_id_) > 0 || nodes.count(edge.target_node_id_) > 0) {
                // Copies the whole edge so that only its two node ids change.
                auto copy = edge;
                copy.source_node_id_ = lookup[static_cast<std::size_t>(edge.source_node_id_)];
                copy.target_node_id_ = lookup[static_cast<std::size_t>(edge.target_node_id_)];
                component.edges_.push_back(std::move(copy));
            }
        }
        graphs.push_back(std::move(component));
    }
    return graphs;
}

// An empty list prints "[]". Argument-dependent lookup does not search this namespace for these
// argument types, so callers elsewhere must bring the operator into scope.
std::ostream& operator<<(std::ostream& stream, const std::vector<int>& indices) {
    stream << "[";
    for (std::size_t i = 0; i < indices.size(); ++i) {
        stream << (i > 0 ? "," : "") << indices[i];
    }
    return stream << "]";
}

std::ostream& operator<<(std::ostream& stream,
                         const std::vector<open3d::pipelines::registration::PoseGraphEdge>& edges) {
    stream << "[";
    for (std::size_t i = 0; i < edges.size(); ++i) {
        stream << (i > 0 ? "," : "") << "[" << edges[i].source_node_id_ << "," << edges[i].target_node_id_ << "]";
    }
    return stream << "]";
}

} // namespace Kor::Geometry::Registration
