/*
 * Defines the verbosity variable, of which each thread has its own.
 */
#include "Kor/Core/Logging.h"

namespace Kor::Logging::Internal {

thread_local int threadVerbosity = 0;

} // namespace Kor::Logging::Internal
