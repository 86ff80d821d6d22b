#include "tests/support/LogCapture.h"
