/*
 * Measures points against a reference surface with CloudCompare as an independent judge.
 * PlacedMesh makes the reference from a mesh file; CloudCompareDistances writes points and
 * reference into a temporary folder, runs the program there and reads the distances back from the
 * file it leaves. CloudCompareRMS condenses them into one number.
 */
#include "Support/CloudCompare.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>

#include "Support/ExampleData.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

TrueMesh PlacedMesh(const std::string& path, double size, const cv::Vec3d& centre) {
    open3d::geometry::TriangleMesh mesh;
    // A file without triangles is no surface to measure against, even when it reads well.
    if (!open3d::io::ReadTriangleMesh(path, mesh) || mesh.triangles_.empty()) {
        throw std::runtime_error("Cannot read the test mesh " + path + ".");
    }
    const Eigen::Vector3d low = mesh.GetMinBound(), high = mesh.GetMaxBound();
    const Eigen::Vector3d middle = (low + high) / 2;
    // One scale for all axes keeps the shape: a box of 2 x 4 x 1 with size 100 is scaled by 25, to
    // 50 x 100 x 25.
    const double scale = size / (high - low).maxCoeff();
    TrueMesh placed;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        const Eigen::Vector3d p = (v - middle) * scale;
        // Negating both y and z is a half turn about x, not a mirroring, so the triangles keep
        // their winding.
        placed.vertices.push_back(centre + cv::Vec3d(p.x(), -p.y(), -p.z()));
    }
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        placed.triangles.emplace_back(t[0], t[1], t[2]);
    }
    return placed;
}

void WriteOBJ(const std::string& path, const TrueMesh& mesh) {
    std::ofstream file(path);
    file.precision(10);
    for (const cv::Vec3d& v : mesh.vertices) {
        file << "v " << v[0] << ' ' << v[1] << ' ' << v[2] << '\n';
    }
    for (const cv::Vec3i& t : mesh.triangles) {
        // OBJ counts vertices from 1: the triangle 0, 1, 2 becomes "f 1 2 3".
        file << "f " << t[0] + 1 << ' ' << t[1] + 1 << ' ' << t[2] + 1 << '\n';
    }
}

std::vector<double> CloudCompareDistances(const std::vector<cv::Vec3d>& points, const TrueMesh& truth) {
    const std::string program = PackageFilePath("/usr/bin/CloudCompare", "cloudcompare");
    const TemporaryDirectory folder;
    {
        // The enclosing block closes the file, so that its last bytes are on disk before
        // CloudCompare reads it.
        std::ofstream cloud(folder / "scan.xyz");
        cloud.precision(10);
        for (const cv::Vec3d& p : points) {
            cloud << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
        }
    }
    WriteOBJ(folder / "truth.obj", truth);
    // Running inside the folder keeps the file names relative and the results there. When the time
    // runs out, timeout ends with a status other than 0, which throws below.
    const std::string command = "cd '" + folder.Path().string() + "' && QT_QPA_PLATFORM=offscreen timeout 300 " +
                                program +
                                " -SILENT -AUTO_SAVE OFF -C_EXPORT_FMT ASC -O scan.xyz -O truth.obj -c2m_dist "
                                "-SAVE_CLOUDS > cloudcompare.log 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("CloudCompare failed; see its log in " + folder.Path().string() + ".");
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        // The result is recognised by this part of its name.
        if (entry.path().filename().string().find("_C2M_DIST_") == std::string::npos) {
            continue;
        }
        std::ifstream result(entry.path());
        std::vector<double> distances;
        double x, y, z, distance;
        while (result >> x >> y >> z >> distance) {
            distances.push_back(distance);
        }
        // The loop above stops at the first text that is no number, so a damaged line shows up
        // here as a missing distance.
        if (distances.size() != points.size()) {
            throw std::runtime_error("CloudCompare gave " + std::to_string(distances.size()) + " distances for " +
                                     std::to_string(points.size()) + " points.");
        }
        return distances;
    }
    throw std::runtime_error("CloudCompare wrote no distances.");
}

double CloudCompareRMS(const std::vector<cv::Vec3d>& points, const TrueMesh& truth) {
    double sum = 0;
    for (const double distance : CloudCompareDistances(points, truth)) {
        // Squaring makes the sign of a distance irrelevant: 3 and -4 give the root of 25 / 2,
        // about 3.54.
        sum += distance * distance;
    }
    return std::sqrt(sum / static_cast<double>(points.size()));
}

} // namespace Kor::Testing
