/* The proxy part of the example program. */
#ifndef KO_EXAMPLE_PROXY_DEMO_H
#define KO_EXAMPLE_PROXY_DEMO_H

/* A proxy policy with two proxies stored in an encrypted policy database in
 * a temporary folder and read back: 0 on success, 1 after printing why. */
int demo_proxy(void);

#endif /* KO_EXAMPLE_PROXY_DEMO_H */
