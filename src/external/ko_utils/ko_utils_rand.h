// Random numbers of the agent's utility library.
#ifndef KO_EXTERNAL_KO_UTILS_RAND_H
#define KO_EXTERNAL_KO_UTILS_RAND_H

extern "C" {

// A number drawn from the system's random source, uniform over the whole
// range of unsigned long. 0 only by chance; a source that cannot be read
// aborts nothing: the number then comes from a generator seeded once per
// process from the clock and the process id.
unsigned long ko_sys_rand(void);

}  // extern "C"

#endif  // KO_EXTERNAL_KO_UTILS_RAND_H
