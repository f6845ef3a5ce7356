#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Testing {

// One step of a scenario: an edit as the processing server runs it, or what else happens on disk.
using Step = std::function<void(Sorn::Workspace&, Sorn::OpenProject&)>;

// Project 1 with four box scans of different sizes in groups 1 to 4 and a heat map with cached
// results, as files on disk before the engine first starts on them.
void MakeWorkspace(const std::string& root);

// The edits, each as one task asks for it.
Step Smooth();
// Cuts a corner off scans 1 and 2 and every vertex off scan 3, whose group leaves the project.
Step CutScans();
Step Undo(std::int32_t count);
Step Redo(std::int32_t count);
// Copies groups 2 and 4.
Step CopyGroups();
// Moves group 1.
Step TransformGroup();
// Imports a box.
Step Import();
// Imports an archive that holds a box at "sub/deep/Box.ply".
Step ImportNestedArchive();
// A merge result in the project's merge directory, as the merge leaves it.
Step WriteMerge();
Step AddMerge();
// A merge of every scan as the merge task makes it: the scans combined, then simplified to about
// that many triangles.
Step MergeScans(std::int32_t faceCount);
// The heat map from group 1 to group 2 as the heat map task makes it, with its statistics.
Step MakeHeatMap();
// Renames the project.
Step Rename();
// Removes project 1 from the workspace.
Step RemoveProject();
// Copies project 1 as project 2.
Step CopyProject();
// A processed scan 9 waits in the temporary area, as scan processing leaves it.
Step ProcessScan();
// Scan processing moves scan 9 into the project, and the scan task records it.
Step NewScan();

// Project 1 as MakeWorkspace makes it, smoothed, and then an undo of the smoothing killed after
// the exchanges of scans 1 to 3 and before that of scan 4, which leaves its record in the
// project's change directory. The smoothed scans are copied to the folder given first. Where the
// file system has no atomic exchange, the kill strikes in the middle of scan 4's, with scan 4's
// file away.
void KillAnUndoOfASmoothing(const std::string& root, const std::string& smoothed, bool exchangeUnsupported = false);

// Project 1 as MakeWorkspace makes it, and then a cut of its scans (CutScans) killed once scan 1's
// new mesh, which the cut wrote, has taken its place, before the old one went into the change
// directory; the record stays in the project's change directory. The scans as the cut found them
// are copied to the folder given.
void KillACutOfScans(const std::string& root, const std::string& scansBefore);
// The same killed earlier, once scan 1's new mesh is written beside it as Temp.ply and recorded,
// before it is exchanged with scan 1's file: the record keeps that file by a second name of it,
// still in its place.
void KillACutOfScansBeforeItsFirstExchange(const std::string& root, const std::string& scansBefore);

} // namespace Kor::Testing
