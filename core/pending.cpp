// Entries of the applets whose code has not landed yet. Each keeps its table
// row and usage text, says it is not built yet and exits 1. A line goes away
// when its applet arrives.
#include "core/libkx.h"

