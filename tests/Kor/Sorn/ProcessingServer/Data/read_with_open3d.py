"""Prints what Open3D reads from a PLY mesh or an XYZ point file, as one JSON object:
{"vertices": n, "faces": m, "colors": [[r, g, b], ...]} (faces -1 for points)."""
import json
import sys

import open3d

path = sys.argv[1]
if path.endswith(".xyz"):
    cloud = open3d.io.read_point_cloud(path, format="xyz")
    result = {"vertices": len(cloud.points), "faces": -1, "colors": []}
else:
    mesh = open3d.io.read_triangle_mesh(path)
    result = {
        "vertices": len(mesh.vertices),
        "faces": len(mesh.triangles),
        "colors": [list(color) for color in mesh.vertex_colors],
    }
print(json.dumps(result))
