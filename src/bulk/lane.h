// The lane loops: one per lane connection, on the thread that owns it.
//
// Both return when the lane is over; neither owns the connection beyond
// closing it. Cancelling ctx closes conn (through a stop callback), which
// ends a loop blocked in readMessage.
#pragma once

#include <chrono>

#include "bulk/conn.h"

namespace vormel::bulk {

class Sender;
class Receiver;

// How long a lane waits for its peer before it gives up with
// kErrNoProgress: a sending lane for an acknowledgement it is owed (or, with
// none owed, for any acknowledgement on any lane of its sender while the
// job is not done), a receiving lane for a chunk frame while no lane of its
// receiver gets one. Time spent on our own disk work does not count.
inline constexpr std::chrono::milliseconds kPeerSilence{60000};

// "bulk: no progress from the peer for 60 s", matched through kErrNoProgress.
Error errNoProgress(std::chrono::milliseconds silence);

// Sends chunk frames with at most window (<= 0: kSenderWindow) unacknowledged
// on this lane, reading acknowledgements on a second thread. Returns no
// error once everything is delivered; otherwise the error that ended the
// lane ("bulk: receiver paused", a read or write error, kErrBadFrame,
// ctx's error, kErrNoProgress after silence), after putting the lane's
// chunks in flight back in the queue. silence <= 0 waits for ever.
Status runSenderLane(const Context& ctx, Conn& conn, int lane, Sender& sender, int window,
                     std::chrono::milliseconds silence = kPeerSilence);

// Reads chunk frames, stores them through the receiver and answers each
// with an acknowledgement. Returns no error when ctx ended or the peer went
// away; kErrBadFrame for a malformed frame; "bulk: protocol error on lane"
// after answering kAckProtocolError; a write error as it is; kErrNoProgress
// when no chunk reached the receiver on any lane for silence (<= 0: never).
Status runReceiverLane(const Context& ctx, Conn& conn, Receiver& receiver,
                       std::chrono::milliseconds silence = kPeerSilence);

}  // namespace vormel::bulk
