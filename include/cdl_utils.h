/* Creation of netCDF-4 files from CDL text templates. */
#ifndef BRINDLEWICK_CDL_UTILS_H
#define BRINDLEWICK_CDL_UTILS_H

#include <string>

#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

#endif
