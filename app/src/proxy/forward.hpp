#pragma once
#include <cstdint>

#include "net/send_queue.hpp"

namespace net {
class LineBudget;
}

// The relay's entry for Lovense levels, apart from the emulator's handlers so that the PatternV2
// player reaches it without them. Defined with the relay, in lovense.cpp.
namespace proxy {

// The one path of every Lovense intensity: notes it with the dead-man governor (clamped to
// 0..100) and sends {"action":"vibrate","intensity":n,"lovense":true} to the live Quest session,
// or queues it for "/lovense-poll" when there is none. While a session delivers to its page a
// command never goes to the poll: a page that reads slowly gets the newest level instead of a
// backlog (see PageSender). Never suspends, never fails. The session's writer may send it before
// forward returns, so the caller holds no lock (the session takes the registry's, the poll
// queue's and the log's). False when the command still waits for the session's writer and that
// writer runs on the calling thread's event loop (a hop through the loop lets it go first).
// A watch, when given, is told once what became of the command: net::Fate::sent once it was
// written to the page's socket, replaced when a newer level took its place, left when it went to
// "/lovense-poll" (no live session, or the session stopped delivering before sending it).
// Its line goes through the budget of the connection that asked, when given.
bool forward(std::int64_t level, net::Watch watch = {}, net::LineBudget* lines = nullptr);

}  // namespace proxy
