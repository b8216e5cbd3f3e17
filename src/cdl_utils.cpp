#include "cdl_utils.h"
