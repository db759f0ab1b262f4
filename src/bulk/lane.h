// The lane loops: one per lane connection, on the thread that owns it.
//
// Both return when the lane is over; neither owns the connection beyond
// closing it. Cancelling ctx closes conn (through a stop callback), which
// ends a loop blocked in readMessage.
#pragma once

#include "bulk/conn.h"

namespace vormel::bulk {

class Sender;
class Receiver;

// Sends chunk frames with at most window (<= 0: kSenderWindow) unacknowledged
// on this lane, reading acknowledgements on a second thread. Returns no
// error once everything is delivered; otherwise the error that ended the
// lane ("bulk: receiver paused", a read or write error, kErrBadFrame,
// ctx's error), after putting the lane's chunks in flight back in the queue.
Status runSenderLane(const Context& ctx, Conn& conn, int lane, Sender& sender, int window);

// Reads chunk frames, stores them through the receiver and answers each
// with an acknowledgement. Returns no error when ctx ended or the peer went
// away; kErrBadFrame for a malformed frame; "bulk: protocol error on lane"
// after answering kAckProtocolError; a write error as it is.
Status runReceiverLane(const Context& ctx, Conn& conn, Receiver& receiver);

}  // namespace vormel::bulk
