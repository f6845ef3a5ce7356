#pragma once

#include <list>
#include <ostream>
#include <set>
#include <vector>

#include <open3d/pipelines/registration/PoseGraph.h>

namespace Kor::Geometry::Registration {

// The connected components of a pose graph as sets of node indices. Merging keeps the set of
// an edge's source in place, so the order follows the edges, not the smallest node index.
class ConnectedNodes : public std::list<std::set<int>> {
public:
    explicit ConnectedNodes(const open3d::pipelines::registration::PoseGraph& graph);
};

// One component as a pose graph of its own, its nodes renumbered from 0.
class ConnectedGraph : public open3d::pipelines::registration::PoseGraph {
public:
    ConnectedGraph() = default;
    ConnectedGraph(ConnectedGraph&&) = default;
    ConnectedGraph& operator=(ConnectedGraph&&) = default;
    ~ConnectedGraph() override = default;

    // For each node of the component, its index in the full graph.
    std::vector<int> nodeIndices;
};

// One graph per component, in the order of ConnectedNodes.
std::vector<ConnectedGraph> ConnectedGraphs(const open3d::pipelines::registration::PoseGraph& graph);

// "[0,3,7]"
std::ostream& operator<<(std::ostream& stream, const std::vector<int>& indices);
// "[[0,1],[1,2]]": source and target node of every edge.
std::ostream& operator<<(std::ostream& stream,
                         const std::vector<open3d::pipelines::registration::PoseGraphEdge>& edges);

} // namespace Kor::Geometry::Registration
