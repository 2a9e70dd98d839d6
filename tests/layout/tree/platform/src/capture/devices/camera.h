// ...and the back-end asks the grabber: a circle, and a back-end that sees the grabber.
// Its frame format it may include.
#pragma once
#include "capture/grabber.h"
#include "capture/format/frame.h"
