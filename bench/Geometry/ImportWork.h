#pragma once

#include <string>

namespace Kor::Bench {

// The option that makes GeometryBench run one side of the import benchmark and leave.
inline const std::string importWorkOption = "--import-work";

// One side ("ours" or "open3d") of the import benchmark on one file, writing into a folder:
// arguments side, file, folder and the process ID of the benchmark program, with which this one
// ends. Prints "<seconds> <peak bytes> <start bytes>": the work's wall
// time, the largest resident size of this process or of any child it waited for, and the
// resident size before the work (the libraries' pages). Returns the exit code.
int RunImportWork(int argc, char** argv);

} // namespace Kor::Bench
