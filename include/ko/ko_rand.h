/* Random numbers of the agent's utility library. */
#ifndef KO_RAND_H
#define KO_RAND_H

#include "ko/ko_export.h"

KO_BEGIN_DECLS

/* A number drawn from the system's random source, uniform over the whole
 * range of unsigned long. When that source cannot be read the number comes
 * from a generator seeded once per process from the clock and the process
 * id. Safe from several threads. */
KO_API unsigned long ko_sys_rand(void);

KO_END_DECLS

#endif /* KO_RAND_H */
