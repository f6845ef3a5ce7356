#pragma once

namespace Kor::Testing {

// Holds the timed waits on condition variables that the calling thread makes from now on, through
// the definition of pthread_cond_clockwait (what std::condition_variable waits on the steady clock
// with) that comes with this helper into the test binary that uses it: each lasts until it is
// woken, or at most the patient bound, whatever time it was given. A test that must act while the
// product waits a few seconds, as a series of link attempts does, then acts before the wait could
// run out on any machine, however loaded; a wait that nothing wakes still ends, late. Meant for a
// thread of the product, called on it (from a log sink, say); it lasts as long as the thread.
void HoldTimedWaitsOfThisThread();

} // namespace Kor::Testing
