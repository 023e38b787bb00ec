#pragma once

namespace net {

// When a queue's owner wakes its reader: at once (rung with the queue's lock held, the reader
// resumes through its loop's queue), or later (the caller wakes it once it has let go of its
// locks, and the reader may run right there: see Doorbell::ring_here).
enum class Ring { now, later };

}  // namespace net
