/*
 * Checks how a pose graph is split into connected components and how each component is optimised
 * by itself. The first tests use small graphs to pin down the components, their order, their local
 * numbering and the error for edges that name missing nodes. The main test starts from exact
 * poses, adds one inconsistent loop edge and measures how the optimiser distributes that error.
 * Captured log messages show which components were optimised.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/ConnectedGraph.h"
#include "Kor/Geometry/Registration.h"
#include "Kor/Geometry/Registration/RegistrationFixtures.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace Kor::Geometry::Registration {
namespace {

using open3d::pipelines::registration::GlobalOptimizationOption;
using open3d::pipelines::registration::PoseGraph;
using open3d::pipelines::registration::PoseGraphEdge;
using open3d::pipelines::registration::PoseGraphNode;
using Testing::FromMatrix;
using Testing::Motion;
using Testing::ToMatrix;

// Edges are added without checking that their nodes exist, because the test for missing nodes
// needs such graphs. Entry (0, 3) of a pose is its x translation, so node 5 sits at x = 5.
PoseGraph Graph(int nodes, const std::vector<std::pair<int, int>>& edges) {
    PoseGraph graph;
    for (int i = 0; i < nodes; ++i) {
        Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
        pose(0, 3) = i;  // tells the nodes apart
        graph.nodes_.emplace_back(pose);
    }
    for (const auto& [source, target] : edges) {
        graph.edges_.emplace_back(source, target);
    }
    return graph;
}

std::vector<std::vector<int>> Components(const PoseGraph& graph) {
    std::vector<std::vector<int>> result;
    for (const auto& nodes : ConnectedNodes(graph)) {
        result.emplace_back(nodes.begin(), nodes.end());
    }
    return result;
}

// For std::vector<int>, argument-dependent lookup searches only std, so the operator<< under test
// must be declared before this template and be visible from this namespace.
template <typename T>
std::string Printed(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

TEST(PoseGraph, ComponentsFollowTheEdges) {
    using Sets = std::vector<std::vector<int>>;
    struct Case {
        const char* name;
        int nodes;
        std::vector<std::pair<int, int>> edges;
        Sets components;
    };
    // The target's set joins the source's set and takes its place in the list. In the case of the
    // chains joined later, the first two edges give {0,1}, {2}, {3,4}; the edge from 1 to 3 then
    // moves {3,4} into the first set, which leaves {0,1,3,4}, {2}.
    const std::vector<Case> cases = {
        {"empty graph", 0, {}, {}},
        {"nodes without edges", 3, {}, {{0}, {1}, {2}}},
        {"merged set keeps the source's place", 3, {{2, 0}}, {{1}, {0, 2}}},
        {"two chains", 4, {{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}},
        {"chains joined later", 5, {{3, 4}, {0, 1}, {1, 3}}, {{0, 1, 3, 4}, {2}}},
        {"edge to itself", 2, {{1, 1}}, {{0}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Components(Graph(c.nodes, c.edges)), c.components);
    }
}

TEST(PoseGraph, EdgesNamingMissingNodesAreRefused) {
    struct Case {
        int nodes;
        std::vector<std::pair<int, int>> edges;
        std::string message;
    };
    // A missing source is reported before a missing target: with both 7 and 9 absent, the message
    // names 7.
    for (const Case& c : std::vector<Case>{{3, {{5, 1}}, "Node 5 not found."},
                                           {3, {{1, -1}}, "Node -1 not found."},
                                           {3, {{7, 9}}, "Node 7 not found."},
                                           {0, {{2, 3}}, "Node 2 not found."}}) {
        EXPECT_EQ(Testing::ThrownMessage([&] { ConnectedNodes{Graph(c.nodes, c.edges)}; }), c.message);
        PoseGraph graph = Graph(c.nodes, c.edges);
        EXPECT_EQ(Testing::ThrownMessage([&] { Optimize(graph, GlobalOptimizationOption()); }), c.message);
    }
}

TEST(PoseGraph, ComponentGraphsAreRenumberedCopies) {
    PoseGraph graph = Graph(6, {{5, 2}, {0, 1}, {2, 5}, {3, 3}});
    graph.edges_[0].confidence_ = 0.5;
    graph.edges_[0].uncertain_ = true;
    graph.edges_[0].transformation_(1, 3) = 7;
    const std::vector<ConnectedGraph> components = ConnectedGraphs(graph);
    // Node 2 joins node 5's set, which stays last.
    ASSERT_EQ(components.size(), 4u);
    EXPECT_EQ(components[0].nodeIndices, (std::vector<int>{0, 1}));
    EXPECT_EQ(components[1].nodeIndices, (std::vector<int>{3}));
    EXPECT_EQ(components[2].nodeIndices, (std::vector<int>{4}));
    EXPECT_EQ(components[3].nodeIndices, (std::vector<int>{2, 5}));
    // Both edges between 2 and 5 land in their component, in order, with local numbers.
    const ConnectedGraph& pair = components[3];
    // Node 2 becomes 0 and node 5 becomes 1, so the edge from 5 to 2 prints as [1,0] and the one
    // from 2 to 5 as [0,1].
    EXPECT_EQ(Printed(pair.edges_), "[[1,0],[0,1]]");
    EXPECT_EQ(pair.edges_[0].confidence_, 0.5);
    EXPECT_TRUE(pair.edges_[0].uncertain_);
    EXPECT_EQ(pair.edges_[0].transformation_(1, 3), 7);
    EXPECT_EQ(pair.nodes_[0].pose_(0, 3), 2);
    EXPECT_EQ(pair.nodes_[1].pose_(0, 3), 5);
    EXPECT_EQ(Printed(components[1].edges_), "[[0,0]]");
    EXPECT_EQ(Printed(components[2].edges_), "[]");
}

TEST(PoseGraph, StreamOperators) {
    EXPECT_EQ(Printed(std::vector<int>{0, 3, 7}), "[0,3,7]");
    EXPECT_EQ(Printed(std::vector<int>{}), "[]");
    EXPECT_EQ(Printed(std::vector<PoseGraphEdge>{{0, 1}, {1, 2}}), "[[0,1],[1,2]]");
    EXPECT_EQ(Printed(std::vector<PoseGraphEdge>{}), "[]");
}

// How far the poses of an edge's nodes disagree with the edge's measurement, as the distance by
// which they place the source's origin apart. An edge maps its source's frame into its target's,
// and a pose maps its node's frame into the world.
double EdgeError(const PoseGraph& graph, const PoseGraphEdge& edge) {
    const RigidTransform measured = FromMatrix(edge.transformation_);
    const RigidTransform source = FromMatrix(graph.nodes_[edge.source_node_id_].pose_);
    const RigidTransform target = FromMatrix(graph.nodes_[edge.target_node_id_].pose_);
    return Testing::TranslationError(measured, target.Invert().Apply(source));
}

// Four scans around an object: three neighbour edges measured exactly, the loop-closing edge with
// a drift of 0.8 units. Chaining the poses leaves all of the drift on the loop's last edge; the
// optimisation spreads it over the loop.
TEST(PoseGraph, OptimisationSpreadsTheDriftOfALoop) {
    std::vector<RigidTransform> truth;
    for (int i = 0; i < 4; ++i) {
        truth.push_back(Motion({0, 0, 1}, 90.0 * i, {10.0 * i, 5.0 * (i % 2), 0}));
    }
    const auto edge = [&](int s, int t, const RigidTransform& error) {
        // The error is applied last, in the target's frame, so a translation of 0.8 shifts the
        // measurement by exactly 0.8 whatever the rotation between the two scans.
        const RigidTransform relative = error.Apply(truth[t].Invert().Apply(truth[s]));
        // The false marks the edge as certain, which keeps Open3D from pruning it as an outlier.
        return PoseGraphEdge(s, t, ToMatrix(relative), Eigen::Matrix6d::Identity() * 100, false, 1);
    };
    PoseGraph graph;
    for (int i = 0; i < 4; ++i) {
        graph.nodes_.emplace_back(ToMatrix(truth[i]));
    }
    graph.edges_ = {edge(1, 0, RigidTransform()), edge(2, 1, RigidTransform()), edge(3, 2, RigidTransform()),
                    edge(3, 0, Motion({1, 0, 0}, 0, {0.8, 0, 0}))};
    // A second chain of 2 nodes that disagree with their edge, optimised on its own.
    graph.nodes_.emplace_back(ToMatrix(Motion({0, 1, 0}, 20, {100, 0, 0})));
    graph.nodes_.emplace_back(ToMatrix(Motion({0, 1, 0}, 25, {110, 0, 0})));
    // The identity asks both nodes for the same pose, while they start 10 units and 5 degrees
    // apart.
    graph.edges_.push_back(PoseGraphEdge(5, 4, Eigen::Matrix4d::Identity(), Eigen::Matrix6d::Identity(), false, 1));
    const PoseGraph before = graph;

    Testing::LogCapture log;
    // The last argument makes node 0 the reference, which is held in place. Edges only constrain
    // poses relative to each other, so without a fixed node the whole graph could move freely.
    Optimize(graph, GlobalOptimizationOption(0.075, 0.25, 1.0, 0));

    EXPECT_NEAR(EdgeError(before, before.edges_[3]), 0.8, 1e-9);
    // Every edge of the loop ends with the same small share (rotations take up part of it too).
    const double share = EdgeError(graph, graph.edges_[0]);
    // An even split of 0.8 over 4 edges would be 0.2 each, hence the upper bound. The lower bound
    // rejects an untouched graph, in which the first edge still has an error of 0.
    EXPECT_LT(share, 0.2);
    EXPECT_GT(share, 0.01);
    for (std::size_t e = 1; e < 4; ++e) {
        SCOPED_TRACE(e);
        EXPECT_NEAR(EdgeError(graph, graph.edges_[e]), share, 0.1 * share);
    }
    EXPECT_LT((graph.nodes_[0].pose_ - before.nodes_[0].pose_).norm(), 1e-9);  // the reference node
    EXPECT_LT(EdgeError(graph, graph.edges_[4]), 0.01);
    EXPECT_LT((graph.nodes_[4].pose_.col(3) - graph.nodes_[5].pose_.col(3)).norm(), 0.01);
    EXPECT_GT(graph.nodes_[4].pose_(0, 3), 90);  // never pulled towards the other chain
    EXPECT_EQ(graph.edges_.size(), before.edges_.size());

    std::vector<std::string> optimised;
    for (const std::string& text : log.Texts()) {
        if (text.rfind("Optimize pose graph with ", 0) == 0) {
            optimised.push_back(text);
        }
    }
    ASSERT_EQ(optimised.size(), 2u);
    EXPECT_EQ(optimised[0], "Optimize pose graph with 4 nodes [0,1,2,3] and 4 edges [[1,0],[2,1],[3,2],[3,0]]. ");
    // The node list shows the whole graph's numbers and the edge list the component's own, which
    // is why nodes [4,5] go with the edge [1,0].
    EXPECT_EQ(optimised[1], "Optimize pose graph with 2 nodes [4,5] and 1 edges [[1,0]]. ");
}

TEST(PoseGraph, GraphsWithoutEdgesAreLeftAlone) {
    for (int nodes : {0, 3}) {
        PoseGraph graph = Graph(nodes, {});
        const PoseGraph before = graph;
        Testing::LogCapture log;
        Optimize(graph, GlobalOptimizationOption());
        ASSERT_EQ(graph.nodes_.size(), before.nodes_.size());
        for (std::size_t i = 0; i < graph.nodes_.size(); ++i) {
            // The poses are compared without a tolerance, so even a solver run that changed only
            // their last digits would fail here.
            EXPECT_EQ(graph.nodes_[i].pose_, before.nodes_[i].pose_);
        }
        EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Optimize pose graph"));
    }
}

} // namespace
} // namespace Kor::Geometry::Registration
