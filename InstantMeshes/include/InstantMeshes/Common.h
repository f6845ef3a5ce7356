#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace InstantMeshes {

// Every matrix holds one element per column: 3 (or 4) rows per face, 3 rows per vertex.
using MatrixXu = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, Eigen::Dynamic>;
using MatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using VectorXu = Eigen::Matrix<std::uint32_t, Eigen::Dynamic, 1>;
using VectorXb = Eigen::Matrix<bool, Eigen::Dynamic, 1>;
using VectorXf = Eigen::Matrix<float, Eigen::Dynamic, 1>;
using AlignedBox3f = Eigen::AlignedBox<float, 3>;

// Marks a missing edge or vertex: a boundary edge has no opposite edge.
constexpr std::uint32_t INVALID = 0xFFFFFFFFu;

// Progress of one engine call: a step text and the fraction done in [0, 1]. Every call accepts an
// empty function and then reports nothing.
using ProgressCallback = std::function<void(const std::string&, float)>;

// Directed edge e of a triangle mesh runs from corner e % 3 to corner (e + 1) % 3 of face e / 3.
inline std::uint32_t dedge_prev_3(std::uint32_t e) { return e % 3 == 0 ? e + 2 : e - 1; }
inline std::uint32_t dedge_next_3(std::uint32_t e) { return e % 3 == 2 ? e - 2 : e + 1; }

} // namespace InstantMeshes
