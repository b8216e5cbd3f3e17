#include "global_attrs.h"
