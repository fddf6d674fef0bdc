/* The network part of the example program. */
#ifndef KO_EXAMPLE_NETWORK_DEMO_H
#define KO_EXAMPLE_NETWORK_DEMO_H

/* Starts a small HTTP server on the loopback interface and fetches a file
 * from it on an event loop: 0 on success, 1 after printing why. */
int demo_network(void);

#endif /* KO_EXAMPLE_NETWORK_DEMO_H */
