/* The cryptographic part of the example program. */
#ifndef KO_EXAMPLE_CRYPTO_DEMO_H
#define KO_EXAMPLE_CRYPTO_DEMO_H

/* Keystore, signatures and signed-manifest authentication in a temporary
 * folder that is removed afterwards: 0 on success, 1 after printing why. */
int demo_crypto(void);

#endif /* KO_EXAMPLE_CRYPTO_DEMO_H */
