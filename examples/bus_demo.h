/* Message bus parts of the example. */
#ifndef KO_EXAMPLE_BUS_DEMO_H
#define KO_EXAMPLE_BUS_DEMO_H

/* A server, a client and a subscriber on one bus in this process. */
int demo_bus_in_process(void);

#endif
