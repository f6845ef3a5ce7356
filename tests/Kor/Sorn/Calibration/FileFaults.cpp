// The commit faults of the project tests, interposed in this binary too.
#include "../OpenProject/FileFaults.cpp"
