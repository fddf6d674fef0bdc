/* The agent configurator part of the example program. */
#ifndef KO_EXAMPLE_CONFIGURATOR_DEMO_H
#define KO_EXAMPLE_CONFIGURATOR_DEMO_H

/* Provisions an agent tree in a temporary folder and reads its effective
 * proxy configuration, in a child process of the example (the agent's paths
 * are read once per process), then lets an agent service read its record in
 * another: 0 on success, 1 after printing why. */
int demo_configurator(const char *self);

/* The child's part: provisions the agent tree under root. */
int run_configurator_agent(const char *root);

/* A second child: an agent service that reads its configuration record
 * from the agent tree under root. */
int run_agent_service(const char *root);

#endif /* KO_EXAMPLE_CONFIGURATOR_DEMO_H */
