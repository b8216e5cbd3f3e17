/*
 * Joins three version macros, expanded before stringizing, into one literal.
 */
#include "bw_version.h"

#define BW_STR2(x) #x
#define BW_STR(x) BW_STR2(x)

const char *bw_version(void) {
  return BW_STR(BW_VERSION_MAJOR) "." BW_STR(BW_VERSION_MINOR) "." BW_STR(BW_VERSION_PATCH);
}
