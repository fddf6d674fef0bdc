/* Message bus parts of the example. */
#ifndef KO_EXAMPLE_BUS_DEMO_H
#define KO_EXAMPLE_BUS_DEMO_H

/* A server, a client and a subscriber on one bus in this process. */
int demo_bus_in_process(void);

/* The broker process, a server and subscriber process (this program run
 * again with the arguments "--bus-peer <root>"), and this process as the
 * client and publisher, all in a private tree. */
int demo_bus_across_processes(const char *self);

/* The peer role of demo_bus_across_processes; answers the exit code. */
int run_bus_peer(const char *root);

#endif
