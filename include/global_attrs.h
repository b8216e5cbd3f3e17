/* Processing history and the standard global attributes of finished files. */
#ifndef BRINDLEWICK_GLOBAL_ATTRS_H
#define BRINDLEWICK_GLOBAL_ATTRS_H

#include <string>

#include <netcdf>

#ifndef BW_EXTERN
#define BW_EXTERN __attribute__((visibility("default")))
#endif

#endif
