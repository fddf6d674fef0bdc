/* The example's one way of stopping on a failed call. */
#ifndef KO_EXAMPLE_CHECK_H
#define KO_EXAMPLE_CHECK_H

#include <stdio.h>

#include <ko/ko_result.h>

/* Returns 1 from the calling function when call answers anything but 0. */
#define CHECK(call)                                                               \
  do {                                                                            \
    int rc_ = (call);                                                             \
    if (rc_ != KO_OK) {                                                           \
      fprintf(stderr, "%s:%d: %s answered %d\n", __FILE__, __LINE__, #call, rc_); \
      return 1;                                                                   \
    }                                                                             \
  } while (0)

#endif
