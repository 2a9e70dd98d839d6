// A host program that reaches into the platform and steers it as a test would.
#include <capvox/host.h>
#include <platform/testing.h>

#include "platform/src/capture/grabber.h"
