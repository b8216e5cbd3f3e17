// A C++ program that includes the library's C++ headers and links it.
#include <iostream>

#include "cdl_utils.h"
#include "global_attrs.h"
#include "timeutils.h"

int main() {
  std::cout << format_time_iso(0.0, 'G') << "\n";
  return 0;
}
