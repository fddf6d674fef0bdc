/* The host-inventory part of the example program. */
#ifndef KO_EXAMPLE_INVENTORY_DEMO_H
#define KO_EXAMPLE_INVENTORY_DEMO_H

/* Prints this host's inventory, section by section, and the products a
 * small registry tree (made in a temporary folder) holds: 0 on success, 1
 * after printing why. */
int demo_inventory(void);

#endif /* KO_EXAMPLE_INVENTORY_DEMO_H */
