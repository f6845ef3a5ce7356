// The fork helper's source lives with the workspace tests; this binary needs it too.
#include "../Sorn/Workspace/ChildProcess.cpp"
