// How the broker process is asked to stop. Platform bodies:
// ko_broker_stop_unix.cpp (SIGTERM, SIGINT) and ko_broker_stop_win.cpp
// (console control events).
#ifndef KO_APPS_KO_BROKER_STOP_H
#define KO_APPS_KO_BROKER_STOP_H

namespace ko::broker {

// Made ready before any thread starts, so that every thread made later
// leaves the stop requests to wait_for_stop.
void prepare_stop_wait();

// Blocks until the broker is asked to stop; answers the request's number
// (the signal, or the console control event).
int wait_for_stop();

}  // namespace ko::broker

#endif  // KO_APPS_KO_BROKER_STOP_H
