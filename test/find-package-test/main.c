/* A C program that includes every C header of the library and links it. */
#include <stdio.h>

#include "createNCDF.h"
#include "nc4utils.h"
#include "nc_gridutils.h"
#include "nc_init_compress.h"
#include "timeutils.h"

int main(void) {
  size_t chunks[2] = {100, 100};
  report_err(0, __LINE__, __FILE__);
  printf("%d %s\n", check_chunksizes(4, 2, chunks), format_time_compact(0.0, 'G'));
  return 0;
}
