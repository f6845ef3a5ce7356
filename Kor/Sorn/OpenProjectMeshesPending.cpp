/*
 * Gives three OpenProject methods bodies that throw "Not yet." on every call, whatever the
 * arguments, before touching anything.
 */
#include "Kor/Sorn/OpenProject.h"

namespace Kor::Sorn {

std::vector<Descriptors::ProjectAction::Scan> OpenProject::StepRemovedElements(const Action&, bool) {
    KOR_THROW("Not yet.");
}
void OpenProject::RemoveVertices(WebSocket::Task&, const BufferSource&) { KOR_THROW("Not yet."); }
void OpenProject::Smooth(WebSocket::Task&, const Progress&) { KOR_THROW("Not yet."); }

} // namespace Kor::Sorn
