// Library entry: loading the library does no work of its own.
#include "VuvIVIderar2.h"
